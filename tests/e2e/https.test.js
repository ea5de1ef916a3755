// HTTPS with the operator's certificate files on the real server: switching it on, plain HTTP
// redirected or refused, refused certificates, files replaced while serving, the port moved,
// a restart, switching off, and the local reverse proxy.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { connect as connectTls } from 'node:tls';
import { holdPort, startServer, tempDir, waitUntil } from './lib/server.js';
import { authority, notAfter, serverCertificate } from './lib/server_certificates.js';
import { securedDataDir, token } from './lib/security.js';
import {
  adminGet, applyExternal, domain, externalConfig, finished, freePort, httpsAnswers, httpsCall, httpsGet,
  listening, plainCall, putTls, roundEnv, tlsStatus,
} from './lib/https.js';

const status = (base, httpsPort) => tlsStatus(base, httpsPort);

// A TLS connection of our own to the HTTPS port as test.example, kept open between requests.
function tlsConnection(port) {
  return new Promise((resolve, reject) => {
    const socket = connectTls({ host: '127.0.0.1', port, servername: domain, ca: authority() }, () => resolve(socket));
    socket.once('error', reject);
  });
}

// One GET on `socket`, read to the end of its body: { status, serial } (the certificate of
// the connection's handshake). A connection the server ends meanwhile fails it.
function askOn(socket, port, path) {
  return new Promise((resolve, reject) => {
    let text = '';
    const done = (settle) => {
      socket.off('data', onData);
      socket.off('error', onError);
      socket.off('end', onEnd);
      settle();
    };
    const onData = (piece) => {
      text += piece;
      const head = text.indexOf('\r\n\r\n');
      if (head < 0) return;
      const length = Number(/\r\ncontent-length: *(\d+)/i.exec(text.slice(0, head))?.[1] ?? 0);
      if (Buffer.byteLength(text) < head + 4 + length) return;
      const status = Number(text.slice(0, head).split(' ')[1]);
      done(() => resolve({ status, serial: socket.getPeerCertificate().serialNumber }));
    };
    const onError = (error) => done(() => reject(error));
    const onEnd = () => done(() => reject(new Error('the server ended the connection')));
    socket.on('data', onData);
    socket.on('error', onError);
    socket.on('end', onEnd);
    socket.write(`GET ${path} HTTP/1.1\r\nHost: ${domain}:${port}\r\n\r\n`);
  });
}
const plainGet = (port, path, headers) => plainCall(port, path, { headers });

test('mode external: HTTPS served, plain HTTP redirected or refused, reloads and switching off', async (t) => {
  const dir = tempDir();
  const server = await startServer({ env: roundEnv });
  t.after(() => server.stop());
  const httpsPort = await freePort(server.port);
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

  // New files: the next handshake shows the new serial; a connection opened before still
  // answers, on the certificate of its own handshake.
  const older = await tlsConnection(httpsPort);
  t.after(() => older.destroy());
  assert.deepEqual(await askOn(older, httpsPort, '/health'), { status: 200, serial: first.serial });
  const second = serverCertificate(dir, [domain]);
  copyFileSync(second.keyFile, files.keyFile);
  copyFileSync(second.certFile, files.certFile);
  await waitUntil(async () => (await httpsGet(httpsPort, '/health')).serial === second.serial,
    () => 'the replaced certificate to be served');
  assert.deepEqual(await askOn(older, httpsPort, '/health'), { status: 200, serial: first.serial });

  // The files unreadable for a round: booked, the certificate still served. Identical files
  // again only clear the booking.
  const stateFile = join(server.dataDir, 'tls', 'state.json');
  const served = () => JSON.parse(readFileSync(stateFile, 'utf8'));
  const before = served();
  renameSync(files.certFile, `${files.certFile}.away`);
  await waitUntil(async () => (await status(server.base, httpsPort)).last_error === 'TLS_FILE_UNAVAILABLE',
    () => 'the missing file to be booked');
  assert.equal((await httpsGet(httpsPort, '/health')).serial, second.serial);
  assert.equal((await status(server.base, httpsPort)).active, true);
  assert.ok(served().failures >= 1);
  renameSync(`${files.certFile}.away`, files.certFile);
  await waitUntil(async () => (await status(server.base, httpsPort)).last_error === null,
    () => 'the booking to be cleared');
  assert.deepEqual(served(), before);
  assert.equal((await httpsGet(httpsPort, '/health')).serial, second.serial);

  // Switching off: 200, the port closed, the status as stored.
  const off = await httpsCall(httpsPort, '/api/v1/tls', { method: 'PUT', body: { enabled: false } });
  assert.equal(off.status, 200, off.body);
  assert.deepEqual(JSON.parse(off.body), { enabled: false });
  await waitUntil(async () => !(await httpsAnswers(httpsPort)), () => 'the HTTPS port to close');
  const after = await status(server.base);
  assert.equal(after.enabled, false);
  assert.equal(after.active, false);
  assert.equal(after.config, null);
  assert.equal(after.canonical_url, null);
  assert.equal(after.domain, domain);
  assert.equal(typeof after.expires_at, 'number');
});

// The base64 lines of a PEM key file: none of them may show anywhere but in tls/state.json.
function keyLines(keyFile) {
  return readFileSync(keyFile, 'utf8').split('\n').filter((l) => l && !l.startsWith('-----'));
}

function assertNoKeyText(texts, keyFiles) {
  for (const keyFile of keyFiles) {
    for (const line of keyLines(keyFile)) {
      for (const [where, text] of Object.entries(texts)) assert.ok(!text.includes(line), `key text in ${where}`);
    }
  }
}

// Every file of the data directory but the TLS state, which holds the served key.
function dataFilesText(dataDir) {
  let text = '';
  for (const entry of readdirSync(dataDir, { recursive: true, withFileTypes: true })) {
    const path = join(entry.parentPath ?? entry.path, entry.name);
    if (entry.isFile() && path !== join(dataDir, 'tls', 'state.json')) text += readFileSync(path, 'latin1');
  }
  return text;
}

test('refused certificate files fail the operation, are booked and change nothing served', async (t) => {
  const dir = tempDir();
  const server = await startServer();
  t.after(() => server.stop());
  const good = serverCertificate(dir, [domain]);
  const otherKey = serverCertificate(dir, [domain]).keyFile;
  const file = (name, bytes) => {
    writeFileSync(join(dir, name), bytes);
    return join(dir, name);
  };
  const pem = readFileSync(good.certFile);
  const fifo = join(dir, 'fifo.pem');
  execFileSync('mkfifo', [fifo]);
  const der = join(dir, 'cert.der');
  execFileSync('openssl', ['x509', '-in', good.certFile, '-outform', 'DER', '-out', der]);
  const MiB = 1048576;
  // PEM text may stand beside other lines: padded to the limit, and one byte past it.
  const padded = (size) => Buffer.concat([pem, Buffer.from(`${'x'.repeat(size - pem.length - 1)}\n`)]);
  const exact = file('exact.pem', padded(MiB));
  const over = file('over.pem', padded(MiB + 1));
  const withKey = { keyFile: good.keyFile };
  const cases = [
    ['self-signed', serverCertificate(dir, [domain], { selfSigned: true }), 'CERTIFICATE_NOT_PUBLICLY_TRUSTED'],
    ['expired', serverCertificate(dir, [domain], { expired: true }), 'CERTIFICATE_NOT_PUBLICLY_TRUSTED'],
    ['another name', serverCertificate(dir, ['other.example']), 'CERTIFICATE_NOT_PUBLICLY_TRUSTED'],
    ['another key', { certFile: good.certFile, keyFile: otherKey }, 'CERTIFICATE_KEY_MISMATCH'],
    ['missing file', { certFile: join(dir, 'none.pem'), ...withKey }, 'TLS_FILE_UNAVAILABLE'],
    ['a directory', { certFile: dir, ...withKey }, 'TLS_FILE_UNAVAILABLE'],
    ['a FIFO', { certFile: fifo, ...withKey }, 'TLS_FILE_UNAVAILABLE'],
    ['a FIFO as key', { certFile: good.certFile, keyFile: fifo }, 'TLS_FILE_UNAVAILABLE'],
    ['over 1 MiB', { certFile: over, ...withKey }, 'TLS_FILE_TOO_LARGE'],
    ['garbled PEM', { certFile: file('garbled.pem', '-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n'), ...withKey },
      'INVALID_CERTIFICATE'],
    ['DER', { certFile: der, ...withKey }, 'INVALID_CERTIFICATE'],
    ['certificate not UTF-8', { certFile: file('latin1.pem', Buffer.concat([Buffer.from([0xe9, 0x0a]), pem])), ...withKey },
      'INVALID_CERTIFICATE'],
    ['key not UTF-8', { certFile: good.certFile, keyFile: file('latin1.key', Buffer.concat([Buffer.from([0xe9, 0x0a]), readFileSync(good.keyFile)])) },
      'TLS_KEY_INVALID'],
    ['the key as certificate', { certFile: good.keyFile, ...withKey }, 'INVALID_CERTIFICATE'],
  ];
  const answers = {};
  const stateFile = join(server.dataDir, 'tls', 'state.json');
  for (const [index, [name, files, code]] of cases.entries()) {
    const done = await applyExternal(server.base, files, { https_port: await freePort(server.port) });
    assert.equal(done.status, 'failed', name);
    assert.equal(done.error, code, name);
    answers[name] = JSON.stringify(done);
    const tls = await status(server.base);
    assert.equal(tls.last_error, code, name);
    assert.equal(tls.enabled, false, name);
    assert.equal(tls.active, false, name);
    const stored = JSON.parse(readFileSync(stateFile, 'utf8'));
    assert.equal(stored.failures, index + 1, name);
    assert.equal(stored.retry_at, null, name);
    assert.equal(stored.material, null, name);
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

  // A file of exactly 1 MiB is served; refusals then leave it served.
  const httpsPort = await freePort(server.port);
  const done = await applyExternal(server.base, { certFile: exact, ...withKey }, { https_port: httpsPort });
  assert.equal(done.status, 'completed', JSON.stringify(done));
  assert.equal((await httpsGet(httpsPort, '/health')).serial, good.serial);
  assert.equal(JSON.parse(readFileSync(stateFile, 'utf8')).failures, 0);
  for (const [name, files, code] of cases.slice(0, 4)) {
    const again = await applyExternal(server.base, files, { https_port: httpsPort }, httpsPort);
    assert.equal(again.error, code, name);
    answers[`${name} while serving`] = JSON.stringify(again);
    assert.equal((await httpsGet(httpsPort, '/health')).serial, good.serial, name);
  }
  answers.status = JSON.stringify(await status(server.base, httpsPort));
  answers.operations = JSON.stringify(await adminGet(server.base, '/api/v1/operations', httpsPort));
  assertNoKeyText({ ...answers, stdout: server.stdout, stderr: server.stderr, 'data directory': dataFilesText(server.dataDir) },
    [good.keyFile, otherKey]);
});

test('HTTPS comes back after a restart; with its port taken the server starts on HTTP alone', async (t) => {
  const dir = tempDir();
  const data = tempDir();
  const httpsPort = await freePort(0);
  // Every start avoids the stored HTTPS port, and a failed step stops what is running.
  const start = async () => {
    const started = await startServer({ dataDir: data, avoid: [httpsPort] });
    t.after(() => started.stop());
    return started;
  };
  let server = await start();
  const files = serverCertificate(dir, [domain]);
  const done = await applyExternal(server.base, files, { https_port: httpsPort });
  assert.equal(done.status, 'completed', JSON.stringify(done));
  assert.equal((await server.stop()).code, 0);

  server = await start();
  assert.equal((await httpsGet(httpsPort, '/health')).status, 200);
  assert.equal((await server.stop()).code, 0);

  const held = await holdPort('127.0.0.1', httpsPort);
  t.after(() => held.close());
  server = await start();
  // Plain HTTP serves (HTTPS is still switched on, so the API answers 426 there).
  assert.equal((await fetch(`${server.base}/health`)).status, 426);
  const stored = JSON.parse((await import('node:fs')).readFileSync(join(data, 'tls', 'state.json'), 'utf8'));
  assert.equal(stored.last_error, 'HTTPS_PORT_UNAVAILABLE');
});

test('mode reverse_proxy: a forwarded request from loopback counts as HTTPS and no port is bound', async (t) => {
  const key = token();
  const server = await startServer({ dataDir: securedDataDir([{ key, scopes: ['admin'] }]) });
  t.after(() => server.stop());
  const admin = { authorization: `Bearer ${key}` };
  const response = await putTls(server.base, {
    enabled: true,
    config: { mode: 'reverse_proxy', domain, https_port: 443, hsts_enabled: true },
  }, admin);
  assert.equal(response.status, 202);
  const { id } = await response.json();
  let done;
  await waitUntil(async () => {
    const list = await (await fetch(`${server.base}/api/v1/operations`, { headers: admin })).json();
    done = list.data.find((o) => o.id === id);
    return done && done.status !== 'running';
  }, () => `operation ${id} to end`);
  assert.equal(done.status, 'completed', JSON.stringify(done));
  assert.deepEqual(done.result, { canonical_url: `https://${domain}`, mode: 'reverse_proxy' });

  const forwarded = { host: domain, 'x-forwarded-proto': 'https' };
  const health = await plainGet(server.port, '/health', forwarded);
  assert.equal(health.status, 200);
  assert.equal(health.headers['strict-transport-security'], 'max-age=86400');
  // Not forwarded: plain HTTP, no HSTS.
  const plain = await plainGet(server.port, '/health', { host: domain });
  assert.equal(plain.headers['strict-transport-security'], undefined);

  // The login cookie is Secure only when the proxy forwarded HTTPS.
  const login = (headers) => plainCall(server.port, '/api/v1/security/login', {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body: { username: 'admin', password: 'correct horse battery' },
  });
  const secure = await login(forwarded);
  assert.equal(secure.status, 200, secure.body);
  assert.match(secure.headers['set-cookie'][0], /^korvel_session=[^;]+; HttpOnly; SameSite=Strict; Path=\/; Max-Age=28800; Secure$/);
  const direct = await login({ host: domain });
  assert.equal(direct.status, 200, direct.body);
  assert.ok(!direct.headers['set-cookie'][0].includes('Secure'), direct.headers['set-cookie'][0]);

  const tls = (await (await fetch(`${server.base}/api/v1/status`, { headers: admin })).json()).tls;
  assert.equal(tls.enabled, false);
  assert.equal(tls.active, false);
  assert.equal(tls.mode, 'reverse_proxy');
  // The server listens on its HTTP port alone.
  const ports = new Set(listening(server.child.pid).map((address) => address.split(':').pop()));
  assert.deepEqual([...ports], [String(server.port)]);
});

// Holds `firewall-plans/configuration.lock` of `dataDir` with flock(1) for `seconds`;
// resolves once it is held, with the holder's process.
async function holdConfigurationLock(dataDir, seconds) {
  const lockFile = join(dataDir, 'firewall-plans', 'configuration.lock');
  mkdirSync(dirname(lockFile), { recursive: true });
  if (!existsSync(lockFile)) writeFileSync(lockFile, '');
  const holder = spawn('flock', ['-x', lockFile, '-c', `echo held; sleep ${seconds}`], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  holder.stdout.on('data', (d) => (out += d));
  await waitUntil(() => out.includes('held'), () => 'flock to hold the lock');
  holder.ended = new Promise((resolve) => holder.on('close', resolve));
  return holder;
}

test('a port change binds the new port first; an occupied one, the lock held and switching off', async (t) => {
  const dir = tempDir();
  const server = await startServer({ env: roundEnv });
  t.after(() => server.stop());
  const files = serverCertificate(dir, [domain]);
  const first = await freePort(server.port);
  const done = await applyExternal(server.base, files, { https_port: first });
  assert.equal(done.status, 'completed', JSON.stringify(done));

  // Moved over the old port itself, which answers until the new one serves.
  const second = await freePort(server.port, first);
  const moved = await applyExternal(server.base, files, { https_port: second }, first);
  assert.equal(moved.status, 'completed', JSON.stringify(moved));
  assert.equal((await httpsGet(second, '/health')).serial, files.serial);
  await waitUntil(async () => !(await httpsAnswers(first)), () => 'the old port to close');
  assert.equal((await status(server.base, second)).canonical_url, `https://${domain}:${second}`);

  // A port held elsewhere: refused by the route, the old port serves on.
  const held = await holdPort('127.0.0.1');
  t.after(() => held.close());
  const refused = await httpsCall(second, '/api/v1/tls', {
    method: 'PUT', body: { enabled: true, config: externalConfig(files, { https_port: held.port }) },
  });
  assert.equal(refused.status, 400, refused.body);
  assert.equal(JSON.parse(refused.body).error.code, 'HTTPS_PORT_UNAVAILABLE');
  assert.equal((await httpsGet(second, '/health')).serial, files.serial);

  // Taken while the activation waits for the configuration lock: the activation's bind fails,
  // the old port serves on.
  let holder = await holdConfigurationLock(server.dataDir, 2);
  const third = await freePort(server.port, first, second);
  const started = Date.now();
  const put = await httpsCall(second, '/api/v1/tls', {
    method: 'PUT', body: { enabled: true, config: externalConfig(files, { https_port: third }) },
  });
  assert.equal(put.status, 202, put.body);
  const { id } = JSON.parse(put.body);
  // The port checks are behind it once the change is activating.
  await waitUntil(async () => {
    const list = await adminGet(server.base, '/api/v1/operations', second);
    return list.data.find((o) => o.id === id)?.phase === 'activating';
  }, () => 'the change to be activating');
  const taken = await holdPort('127.0.0.1', third);
  t.after(() => taken.close());
  const failed = await finished(server.base, id, second);
  assert.equal(failed.status, 'failed');
  assert.equal(failed.error, 'HTTPS_PORT_UNAVAILABLE');
  assert.ok(Date.now() - started >= 1500, `ended after ${Date.now() - started} ms, before the lock was free`);
  await holder.ended;
  assert.equal((await httpsGet(second, '/health')).serial, files.serial);
  assert.equal((await status(server.base, second)).canonical_url, `https://${domain}:${second}`);

  // Switching off while the lock stays held: NETWORK_CONFIGURATION_BUSY after about 10 s.
  holder = await holdConfigurationLock(server.dataDir, 15);
  t.after(() => holder.kill());
  let begun = Date.now();
  const busy = await httpsCall(second, '/api/v1/tls', { method: 'PUT', body: { enabled: false } });
  const waited = Date.now() - begun;
  assert.equal(busy.status, 409, busy.body);
  assert.equal(JSON.parse(busy.body).error.code, 'NETWORK_CONFIGURATION_BUSY');
  assert.ok(waited >= 9500 && waited < 14000, `answered after ${waited} ms`);
  assert.equal((await httpsGet(second, '/health')).status, 200);
  holder.kill();
  await holder.ended;

  // Held for 3 s: the switch-off waits, then succeeds.
  holder = await holdConfigurationLock(server.dataDir, 3);
  begun = Date.now();
  const off = await httpsCall(second, '/api/v1/tls', { method: 'PUT', body: { enabled: false } });
  assert.equal(off.status, 200, off.body);
  assert.ok(Date.now() - begun >= 2000, `answered after ${Date.now() - begun} ms`);
  await holder.ended;
  await waitUntil(async () => !(await httpsAnswers(second)), () => 'the HTTPS port to close');
  assert.equal((await status(server.base)).enabled, false);
});

test('access local to network: the next round serves HTTPS on every address', async (t) => {
  const dir = tempDir();
  const server = await startServer({ env: roundEnv });
  t.after(() => server.stop());
  const files = serverCertificate(dir, [domain]);
  const httpsPort = await freePort(server.port);
  const done = await applyExternal(server.base, files, { https_port: httpsPort });
  assert.equal(done.status, 'completed', JSON.stringify(done));
  const bound = () => listening(server.child.pid).filter((address) => address.endsWith(`:${httpsPort}`));
  assert.ok(bound().includes(`127.0.0.1:${httpsPort}`), bound().join(' '));
  assert.ok(!bound().includes(`0.0.0.0:${httpsPort}`), bound().join(' '));

  const settings = await adminGet(server.base, '/api/v1/settings', httpsPort);
  const saved = await httpsCall(httpsPort, '/api/v1/settings', { method: 'PUT', body: { ...settings, access: 'network' } });
  assert.equal(saved.status, 200, saved.body);
  await waitUntil(() => bound().includes(`0.0.0.0:${httpsPort}`), () => `HTTPS on 0.0.0.0: ${bound().join(' ')}`);
  assert.ok(!bound().includes(`127.0.0.1:${httpsPort}`), bound().join(' '));
  // Plain HTTP moves to every address too; the status below is asked there.
  const plain = () => listening(server.child.pid).filter((address) => address.endsWith(`:${server.port}`));
  await waitUntil(() => plain().includes(`0.0.0.0:${server.port}`), () => `HTTP on 0.0.0.0: ${plain().join(' ')}`);
  const health = await httpsGet(httpsPort, '/health');
  assert.equal(health.status, 200);
  assert.equal(health.serial, files.serial);
  const tls = await status(server.base, httpsPort);
  assert.equal(tls.active, true);
  assert.equal(tls.last_error, null);
});

test('SIGTERM with an HTTPS connection open ends the server within 2 s', async () => {
  const dir = tempDir();
  const server = await startServer();
  const httpsPort = await freePort(server.port);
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
