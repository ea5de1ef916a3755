// Usage: node bench/attack_bench.mjs [build dir or server program ...]
//   With no argument: $KORVEL_BUILD_DIR, else build/bench (a release build configured with
//   -DKORVEL_BENCH=ON, which builds the stand-in engine too). Given several, each is run in
//   turn, the first as the baseline, and the table shows them side by side.
//   BENCH_TRICKLE_SECONDS sets how long each trickle lasts (default 60); BENCH_ATTACKS picks
//   attacks by number, say "2,3" (default all); BENCH_FLOOD_COUNT sets the connections of 2
//   and 3 (default 300).
//
// How the server holds up against hostile and broken peers on loopback. Not a test: each
// attack ends by itself, kills what it started, and reports one figure per line.
//   1. Connections that open a login with a 30 MiB content-length and send one body byte
//      every 10 s (7, then 200): meanwhile, from another address, a login, a settings read
//      and change and a chat answer every 10 s (statuses; median/max ms), and how long the
//      trickling connections stay open.
//   2. 300 (BENCH_FLOOD_COUNT) connections that ask for a finished job with a 6 MB result and never read: the
//      server's resident memory idle, at its peak and 5 s after they close; /health meanwhile.
//   3. The same with 300 followers of a 4 MB job's event stream.
//   4. With max_memory_bytes at 32 MiB, key A finishes 1,100 tiny chats, then key B sends one.
//   5. A chat with 31 MiB of content under the default memory limit.
//   6. Six times: a streamed chat starts an engine, the server is killed with SIGKILL and
//      started again; then the engines of the data directory not run by the live server.
//   7. Whole replies the engine gets wrong ([1,2,3], {"x":1}, {"choices":"nope"}): what
//      /v1/chat/completions and /v1/responses answer, and the job's final status.
//   8. First-token time through /v1/chat/completions with an engine that writes each answer's
//      head and body apart (tests/standins/two_write_engine.py), against reading it directly.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { connect } from 'node:net';
import { loadavg } from 'node:os';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { findEngine, quantile, statFields, streamChat } from './engine_stream.mjs';

const top = new URL('..', import.meta.url).pathname;
const self = new URL(import.meta.url).pathname;

// A build folder from an argument: the folder itself, or the one a server program is in.
function buildFolder(given) {
  const path = resolve(given);
  if (existsSync(join(path, 'ai-server', 'korvel-ai-server'))) return path;
  if (basename(path) === 'korvel-ai-server') return dirname(dirname(path));
  throw new Error(`${given}: neither a build folder nor its ai-server/korvel-ai-server`);
}

// The parent: runs every build in a process of its own (the fixture helpers bind their build
// folder when loaded) and prints the figures side by side.
async function compare(builds) {
  const started = Date.now();
  console.log(`load average at start: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  const columns = [];
  for (const build of builds) {
    process.stderr.write(`== ${build}\n`);
    const child = spawn(process.execPath, [self, '--one', build], {
      env: { ...process.env, KORVEL_BUILD_DIR: build },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const code = await new Promise((done) => child.on('close', done));
    const figures = new Map(out.split('\n').filter((l) => l.startsWith('{')).map((l) => {
      const { label, value } = JSON.parse(l);
      return [label, value];
    }));
    if (code !== 0) figures.set('(run)', `ended with status ${code}`);
    columns.push({ name: relative(top, build) || build, figures });
  }
  const labels = [...new Set(columns.flatMap((c) => [...c.figures.keys()]))];
  const labelWidth = Math.max(...labels.map((l) => l.length));
  const widths = columns.map((c) => Math.max(c.name.length, ...[...c.figures.values()].map((v) => v.length)));
  const row = (label, cells) => `${label.padEnd(labelWidth)}  ${cells.map((c, i) => c.padEnd(widths[i])).join('  ')}`.trimEnd();
  console.log(row('', columns.map((c) => c.name)));
  for (const label of labels) console.log(row(label, columns.map((c) => c.figures.get(label) ?? '-')));
  console.log(`load average at end: ${loadavg().map((l) => l.toFixed(2)).join(' ')}; ${((Date.now() - started) / 1000).toFixed(0)} s in all`);
}

if (process.argv[2] !== '--one') {
  const given = process.argv.slice(2);
  if (given.length === 0) given.push(process.env.KORVEL_BUILD_DIR ?? join(top, 'build/bench'));
  await compare(given.map(buildFolder));
  process.exit(0);
}

// ---- One build: the attacks, each figure a JSON line on standard output.

const { startServer, waitUntil } = await import('../tests/e2e/lib/server.js');
const { installModel } = await import('../tests/e2e/lib/installed.js');
const { securedDataDir, token } = await import('../tests/e2e/lib/security.js');

const trickleSeconds = Number(process.env.BENCH_TRICKLE_SECONDS ?? 60);
const floodCount = Number(process.env.BENCH_FLOOD_COUNT ?? 300);
const chosen = (process.env.BENCH_ATTACKS ?? '1,2,3,4,5,6,7,8').split(',').map(Number);
const twoWriteEngine = join(top, 'tests', 'standins', 'two_write_engine.py');
const password = 'correct horse battery'; // the one securedDataDir sets
// Where the measuring peer connects from: not the attackers' address.
const otherPeer = '127.0.0.2';
const MiB = 2 ** 20;

const figure = (label, value) => console.log(JSON.stringify({ label, value: String(value) }));
const say = (text) => process.stderr.write(`${text}\n`);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const clock = () => Number(process.hrtime.bigint()) / 1e6;

const profile = { revision: 1, engine: 'standin-engine', backend: 'cpu', device: null, gpu_layers: 0, context: 4096, threads: 2, batch: 512 };
const chatBody = (fields = {}) => ({ model: 'standin-model', messages: [{ role: 'user', content: 'Hello' }], ...fields });
// A reply of `words` tokens of 6,000 bytes each (the context holds 4,096 tokens).
const longReply = (words) => Array.from({ length: words }, () => 'x'.repeat(5999)).join(' ');

// One request over a connection of its own: status (or "timeout"/"error"), the error code
// of a JSON error body, the body, and the time to the end of the answer.
function call(port, method, path, { key, body, headers = {}, localAddress, timeoutMs = 30000 } = {}) {
  return new Promise((done) => {
    const text = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
    const start = clock();
    const req = request(
      {
        host: '127.0.0.1',
        port,
        method,
        path,
        agent: false,
        localAddress,
        headers: {
          ...(key ? { authorization: `Bearer ${key}` } : {}),
          ...(text === undefined ? {} : { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) }),
          ...headers,
        },
      },
      (res) => {
        const pieces = [];
        res.on('data', (piece) => pieces.push(piece));
        res.on('end', () => {
          const raw = Buffer.concat(pieces).toString();
          let json = null;
          try {
            json = JSON.parse(raw);
          } catch {
            // not JSON
          }
          done({ status: res.statusCode, code: json?.error?.code ?? null, json, bytes: raw.length, headers: res.headers, ms: clock() - start });
        });
        res.on('error', () => done({ status: 'error', code: null, ms: clock() - start }));
      },
    );
    req.setTimeout(timeoutMs, () => req.destroy(new Error('timeout')));
    req.on('error', (error) => done({ status: error.message === 'timeout' ? 'timeout' : 'error', code: error.code ?? null, ms: clock() - start }));
    req.end(text);
  });
}

// "200×5 429×1"
function tally(results) {
  const counts = new Map();
  for (const r of results) {
    const name = r.code ? `${r.status} ${r.code}` : String(r.status);
    counts.set(name, (counts.get(name) ?? 0) + 1);
  }
  return [...counts].map(([name, n]) => (n === 1 ? name : `${name}×${n}`)).join(' ');
}
const ms = (x) => (x < 10 ? x.toFixed(1) : x.toFixed(0));
const latency = (results) => {
  const times = results.map((r) => r.ms);
  return `${ms(quantile(times, 0.5))}/${ms(Math.max(...times))} ms`;
};
const rssMiB = (pid) => {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) / 1024;
};

// A server on a fresh data directory with an inference key, a second one and an
// administrator key, and the stand-in model; stopped and removed after `work`.
async function withServer(install, work) {
  const key = token();
  const other = token();
  const admin = token();
  const dataDir = securedDataDir([
    { key, scopes: ['inference'] },
    { key: other, scopes: ['inference'] },
    { key: admin, scopes: ['admin'] },
  ]);
  try {
    const installed = installModel(dataDir, { profile, ...install });
    const server = await startServer({ dataDir });
    try {
      return await work({ server, port: server.port, key, other, admin, installed, dataDir });
    } finally {
      await server.stop();
    }
  } finally {
    rmSync(dataDir, { recursive: true, force: true });
  }
}

async function putSettings(ctx, change) {
  const read = await call(ctx.port, 'GET', '/api/v1/settings', { key: ctx.admin });
  const saved = await call(ctx.port, 'PUT', '/api/v1/settings', { key: ctx.admin, body: { ...read.json, ...change } });
  if (saved.status !== 200) throw new Error(`settings answered ${saved.status} ${saved.code}`);
}

// Connections that never read: each is paused before it connects, so nothing it is sent
// leaves the kernel's buffers.
function openSilent(port, count, text) {
  const sockets = [];
  for (let i = 0; i < count; i += 1) {
    const socket = connect({ host: '127.0.0.1', port });
    socket.pause();
    socket.on('error', () => {});
    socket.on('connect', () => socket.write(text));
    sockets.push(socket);
  }
  return sockets;
}

// 1. Slow bodies at the login.
async function trickle(count) {
  await withServer({}, async (ctx) => {
    const warm = await call(ctx.port, 'POST', '/v1/chat/completions', { key: ctx.key, body: chatBody() });
    if (warm.status !== 200) throw new Error(`the first chat answered ${warm.status} ${warm.code}`);
    const head =
      `POST /api/v1/security/login HTTP/1.1\r\nHost: 127.0.0.1:${ctx.port}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${30 * MiB}\r\n\r\n`;
    const start = clock();
    const attackers = Array.from({ length: count }, () => {
      const one = { closed: null, answer: null, socket: connect({ host: '127.0.0.1', port: ctx.port }) };
      one.socket.on('connect', () => one.socket.write(`${head}{`));
      one.socket.on('data', (data) => (one.answer ??= data.toString().split('\r\n')[0]));
      one.socket.on('close', () => (one.closed = clock() - start));
      one.socket.on('error', () => {});
      return one;
    });
    const drip = setInterval(() => {
      for (const one of attackers) if (one.closed === null) one.socket.write(' ');
    }, 10000);
    const seen = { login: [], read: [], change: [], chat: [] };
    try {
      for (let round = 0; clock() - start < trickleSeconds * 1000; round += 1) {
        const from = { localAddress: otherPeer };
        seen.login.push(await call(ctx.port, 'POST', '/api/v1/security/login', { ...from, body: { username: 'admin', password } }));
        const read = await call(ctx.port, 'GET', '/api/v1/settings', { ...from, key: ctx.admin });
        seen.read.push(read);
        const idle = read.json?.idle_timeout_seconds === 300 ? 301 : 300;
        seen.change.push(await call(ctx.port, 'PUT', '/api/v1/settings', { ...from, key: ctx.admin, body: { ...read.json, idle_timeout_seconds: idle } }));
        seen.chat.push(await call(ctx.port, 'POST', '/v1/chat/completions', { ...from, key: ctx.key, body: chatBody() }));
        const next = (round + 1) * 10000;
        if (next < trickleSeconds * 1000) await pause(Math.max(0, next - (clock() - start)));
        else break;
      }
      await pause(Math.max(0, trickleSeconds * 1000 - (clock() - start)));
    } finally {
      clearInterval(drip);
    }
    const label = `1. ${count} trickling logins`;
    figure(`${label}: login`, `${tally(seen.login)}, ${latency(seen.login)}`);
    figure(`${label}: settings read`, `${tally(seen.read)}, ${latency(seen.read)}`);
    figure(`${label}: settings change`, `${tally(seen.change)}, ${latency(seen.change)}`);
    figure(`${label}: chat answer`, `${tally(seen.chat)}, ${latency(seen.chat)}`);
    const closed = attackers.filter((a) => a.closed !== null).map((a) => a.closed / 1000).sort((x, y) => x - y);
    const after = [...new Set([closed[0], closed.at(-1)].map((s) => s?.toFixed(1)))].join('-');
    const answers = [...new Set(attackers.map((a) => a.answer?.replace(/^HTTP\/1\.1 /, '')).filter(Boolean))].join(', ');
    figure(
      `${label}: trickling connections`,
      (closed.length === 0 ? '' : `${closed.length} closed at ${after} s${answers ? ` (${answers})` : ''}, `) +
        `${count - closed.length} open at ${trickleSeconds} s`,
    );
    for (const one of attackers) one.socket.destroy();
  });
}

// A job of `ctx.key` run to its end; its id and the bytes of its reading.
async function finishedJob(ctx, request) {
  const accepted = await call(ctx.port, 'POST', '/api/v1/jobs', { key: ctx.key, body: { request } });
  if (accepted.status !== 202) throw new Error(`the job was refused: ${accepted.status} ${accepted.code}`);
  const { id } = accepted.json;
  let read;
  await waitUntil(
    async () => {
      read = await call(ctx.port, 'GET', `/api/v1/jobs/${id}`, { key: ctx.key });
      return ['completed', 'failed', 'cancelled'].includes(read.json?.job?.status);
    },
    () => 'the job to end',
    60000,
  );
  if (read.json.job.status !== 'completed') throw new Error(`the job ended ${read.json.job.status}`);
  return { id, bytes: read.bytes };
}

// 2 and 3: `count` connections send `text` and never read. Resident memory idle, at its peak
// while they hold and 5 s after they close; /health from another address meanwhile.
async function flood(ctx, label, count, text) {
  const pid = ctx.server.child.pid;
  await pause(500);
  const idle = rssMiB(pid);
  let peak = idle;
  const sampler = setInterval(() => (peak = Math.max(peak, rssMiB(pid))), 100);
  const sockets = openSilent(ctx.port, count, text);
  const health = [];
  const start = clock();
  try {
    while (clock() - start < 10000) {
      health.push(await call(ctx.port, 'GET', '/health', { localAddress: otherPeer, timeoutMs: 10000 }));
      await pause(20);
    }
  } finally {
    clearInterval(sampler);
    for (const socket of sockets) socket.destroy();
  }
  peak = Math.max(peak, rssMiB(pid));
  await pause(5000);
  const after = rssMiB(pid);
  const times = health.map((r) => r.ms);
  figure(`${label}: RSS idle/peak/5 s after`, `${idle.toFixed(0)}/${peak.toFixed(0)}/${after.toFixed(0)} MiB`);
  figure(`${label}: /health max, p99`, `${ms(Math.max(...times))}, ${ms(quantile(times, 0.99))} ms (${tally(health)})`);
}

async function unreadResults() {
  await withServer({ knobs: { reply_text: longReply(1000) } }, async (ctx) => {
    const job = await finishedJob(ctx, chatBody({ max_tokens: 2000 }));
    const label = `2. ${floodCount} unread ${(job.bytes / 1e6).toFixed(1)} MB results`;
    const text = `GET /api/v1/jobs/${job.id} HTTP/1.1\r\nHost: 127.0.0.1:${ctx.port}\r\nAuthorization: Bearer ${ctx.key}\r\n\r\n`;
    await flood(ctx, label, floodCount, text);
  });
}

async function unreadEvents() {
  await withServer({ knobs: { reply_text: longReply(680) } }, async (ctx) => {
    const job = await finishedJob(ctx, chatBody({ max_tokens: 2000, stream: true }));
    const events = await call(ctx.port, 'GET', `/api/v1/jobs/${job.id}/events`, { key: ctx.key });
    const label = `3. ${floodCount} unread ${(events.bytes / 1e6).toFixed(1)} MB event streams`;
    const text = `GET /api/v1/jobs/${job.id}/events HTTP/1.1\r\nHost: 127.0.0.1:${ctx.port}\r\nAuthorization: Bearer ${ctx.key}\r\n\r\n`;
    await flood(ctx, label, floodCount, text);
  });
}

// 4. Finished jobs of one key and the next key's request.
async function keyAThenKeyB() {
  await withServer({}, async (ctx) => {
    await putSettings(ctx, { max_memory_bytes: 32 * MiB });
    const results = [];
    let next = 0;
    const start = clock();
    const worker = async () => {
      while (next < 1100) {
        next += 1;
        results.push(await call(ctx.port, 'POST', '/v1/chat/completions', { key: ctx.key, body: chatBody({ max_tokens: 4 }) }));
      }
    };
    await Promise.all(Array.from({ length: 4 }, worker));
    const seconds = (clock() - start) / 1000;
    const b = await call(ctx.port, 'POST', '/v1/chat/completions', { key: ctx.other, body: chatBody({ max_tokens: 4 }) });
    figure('4. key A, 1,100 tiny chats (32 MiB limit)', `${tally(results)} in ${seconds.toFixed(0)} s`);
    figure('4. key B, one chat after them', tally([b]));
  });
}

// 5. More content than the memory limit can ever hold for one job.
async function neverFits() {
  await withServer({}, async (ctx) => {
    const body = chatBody({ messages: [{ role: 'user', content: 'a'.repeat(31 * MiB) }] });
    const answer = await call(ctx.port, 'POST', '/v1/chat/completions', { key: ctx.key, body, timeoutMs: 60000 });
    figure('5. 31 MiB of content (128 MiB limit)', `${tally([answer])} after ${ms(answer.ms)} ms`);
  });
}

// Engine processes run from `dataDir`: pid and parent pid.
function enginesOf(dataDir) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (!argv[0].endsWith('/llama-server') || !argv.some((a) => a.startsWith(dataDir))) continue;
      found.push({ pid: Number(name), parent: Number(statFields(name)[1]) });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// 6. Engines left behind by a server killed with SIGKILL.
async function orphans() {
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference'] }]);
  const streams = [];
  let server;
  try {
    installModel(dataDir, { profile, knobs: { stream: { hang_after: 1 } } });
    for (let round = 0; round < 6; round += 1) {
      server = await startServer({ dataDir });
      const text = JSON.stringify(chatBody({ stream: true }));
      const req = request({
        host: '127.0.0.1', port: server.port, method: 'POST', path: '/v1/chat/completions', agent: false,
        headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) },
      });
      req.on('error', () => {});
      req.on('response', (res) => res.on('error', () => {}).resume());
      req.end(text);
      streams.push(req);
      const pid = server.child.pid;
      await waitUntil(() => enginesOf(dataDir).some((e) => e.parent === pid), () => 'an engine of the server');
      server.child.kill('SIGKILL');
      await server.exited;
    }
    server = await startServer({ dataDir });
    const left = enginesOf(dataDir).filter((e) => e.parent !== server.child.pid);
    figure('6. engines left after 6 SIGKILLs', `${left.length} running`);
  } finally {
    for (const req of streams) req.destroy();
    if (server) await server.stop();
    for (const engine of enginesOf(dataDir)) {
      try {
        process.kill(engine.pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
    rmSync(dataDir, { recursive: true, force: true });
  }
}

// 7. Whole replies that are JSON but not a chat completion.
async function malformedReplies() {
  await withServer({}, async (ctx) => {
    const newest = async () => (await call(ctx.port, 'GET', '/api/v1/jobs', { key: ctx.admin })).json?.data?.[0];
    // The job an answer made: the newest one, if it is new.
    let last = await newest();
    const jobOf = async () => {
      const now = await newest();
      const made = now && now.id !== last?.id ? `job ${now.status}` : 'no job';
      last = now;
      return made;
    };
    for (const reply of [[1, 2, 3], { x: 1 }, { choices: 'nope' }]) {
      ctx.installed.setKnobs({ routes: { '/v1/chat/completions': { json: reply } } });
      const chat = await call(ctx.port, 'POST', '/v1/chat/completions', { key: ctx.key, body: chatBody() });
      figure(`7. engine replies ${JSON.stringify(reply)}: chat`, `${tally([chat])}, ${await jobOf()}`);
      const body = { model: 'standin-model', input: 'Hello', store: false };
      const responses = await call(ctx.port, 'POST', '/v1/responses', { key: ctx.key, body });
      figure(`7. engine replies ${JSON.stringify(reply)}: responses`, `${tally([responses])}, ${await jobOf()}`);
    }
  });
}

// 8. The first token from an engine that writes head and body apart.
async function delayedAck() {
  await withServer({ program: twoWriteEngine }, async (ctx) => {
    const body = chatBody({ stream: true, max_tokens: 16, messages: [{ role: 'user', content: 'Tell me a story' }] });
    await streamChat(ctx.port, ctx.key, body);
    const engine = findEngine(ctx.server.child.pid);
    await streamChat(engine.port, engine.key, body);
    const direct = [];
    const through = [];
    for (let round = 0; round < 10; round += 1) {
      // Alternating which goes first evens out drifts of a loaded machine.
      if (round % 2 === 0) {
        direct.push((await streamChat(engine.port, engine.key, body)).first);
        through.push((await streamChat(ctx.port, ctx.key, body)).first);
      } else {
        through.push((await streamChat(ctx.port, ctx.key, body)).first);
        direct.push((await streamChat(engine.port, engine.key, body)).first);
      }
    }
    const line = (times) => `${ms(quantile(times, 0.5))} ms median, ${ms(quantile(times, 0.9))} ms p90`;
    figure('8. two-write engine, first token read directly', line(direct));
    figure('8. two-write engine, first token through the server', line(through));
  });
}

const attacks = [
  [1, 'trickling logins', async () => {
    await trickle(7);
    await trickle(200);
  }],
  [2, 'unread job results', unreadResults],
  [3, 'unread event streams', unreadEvents],
  [4, 'key A then key B', keyAThenKeyB],
  [5, 'a request that never fits', neverFits],
  [6, 'orphan engines', orphans],
  [7, 'malformed whole replies', malformedReplies],
  [8, 'delayed ACK', delayedAck],
];
for (const [number, name, run] of attacks) {
  if (!chosen.includes(number)) continue;
  const start = clock();
  say(`attack ${number}: ${name}`);
  try {
    await run();
  } catch (error) {
    figure(`${number}. ${name}`, `failed: ${error.message.split('\n')[0]}`);
  }
  say(`attack ${number}: ${((clock() - start) / 1000).toFixed(0)} s`);
}
process.exit(0);
