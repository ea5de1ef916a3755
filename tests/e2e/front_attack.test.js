// The front door of the real server against hostile clients on raw sockets: malformed
// requests, announced but unsent bodies, floods of idle and trickling connections under a low
// descriptor limit, more body bytes than the server keeps in memory, each route's body limit,
// and a stop while a body is stuck half-way.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { openRaw } from './lib/raw.js';
import { Server, candidatePort, serverProgram, startServer, tempDir } from './lib/server.js';

const login = '/api/v1/security/login';
// A route that takes the largest bodies.
const chat = '/v1/chat/completions';
const MiB = 1048576;
const bodyLimit = 32 * MiB;
const smallBodyLimit = 65536;

// Whether the server was built with the sanitizers (which reserve far more address space
// than any `ulimit -v` a test could set).
function sanitized() {
  const cache = join(dirname(dirname(serverProgram)), 'CMakeCache.txt');
  return existsSync(cache) && /^KORVEL_SANITIZE:BOOL=ON$/m.test(readFileSync(cache, 'utf8'));
}

const wrapped = new Set();
process.on('exit', () => {
  for (const child of wrapped) child.kill('SIGKILL');
});

// Starts the server through `bash -c '<limits>; exec server ...'`, so that the shell's
// resource limits hold for it; the child's pid is then the server's.
async function startLimited(limits, { env = process.env } = {}) {
  for (let attempt = 1; ; attempt += 1) {
    const dir = tempDir();
    const port = candidatePort();
    const child = spawn(
      'bash',
      ['-c', `${limits}; exec "$0" "$@"`, serverProgram, '--data-dir', dir, '--port', String(port)],
      { env, stdio: ['ignore', 'pipe', 'pipe'] },
    );
    wrapped.add(child);
    child.on('close', () => wrapped.delete(child));
    const server = new Server(child, dir, port, true);
    try {
      await server.waitForLine(`SERVER_READY port=${port} transport=http`);
      return server;
    } catch (error) {
      await server.stop(1000);
      // A candidate port that turned out taken: start again on another.
      if (server.stderr !== 'PORT_UNAVAILABLE\n' || attempt === 20) throw error;
    }
  }
}

function statusField(pid, field) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]) * 1024;
}

const openDescriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A limit for a race: its timer does not keep the test process alive.
const limit = (ms) => new Promise((r) => setTimeout(r, ms).unref());

// Polls `condition` every 50 ms until it holds or `limitMs` passes.
async function eventually(condition, limitMs = 10000) {
  const deadline = Date.now() + limitMs;
  while (!(await condition())) {
    if (Date.now() > deadline) return false;
    await sleep(50);
  }
  return true;
}

// Sends `bytes` on a new connection, ends the sending side unless `keepOpen`, and gives what
// came back once the server closed it, or after `limitMs` (the connection is then dropped).
async function exchangeRaw(port, bytes, { limitMs = 5000, keepOpen = false } = {}) {
  const conn = await openRaw(port);
  if (keepOpen) conn.socket.write(bytes);
  else conn.socket.end(bytes);
  await Promise.race([conn.closed, limit(limitMs)]);
  conn.socket.destroy();
  return { text: conn.received.toString('latin1'), closed: conn.ended };
}

// Milliseconds for GET /health on a connection of its own, which the server closes (so that
// no client pool keeps descriptors of the server open).
async function healthTook(server) {
  const started = performance.now();
  const { text, closed } = await exchangeRaw(
    server.port,
    'GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n',
    { limitMs: 60000, keepOpen: true },
  );
  assert.ok(closed, 'no answer to /health');
  assert.match(text, /^HTTP\/1\.1 200 OK\r\n/);
  return performance.now() - started;
}

// A small seeded generator (mulberry32), so that a failing run can be repeated.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function malformedRequest(random) {
  const pick = (list) => list[Math.floor(random() * list.length)];
  const junk = (n) => Buffer.from(Array.from({ length: n }, () => Math.floor(random() * 256)));
  const valid = `POST ${login} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n` +
    'Transfer-Encoding: chunked\r\n\r\n5\r\n{"a":\r\n3\r\n"b"\r\n1\r\n}\r\n0\r\n\r\n';
  const head = `POST ${login} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n`;
  const kinds = [
    () => valid.slice(0, Math.floor(random() * valid.length)),
    () => head + 'Transfer-Encoding: chunked\r\n\r\n' +
      pick(['zz', '-1', 'fffffffffffffffffffff', '5;' + 'x'.repeat(20000), '']) + '\r\nabcde\r\n0\r\n\r\n',
    () => head + 'Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: ' +
      'v'.repeat(60000 + Math.floor(random() * 20000)) + '\r\n\r\n',
    () => `GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: ${'h'.repeat(4000 + Math.floor(random() * 100000))}\r\n\r\n`,
    () => junk(1 + Math.floor(random() * 4000)),
    () => Buffer.concat([Buffer.from('GET /health HTTP/1.1\r\n'), junk(200), Buffer.from('\r\n\r\n')]),
    () => `GET /health HTTP/1.1\r\nHost: localhost\r\nHost: evil\r\n\r\n`,
    () => `POST ${login} HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n`,
    () => head + `Content-Length: ${pick(['-5', '1e9', '99999999999999999999999', '4, 5', ''])}\r\n\r\n{}`,
    () => `${pick(['GET', 'G\u0000T', 'PO ST', ''])} ${pick(['/health', '', '*', 'http://x/y', '/\u0001'])} ${pick(['HTTP/1.1', 'HTTP/1.', 'HTTP/11', ''])}\r\nHost: localhost\r\n\r\n`,
    () => head + `Content-Length: ${bodyLimit}\r\n\r\n` + '{"a":',
  ];
  return pick(kinds)();
}

test('a seeded run of malformed requests leaves the server answering', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const seed = Number(process.env.KORVEL_FUZZ_SEED ?? 20240611);
  const random = generator(seed);
  const requests = Array.from({ length: 300 }, () => malformedRequest(random));
  // Twenty at a time; each connection gets at most 3 s.
  for (let i = 0; i < requests.length; i += 20) {
    await Promise.all(
      requests.slice(i, i + 20).map((r) => exchangeRaw(server.port, r, { limitMs: 3000 })),
    );
    assert.equal(server.child.exitCode, null, `server ended at request ${i} (seed ${seed})\n${server.output()}`);
  }
  await healthTook(server);

  // The conformance refusals answer before closing.
  for (const bytes of [
    'GET /health HTTP/1.1\r\nHost: localhost\r\nHost: other\r\n\r\n',
    'GET /health\r\nHost: localhost\r\n\r\n',
    'GET /health HTTP/1.1\r\nHost: localhost\r\nNo Colon\r\n\r\n',
    `POST ${login} HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n`,
  ]) {
    const { text, closed } = await exchangeRaw(server.port, bytes);
    assert.ok(closed, bytes);
    assert.match(text, /^HTTP\/1\.[01] 400 Bad Request\r\n/, bytes);
    assert.ok(text.endsWith('{"error":{"code":"INVALID_REQUEST","message":"INVALID_REQUEST","type":"invalid_request_error"}}'), text);
  }
});

test('a trailer of 70 KiB fails that request alone', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const { text, closed } = await exchangeRaw(
    server.port,
    `POST ${login} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n` +
      `Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: ${'t'.repeat(70000)}\r\n\r\n`,
  );
  assert.ok(closed);
  assert.match(text, /^HTTP\/1\.1 413 /);
  assert.match(text, /"code":"BODY_TOO_LARGE"/);
  await healthTook(server);
});

test('announced 32 MiB bodies that never come reserve no memory', async (t) => {
  // Without the sanitizers the address space is capped well below what 100 reservations of
  // 32 MiB would take; with them only the growth of the address space can be watched.
  const capped = !sanitized();
  // Each thread's first allocation maps a 64 MiB malloc arena, which is address space too; two
  // arenas keep the growth down to what the connections themselves reserve.
  const env = { ...process.env, MALLOC_ARENA_MAX: '2' };
  const server = capped ? await startLimited('ulimit -v 2097152', { env }) : await startServer();
  t.after(() => server.stop());
  const pid = server.child.pid;
  const before = statusField(pid, 'VmSize');
  const conns = [];
  for (let i = 0; i < 100; i++) {
    const conn = await openRaw(server.port);
    conn.socket.write(
      `POST ${chat} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${bodyLimit}\r\n\r\n{"model":`,
    );
    conns.push(conn);
  }
  await healthTook(server);
  const grown = statusField(pid, 'VmSize') - before;
  assert.ok(grown < 512 * MiB, `address space grew by ${grown / MiB} MiB`);
  // Nothing was taken for what they announced, so none was refused for memory; they are cut
  // once they fall behind the body pace.
  assert.ok(await eventually(() => conns.every((c) => c.ended), 60000), 'announced bodies stayed open');
  for (const conn of conns) assert.doesNotMatch(conn.received.toString(), /SERVER_BUSY/);
  await healthTook(server);
  assert.equal(server.child.exitCode, null, server.output());
  t.diagnostic(`${capped ? 'ulimit -v 2 GiB' : 'sanitized, no cap'}; VmPeak ${statusField(pid, 'VmPeak') / MiB} MiB`);
});

test('100 concurrent 32 MiB bodies from one peer stay within its share of the body memory', async (t) => {
  // The sanitizers' quarantine keeps freed blocks resident; keep it small for this count.
  const env = { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=16` };
  const server = await startServer({ env });
  t.after(() => server.stop());
  const pid = server.child.pid;
  await healthTook(server);
  const baseline = statusField(pid, 'VmRSS');
  let peak = baseline;
  const sampler = setInterval(() => {
    try {
      peak = Math.max(peak, statusField(pid, 'VmRSS'));
    } catch {}
  }, 10);
  // White space only: the handler refuses it without building anything of its size.
  const body = Buffer.alloc(bodyLimit, ' ');
  const outcomes = await Promise.all(
    Array.from({ length: 100 }, async () => {
      const conn = await openRaw(server.port);
      conn.socket.write(
        `POST ${chat} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n` +
          `Content-Length: ${bodyLimit}\r\nConnection: close\r\n\r\n`,
      );
      conn.socket.write(body);
      await Promise.race([conn.closed, limit(120000)]);
      conn.socket.destroy();
      return conn.received.toString('latin1').split('\r\n')[0];
    }),
  );
  const during = await healthTook(server);
  clearInterval(sampler);
  peak = Math.max(peak, statusField(pid, 'VmRSS'));
  const counts = {};
  for (const line of outcomes) counts[line] = (counts[line] ?? 0) + 1;
  t.diagnostic(`RSS baseline ${(baseline / MiB).toFixed(0)} MiB, peak ${(peak / MiB).toFixed(0)} MiB; answers ${JSON.stringify(counts)}`);
  // One peer holds at most a quarter of the 256 MiB: the bytes in flight and the allocator's
  // own keeping come on top.
  assert.ok(peak - baseline < 64 * MiB + 128 * MiB, `RSS grew by ${(peak - baseline) / MiB} MiB`);
  // Each was read within the share and refused by the handler, or refused for memory.
  const busy = counts['HTTP/1.1 503 Service Unavailable'] ?? 0;
  assert.ok(busy > 0, JSON.stringify(counts));
  assert.equal(busy + (counts['HTTP/1.1 400 Bad Request'] ?? 0), 100, JSON.stringify(counts));
  assert.ok(during < 60000);
});

test("each route's body limit is refused before the body is sent; the limit itself is read", async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const head = (path, length) =>
    `POST ${path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n` +
    `Expect: 100-continue\r\nContent-Length: ${length}\r\n\r\n`;
  for (const [path, cap] of [
    [login, smallBodyLimit],
    ['/api/v1/settings', smallBodyLimit],
    [chat, bodyLimit],
    ['/api/v1/jobs', bodyLimit],
  ]) {
    const method = path === '/api/v1/settings' ? 'PUT' : 'POST';
    const over = await exchangeRaw(server.port, head(path, cap + 1).replace(/^POST/, method), { keepOpen: true });
    assert.ok(over.closed, path);
    assert.match(over.text, /^HTTP\/1\.1 413 Payload Too Large\r\n/, path);
    assert.ok(!over.text.includes('100 Continue'), path);
    assert.match(over.text, /"code":"BODY_TOO_LARGE"/, path);

    const exact = await openRaw(server.port);
    exact.socket.write(head(path, cap).replace(/^POST/, method));
    assert.ok(await eventually(() => exact.received.toString().includes('\r\n\r\n')), path);
    assert.equal(exact.received.toString(), 'HTTP/1.1 100 Continue\r\n\r\n', path);
    exact.socket.destroy();
  }
});

test('under ulimit -n 256, 400 idle connections do not stop /health', async (t) => {
  const server = await startLimited('ulimit -n 256');
  t.after(() => server.stop());
  const conns = [];
  for (let i = 0; i < 400; i++) {
    const conn = await openRaw(server.port);
    // Half wait with nothing sent, half after a first request.
    if (i % 2 === 1) conn.socket.write('GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n');
    conns.push(conn);
  }
  await healthTook(server);
  assert.ok(openDescriptors(server.child.pid) <= 256);
  // The first ones went to make room (their ends may reach this process after the answer).
  assert.ok(await eventually(() => conns.slice(0, 50).every((c) => c.ended)));
  for (const conn of conns) conn.socket.destroy();
  await healthTook(server);
});

test('200 connections trickling a header do not slow /health and are cut at the limit', async (t) => {
  const headerMs = 3000;
  // Room for all of them and the reserve: here they must be cut by the header limit, not
  // closed to make room.
  const server = await startLimited('ulimit -n 1024', {
    env: { ...process.env, KORVEL_TEST_HEADER_TIMEOUT_MS: String(headerMs) },
  });
  t.after(() => server.stop());
  const pid = server.child.pid;
  await healthTook(server);
  const quiet = await healthTook(server);
  // The probes' sockets close a moment after their answers.
  let idleDescriptors = openDescriptors(pid);
  await eventually(async () => {
    await sleep(100);
    const now = openDescriptors(pid);
    const stable = now === idleDescriptors;
    idleDescriptors = now;
    return stable;
  });

  const started = Date.now();
  const conns = [];
  for (let i = 0; i < 200; i++) conns.push(await openRaw(server.port));
  const header = `GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ${'s'.repeat(100)}\r\n\r\n`;
  let sent = 0;
  const trickle = setInterval(() => {
    for (const conn of conns) if (!conn.ended) conn.socket.write(header[sent % header.length]);
    sent++;
  }, 1000);
  t.after(() => clearInterval(trickle));

  const took = [];
  while (Date.now() - started < headerMs - 500) {
    took.push(await healthTook(server));
    await sleep(100);
  }
  took.sort((a, b) => a - b);
  const median = took[Math.floor(took.length / 2)];
  t.diagnostic(`/health alone ${quiet.toFixed(1)} ms; while trickling median ${median.toFixed(1)} ms, max ${took.at(-1).toFixed(1)} ms`);
  assert.ok(median < 100, `/health took ${median} ms`);

  assert.ok(await eventually(() => conns.every((c) => c.ended), 20000), 'trickling connections stayed open');
  clearInterval(trickle);
  assert.ok(Date.now() - started >= headerMs - 100, `cut after ${Date.now() - started} ms`);
  assert.ok(conns.every((c) => c.received.length === 0), `received: ${conns.find((c) => c.received.length)?.received}`);
  assert.ok(await eventually(() => openDescriptors(pid) === idleDescriptors), `descriptors: ${openDescriptors(pid)} after, ${idleDescriptors} idle`);
});

test('SIGTERM with a body stuck half-way exits 0 within the grace', async (t) => {
  const server = await startServer();
  const stuck = await openRaw(server.port);
  stuck.socket.write(
    `POST ${login} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n` +
      'Content-Length: 1000\r\n\r\n{"username":',
  );
  await sleep(300);
  const started = Date.now();
  const status = await server.stop(10000);
  const took = Date.now() - started;
  stuck.socket.destroy();
  t.diagnostic(`stopped in ${took} ms`);
  assert.deepEqual(status, { code: 0, signal: null }, server.output());
  assert.ok(took < 2200, `stopping took ${took} ms`);
});
