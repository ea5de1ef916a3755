// The stand-in updater (tests/standins/updater/server.mjs) for end-to-end tests: it listens
// on a control socket in a folder of its own, and the server under test runs in a mount
// namespace where that folder stands over the build's socket folder, so each test file has
// its own updater. Started as root by default; `user` runs it under another uid (a peer the
// server must refuse).
import { spawn } from 'node:child_process';
import { chmodSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, tempDir, waitUntil } from './server.js';

const script = new URL('../../standins/updater/server.mjs', import.meta.url).pathname;
// Where the test build's server looks for the socket (ai-server/CMakeLists.txt).
export const socketFolder = join(buildDir, 'updater-control');

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

class Updater {
  constructor(child, folder, controlPort) {
    this.child = child;
    this.folder = folder;
    this.controlPort = controlPort;
  }

  async #control(method, path, body) {
    const response = await fetch(`http://127.0.0.1:${this.controlPort}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`updater control ${method} ${path}: ${response.status} ${text}`);
    return text === '' ? undefined : JSON.parse(text);
  }

  // { config, transaction, steps }.
  state() {
    return this.#control('GET', '/state');
  }
  // Merges `config` members; sets the transaction when given (null for none).
  set(change) {
    return this.#control('POST', '/state', change);
  }
  setPhase(phase, error) {
    return this.#control('POST', '/phase', { phase, error });
  }
  // One entry per connection: { command, request, bytes, closed }.
  log() {
    return this.#control('GET', '/log');
  }
  async commands() {
    return (await this.log()).map((entry) => entry.command);
  }
  clearLog() {
    return this.#control('DELETE', '/log');
  }
  // Resolves once a connection past the first `since` of the log carried a probe and was
  // closed. A server without a pending update probes at start-up and holds its update lock
  // until the answer, so an update request sent before would be refused as in progress.
  async probeAnswered(since = 0) {
    await waitUntil(
      async () => (await this.log()).slice(since).some((entry) => entry.command === 'probe' && entry.closed),
      () => 'a probe answered',
    );
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    await this.exited;
  }
}

export async function startUpdater({ user } = {}) {
  const folder = tempDir('korvel-updater-');
  chmodSync(folder, 0o777);
  const command = [process.execPath, script, '--socket', join(folder, 'control.sock')];
  const full = user === undefined ? command : ['setpriv', `--reuid=${user}`, `--regid=${user}`, '--clear-groups', ...command];
  const child = spawn(full[0], full.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  const exited = new Promise((resolve) => child.on('close', () => {
    running.delete(child);
    resolve();
  }));
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      stdout += d;
      const ready = /^UPDATER_READY control=(\d+)$/m.exec(stdout);
      if (ready) resolve(Number(ready[1]));
    });
    exited.then(() => reject(new Error(`the stand-in updater did not start:\n${stderr}`)));
  });
  const updater = new Updater(child, folder, port);
  updater.exited = exited;
  return updater;
}

// The server options for a server that talks to `updater` (and, when given, to the stand-in
// catalog service `wevra`): the environment, and a mount namespace with the updater's folder
// over the socket folder and wevra.test in /etc/hosts.
export function serverOptions({ updater, wevra } = {}) {
  const service = wevra ? wevra.serverOptions() : { env: process.env };
  const hostsBind = wevra ? 'mount --bind "$0" /etc/hosts && ' : '';
  const hosts = wevra ? service.wrap()[6] : '-';
  const updaterBind = updater ? 'mount --bind "$1" "$2" && ' : '';
  return {
    env: service.env,
    wrap: () => [
      'unshare', '--mount', '--', 'sh', '-c', `${hostsBind}${updaterBind}shift 2; exec "$@"`,
      hosts, updater ? updater.folder : '-', socketFolder,
    ],
  };
}
