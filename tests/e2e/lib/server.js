// Starts and stops the real korvel-ai-server on loopback with a temporary data directory.
// Every server started here is killed when the test process ends, so none outlives a run;
// a server that dies early fails the test with its own output.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const buildDir = process.env.KORVEL_BUILD_DIR ?? new URL('../../../build/test', import.meta.url).pathname;
export const serverProgram = join(buildDir, 'ai-server', 'korvel-ai-server');

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// A port that was free a moment ago on 127.0.0.1.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix = 'korvel-e2e-') {
  return mkdtempSync(join(tmpdir(), prefix));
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

  // Resolves once `line` (a full line) has appeared on standard output.
  async waitForLine(line, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    let ended = false;
    this.exited.then(() => (ended = true));
    while (!this.stdout.split('\n').includes(line)) {
      if (ended) throw new Error(`server ended before printing "${line}"\n${this.output()}`);
      if (Date.now() > deadline) throw new Error(`no "${line}" within ${timeoutMs} ms\n${this.output()}`);
      await new Promise((r) => setTimeout(r, 20));
    }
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
// port (a free one by default), args (more arguments), env.
export async function startServer({ dataDir, port, args = [], env = process.env } = {}) {
  const ownsDir = dataDir === undefined;
  const dir = dataDir ?? tempDir();
  const chosen = port ?? (await freePort());
  const child = spawn(serverProgram, ['--data-dir', dir, '--port', String(chosen), ...args], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  const server = new Server(child, dir, chosen, ownsDir);
  try {
    await server.waitForLine(`SERVER_READY port=${chosen} transport=http`);
  } catch (error) {
    await server.stop(1000);
    throw error;
  }
  return server;
}
