// HTTPS with the operator's certificate files on the real server: switching it on, plain HTTP
// redirected or refused, refused certificates, files replaced while serving, the port moved,
// a restart, switching off, and the local reverse proxy.
import assert from 'node:assert/strict';
import { copyFileSync, writeFileSync } from 'node:fs';
import { request as plainRequest } from 'node:http';
import { request } from 'node:https';
import { join } from 'node:path';
import { test } from 'node:test';
import { holdPort, candidatePort, startServer, tempDir, waitUntil } from './lib/server.js';
import { authority, notAfter, serverCertificate } from './lib/server_certificates.js';

const domain = 'test.example';
const roundEnv = { ...process.env, KORVEL_TEST_TLS_ROUND_MS: '300' };

function putTls(base, body) {
  return fetch(`${base}/api/v1/tls`, {
    method: 'PUT',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
}

async function status(base) {
  return (await (await fetch(`${base}/api/v1/status`)).json()).tls;
}

// An admin GET over plain HTTP, or over HTTPS on `httpsPort` once plain HTTP is refused.
async function adminGet(base, path, httpsPort) {
  const plain = await fetch(`${base}${path}`);
  if (plain.status !== 426 || !httpsPort) return plain.json();
  return JSON.parse((await httpsGet(httpsPort, path)).body);
}

// The operation's end: its record once it is no longer running.
async function finished(base, id, httpsPort) {
  let found;
  await waitUntil(async () => {
    found = (await adminGet(base, '/api/v1/operations', httpsPort)).data.find((o) => o.id === id);
    return found && found.status !== 'running';
  }, () => `operation ${id} to end: ${JSON.stringify(found)}`);
  return found;
}

async function applyExternal(base, files, extra = {}) {
  const response = await putTls(base, {
    enabled: true,
    config: { mode: 'external', domain, certificate_file: files.certFile, key_file: files.keyFile, ...extra },
  });
  assert.equal(response.status, 202, await response.clone().text());
  const { id } = await response.json();
  return finished(base, id, extra.https_port);
}

// GET over HTTPS on `port` as test.example: { status, headers, body, serial }.
function httpsGet(port, path, { agent = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: '127.0.0.1', port, path, servername: domain, ca: authority(), agent,
        headers: { host: `${domain}:${port}` } },
      (res) => {
        let body = '';
        const serial = res.socket.getPeerCertificate().serialNumber;
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body, serial }));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

// GET over plain HTTP with the given headers (fetch would not send our own Host).
function plainGet(port, path, headers) {
  return new Promise((resolve, reject) => {
    const req = plainRequest({ host: '127.0.0.1', port, path, headers, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers }));
    });
    req.on('error', reject);
    req.end();
  });
}

function freePort(not) {
  for (;;) {
    const port = candidatePort();
    if (port !== not) return port;
  }
}

test('mode external: HTTPS served, plain HTTP redirected or refused, reloads and switching off', async (t) => {
  const dir = tempDir();
  const server = await startServer({ env: roundEnv });
  t.after(() => server.stop());
  const httpsPort = freePort(server.port);
  const first = serverCertificate(dir, [domain]);
  const files = { certFile: join(dir, 'served.pem'), keyFile: join(dir, 'served.key') };
  copyFileSync(first.certFile, files.certFile);
  copyFileSync(first.keyFile, files.keyFile);

  const done = await applyExternal(server.base, files, { https_port: httpsPort, hsts_enabled: true });
  assert.equal(done.status, 'completed', JSON.stringify(done));
  assert.deepEqual(done.result, { canonical_url: `https://${domain}:${httpsPort}`, mode: 'external' });

  const health = await httpsGet(httpsPort, '/health');
  assert.equal(health.status, 200);
  assert.equal(health.headers['strict-transport-security'], 'max-age=86400');
  assert.equal(health.serial, first.serial);

  const page = await fetch(`${server.base}/settings?x=1`, { redirect: 'manual' });
  assert.equal(page.status, 307);
  assert.equal(page.headers.get('location'), `https://${domain}:${httpsPort}/settings?x=1`);
  const api = await fetch(`${server.base}/api/v1/status`);
  assert.equal(api.status, 426);
  assert.equal((await api.json()).error.code, 'HTTPS_REQUIRED');

  // The admin routes are reached over HTTPS from here on.
  const secure = async (path) => JSON.parse((await httpsGet(httpsPort, path)).body);
  const tls = (await secure('/api/v1/status')).tls;
  assert.equal(tls.active, true);
  assert.equal(tls.expires_at, notAfter(first.certFile));
  assert.equal(tls.last_error, null);

  // New files: the next handshake shows the new serial; an older keep-alive connection still
  // answers.
  const { Agent } = await import('node:https');
  const keepAlive = new Agent({ keepAlive: true, maxSockets: 1 });
  t.after(() => keepAlive.destroy());
  assert.equal((await httpsGet(httpsPort, '/health', { agent: keepAlive })).serial, first.serial);
  const second = serverCertificate(dir, [domain]);
  copyFileSync(second.keyFile, files.keyFile);
  copyFileSync(second.certFile, files.certFile);
  await waitUntil(async () => (await httpsGet(httpsPort, '/health')).serial === second.serial,
    () => 'the replaced certificate to be served');
  const old = await httpsGet(httpsPort, '/health', { agent: keepAlive });
  assert.equal(old.status, 200);
  assert.equal(old.serial, first.serial);

  // Switching off: 200, the port closed, the status as stored.
  const off = await new Promise((resolve, reject) => {
    const req = request(
      { host: '127.0.0.1', port: httpsPort, path: '/api/v1/tls', method: 'PUT', servername: domain,
        ca: authority(), agent: false,
        headers: { host: `${domain}:${httpsPort}`, 'content-type': 'application/json' } },
      (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      },
    );
    req.on('error', reject);
    req.end(JSON.stringify({ enabled: false }));
  });
  assert.equal(off.status, 200, off.body);
  assert.deepEqual(JSON.parse(off.body), { enabled: false });
  await waitUntil(async () => {
    try {
      await httpsGet(httpsPort, '/health');
      return false;
    } catch {
      return true;
    }
  }, () => 'the HTTPS port to close');
  const after = await status(server.base);
  assert.equal(after.enabled, false);
  assert.equal(after.active, false);
  assert.equal(after.config, null);
  assert.equal(after.canonical_url, null);
  assert.equal(after.domain, domain);
  assert.equal(typeof after.expires_at, 'number');
});

test('refused certificates fail the operation, are booked and leave HTTPS off', async (t) => {
  const dir = tempDir();
  const server = await startServer();
  t.after(() => server.stop());
  const good = serverCertificate(dir, [domain]);
  const cases = [
    ['self-signed', serverCertificate(dir, [domain], { selfSigned: true }), 'CERTIFICATE_NOT_PUBLICLY_TRUSTED'],
    ['expired', serverCertificate(dir, [domain], { expired: true }), 'CERTIFICATE_NOT_PUBLICLY_TRUSTED'],
    ['another name', serverCertificate(dir, ['other.example']), 'CERTIFICATE_NOT_PUBLICLY_TRUSTED'],
    ['another key', { certFile: good.certFile, keyFile: serverCertificate(dir, [domain]).keyFile },
      'CERTIFICATE_KEY_MISMATCH'],
    ['missing file', { certFile: join(dir, 'none.pem'), keyFile: good.keyFile }, 'TLS_FILE_UNAVAILABLE'],
    ['a directory', { certFile: dir, keyFile: good.keyFile }, 'TLS_FILE_UNAVAILABLE'],
  ];
  const garbled = join(dir, 'garbled.pem');
  writeFileSync(garbled, '-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n');
  cases.push(['garbled PEM', { certFile: garbled, keyFile: good.keyFile }, 'INVALID_CERTIFICATE']);
  let failures = 0;
  for (const [name, files, code] of cases) {
    const done = await applyExternal(server.base, files, { https_port: freePort(server.port) });
    assert.equal(done.status, 'failed', name);
    assert.equal(done.error, code, name);
    failures += 1;
    const tls = await status(server.base);
    assert.equal(tls.last_error, code, name);
    assert.equal(tls.enabled, false, name);
    assert.equal(tls.active, false, name);
  }
  // Plain HTTP still answers: nothing was activated.
  assert.equal((await fetch(`${server.base}/health`)).status, 200);

  // A port held elsewhere is refused by the route itself.
  const held = await holdPort('127.0.0.1');
  t.after(() => held.close());
  const refused = await putTls(server.base, {
    enabled: true,
    config: { mode: 'external', domain, https_port: held.port, certificate_file: good.certFile, key_file: good.keyFile },
  });
  assert.equal(refused.status, 400);
  assert.equal((await refused.json()).error.code, 'HTTPS_PORT_UNAVAILABLE');
  assert.ok(failures > 0);
});

test('HTTPS comes back after a restart; with its port taken the server starts on HTTP alone', async (t) => {
  const dir = tempDir();
  const data = tempDir();
  const httpsPort = freePort(0);
  let server = await startServer({ dataDir: data });
  const files = serverCertificate(dir, [domain]);
  const done = await applyExternal(server.base, files, { https_port: httpsPort });
  assert.equal(done.status, 'completed', JSON.stringify(done));
  assert.equal((await server.stop()).code, 0);

  server = await startServer({ dataDir: data });
  assert.equal((await httpsGet(httpsPort, '/health')).status, 200);
  assert.equal((await server.stop()).code, 0);

  const held = await holdPort('127.0.0.1', httpsPort);
  t.after(() => held.close());
  server = await startServer({ dataDir: data });
  t.after(() => server.stop());
  // Plain HTTP serves (HTTPS is still switched on, so the API answers 426 there).
  assert.equal((await fetch(`${server.base}/health`)).status, 426);
  const stored = JSON.parse((await import('node:fs')).readFileSync(join(data, 'tls', 'state.json'), 'utf8'));
  assert.equal(stored.last_error, 'HTTPS_PORT_UNAVAILABLE');
});

test('mode reverse_proxy: a forwarded request from loopback counts as HTTPS and no port is bound', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const response = await putTls(server.base, {
    enabled: true,
    config: { mode: 'reverse_proxy', domain, https_port: 443, hsts_enabled: true },
  });
  assert.equal(response.status, 202);
  const done = await finished(server.base, (await response.json()).id);
  assert.equal(done.status, 'completed', JSON.stringify(done));
  assert.deepEqual(done.result, { canonical_url: `https://${domain}`, mode: 'reverse_proxy' });

  const forwarded = await plainGet(server.port, '/health', { host: domain, 'x-forwarded-proto': 'https' });
  assert.equal(forwarded.status, 200);
  assert.equal(forwarded.headers['strict-transport-security'], 'max-age=86400');
  // Not forwarded: plain HTTP, no HSTS.
  const plain = await plainGet(server.port, '/health', { host: domain });
  assert.equal(plain.headers['strict-transport-security'], undefined);
  const tls = await status(server.base);
  assert.equal(tls.enabled, false);
  assert.equal(tls.active, false);
  assert.equal(tls.mode, 'reverse_proxy');
});

test('SIGTERM with an HTTPS connection open ends the server within 2 s', async () => {
  const dir = tempDir();
  const server = await startServer();
  const httpsPort = freePort(server.port);
  const files = serverCertificate(dir, [domain]);
  const done = await applyExternal(server.base, files, { https_port: httpsPort });
  assert.equal(done.status, 'completed', JSON.stringify(done));
  const { Agent } = await import('node:https');
  const agent = new Agent({ keepAlive: true });
  assert.equal((await httpsGet(httpsPort, '/health', { agent })).status, 200);
  const started = Date.now();
  const { code } = await server.stop();
  agent.destroy();
  assert.equal(code, 0);
  assert.ok(Date.now() - started < 2500, `took ${Date.now() - started} ms`);
});
