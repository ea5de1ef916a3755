// Certificates by DNS-01 on the real server against pebble, through the DNS providers'
// stand-in (Cloudflare and OVH routes; it copies TXT records into pebble's DNS server): the
// record published, read back and deleted, `tls/dns-pending.json` null afterwards; a record
// changed at the provider, a cancel during the propagation wait, and a server killed while a
// record is published.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { startPebble } from './lib/acme.js';
import { startDnsProviders } from './lib/dns_providers.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';
import { adminGet, domain, freePort, httpsCall, httpsGet } from './lib/https.js';

const secrets = {
  token: 'cf-token-acme-4b1e',
  zone_id: 'fedcba9876543210fedcba9876543210',
  application_key: 'ovh-app-key-acme',
  application_secret: 'ovh-app-secret-acme',
  consumer_key: 'ovh-consumer-key-acme',
};

const pendingFile = (server) => join(server.dataDir, 'tls', 'dns-pending.json');

// The port is chosen before the server starts (pebble must know it), so another program may
// take it meanwhile: then everything starts again on another one.
async function setUp(t) {
  for (let attempt = 1; ; attempt += 1) {
    const port = await freePort();
    const pebble = await startPebble({ httpPort: port });
    t.after(() => pebble.stop());
    const providers = await startDnsProviders({ credentials: secrets, challtestsrv: pebble.challtestsrv, atBuiltInHosts: true });
    t.after(() => providers.stop());
    const dataDir = tempDir();
    const credentials = join(tempDir(), 'dns-credentials.json');
    writeFileSync(credentials, JSON.stringify(secrets), { mode: 0o600 });
    const options = pebble.serverOptions({ KORVEL_TEST_TLS_ROUND_MS: '300' }, providers.hostsLines());
    const start = () => startServer({ dataDir, port, args: ['--network'], ...options });
    try {
      const server = await start();
      return { pebble, providers, credentials, server, start, httpsPort: await freePort(port) };
    } catch (error) {
      if (attempt === 5 || !/PORT_UNAVAILABLE/.test(error.message)) throw error;
      await providers.stop();
      await pebble.stop();
    }
  }
}

function dnsConfig(httpsPort, provider, credentials) {
  return {
    mode: 'letsencrypt', domain, https_port: httpsPort, challenge_method: 'dns-01',
    email: 'admin@test.example', terms_accepted: true,
    dns: { provider, zone: domain, credentials_file: credentials, propagation_seconds: 10 },
  };
}

async function put(server, httpsPort, config) {
  const body = { enabled: true, config };
  const secure = await httpsCall(httpsPort, '/api/v1/tls', { method: 'PUT', body }).catch(() => null);
  if (secure && secure.status !== 426) {
    assert.equal(secure.status, 202, secure.body);
    return JSON.parse(secure.body).id;
  }
  const plain = await fetch(`${server.base}/api/v1/tls`, {
    method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
  });
  const text = await plain.text();
  assert.equal(plain.status, 202, text);
  return JSON.parse(text).id;
}

async function follow(server, httpsPort, id, until = (o) => o.status !== 'running') {
  const phases = [];
  let record;
  await waitUntil(async () => {
    try {
      record = (await adminGet(server.base, '/api/v1/operations', httpsPort)).data.find((o) => o.id === id);
    } catch {
      return false;
    }
    if (record && phases.at(-1) !== record.phase) phases.push(record.phase);
    return record && until(record);
  }, () => `operation ${id}: ${JSON.stringify(record)}`, 120000);
  return { record, phases };
}

for (const provider of ['cloudflare', 'ovh']) {
  test(`DNS-01 through ${provider}: the certificate served, the record published, read back and deleted`, async (t) => {
    const { providers, credentials, server, httpsPort } = await setUp(t);
    t.after(() => server.stop());
    const began = Date.now();
    const done = await follow(server, httpsPort, await put(server, httpsPort, dnsConfig(httpsPort, provider, credentials)));
    const took = Date.now() - began;
    assert.equal(done.record.status, 'completed', JSON.stringify(done.record));
    assert.ok(done.phases.includes('dns_validation'), JSON.stringify(done.phases));
    t.diagnostic(`DNS-01 issuance through ${provider} against pebble: ${took} ms (10 s of it the propagation wait)`);
    assert.equal((await httpsGet(httpsPort, '/health')).status, 200);
    assert.equal(readFileSync(pendingFile(server), 'utf8'), 'null');

    const log = await providers.log();
    const ops = log.map((e) => e.op);
    if (provider === 'cloudflare') {
      assert.deepEqual(ops, ['cloudflare.create', 'cloudflare.read', 'cloudflare.delete']);
      assert.deepEqual(log[0].body.name, `_acme-challenge.${domain}`);
    } else {
      assert.deepEqual(ops, ['ovh.time', 'ovh.create', 'ovh.time', 'ovh.refresh', 'ovh.time', 'ovh.read',
        'ovh.time', 'ovh.delete', 'ovh.time', 'ovh.refresh']);
      for (const entry of log.filter((e) => e.op !== 'ovh.time')) {
        assert.equal(entry.auth, 'ok', JSON.stringify(entry));
        assert.deepEqual(entry.ovh.headers, ['X-Ovh-Application', 'X-Ovh-Consumer', 'X-Ovh-Timestamp', 'X-Ovh-Signature']);
      }
      assert.equal(log[1].body.subDomain, '_acme-challenge');
    }
    const output = server.output() + JSON.stringify(log);
    for (const [member, value] of Object.entries(secrets)) {
      if (member !== 'zone_id') assert.ok(!output.includes(value), `${member} was shown`);
    }
    assert.equal(server.stderr, '');
  });
}

test('DNS-01: a record changed at the provider is left alone and refuses every later attempt', async (t) => {
  const { providers, credentials, server, httpsPort } = await setUp(t);
  t.after(() => server.stop());
  const config = dnsConfig(httpsPort, 'cloudflare', credentials);
  await providers.setKnob('cloudflare.read', { changed: true });
  const first = await follow(server, httpsPort, await put(server, httpsPort, config));
  assert.equal(first.record.status, 'failed');
  assert.equal(first.record.error, 'DNS_CLEANUP_FAILED');
  assert.notEqual(readFileSync(pendingFile(server), 'utf8'), 'null');
  // The certificate was issued but is not used.
  assert.equal((await adminGet(server.base, '/api/v1/status')).tls.active, false);

  await providers.clearLog();
  const second = await follow(server, httpsPort, await put(server, httpsPort, config));
  assert.equal(second.record.error, 'DNS_CLEANUP_FAILED');
  assert.deepEqual((await providers.log()).map((e) => e.op), ['cloudflare.read']);
  assert.ok(!(await providers.log()).some((e) => e.op === 'cloudflare.delete'));
});

test('DNS-01: a cancel during the propagation wait ends at "issuing" and removes the record', async (t) => {
  const { providers, credentials, server, httpsPort } = await setUp(t);
  t.after(() => server.stop());
  const id = await put(server, httpsPort, dnsConfig(httpsPort, 'cloudflare', credentials));
  await follow(server, httpsPort, id, (o) => o.phase === 'dns_validation' || o.status !== 'running');
  await waitUntil(async () => (await providers.log()).some((e) => e.op === 'cloudflare.create'), () => 'the record');
  const cancel = await fetch(`${server.base}/api/v1/operations/${id}`, {
    method: 'DELETE', headers: { 'content-type': 'application/json' },
  });
  assert.ok(cancel.status < 300, await cancel.text());
  const done = await follow(server, httpsPort, id);
  assert.notEqual(done.record.status, 'completed');
  assert.equal(done.record.error, 'OPERATION_CANCELLED');
  assert.equal(readFileSync(pendingFile(server), 'utf8'), 'null');
  assert.deepEqual((await providers.log()).map((e) => e.op), ['cloudflare.create', 'cloudflare.read', 'cloudflare.delete']);
});

test('DNS-01: a server killed while its record is published removes it before the next order', async (t) => {
  const { providers, credentials, server: first, start, httpsPort } = await setUp(t);
  await put(first, httpsPort, dnsConfig(httpsPort, 'cloudflare', credentials));
  await waitUntil(async () => (await providers.log()).some((e) => e.op === 'cloudflare.create'), () => 'the record');
  await waitUntil(() => existsSync(pendingFile(first)) && readFileSync(pendingFile(first), 'utf8') !== 'null',
    () => 'the pending record');
  first.child.kill('SIGKILL');
  await first.exited;
  const pending = JSON.parse(readFileSync(pendingFile(first), 'utf8'));
  assert.equal(pending.name, `_acme-challenge.${domain}`);

  await providers.clearLog();
  const server = await start();
  t.after(() => server.stop());
  // The configuration the killed change left pending is ordered by the first round.
  const stateFile = join(server.dataDir, 'tls', 'state.json');
  await waitUntil(() => JSON.parse(readFileSync(stateFile, 'utf8')).enabled, () => 'the pending order of a round', 60000);
  assert.equal((await httpsGet(httpsPort, '/health')).status, 200);
  const ops = (await providers.log()).map((e) => e.op);
  assert.deepEqual(ops.slice(0, 3), ['cloudflare.read', 'cloudflare.delete', 'cloudflare.create']);
  assert.equal(readFileSync(pendingFile(server), 'utf8'), 'null');
});
