// The processes of this machine as /proc shows them, for tests that check what a server left
// running: whether a pid is alive, and the engines started with a data directory's key file.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

// True while `pid` runs (a zombie has ended).
export function alive(pid) {
  if (!existsSync(`/proc/${pid}/stat`)) return false;
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
}

// Every process we may read: { pid, ppid, state, argv }.
export function processes() {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      found.push({ pid: Number(name), ppid: Number(ppid), state, argv });
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

// The key file a server gives the engines of `dataDir`, and the pid file beside it.
export const engineKeyFile = (dataDir) => join(dataDir, 'engine-keys', 'engine.key');
export const enginePidFile = (dataDir) => join(dataDir, 'engine-keys', 'engine.pid');

// The running processes whose command line names the key file of `dataDir`.
export function enginesOf(dataDir) {
  const key = engineKeyFile(dataDir);
  return processes().filter(
    (p) => p.state !== 'Z' && p.argv.some((arg, i) => arg === '--api-key-file' && p.argv[i + 1] === key),
  );
}
