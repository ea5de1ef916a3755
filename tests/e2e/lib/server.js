// Starts and stops the real korvel-ai-server on loopback with a temporary data directory.
// Every server started here is killed when the test process ends, so none outlives a run;
// a server that dies early fails the test with its own output.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { servedOverHttp2 } from './http2_fetch.js';
import { checkFetchedAnswers } from './openapi.js';

export const buildDir = process.env.KORVEL_BUILD_DIR ?? new URL('../../../build/test', import.meta.url).pathname;
export const serverProgram = join(buildDir, 'ai-server', 'korvel-ai-server');

// Every JSON answer a test fetches from the server is checked against the OpenAPI document.
checkFetchedAnswers(buildDir);

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// A port to try for a server: a random one below the range the system hands out for
// outgoing connections, so no client socket takes it meanwhile. It may still be in use by
// another program; whoever binds it retries with another when it turns out taken.
export function candidatePort(...not) {
  let low = 32768;
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    // The usual default.
  }
  const first = 20000 < low ? 20000 : 10000;
  for (;;) {
    const port = first + Math.floor(Math.random() * (low - first));
    if (!not.includes(port)) return port;
  }
}

// A port that stays taken: a listening socket on 127.0.0.1 that the system chose. Close it
// with `close()`.
export async function holdPort(host = '127.0.0.1', port = 0) {
  const holder = createServer();
  await new Promise((resolve, reject) => {
    holder.once('error', reject);
    holder.listen(port, host, resolve);
  });
  return {
    port: holder.address().port,
    close: () => new Promise((resolve) => holder.close(() => resolve())),
  };
}

// Waits until `condition()` (which may be async) holds, checking every 20 ms. The limit only
// ends a run that hangs; `describe()` tells what was awaited.
export async function waitUntil(condition, describe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`waited ${timeoutMs} ms for ${describe()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// How often `line` (a full line) appears in `text`.
export function countLines(text, line) {
  return text.split('\n').filter((l) => l === line).length;
}

// Every folder made here goes when the test process ends, whoever else holds it.
const madeDirs = new Set();
process.on('exit', () => {
  for (const dir of madeDirs) rmSync(dir, { recursive: true, force: true });
});

export function tempDir(prefix = 'korvel-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  madeDirs.add(dir);
  return dir;
}

// For a tool that hands a folder made here to another process: it stays when this one ends,
// and removing it is the tool's.
export function keepDir(dir) {
  madeDirs.delete(dir);
}

// Runs the program to its end: { code, signal, stdout, stderr }.
export function runProgram(args, { timeoutMs = 30000, env = process.env } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverProgram, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(child);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`program did not end within ${timeoutMs} ms\n${stdout}\n${stderr}`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      running.delete(child);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

export class Server {
  constructor(child, dataDir, port, ownsDir) {
    this.child = child;
    this.dataDir = dataDir;
    this.port = port;
    this.ownsDir = ownsDir;
    this.stdout = '';
    this.stderr = '';
    this.exited = new Promise((resolve) => {
      child.on('close', (code, signal) => {
        running.delete(child);
        resolve({ code, signal });
      });
    });
    child.stdout.on('data', (d) => (this.stdout += d));
    child.stderr.on('data', (d) => (this.stderr += d));
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  output() {
    return `--- stdout ---\n${this.stdout}--- stderr ---\n${this.stderr}`;
  }

  // Resolves once `line` (a full line) has appeared on standard output `count` times.
  async waitForLine(line, { count = 1, timeoutMs = 30000 } = {}) {
    let ended = false;
    this.exited.then(() => (ended = true));
    await waitUntil(
      () => {
        if (countLines(this.stdout, line) >= count) return true;
        if (ended) throw new Error(`server ended before printing "${line}"\n${this.output()}`);
        return false;
      },
      () => `"${line}" (${count} times)\n${this.output()}`,
      timeoutMs,
    );
  }

  // Resolves once `text` has appeared on standard error `count` times.
  async waitForError(text, { count = 1, timeoutMs = 30000 } = {}) {
    await waitUntil(
      () => this.stderr.split(text).length - 1 >= count,
      () => `"${text}" on stderr (${count} times)\n${this.output()}`,
      timeoutMs,
    );
  }

  // SIGTERM, then the exit status; SIGKILL after `timeoutMs`.
  async stop(timeoutMs = 10000) {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
    const status = await this.exited;
    clearTimeout(timer);
    if (this.ownsDir) rmSync(this.dataDir, { recursive: true, force: true });
    return status;
  }
}

// Starts a server and waits for its ready line. Options: dataDir (a fresh one by default),
// port (by default candidates are tried until one turns out free), args (more arguments),
// env, wrap (a function of the data directory giving a command that runs the server program
// given after it, say in a namespace of its own).
// `avoid`: ports a randomly chosen port must not be (say, one the stored settings name).
export async function startServer({ dataDir, port, args = [], env = process.env, wrap, avoid = [] } = {}) {
  for (let attempt = 1; ; attempt += 1) {
    const started = await startOnce({ dataDir, port: port ?? candidatePort(...avoid), args, env, wrap });
    if (started.server) return started.server;
    if (!started.taken || port !== undefined || attempt === 20) throw started.error;
  }
}

// One start: { server } once ready, { error } when it ended before that (with `taken` set
// when only its port was in the way).
async function startOnce({ dataDir, port, args, env, wrap }) {
  const ownsDir = dataDir === undefined;
  const dir = dataDir ?? tempDir();
  const command = [...(wrap ? wrap(dir) : []), serverProgram, '--data-dir', dir, '--port', String(port), ...args];
  const child = spawn(command[0], command.slice(1), {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  const server = new Server(child, dir, port, ownsDir);
  try {
    await server.waitForLine(`SERVER_READY port=${port} transport=http`);
    servedOverHttp2(port);
    return { server };
  } catch (error) {
    await server.stop(1000);
    return { error, taken: server.stderr === 'PORT_UNAVAILABLE\n' };
  }
}

// Moves a running server to another port through its settings, trying candidates until
// one is free; returns the new port once the server is ready on it.
export async function moveToFreePort(server) {
  for (let attempt = 1; attempt <= 20; attempt += 1) {
    const port = candidatePort();
    if (port === server.port) continue;
    const refusals = server.stderr.split('PORT_UNAVAILABLE').length - 1;
    const settings = await (await fetch(`${server.base}/api/v1/settings`)).json();
    const saved = await fetch(`${server.base}/api/v1/settings`, {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ ...settings, port }),
    });
    // A port found taken before the change is refused and nothing is stored: try another.
    if (saved.status === 409 && (await saved.clone().json()).error?.code === 'PORT_UNAVAILABLE') continue;
    if (saved.status !== 200) throw new Error(`port change answered ${saved.status}: ${await saved.text()}`);
    const line = `SERVER_READY port=${port} transport=http`;
    await waitUntil(
      () => countLines(server.stdout, line) > 0 || server.stderr.split('PORT_UNAVAILABLE').length - 1 > refusals,
      () => `the move to ${port}\n${server.output()}`,
    );
    if (countLines(server.stdout, line) > 0) return port;
  }
  throw new Error(`no free port found\n${server.output()}`);
}
