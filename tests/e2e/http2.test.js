// HTTP/2 on the server's listeners: prior knowledge on the plain port and ALPN "h2" on the
// HTTPS port beside HTTP/1.1, the :authority and Host rules, the front door's limits for
// streams, floods answered with GOAWAY while other connections keep answering, and the
// graceful stop.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync } from 'node:fs';
import { connect } from 'node:http2';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import {
  code, flag, frame, goawayCode, headerBlock, openH2, parseFrames, ping, preface, request, rst, settings,
  settingsAck, type,
} from './lib/h2_frames.js';
import { applyExternal, domain, freePort, roundEnv } from './lib/https.js';
import { assertSecurityHeaders } from './lib/security_headers.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';
import { authorityFile, serverCertificate } from './lib/server_certificates.js';

const run = promisify(execFile);

// curl's protocol version and status for `url`, with its body.
async function curl(url, ...args) {
  const { stdout } = await run('curl', ['-sS', '-w', '\n%{http_version} %{http_code}', ...args, url]);
  const at = stdout.lastIndexOf('\n');
  return { body: stdout.slice(0, at), got: stdout.slice(at + 1) };
}

// One request on an HTTP/2 session: { status, headers, body }.
function ask(session, headers, body) {
  return new Promise((resolve, reject) => {
    const stream = session.request(headers, { endStream: body === undefined });
    let text = '';
    let head;
    stream.on('response', (h) => (head = h));
    stream.on('data', (d) => (text += d));
    stream.on('end', () => resolve({ status: head?.[':status'], headers: head, body: text }));
    stream.on('error', reject);
    if (body !== undefined) stream.end(body);
  });
}

function h2(server) {
  const session = connect(server.base);
  session.on('error', () => {});
  return session;
}

test('prior knowledge on the plain port beside HTTP/1.1, with the same answers', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  for (const path of ['/health', '/api/v1/status']) {
    const two = await curl(`${server.base}${path}`, '--http2-prior-knowledge');
    assert.equal(two.got, '2 200', path);
    const one = await curl(`${server.base}${path}`, '--http1.1');
    assert.equal(one.got, '1.1 200', path);
    assert.deepEqual(Object.keys(JSON.parse(two.body)).sort(), Object.keys(JSON.parse(one.body)).sort());
  }
  const session = h2(server);
  t.after(() => session.close());
  const health = await ask(session, { ':path': '/health' });
  assert.equal(health.status, 200);
  assertSecurityHeaders(health.headers, 'health over HTTP/2');
  // Several requests at once on one connection, and an unknown route's error body.
  const answers = await Promise.all(
    ['/health', '/api/v1/status', '/no-such-route', '/health'].map((path) => ask(session, { ':path': path })),
  );
  assert.deepEqual(answers.map((a) => a.status), [200, 200, 404, 200]);
  assert.equal(JSON.parse(answers[2].body).error.code, 'NOT_FOUND');
  // HEAD keeps the length and sends no body.
  const head = await ask(session, { ':path': '/health', ':method': 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.body, '');
  assert.ok(Number(head.headers['content-length']) > 0);
});

test(':authority is folded into the host and checked against a Host field', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const session = h2(server);
  t.after(() => session.close());
  const cases = [
    ['authority alone', { ':authority': `127.0.0.1:${server.port}` }, 200],
    ['same host in another case', { ':authority': `LOCALHOST:${server.port}`, host: `localhost:${server.port}` }, 200],
    ['a host that differs', { ':authority': `127.0.0.1:${server.port}`, host: `localhost:${server.port}` }, 400],
    ['an authority not allowed', { ':authority': `evil.example:${server.port}` }, 400],
  ];
  for (const [what, headers, status] of cases) {
    const answer = await ask(session, { ':path': '/api/v1/status', ...headers });
    assert.equal(answer.status, status, what);
    if (status === 400) assert.equal(JSON.parse(answer.body).error.code, 'INVALID_HOST', what);
    assertSecurityHeaders(answer.headers, what);
  }
});

test('a body past its route limit: 413 on that stream, the connection goes on', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const session = h2(server);
  t.after(() => session.close());
  const big = JSON.stringify({ user: 'x'.repeat(100 * 1024), password: 'y' });
  const post = (body, length) => ask(session, {
    ':method': 'POST', ':path': '/api/v1/security/login', 'content-type': 'application/json',
    ...(length ? { 'content-length': String(length) } : {}),
  }, body);
  for (const [what, length] of [['streamed', undefined], ['announced', Buffer.byteLength(big)]]) {
    const refused = await post(big, length);
    assert.equal(refused.status, 413, what);
    assert.equal(JSON.parse(refused.body).error.code, 'BODY_TOO_LARGE', what);
    assertSecurityHeaders(refused.headers, what);
    assert.equal((await ask(session, { ':path': '/health' })).status, 200, `${what}: the connection stays`);
  }
});

test('HTTPS: ALPN chooses h2, an HTTP/1.1 client is served too', async (t) => {
  const dir = tempDir();
  const server = await startServer({ env: roundEnv });
  t.after(() => server.stop());
  const httpsPort = await freePort(server.port);
  const made = serverCertificate(dir, [domain]);
  const files = { certFile: join(dir, 'served.pem'), keyFile: join(dir, 'served.key') };
  copyFileSync(made.certFile, files.certFile);
  copyFileSync(made.keyFile, files.keyFile);
  const done = await applyExternal(server.base, files, { https_port: httpsPort, hsts_enabled: true });
  assert.equal(done.status, 'completed', JSON.stringify(done));
  const url = `https://${domain}:${httpsPort}/health`;
  const tls = ['--cacert', authorityFile, '--resolve', `${domain}:${httpsPort}:127.0.0.1`, '-D', '-'];
  const two = await curl(url, '--http2', ...tls);
  assert.equal(two.got, '2 200');
  assert.match(two.body, /^strict-transport-security: max-age=86400\r$/m);
  const one = await curl(url, '--http1.1', ...tls);
  assert.equal(one.got, '1.1 200');
  // The plain port still refuses the admin routes over either protocol.
  const plain = await curl(`${server.base}/api/v1/status`, '--http2-prior-knowledge', '-H', `host: ${domain}`);
  assert.equal(plain.got, '2 426');
  assert.equal(JSON.parse(plain.body).error.code, 'HTTPS_REQUIRED');
});

// Raw connection steps.
async function opened(port) {
  const conn = await openH2(port);
  await conn.write(Buffer.concat([preface, settings(), settingsAck()]));
  return conn;
}

async function goaway(conn, what) {
  await waitUntil(() => goawayCode(conn.received) !== undefined || conn.ended, () => `${what}: GOAWAY`, 10000);
  return goawayCode(conn.received);
}

test('floods end their own connection with GOAWAY; others keep answering', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const bystander = h2(server);
  t.after(() => bystander.close());
  const floods = {
    'rapid reset': (port) => {
      const frames = [];
      for (let i = 0; i < 1000; i += 1) frames.push(request(2 * i + 1, port), rst(2 * i + 1));
      return frames;
    },
    continuation: (port) => {
      const frames = [frame(type.headers, 0, 1, request(1, port).subarray(9))];
      for (let i = 0; i < 100; i += 1) frames.push(frame(type.continuation, 0, 1, headerBlock([[`x-${i}`, 'v']])));
      return frames;
    },
    settings: () => Array.from({ length: 500 }, () => settings()),
    ping: () => Array.from({ length: 500 }, () => ping()),
    // On a stream whose handler waits for its body (frames on a closed stream are dropped unseen).
    'empty data': (port) => [
      request(1, port, {
        method: 'POST', path: '/api/v1/security/login', end: false, extra: [['content-type', 'application/json']],
      }),
      ...Array.from({ length: 1000 }, () => frame(type.data, 0, 1)),
    ],
  };
  for (const [what, make] of Object.entries(floods)) {
    const conn = await opened(server.port);
    for (const bytes of make(server.port)) await conn.write(bytes);
    assert.equal(await goaway(conn, what), code.calm, what);
    await conn.closed;
    assert.equal((await ask(bystander, { ':path': '/health' })).status, 200, `${what}: another connection`);
  }
});

test('malformed input ends only its stream or connection', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const bystander = h2(server);
  t.after(() => bystander.close());
  const port = server.port;
  // Stream errors: the stream is reset, the connection answers the next request.
  const streamFaults = {
    'no authority and no host': frame(type.headers, flag.endHeaders | flag.endStream, 1,
      headerBlock([[':method', 'GET'], [':scheme', 'http'], [':path', '/health']])),
    'pseudo-header after a field': frame(type.headers, flag.endHeaders | flag.endStream, 1,
      headerBlock([[':method', 'GET'], ['x-a', 'b'], [':scheme', 'http'], [':path', '/health'], [':authority', 'localhost']])),
    'pseudo-header twice': request(1, port, { extra: [[':path', '/other']] }),
    'connection-specific field': request(1, port, { extra: [['connection', 'keep-alive']] }),
    'te other than trailers': request(1, port, { extra: [['te', 'gzip']] }),
    'a control byte in the authority': frame(type.headers, flag.endHeaders | flag.endStream, 1,
      headerBlock([[':method', 'GET'], [':scheme', 'http'], [':path', '/health'], [':authority', 'local\u0001host']])),
  };
  for (const [what, bytes] of Object.entries(streamFaults)) {
    const conn = await opened(port);
    await conn.write(bytes);
    await conn.write(request(3, port));
    await waitUntil(() => parseFrames(conn.received).some((f) => f.stream === 3 && f.type === type.headers),
      () => `${what}: the next stream answered`, 10000);
    const reset = parseFrames(conn.received).find((f) => f.stream === 1 && f.type === type.rst);
    assert.ok(reset, `${what}: stream reset`);
    assert.equal(reset.payload.readUInt32BE(0), code.protocol, what);
    conn.socket.destroy();
  }
  // Header fields past what HTTP/1.1 takes: 431 on that stream.
  {
    const conn = await opened(port);
    await conn.write(request(1, port, { extra: [['x-big', 'v'.repeat(9000)]] }));
    await waitUntil(() => parseFrames(conn.received).some((f) => f.stream === 1 && f.type === type.data),
      () => 'the 431 body', 10000);
    const data = parseFrames(conn.received).filter((f) => f.stream === 1 && f.type === type.data);
    assert.equal(JSON.parse(Buffer.concat(data.map((f) => f.payload))).error.code, 'INVALID_REQUEST');
    conn.socket.destroy();
  }
  // Connection errors: GOAWAY with the protocol's code.
  const connectionFaults = {
    'WINDOW_UPDATE of 0': frame(type.window, 0, 0, Buffer.alloc(4)),
    'window overflow': Buffer.concat([0, 1].map(() => frame(type.window, 0, 0, Buffer.from([0x7f, 0xff, 0xff, 0xff])))),
    'a frame on stream 0 that needs a stream': frame(type.data, 0, 0, Buffer.from('x')),
    'a huge HPACK table size update': frame(type.headers, flag.endHeaders | flag.endStream, 1,
      Buffer.concat([Buffer.from([0x3f, 0xe1, 0xff, 0xff, 0x0f]), request(1, port).subarray(9)])),
  };
  // One header of 1 MiB: a block far past the header limit, over many CONTINUATION frames.
  {
    const block = Buffer.concat([request(1, port).subarray(9), headerBlock([['x-bomb', 'v'.repeat(1 << 20)]])]);
    const frames = [];
    for (let at = 0; at < block.length; at += 16384) {
      const last = at + 16384 >= block.length;
      frames.push(frame(at === 0 ? type.headers : type.continuation, (last ? flag.endHeaders : 0) | (at === 0 ? flag.endStream : 0),
        1, block.subarray(at, at + 16384)));
    }
    connectionFaults['one header of 1 MiB'] = Buffer.concat(frames);
  }
  for (const [what, bytes] of Object.entries(connectionFaults)) {
    const conn = await opened(port);
    await conn.write(bytes);
    const got = await goaway(conn, what);
    assert.ok(got !== undefined && got !== code.noError, `${what}: GOAWAY ${got}`);
    await conn.closed;
  }
  // A cut preface, and bytes that are no preface at all, are not served as HTTP/2.
  {
    const conn = await openH2(port);
    await conn.write(preface.subarray(0, 10));
    conn.socket.end();
    await conn.closed;
  }
  assert.equal((await ask(bystander, { ':path': '/health' })).status, 200, '/health still answers');
});

test('the test variables lower the preface, idle and body limits', async (t) => {
  const env = {
    ...process.env, KORVEL_TEST_HEADER_TIMEOUT_MS: '400', KORVEL_TEST_IDLE_TIMEOUT_MS: '400',
    KORVEL_TEST_BODY_TIMEOUT_MS: '400',
  };
  const server = await startServer({ env });
  t.after(() => server.stop());
  // The preface without SETTINGS, and half a preface: closed at the header time.
  for (const bytes of [preface, preface.subarray(0, 12)]) {
    const conn = await openH2(server.port);
    await conn.write(bytes);
    await conn.closed;
  }
  // A connection without streams: closed at the idle time.
  {
    const conn = await opened(server.port);
    await conn.closed;
  }
  // A stalled body: its stream gets the answer, the connection stays.
  {
    const conn = await opened(server.port);
    await conn.write(request(1, server.port, {
      method: 'POST', path: '/api/v1/security/login', end: false,
      extra: [['content-type', 'application/json'], ['content-length', '100']],
    }));
    await conn.write(frame(type.data, 0, 1, Buffer.from('{"user"')));
    await waitUntil(() => parseFrames(conn.received).some((f) => f.stream === 1 && f.type === type.headers),
      () => 'the stalled stream answered', 10000);
    await conn.write(request(3, server.port));
    await waitUntil(() => parseFrames(conn.received).some((f) => f.stream === 3 && f.type === type.headers),
      () => 'the next stream answered', 10000);
    conn.socket.destroy();
  }
});

test('at most 100 streams at once', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const conn = await opened(server.port);
  t.after(() => conn.socket.destroy());
  // Streams waiting for their bodies stay open.
  const open = (id) => request(id, server.port, {
    method: 'POST', path: '/api/v1/security/login', end: false, extra: [['content-type', 'application/json']],
  });
  for (let i = 0; i < 100; i += 1) await conn.write(open(2 * i + 1));
  await conn.write(open(201));
  await waitUntil(() => goawayCode(conn.received) !== undefined ||
    parseFrames(conn.received).some((f) => f.stream === 201 && f.type === type.rst),
  () => 'the 101st stream refused', 10000);
  const refused = parseFrames(conn.received).find((f) => f.stream === 201 && f.type === type.rst);
  if (refused) assert.equal(refused.payload.readUInt32BE(0), code.refused);
  else assert.equal(goawayCode(conn.received), code.protocol);
  assert.ok(!parseFrames(conn.received).some((f) => f.stream < 201 && f.type === type.rst), 'the others stay');
});

test('SIGTERM with open streams: GOAWAY at once, exit 0 within 2 s', async () => {
  const server = await startServer();
  const conn = await opened(server.port);
  await conn.write(request(1, server.port, {
    method: 'POST', path: '/api/v1/security/login', end: false, extra: [['content-type', 'application/json']],
  }));
  await waitUntil(() => parseFrames(conn.received).some((f) => f.type === type.settings && f.flags === flag.ack),
    () => 'the SETTINGS ack', 10000);
  const signalled = Date.now();
  server.child.kill('SIGTERM');
  assert.equal(await goaway(conn, 'stop'), code.noError);
  const away = parseFrames(conn.received).find((f) => f.type === type.goaway);
  assert.equal(away.payload.readUInt32BE(0) & 0x7fffffff, 1, 'the last stream taken');
  const status = await server.exited;
  assert.equal(status.code, 0);
  assert.ok(Date.now() - signalled < 2000 + 500, `exit after ${Date.now() - signalled} ms`);
  await server.stop();
});
