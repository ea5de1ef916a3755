// The chat program with its window, driven through the test socket of automation builds
// (KORVEL_CHAT_AUTOMATION_SOCKET): one JSON line per request {"id", "type", ...}, answered
// with {"id", "result"} or {"id", "error": {"code", "status"}}; every event the page is sent
// comes as {"event", "payload"}.
//
// `desktopSession` starts a virtual display and a D-Bus session (`xvfb-run -a
// dbus-run-session`), optionally with an unlocked keyring, for a new user: fresh HOME and XDG
// folders. Programs started in one session share its display and bus, so a second start
// meets the first.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { join } from 'node:path';
import { buildDir, tempDir, waitUntil } from './server.js';

export const chatProgram = join(buildDir, 'ai-chat', 'korvel-ai-chat');

// A managed installation: the program copied beside bundle.json and the three lock files.
export function chatInstallation() {
  const folder = tempDir('korvel-chat-install-');
  const program = join(folder, 'korvel-ai-chat');
  copyFileSync(chatProgram, program);
  chmodSync(program, 0o755);
  for (const name of ['bundle.json', 'chat-entry.lock', 'chat-running.lock', 'chat-refused.lock']) writeFileSync(join(folder, name), '');
  return { folder, program };
}

// `flock` on a lock file of the installation: its exit status (0: the lock was had).
export function tryLock(folder, name, mode = '-x') {
  return spawnSync('flock', ['-n', mode, join(folder, name), 'true']).status;
}

// The updater's gate held exclusively until `release()`; resolves once flock holds it. The
// lock goes with flock's whole process group (its command inherits the open file).
export async function holdGate(t, folder) {
  const holder = spawn('flock', ['-x', join(folder, 'chat-entry.lock'), 'sh', '-c', 'echo held; exec sleep 600'], { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  const released = new Promise((resolve) => holder.on('close', resolve));
  const release = () => {
    try {
      process.kill(-holder.pid, 'SIGKILL');
    } catch {}
    return released;
  };
  t.after(release);
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  return { release };
}

const running = new Set();
process.on('exit', () => {
  for (const child of running) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {}
  }
});

// The desktop libraries keep what they allocate until the process ends: the leak check leaves
// them out (chat_window.supp) and reports the rest.
const programEnv = {
  LSAN_OPTIONS: `${process.env.LSAN_OPTIONS ?? ''}:suppressions=${new URL('./chat_window.supp', import.meta.url).pathname}`.replace(/^:/, ''),
  // No accessibility bus in the test sessions.
  NO_AT_BRIDGE: '1',
};

// Resolves with { env, home } once the display and bus run; `keyring`: an unlocked
// gnome-keyring-daemon in the session.
export async function desktopSession(t, { keyring = false } = {}) {
  const home = tempDir('korvel-chat-home-');
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const base = {
    ...process.env,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
  };
  delete base.DISPLAY;
  delete base.WAYLAND_DISPLAY;
  delete base.DBUS_SESSION_BUS_ADDRESS;
  const unlock = keyring
    ? 'printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && '
    : '';
  const script = `${unlock}printf '%s\\n%s\\n%s\\n' "$DISPLAY" "$XAUTHORITY" "$DBUS_SESSION_BUS_ADDRESS" && exec sleep 600`;
  // Sessions of tests running at once look for free display numbers from different places,
  // and one that lost a race for its number starts again.
  for (let attempt = 1; ; attempt++) {
    const first = 100 + Math.floor(Math.random() * 20000);
    const session = spawn('xvfb-run', ['-a', '-n', String(first), 'dbus-run-session', '--', 'sh', '-c', script], {
      env: base,
      detached: true,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    running.add(session);
    t.after(() => {
      running.delete(session);
      try {
        process.kill(-session.pid, 'SIGTERM');
      } catch {}
    });
    const lines = await new Promise((resolve, reject) => {
      let out = '';
      session.stdout.on('data', (chunk) => {
        out += chunk;
        const parts = out.split('\n');
        if (parts.length > 3) resolve(parts.slice(0, 3));
      });
      session.on('close', (code) => (attempt < 3 ? resolve(null) : reject(new Error(`xvfb-run ended (${code})`))));
    });
    if (!lines) continue;
    const [display, xauthority, bus] = lines;
    return { home, env: { ...base, DISPLAY: display, XAUTHORITY: xauthority, DBUS_SESSION_BUS_ADDRESS: bus } };
  }
}

// Runs the program to its end without a socket: { code, signal, stdout, stderr }.
export function runChat(args, { env = process.env, timeoutMs = 60000, program = chatProgram } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env: { ...env, ...programEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`korvel-ai-chat did not end within ${timeoutMs} ms\n${stderr}`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

export class ChatWindow {
  // Starts the program (`program`: a copy elsewhere) in `session` with the test socket;
  // resolves once the socket answers.
  static async start(t, session, { args = [], env = {}, program = chatProgram } = {}) {
    const socketPath = join(tempDir('korvel-chat-socket-'), 'automation.sock');
    const window = new ChatWindow(program, socketPath, args, { ...session.env, ...env });
    t.after(() => window.kill());
    await window.#connect();
    return window;
  }

  constructor(program, socketPath, args, env) {
    this.socketPath = socketPath;
    this.events = [];
    this.waiters = [];
    this.answers = new Map();
    this.ids = 0;
    this.stderr = '';
    this.exited = null;
    this.child = spawn(program, args, {
      env: { ...env, ...programEnv, KORVEL_CHAT_AUTOMATION_SOCKET: socketPath },
      stdio: ['ignore', 'ignore', 'pipe'],
      detached: true,
    });
    running.add(this.child);
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.ended = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        running.delete(this.child);
        this.exited = { code, signal };
        for (const { reject } of this.answers.values()) reject(new Error(`korvel-ai-chat ended (${code ?? signal})\n${this.stderr}`));
        this.answers.clear();
        this.#wake();
        resolve({ code, signal, stderr: this.stderr });
      });
    });
  }

  async #connect() {
    await waitUntil(() => this.exited || existsSync(this.socketPath), () => `the socket ${this.socketPath}`, 60000);
    if (this.exited) throw new Error(`korvel-ai-chat ended (${this.exited.code ?? this.exited.signal})\n${this.stderr}`);
    this.socket = await new Promise((resolve, reject) => {
      const socket = createConnection(this.socketPath, () => resolve(socket));
      socket.on('error', reject);
    });
    this.socket.on('error', () => {});
    let pending = '';
    this.socket.on('data', (chunk) => {
      pending += chunk;
      let at;
      while ((at = pending.indexOf('\n')) >= 0) {
        const line = JSON.parse(pending.slice(0, at));
        pending = pending.slice(at + 1);
        if ('event' in line && !('id' in line)) {
          this.events.push(line);
          this.#wake();
        } else {
          const answer = this.answers.get(line.id);
          this.answers.delete(line.id);
          answer?.resolve(line);
        }
      }
    });
  }

  #wake() {
    for (let i = 0; i < this.waiters.length; ) {
      const waiter = this.waiters[i];
      const event = this.events.find(waiter.match);
      if (event || this.exited) {
        this.waiters.splice(i, 1);
        if (event) waiter.resolve(event);
        else waiter.reject(new Error(`korvel-ai-chat ended before the event\n${this.stderr}`));
      } else i++;
    }
  }

  // One request; resolves with the answer line without its id ({result} or {error}).
  request(type, fields = {}) {
    const id = ++this.ids;
    return new Promise((resolve, reject) => {
      if (this.exited) return reject(new Error('korvel-ai-chat has ended'));
      this.answers.set(id, { resolve, reject });
      this.socket.write(`${JSON.stringify({ id, type, ...fields })}\n`);
    }).then(({ id: _, ...answer }) => answer);
  }

  // The result of a request that must succeed.
  async ok(type, fields = {}) {
    const answer = await this.request(type, fields);
    if (!('result' in answer)) throw new Error(`${type} failed: ${JSON.stringify(answer.error)}`);
    return answer.result;
  }

  // A command request through the page's path: { result } or { error }.
  command(request) {
    return this.request('command', { request });
  }

  evaluate(script) {
    return this.ok('eval', { script });
  }

  // The first event (already seen or still to come) that `match` accepts.
  nextEvent(match) {
    return new Promise((resolve, reject) => {
      this.waiters.push({ match, resolve, reject });
      this.#wake();
    });
  }

  // Resolves once the page has loaded its script and shown its first snapshot (the
  // conversation stops being busy then).
  async pageReady() {
    await waitUntil(
      async () => this.exited || (await this.evaluate("document.readyState === 'complete' && !!window.__korvelChat && document.querySelector('.conversation')?.getAttribute('aria-busy') === 'false'")),
      () => 'the page',
      60000,
    );
    if (this.exited) throw new Error(`korvel-ai-chat ended\n${this.stderr}`);
  }

  kill() {
    if (this.exited) return;
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {}
  }
}
