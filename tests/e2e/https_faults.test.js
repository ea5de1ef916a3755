// The HTTPS side of the real server against what goes wrong: TLS clients that never finish a
// handshake, send garbage or hold many half-done handshakes under a low descriptor limit; a
// corrupt tls/state.json; SIGKILL in the middle of an activation; and a client that ends its
// connection with a TLS close while its answer is awaited.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { connect as tlsConnect } from 'node:tls';
import { join } from 'node:path';
import { test } from 'node:test';
import { applyExternal, domain, freePort, freeRestartPort, httpsCall, httpsGet, plainCall, putTls } from './lib/https.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';
import { dataDirWith } from './lib/inference.js';
import { authority, serverCertificate } from './lib/server_certificates.js';

// A raw connection to 127.0.0.1:`port`; `closedAt` is set when the server ends it.
function openRaw(port) {
  return new Promise((resolve, reject) => {
    const socket = connect({ port, host: '127.0.0.1' });
    const conn = { socket, closedAt: null };
    conn.closed = new Promise((done) => socket.on('close', () => ((conn.closedAt = Date.now()), done())));
    socket.on('error', () => {});
    socket.once('connect', () => resolve(conn));
    socket.once('error', reject);
  });
}

const openDescriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;
const limited = (limit) => () => ['bash', '-c', `ulimit -n ${limit}; exec "$0" "$@"`];

test('TLS clients that stall, send garbage or crowd the descriptors leave both ports answering', async (t) => {
  const dir = tempDir();
  const server = await startServer({ wrap: limited(256) });
  t.after(() => server.stop());
  const files = serverCertificate(dir, [domain]);
  const httpsPort = await freePort(server.port);
  const done = await applyExternal(server.base, files, { https_port: httpsPort });
  assert.equal(done.status, 'completed', JSON.stringify(done));

  // Garbage instead of a handshake: closed at once.
  const garbage = await openRaw(httpsPort);
  garbage.socket.write('GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n');
  await garbage.closed;
  // Half a ClientHello record header, then nothing: closed at the handshake limit.
  const opened = Date.now();
  const silent = await openRaw(httpsPort);
  const half = await openRaw(httpsPort);
  half.socket.write(Buffer.from([0x16, 0x03, 0x01, 0x02]));
  await Promise.all([silent.closed, half.closed]);
  for (const conn of [silent, half]) {
    const after = conn.closedAt - opened;
    assert.ok(after >= 9500 && after < 13000, `closed after ${after} ms`);
  }

  // More half-done handshakes than descriptors: the oldest make room, both ports answer.
  const crowd = [];
  for (let i = 0; i < 400; i++) {
    const conn = await openRaw(httpsPort);
    if (i % 2 === 1) conn.socket.write(Buffer.from([0x16, 0x03, 0x01]));
    crowd.push(conn);
  }
  const health = await httpsGet(httpsPort, '/health');
  assert.equal(health.status, 200);
  // Plain HTTP answers too (with the refusal that HTTPS is on).
  assert.equal((await plainCall(server.port, '/health', { headers: { host: 'localhost' } })).status, 426);
  assert.ok(openDescriptors(server.child.pid) <= 256);
  await waitUntil(() => crowd.slice(0, 50).every((c) => c.closedAt !== null), () => 'the oldest to be closed');
  for (const conn of crowd) conn.socket.destroy();
  assert.equal((await httpsGet(httpsPort, '/health')).status, 200);
  assert.equal(server.stderr, '');
});

test('a corrupt tls/state.json refuses requests and the TLS change, and stops a start', async (t) => {
  const data = tempDir();
  const server = await startServer({ dataDir: data });
  t.after(() => server.stop());
  const stateFile = join(data, 'tls', 'state.json');
  writeFileSync(stateFile, '{"enabled": tru');
  // Whether plain HTTP must be refused cannot be known: the guard answers the state's error.
  // The server learns of an outside write through its file watch, a moment after the write.
  let status;
  await waitUntil(async () => {
    status = await fetch(`${server.base}/api/v1/status`);
    if (status.status === 503) return true;
    await status.arrayBuffer();
    return false;
  }, () => `the corrupt state to be seen (last status ${status.status})`, 5000);
  assert.equal((await status.json()).error.code, 'STORAGE_CORRUPT');
  const put = await putTls(server.base, { enabled: false });
  assert.equal(put.status, 503);
  assert.equal((await put.json()).error.code, 'STORAGE_CORRUPT');
  assert.equal(readFileSync(stateFile, 'utf8'), '{"enabled": tru');
  assert.equal((await server.stop()).code, 0);

  const again = await startServer({ dataDir: data }).catch((error) => error);
  assert.ok(again instanceof Error, 'the server started on a corrupt TLS state');
  assert.match(again.message, /STORAGE_CORRUPT/);
});

test('SIGKILL during an activation leaves the old or the new state, and the next start serves it', async (t) => {
  const dir = tempDir();
  const data = tempDir();
  const httpsPort = await freeRestartPort();
  // Every start avoids the stored HTTPS port, and a failed step stops what is running.
  const start = async () => {
    const started = await startServer({ dataDir: data, avoid: [httpsPort] });
    t.after(() => started.stop());
    return started;
  };
  let server = await start();
  const first = serverCertificate(dir, [domain]);
  const done = await applyExternal(server.base, first, { https_port: httpsPort });
  assert.equal(done.status, 'completed', JSON.stringify(done));
  const stateFile = join(data, 'tls', 'state.json');
  const known = new Map([[readFileSync(first.certFile, 'utf8'), first.serial]]);
  let current = first.serial;
  const seen = new Set();
  for (const delayMs of [0, 5, 20, 60, 150]) {
    const next = serverCertificate(dir, [domain]);
    known.set(readFileSync(next.certFile, 'utf8'), next.serial);
    const body = {
      enabled: true,
      config: { mode: 'external', domain, https_port: httpsPort, certificate_file: next.certFile, key_file: next.keyFile },
    };
    const put = await httpsCall(httpsPort, '/api/v1/tls', { method: 'PUT', body });
    assert.equal(put.status, 202, put.body);
    await new Promise((r) => setTimeout(r, delayMs));
    server.child.kill('SIGKILL');
    await server.exited;

    const serial = known.get(JSON.parse(readFileSync(stateFile, 'utf8')).material.certificate);
    assert.ok(serial === current || serial === next.serial, `after ${delayMs} ms: ${serial}`);
    seen.add(serial === next.serial ? 'new' : 'old');
    server = await start();
    assert.equal((await httpsGet(httpsPort, '/health')).serial, serial, `after ${delayMs} ms`);
    current = serial;
  }
  t.diagnostic(`states left by SIGKILL: ${[...seen].join(', ')}`);
});

test('a client that ends its HTTPS connection while its answer is awaited cancels the job', async (t) => {
  const dir = tempDir();
  const { key, dataDir, installed } = dataDirWith({ knobs: { stream: { hang_after: 1 } } });
  const files = serverCertificate(dir, [domain]);
  const httpsPort = await freePort();
  // HTTPS served from the start, as after a restart.
  const config = {
    mode: 'external', domain, https_port: httpsPort, challenge_method: 'dns-01',
    certificate_file: files.certFile, chain_file: null, key_file: files.keyFile, dns: null, email: null,
    terms_accepted: false, hsts_enabled: false, hsts_max_age_seconds: 86400,
  };
  mkdirSync(join(dataDir, 'tls'), { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'tls', 'state.json'), JSON.stringify({
    enabled: true, domain, expires_at: null, last_error: null, config, pending_config: null,
    material: { certificate: readFileSync(files.certFile, 'utf8'), key: readFileSync(files.keyFile, 'utf8') },
    renew_at: null, ari_check_at: null, retry_at: null, failures: 0,
  }, null, 2), { mode: 0o600 });
  const server = await startServer({ dataDir, avoid: [httpsPort] });
  t.after(() => server.stop());

  const socket = tlsConnect({ host: '127.0.0.1', port: httpsPort, servername: domain, ca: authority() });
  socket.on('error', () => {});
  await new Promise((resolve, reject) => socket.once('secureConnect', resolve).once('error', reject));
  const text = JSON.stringify({ model: 'standin-model', input: 'Hello there', store: false });
  socket.write(
    `POST /v1/responses HTTP/1.1\r\nHost: ${domain}:${httpsPort}\r\nAuthorization: Bearer ${key}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`,
  );
  await waitUntil(() => installed.requests().some((r) => r.path === '/v1/chat/completions'), () => 'the engine to be asked');
  // close_notify, then the end of the sending side.
  socket.end();
  const jobs = () => JSON.parse(readFileSync(join(dataDir, 'jobs.json'), 'utf8'));
  await waitUntil(() => jobs()[0]?.status === 'cancelled', () => `the job to be cancelled: ${JSON.stringify(jobs())}`);
  assert.equal(jobs()[0].error, 'REQUEST_CANCELLED');
  socket.destroy();
});
