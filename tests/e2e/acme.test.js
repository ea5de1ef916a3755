// Certificates from a real ACME authority (pebble) by HTTP-01 on the real server: the order
// with its phases, the account registered once and reused, what keeps the certificate and what
// orders anew, rejected nonces, an authority that is gone, renewal rounds, renewal windows
// from the renewal-information stand-in, and a port that cannot be bound.
import assert from 'node:assert/strict';
import { X509Certificate } from 'node:crypto';
import { readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fetchAs, startPebble } from './lib/acme.js';
import { startAri } from './lib/acme_ari.js';
import { holdPort, startServer, tempDir, waitUntil } from './lib/server.js';
import { adminGet, domain, freePort, httpsCall, httpsGet, plainCall } from './lib/https.js';

const stateFile = (server) => join(server.dataDir, 'tls', 'state.json');
const accountFile = (server) => join(server.dataDir, 'tls', 'acme-account.json');
const readState = (server) => JSON.parse(readFileSync(stateFile(server), 'utf8'));

function letsencrypt(httpsPort, extra = {}) {
  return {
    mode: 'letsencrypt', domain, https_port: httpsPort, challenge_method: 'http-01',
    email: 'admin@test.example', terms_accepted: true, ...extra,
  };
}

// PUT /api/v1/tls over plain HTTP or, once HTTPS serves, over HTTPS: the operation id.
async function putConfig(server, httpsPort, config) {
  const body = { enabled: true, config };
  const answer = await httpsCall(httpsPort, '/api/v1/tls', { method: 'PUT', body }).catch(() => null);
  if (answer && answer.status !== 426) {
    assert.equal(answer.status, 202, answer.body);
    return JSON.parse(answer.body).id;
  }
  const plain = await fetch(`${server.base}/api/v1/tls`, {
    method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
  });
  const text = await plain.text();
  assert.equal(plain.status, 202, text);
  return JSON.parse(text).id;
}

async function operations(server, httpsPort) {
  return (await adminGet(server.base, '/api/v1/operations', httpsPort)).data;
}

// Follows the operation until it ends, noting each phase it is seen in: { record, phases }.
async function follow(server, httpsPort, id) {
  const phases = [];
  let record;
  await waitUntil(async () => {
    try {
      record = (await operations(server, httpsPort)).find((o) => o.id === id);
    } catch {
      return false;
    }
    if (record && phases.at(-1) !== record.phase) phases.push(record.phase);
    return record && record.status !== 'running';
  }, () => `operation ${id}: ${JSON.stringify(record)}`, 120000);
  return { record, phases };
}

// `seen` lists phases in the order of `expected` (a fast phase may pass between two looks).
function assertPhaseOrder(seen, expected) {
  let at = 0;
  for (const phase of seen) {
    const found = expected.indexOf(phase, at);
    assert.ok(found >= 0, `phase ${phase} out of order in ${JSON.stringify(seen)}`);
    at = found;
  }
}

const issuedPhases = ['preparing', 'validating', 'acme_account', 'ordering', 'http_validation', 'issuing', 'activating'];

async function served(httpsPort) {
  const answer = await httpsGet(httpsPort, '/health');
  assert.equal(answer.status, 200);
  return answer.serial;
}

// Pebble checks HTTP-01 on the server's port and the server must know pebble's address when
// it starts: the port is chosen first. The data directory outlives a stop.
// Another program may take the port before the server binds it: then both start again on
// another one.
async function networkServer(pebbleFor, env = {}) {
  for (let attempt = 1; ; attempt += 1) {
    const port = await freePort();
    const pebble = await pebbleFor(port);
    const options = pebble.serverOptions({ KORVEL_TEST_TLS_ROUND_MS: '300', ...env });
    try {
      const server = await startServer({ dataDir: tempDir(), port, args: ['--network'], ...options });
      return { pebble, server, options };
    } catch (error) {
      if (attempt === 5 || !/PORT_UNAVAILABLE/.test(error.message)) throw error;
      await pebble.stop();
    }
  }
}

test('HTTP-01 against pebble: phases, the chain served, the account kept, what orders anew', async (t) => {
  const { pebble, server } = await networkServer((httpPort) => startPebble({ httpPort }));
  t.after(() => pebble.stop());
  t.after(() => server.stop());
  const httpsPort = await freePort(server.port);
  const config = letsencrypt(httpsPort);

  const began = Date.now();
  const first = await follow(server, httpsPort, await putConfig(server, httpsPort, config));
  const took = Date.now() - began;
  assert.equal(first.record.status, 'completed', JSON.stringify(first.record));
  assert.deepEqual(first.record.result, { canonical_url: `https://${domain}:${httpsPort}`, mode: 'letsencrypt' });
  assertPhaseOrder(first.phases, [...issuedPhases, 'completed']);
  assert.ok(first.phases.includes('http_validation'), JSON.stringify(first.phases));
  t.diagnostic(`HTTP-01 issuance against pebble: ${took} ms; phases seen ${first.phases.join(' ')}`);

  // The chain leads to pebble's root; the leaf names the domain.
  const stored = readState(server);
  assert.equal(stored.pending_config, null);
  assert.equal(stored.enabled, true);
  const root = new X509Certificate(await pebble.root());
  const chain = stored.material.certificate.split(/(?<=-----END CERTIFICATE-----\n?)/).filter((b) => b.includes('BEGIN'));
  const leaf = new X509Certificate(chain[0]);
  assert.match(leaf.subjectAltName, /DNS:test\.example/);
  assert.ok(new X509Certificate(chain.at(-1)).checkIssued(root) || chain.at(-1).includes(root.toString()));
  assert.match(stored.material.key, /^-----BEGIN PRIVATE KEY-----\n/);
  const firstSerial = await served(httpsPort);
  assert.equal(firstSerial.toUpperCase(), leaf.serialNumber.toUpperCase());
  const status = (await adminGet(server.base, '/api/v1/status', httpsPort)).tls;
  assert.equal(status.active, true);
  assert.equal(status.mode, 'letsencrypt');
  assert.equal(status.last_error, null);
  assert.ok(status.renew_at > Date.now() / 1000 && status.renew_at < status.expires_at);

  // The account: 0600 in the 0700 folder, its key never shown.
  const account = JSON.parse(readFileSync(accountFile(server), 'utf8'));
  assert.deepEqual(Object.keys(account), ['id', 'key_pkcs8', 'directory']);
  assert.equal(account.directory, 'https://acme.test/dir');
  assert.equal(statSync(accountFile(server)).mode & 0o777, 0o600);
  assert.equal(statSync(join(server.dataDir, 'tls')).mode & 0o777, 0o700);
  const accountBytes = readFileSync(accountFile(server), 'utf8');
  assert.ok(!JSON.stringify(status).includes(account.key_pkcs8));
  assert.ok(!server.stdout.includes(account.key_pkcs8) && !server.stderr.includes(account.key_pkcs8));

  // Only hsts_enabled changed: the stored certificate again, no order.
  const hsts = await follow(server, httpsPort, await putConfig(server, httpsPort, { ...config, hsts_enabled: true }));
  assert.equal(hsts.record.status, 'completed', JSON.stringify(hsts.record));
  assertPhaseOrder(hsts.phases, ['preparing', 'validating', 'activating', 'completed']);
  assert.equal(await served(httpsPort), firstSerial);
  assert.equal((await httpsGet(httpsPort, '/health')).headers['strict-transport-security'], 'max-age=86400');

  // The same configuration again: a new order, a new key, the same account file.
  const again = await follow(server, httpsPort, await putConfig(server, httpsPort, { ...config, hsts_enabled: true }));
  assert.equal(again.record.status, 'completed', JSON.stringify(again.record));
  assert.ok(again.phases.includes('issuing') || again.phases.includes('http_validation'), JSON.stringify(again.phases));
  assert.notEqual(await served(httpsPort), firstSerial);
  assert.notEqual(readState(server).material.key, stored.material.key);
  assert.equal(readFileSync(accountFile(server), 'utf8'), accountBytes);

  // The tokens are gone once the attempts ended: whatever pebble fetched now answers 404.
  const probe = await plainCall(server.port, '/.well-known/acme-challenge/anything', { headers: { host: domain } });
  assert.equal(probe.status, 404);
  assert.equal(server.stderr, '');
});

test('half the nonces rejected as bad still issues', async (t) => {
  const { pebble, server } = await networkServer((httpPort) => startPebble({ httpPort, nonceReject: 50 }));
  t.after(() => pebble.stop());
  t.after(() => server.stop());
  const httpsPort = await freePort(server.port);
  const done = await follow(server, httpsPort, await putConfig(server, httpsPort, letsencrypt(httpsPort)));
  assert.equal(done.record.status, 'completed', JSON.stringify(done.record));
  await served(httpsPort);
});

test('an authority that is gone: ACME_CONNECTION_FAILED, the configuration pending, back-off 60 s then 120 s', async (t) => {
  const { pebble, server } = await networkServer((httpPort) => startPebble({ httpPort }));
  t.after(() => pebble.stop());
  t.after(() => server.stop());
  await pebble.pause();
  const httpsPort = await freePort(server.port);
  const config = letsencrypt(httpsPort);
  for (const delay of [60, 120]) {
    const before = Math.floor(Date.now() / 1000);
    const done = await follow(server, httpsPort, await putConfig(server, httpsPort, config));
    assert.equal(done.record.status, 'failed');
    assert.equal(done.record.error, 'ACME_CONNECTION_FAILED');
    const stored = readState(server);
    assert.equal(stored.last_error, 'ACME_CONNECTION_FAILED');
    assert.deepEqual(stored.pending_config.domain, domain);
    assert.equal(stored.enabled, false);
    assert.ok(stored.retry_at >= before + delay && stored.retry_at <= Math.ceil(Date.now() / 1000) + delay,
      `retry_at ${stored.retry_at} for ${delay} s`);
  }
  // Nothing was activated and no token is left.
  assert.equal((await plainCall(server.port, '/.well-known/acme-challenge/x', { headers: { host: domain } })).status, 404);
  assert.equal((await adminGet(server.base, '/api/v1/status')).tls.active, false);

  // The authority is back: once retry_at has passed (moved to the past here), a round orders
  // for the pending configuration, and the whole state starts anew with its certificate.
  await pebble.resume();
  writeFileSync(stateFile(server), JSON.stringify({ ...readState(server), retry_at: 1 }, null, 2));
  await waitUntil(() => readState(server).enabled, () => 'the pending configuration ordered by a round', 60000);
  const stored = readState(server);
  assert.equal(stored.pending_config, null);
  assert.equal(stored.config.domain, domain);
  assert.equal(stored.last_error, null);
  assert.equal(stored.failures, 0);
  await served(httpsPort);
  const order = (await operations(server, httpsPort)).find((o) => o.kind === 'tls' && o.status !== 'failed');
  assert.equal(order.status, 'completed', JSON.stringify(order));
  assert.deepEqual(order.result, { canonical_url: `https://${domain}:${httpsPort}` });
  assert.equal(server.stderr, '');
});

test('renewal: a past renew_at orders a new certificate in a round; no renewal information keeps two thirds', async (t) => {
  const { pebble, server } = await networkServer((httpPort) => startPebble({ httpPort }));
  t.after(() => pebble.stop());
  t.after(() => server.stop());
  const httpsPort = await freePort(server.port);
  const done = await follow(server, httpsPort, await putConfig(server, httpsPort, letsencrypt(httpsPort)));
  assert.equal(done.record.status, 'completed', JSON.stringify(done.record));
  const firstSerial = await served(httpsPort);

  // Pebble has no renewal information: the check fails, renew_at stays at two thirds, and the
  // next check is six hours away.
  await waitUntil(() => readState(server).ari_check_at !== null, () => 'the first renewal-information check');
  const stored = readState(server);
  const leaf = new X509Certificate(stored.material.certificate);
  const from = Math.floor(new Date(leaf.validFrom).getTime() / 1000);
  const to = Math.floor(new Date(leaf.validTo).getTime() / 1000);
  assert.ok(Math.abs(stored.renew_at - (from + Math.floor(((to - from) * 2) / 3))) <= 1, JSON.stringify(stored));
  assert.ok(stored.ari_check_at >= Math.floor(Date.now() / 1000) + 21600 - 30);

  // Due: the next round orders; new serial, new key.
  writeFileSync(stateFile(server), JSON.stringify({ ...stored, renew_at: 1 }, null, 2));
  await waitUntil(async () => (await served(httpsPort)) !== firstSerial, () => 'a renewed certificate', 60000);
  const renewed = readState(server);
  assert.notEqual(renewed.material.key, stored.material.key);
  assert.ok(renewed.renew_at > Math.floor(Date.now() / 1000));
  // The round's order is an operation of its own, its result without a mode.
  const orders = (await operations(server, httpsPort)).filter((o) => o.kind === 'tls');
  assert.equal(orders.length, 2, JSON.stringify(orders));
  const renewal = orders.find((o) => o.id !== done.record.id);
  assert.equal(renewal.status, 'completed', JSON.stringify(renewal));
  assert.deepEqual(renewal.result, { canonical_url: `https://${domain}:${httpsPort}` });
  assert.equal(server.stderr, '');
});

test('renewal information from the stand-in moves renew_at into its window; a hanging authority times out', async (t) => {
  const { pebble, server } = await networkServer((httpPort) => startPebble({ httpPort }), { KORVEL_TEST_ACME_ATTEMPT_MS: '3000' });
  t.after(() => pebble.stop());
  t.after(() => server.stop());
  const ari = await startAri(pebble);
  t.after(() => ari.stop());
  const httpsPort = await freePort(server.port);
  const config = letsencrypt(httpsPort);
  const done = await follow(server, httpsPort, await putConfig(server, httpsPort, config));
  assert.equal(done.record.status, 'completed', JSON.stringify(done.record));
  // The first round after the order asks pebble and writes its answer; edits made before it
  // ends would be overwritten.
  await waitUntil(() => readState(server).ari_check_at != null, () => 'the first renewal-information check', 30000);

  // The account's directory is now the stand-in, which names a renewal-information resource.
  const now = Math.floor(Date.now() / 1000);
  const start = now + 1000;
  const end = now + 2000;
  ari.set({ start, end, retryAfter: '3600' });
  const account = JSON.parse(readFileSync(accountFile(server), 'utf8'));
  writeFileSync(accountFile(server), JSON.stringify({ ...account, directory: ari.directory }, null, 2), { mode: 0o600 });
  const stored = readState(server);
  writeFileSync(stateFile(server), JSON.stringify({ ...stored, ari_check_at: null }, null, 2));
  await waitUntil(() => readState(server).ari_check_at !== null, () => 'a renewal-information check', 30000);
  const moved = readState(server);
  assert.ok(moved.renew_at >= start && moved.renew_at < end, JSON.stringify(moved));
  assert.ok(Math.abs(moved.ari_check_at - (Math.floor(Date.now() / 1000) + 3600)) <= 5, JSON.stringify(moved));
  assert.ok(ari.requests().some((r) => r.startsWith('GET /renewal-info/')));

  // A window that ends where it starts changes nothing but the next check time.
  ari.set({ start, end: start, retryAfter: '3600' });
  writeFileSync(stateFile(server), JSON.stringify({ ...moved, renew_at: end + 10, ari_check_at: null }, null, 2));
  await waitUntil(() => readState(server).ari_check_at !== null, () => 'the second check', 30000);
  const kept = readState(server);
  assert.equal(kept.renew_at, end + 10);
  assert.ok(Math.abs(kept.ari_check_at - (Math.floor(Date.now() / 1000) + 21600)) <= 5);

  // No Retry-After, or an error answer: the same.
  for (const knobs of [{ start, end }, { status: 500 }]) {
    ari.set(knobs);
    writeFileSync(stateFile(server), JSON.stringify({ ...kept, ari_check_at: null }, null, 2));
    await waitUntil(() => readState(server).ari_check_at !== null, () => 'another check', 30000);
    assert.equal(readState(server).renew_at, end + 10, JSON.stringify(knobs));
    assert.ok(Math.abs(readState(server).ari_check_at - (Math.floor(Date.now() / 1000) + 21600)) <= 5);
  }

  // The stand-in hangs every request: the attempt ends at its (lowered) limit and leaves no
  // token behind.
  ari.set({ hang: true });
  const hung = await follow(server, httpsPort, await putConfig(server, httpsPort, config));
  assert.equal(hung.record.status, 'failed');
  assert.equal(hung.record.error, 'ACME_REQUEST_TIMEOUT');
  assert.equal(readState(server).last_error, 'ACME_REQUEST_TIMEOUT');
  assert.equal((await plainCall(server.port, '/.well-known/acme-challenge/x', { headers: { host: domain } })).status, 404);
  assert.equal(server.stderr, '');
});

test('an HTTPS port that cannot be bound orders nothing while the stored certificate is valid and not due', async (t) => {
  const { pebble, server: first, options } = await networkServer((httpPort) => startPebble({ httpPort }));
  t.after(() => pebble.stop());
  const httpsPort = await freePort(first.port);
  const done = await follow(first, httpsPort, await putConfig(first, httpsPort, letsencrypt(httpsPort)));
  assert.equal(done.record.status, 'completed', JSON.stringify(done.record));
  await first.stop(10000);

  // The port is taken before the restart; the back-off is cleared so rounds run at once.
  const holder = await holdPort('0.0.0.0', httpsPort);
  t.after(() => holder.close());
  const server = await startServer({ dataDir: first.dataDir, port: first.port, args: ['--network'], ...options });
  t.after(() => server.stop());
  await waitUntil(() => readState(server).last_error !== null, () => 'the failed start-up activation');
  // Plain HTTP is refused while HTTPS is on and HTTPS cannot serve: the registry file tells.
  const tlsOperations = () => {
    const file = join(server.dataDir, 'operations.json');
    return Object.values(JSON.parse(readFileSync(file, 'utf8'))).filter((o) => o.kind === 'tls').length;
  };
  const before = tlsOperations();
  const failuresBefore = readState(server).failures;
  writeFileSync(stateFile(server), JSON.stringify({ ...readState(server), retry_at: null }, null, 2));
  // A few rounds: the stored certificate is tried again (and fails), nothing is ordered.
  await waitUntil(() => readState(server).failures > failuresBefore, () => 'a re-activation in a round', 30000);
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(tlsOperations(), before);
  assert.equal(readState(server).last_error, 'HTTPS_PORT_UNAVAILABLE');
  assert.equal(server.stderr, '');
});

test("the authority's bad answers: their ACME codes, nothing activated, no token left", async (t) => {
  const { pebble, server } = await networkServer((httpPort) => startPebble({ httpPort }));
  t.after(() => pebble.stop());
  t.after(() => server.stop());
  const ari = await startAri(pebble);
  t.after(() => ari.stop());
  const httpsPort = await freePort(server.port);
  const config = letsencrypt(httpsPort);
  const done = await follow(server, httpsPort, await putConfig(server, httpsPort, config));
  assert.equal(done.record.status, 'completed', JSON.stringify(done.record));
  const servedSerial = await served(httpsPort);
  const account = JSON.parse(readFileSync(accountFile(server), 'utf8'));
  writeFileSync(accountFile(server), JSON.stringify({ ...account, directory: ari.directory }, null, 2), { mode: 0o600 });

  const orderUrl = 'https://acme.test:4443/order';
  const orderBody = (status, extra = {}) => JSON.stringify({
    status, expires: '2030-01-01T00:00:00Z', identifiers: [{ type: 'dns', value: domain }],
    authorizations: [], finalize: 'https://acme.test:4443/finalize', ...extra,
  });
  const json = { 'content-type': 'application/json', location: orderUrl };
  const problem = (type, status) => ({
    status, headers: { 'content-type': 'application/problem+json' },
    body: JSON.stringify({ type: `urn:ietf:params:acme:error:${type}`, detail: 'secret detail', status }),
  });
  const withAuthz = { status: 201, headers: json, body: orderBody('pending', { authorizations: ['https://acme.test:4443/authz'] }) };
  const authz = (status, challenges) => ({
    status: 200, headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      status, identifier: { type: 'dns', value: domain },
      challenges: challenges.map((c) => ({ url: 'https://acme.test:4443/challenge', token: 'tok_en-1', status: 'pending', ...c })),
    }),
  });
  const dnsConfig = {
    ...config, challenge_method: 'dns-01',
    dns: { provider: 'cloudflare', zone: domain, credentials_file: '/nonexistent/credentials.json', propagation_seconds: 10 },
  };
  const cases = [
    { name: 'rate limited', newOrder: problem('rateLimited', 400), code: 'ACME_RATE_LIMITED' },
    { name: 'a subproblem decides', code: 'ACME_CONFIGURATION_INVALID', newOrder: {
      status: 400, headers: { 'content-type': 'application/problem+json' },
      body: JSON.stringify({ type: 'urn:ietf:params:acme:error:compound', status: 400,
        subproblems: [{ type: 'urn:ietf:params:acme:error:badNonce' }, { type: 'urn:ietf:params:acme:error:caa' }] }) } },
    { name: 'an HTML 502', newOrder: { status: 502, body: '<html>bad gateway</html>' }, code: 'ACME_CA_UNAVAILABLE' },
    { name: 'no location', newOrder: { status: 201, headers: { 'content-type': 'application/json' }, body: orderBody('pending') }, code: 'ACME_REQUEST_FAILED' },
    { name: 'not JSON', newOrder: { status: 201, headers: json, body: 'order?' }, code: 'ACME_REQUEST_FAILED' },
    { name: 'over 64 KiB', newOrder: { status: 201, headers: json, body: orderBody('pending'), size: 65537 }, code: 'ACME_REQUEST_FAILED' },
    { name: 'the order ends invalid', newOrder: { status: 201, headers: json, body: orderBody('pending') },
      order: { status: 200, headers: json, body: orderBody('invalid') }, code: 'ACME_AUTHORIZATION_FAILED' },
    { name: 'the order carries a problem', newOrder: { status: 201, headers: json, body: orderBody('pending') },
      order: { status: 200, headers: json, body: orderBody('invalid', { error: { type: 'urn:ietf:params:acme:error:dns' } }) },
      code: 'ACME_DNS_FAILED' },
    { name: 'a chain that is not UTF-8', newOrder: { status: 201, headers: json, body: orderBody('ready') },
      order: { status: 200, headers: json, body: orderBody('ready') },
      finalize: { status: 200, headers: json, body: orderBody('valid', { certificate: 'https://acme.test:4443/cert' }) },
      cert: { status: 200, headers: { 'content-type': 'application/pem-certificate-chain' },
        base64: Buffer.from('-----BEGIN CERTIFICATE-----\n\xff\xfe\n-----END CERTIFICATE-----\n', 'latin1').toString('base64') },
      code: 'ACME_REQUEST_FAILED' },
    { name: 'no certificate URL', newOrder: { status: 201, headers: json, body: orderBody('ready') },
      order: { status: 200, headers: json, body: orderBody('ready') },
      finalize: { status: 200, headers: json, body: orderBody('valid') }, code: 'ACME_REQUEST_FAILED' },
    { name: 'a chain over 1 MiB', newOrder: { status: 201, headers: json, body: orderBody('ready') },
      order: { status: 200, headers: json, body: orderBody('ready') },
      finalize: { status: 200, headers: json, body: orderBody('valid', { certificate: 'https://acme.test:4443/cert' }) },
      cert: { status: 200, body: '-----BEGIN CERTIFICATE-----\n', size: 1048577 }, code: 'ACME_REQUEST_FAILED' },
    { name: 'no http-01 challenge offered', newOrder: withAuthz, authz: authz('pending', [{ type: 'dns-01' }]),
      code: 'ACME_HTTP01_UNAVAILABLE' },
    { name: 'no dns-01 challenge offered', config: dnsConfig, newOrder: withAuthz,
      authz: authz('pending', [{ type: 'http-01' }]), code: 'ACME_DNS01_UNAVAILABLE' },
    { name: 'an invalid authorization with a DNS problem', newOrder: withAuthz,
      authz: authz('invalid', [{ type: 'http-01' }, { type: 'dns-01', error: { type: 'urn:ietf:params:acme:error:dns' } }]),
      code: 'ACME_DNS_FAILED' },
    { name: 'a deactivated authorization', newOrder: withAuthz, authz: authz('deactivated', [{ type: 'http-01' }]),
      code: 'ACME_AUTHORIZATION_FAILED' },
    { name: 'a token the store refuses', newOrder: withAuthz,
      authz: authz('pending', [{ type: 'http-01', token: 'has.a.dot' }]), code: 'ACME_INVALID_HTTP_CHALLENGE' },
    { name: 'Retry-After days ahead', newOrder: { status: 201, headers: json, body: orderBody('pending') },
      order: { status: 200, headers: { ...json, 'retry-after': '259200' }, body: orderBody('pending') }, code: 'ACME_REQUEST_TIMEOUT' },
  ];
  for (const c of cases) {
    ari.set({ newOrder: c.newOrder, order: c.order, authz: c.authz, finalize: c.finalize, cert: c.cert });
    const failed = await follow(server, httpsPort, await putConfig(server, httpsPort, c.config ?? config));
    assert.equal(failed.record.status, 'failed', c.name);
    assert.equal(failed.record.error, c.code, c.name);
    // A scripted step that the case is about was reached.
    const last = ari.requests().at(-1);
    if (c.cert) assert.equal(last, 'POST /cert', c.name);
    else if (c.authz) assert.equal(last, 'POST /authz', c.name);
    else if (c.finalize) assert.equal(last, 'POST /finalize', c.name);
    const stored = readState(server);
    assert.equal(stored.last_error, c.code, c.name);
    assert.ok(stored.pending_config, c.name);
    assert.equal(await served(httpsPort), servedSerial, c.name);
    assert.equal((await plainCall(server.port, '/.well-known/acme-challenge/x', { headers: { host: domain } })).status, 404);
  }
  assert.ok(!JSON.stringify(await operations(server, httpsPort)).includes('secret detail'));
  assert.equal(server.stderr, '');
});

test('the account file: reused as it is, its resource addresses alone, broken ones refused, a new one once deleted', async (t) => {
  const { pebble, server } = await networkServer((httpPort) => startPebble({ httpPort }));
  t.after(() => pebble.stop());
  t.after(() => server.stop());
  const httpsPort = await freePort(server.port);
  const config = letsencrypt(httpsPort);
  const order = async () => (await follow(server, httpsPort, await putConfig(server, httpsPort, config))).record;
  assert.equal((await order()).status, 'completed');
  const account = JSON.parse(readFileSync(accountFile(server), 'utf8'));
  const write = (value) => writeFileSync(accountFile(server), JSON.stringify(value, null, 2), { mode: 0o600 });

  const directory = JSON.parse((await fetchAs(pebble.address, 443, '/dir', pebble.caFile)).body);
  const urls = Object.fromEntries(Object.entries(directory).map(([k, v]) => [k, typeof v === 'string' ? v.replace(pebble.address, 'acme.test') : v]));
  const cases = [
    { name: 'neither directory nor urls', value: { id: account.id, key_pkcs8: account.key_pkcs8, directory: null }, code: 'ACME_REQUEST_FAILED' },
    { name: 'no key', value: { id: account.id, directory: account.directory }, code: 'STORAGE_CORRUPT' },
    { name: 'a key that is no P-256 key', value: { ...account, key_pkcs8: 'AAAA' }, code: 'ACME_ACCOUNT_INVALID' },
    { name: 'urls only', value: { id: account.id, key_pkcs8: account.key_pkcs8, directory: null, urls } },
  ];
  for (const c of cases) {
    write(c.value);
    const record = await order();
    if (c.code) {
      assert.equal(record.status, 'failed', c.name);
      assert.equal(record.error, c.code, c.name);
    } else {
      assert.equal(record.status, 'completed', `${c.name}: ${JSON.stringify(record)}`);
    }
    // The server never rewrites the file.
    assert.deepEqual(JSON.parse(readFileSync(accountFile(server), 'utf8')), c.value, c.name);
  }

  rmSync(accountFile(server));
  assert.equal((await order()).status, 'completed');
  const fresh = JSON.parse(readFileSync(accountFile(server), 'utf8'));
  assert.notEqual(fresh.id, account.id);
  assert.notEqual(fresh.key_pkcs8, account.key_pkcs8);
  assert.equal(statSync(accountFile(server)).mode & 0o777, 0o600);
  assert.equal(server.stderr, '');
});
