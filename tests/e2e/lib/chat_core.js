// The chat program's store and server client through ai-chat/tests/chat_core_helper: one
// JSON line per call in, one line back ({"ok": ...} or {"error": {"code", "status"}}). The
// loop calls report {"done": N, ...} after every step; `kill()` ends the helper with SIGKILL
// wherever it is. Helpers still running are killed when the test process ends. Management
// requests and front-end commands run beside the other calls; `manage` and `command` match
// each answer by its tag. Events and the program's end come as {"event"} and {"quit"} lines.
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import { buildDir } from './server.js';

export const helperProgram = join(buildDir, 'ai-chat', 'tests', 'chat_core_helper');

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

export class ChatCore {
  // `wrap`: a command line the helper runs under (say, nsenter into another namespace);
  // `program`: a copy of the helper to run instead (say, in an installation folder).
  constructor({ env = process.env, wrap = [], program: helper = helperProgram } = {}) {
    const [program, ...args] = [...wrap, helper];
    this.child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    running.add(this.child);
    this.lines = [];
    this.waiters = [];
    this.stderr = '';
    this.tags = 0;
    this.ended = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        running.delete(this.child);
        for (const waiter of this.waiters.splice(0)) waiter.reject(new Error(`helper ended (${code ?? signal})\n${this.stderr}`));
        resolve({ code, signal });
      });
    });
    let pending = '';
    this.child.stdout.on('data', (chunk) => {
      pending += chunk;
      let at;
      while ((at = pending.indexOf('\n')) >= 0) {
        this.lines.push(JSON.parse(pending.slice(0, at)));
        pending = pending.slice(at + 1);
        this.#wake();
      }
    });
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk));
  }

  #wake() {
    for (let i = 0; i < this.waiters.length; ) {
      const waiter = this.waiters[i];
      const index = this.lines.findIndex(waiter.match);
      if (index >= 0) {
        const [line] = this.lines.splice(index, 1);
        this.waiters.splice(i, 1);
        waiter.resolve(line);
      } else i++;
    }
  }

  // The next line that `match` accepts (taken off the queue).
  next(match = () => true) {
    return new Promise((resolve, reject) => {
      this.waiters.push({ match, resolve, reject });
      this.#wake();
    });
  }

  // Sends one call; resolves with its final answer ({"ok"} or {"error"}).
  call(op, args = {}) {
    this.child.stdin.write(`${JSON.stringify({ op, ...args })}\n`);
    return this.next((line) => !('tag' in line) && ('ok' in line || 'error' in line));
  }

  // Sends one management request (an object, or its JSON text as the page would write it);
  // resolves with its answer ({"ok"} or {"error"}) once that request has ended.
  manage(request) {
    return this.#task('management', request);
  }

  // Sends one front-end command through the command bridge (an object, or the JSON text the
  // page would send, passed as text so that the bridge reads it); resolves with its answer.
  command(request) {
    return this.#task('command', request);
  }

  #task(op, request) {
    const tag = ++this.tags;
    const body = op === 'command' && typeof request === 'string'
      ? `"text":${JSON.stringify(request)}`
      : `"request":${typeof request === 'string' ? request : JSON.stringify(request)}`;
    this.child.stdin.write(`{"op":"${op}","tag":${tag},${body}}\n`);
    return this.next((line) => line.tag === tag).then(({ tag: _, ...answer }) => answer);
  }

  // The value of a call that must succeed.
  async ok(op, args = {}) {
    const answer = await this.call(op, args);
    if (!('ok' in answer)) throw new Error(`${op} failed: ${JSON.stringify(answer.error)}`);
    return answer.ok;
  }

  async kill() {
    this.child.kill('SIGKILL');
    return this.ended;
  }

  async close() {
    this.child.stdin.end();
    return this.ended;
  }
}

// Runs SQL on a database with Debian's sqlite3; its output without the last line feed.
export function sqlite3(database, sql) {
  return execFileSync('sqlite3', [database, sql], { encoding: 'utf8' }).replace(/\n$/, '');
}

// `ls -ld` of a path: its mode text and type, as the tests check them.
export function lsMode(path) {
  return execFileSync('ls', ['-ld', path], { encoding: 'utf8' }).split(' ')[0];
}
