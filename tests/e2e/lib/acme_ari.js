// The renewal-information stand-in (tests/standins/acme-ari) beside a running pebble: same
// address and name (acme.test), port 4443. An account whose `directory` is `directory` gets
// pebble's resources plus renewal information answered from the knobs `set` writes.
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { acmeHost } from './acme.js';
import { tempDir, waitUntil } from './server.js';
import { certificateFor } from './test_ca.js';

const script = new URL('../../standins/acme-ari/server.mjs', import.meta.url).pathname;
const port = 4443;

export async function startAri(pebble) {
  const work = tempDir('korvel-ari-');
  const knobs = join(work, 'knobs.json');
  const log = join(work, 'requests.log');
  writeFileSync(knobs, '{}');
  writeFileSync(log, '');
  const { certFile, keyFile } = certificateFor(acmeHost);
  const child = spawn(process.execPath, [
    script, '--address', pebble.address, '--port', String(port), '--cert', certFile, '--key', keyFile,
    '--ca', pebble.caFile, '--upstream', `https://${pebble.address}:443/dir`, '--servername', acmeHost,
    '--knobs', knobs, '--log', log,
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  process.on('exit', () => child.kill('SIGKILL'));
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('close', resolve));
  await waitUntil(() => output.includes('ACME_ARI_READY'), () => `the renewal-information stand-in: ${output}`);
  return {
    directory: `https://${acmeHost}:${port}/dir`,
    set: (values) => writeFileSync(knobs, JSON.stringify(values)),
    requests: () => readFileSync(log, 'utf8').split('\n').filter(Boolean),
    async stop() {
      if (child.exitCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}
