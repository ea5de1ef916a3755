// Slow bodies against the real server: connections that trickle bodies to the login route,
// never stalling long enough for the stall limit, hold almost none of the body memory and are
// cut once they fall behind the body pace, while another peer logs in, changes a setting and
// chats as usual; afterwards the memory they held is free again.
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { test } from 'node:test';
import { cpuProfile } from './lib/inference.js';
import { installModel } from './lib/installed.js';
import { openRaw } from './lib/raw.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, waitUntil } from './lib/server.js';

const login = '/api/v1/security/login';
const chat = '/v1/chat/completions';
const password = 'correct horse battery';
const MiB = 1048576;
const largestBody = 32 * MiB;
// A body of the largest size is read into a buffer that grows to a quarter of it and then to
// all of it: 40 MiB while it grows. The body memory is sized so that one peer's share leaves
// only 64 KiB beside that, so such a body is admitted only when its peer holds next to
// nothing: 200 trickles would hold several times as much.
const share = 40 * MiB + 65536;
const bodyMemory = 4 * share;
const graceMs = 3000;
// The other peer: every connection of its own from another loopback address.
const otherPeer = '127.0.0.2';

// One request on a connection of its own from `from`: { status, body, ms }.
function call(server, { method = 'GET', path, headers = {}, body, from = otherPeer }) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const text = body === undefined ? undefined : JSON.stringify(body);
    const sent = request(
      {
        host: '127.0.0.1',
        port: server.port,
        localAddress: from,
        agent: false,
        method,
        path,
        headers: {
          host: `127.0.0.1:${server.port}`,
          ...(text === undefined ? {} : { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) }),
          ...headers,
        },
      },
      (answer) => {
        let data = '';
        answer.setEncoding('utf8');
        answer.on('data', (d) => (data += d));
        answer.on('end', () => resolve({ status: answer.statusCode, body: data, ms: performance.now() - started }));
      },
    );
    sent.on('error', reject);
    sent.setTimeout(120000, () => sent.destroy(new Error(`${method} ${path}: no answer`)));
    sent.end(text);
  });
}

// What the other peer does while the trickles go on: logs in, changes the server's name with
// its session and chats with the stand-in engine. Each answers as usual; the slowest time.
async function otherPeerWorks(server, key, name) {
  const loggedIn = await call(server, { method: 'POST', path: login, body: { username: 'admin', password } });
  assert.equal(loggedIn.status, 200, loggedIn.body);
  const session = { authorization: `Bearer ${JSON.parse(loggedIn.body).token}` };
  const read = await call(server, { path: '/api/v1/settings', headers: session });
  assert.equal(read.status, 200, read.body);
  const saved = await call(server, {
    method: 'PUT',
    path: '/api/v1/settings',
    headers: session,
    body: { ...JSON.parse(read.body), name },
  });
  assert.equal(saved.status, 200, saved.body);
  assert.equal(JSON.parse(saved.body).settings.name, name);
  const chatted = await call(server, {
    method: 'POST',
    path: chat,
    headers: { authorization: `Bearer ${key}` },
    body: { model: 'standin-model', messages: [{ role: 'user', content: 'Hello there' }] },
  });
  assert.equal(chatted.status, 200, chatted.body);
  assert.equal(JSON.parse(chatted.body).choices[0].message.content, 'Echo: Hello there');
  return Math.max(loggedIn.ms, read.ms, saved.ms, chatted.ms);
}

// A login body from 127.0.0.1 that announces less than the route's limit, then sends one
// byte a second, so it never stalls for the stall limit.
async function trickler(port) {
  const conn = await openRaw(port);
  conn.started = Date.now();
  conn.closed.then(() => (conn.cutAfter = Date.now() - conn.started));
  conn.socket.write(
    `POST ${login} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
      'Content-Length: 60000\r\n\r\n{"username":',
  );
  return conn;
}

// A body of the largest size from 127.0.0.1 (white space, which the handler then refuses):
// the first line of the answer.
async function largestBodyFromTheTrickler(server, key) {
  const conn = await openRaw(server.port);
  conn.socket.write(
    `POST ${chat} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nAuthorization: Bearer ${key}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${largestBody}\r\nConnection: close\r\n\r\n`,
  );
  conn.socket.write(Buffer.alloc(largestBody, ' '));
  await waitUntil(() => conn.ended, () => 'the answer to the largest body', 120000);
  return conn.received.toString('latin1').split('\r\n')[0];
}

test('trickled login bodies are cut at their pace while another peer logs in, saves settings and chats', async (t) => {
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference'] }]);
  installModel(dataDir, { profile: cpuProfile('standin-engine') });
  const server = await startServer({
    dataDir,
    env: {
      ...process.env,
      KORVEL_TEST_BODY_GRACE_MS: String(graceMs),
      KORVEL_TEST_BODY_MEMORY_BYTES: String(bodyMemory),
    },
  });
  t.after(() => server.stop());
  // The first chat starts the engine.
  const quiet = await otherPeerWorks(server, key, 'Before');

  for (const count of [7, 200]) {
    const conns = [];
    for (let i = 0; i < count; i += 1) conns.push(await trickler(server.port));
    const trickle = setInterval(() => {
      for (const conn of conns) if (!conn.ended) conn.socket.write(' ');
    }, 1000);
    t.after(() => clearInterval(trickle));

    const took = await otherPeerWorks(server, key, `With ${count} trickling`);
    t.diagnostic(`${count} trickling: the other peer's slowest answer ${took.toFixed(0)} ms (${quiet.toFixed(0)} ms alone)`);
    assert.ok(took < 10000, `the other peer waited ${took} ms`);

    await waitUntil(() => conns.every((c) => c.ended), () => `${conns.filter((c) => !c.ended).length} trickles open`, 60000);
    clearInterval(trickle);
    const cuts = conns.map((c) => c.cutAfter).sort((a, b) => a - b);
    t.diagnostic(`${count} trickling: cut after ${cuts[0]} to ${cuts.at(-1)} ms`);
    // Not before the grace, and soon after it: the stall limit (30 s) was never reached.
    assert.ok(cuts[0] >= graceMs - 100, `a trickle was cut after ${cuts[0]} ms`);
    assert.ok(cuts.at(-1) < graceMs + 20000, `a trickle was cut only after ${cuts.at(-1)} ms`);
    for (const conn of conns) assert.equal(conn.received.length, 0, conn.received.toString());
  }

  // The trickling address holds nothing any more: its own largest body is admitted (and
  // refused by the handler as the empty document it is).
  assert.equal(await largestBodyFromTheTrickler(server, key), 'HTTP/1.1 400 Bad Request');
  await otherPeerWorks(server, key, 'After');
});
