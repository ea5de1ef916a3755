// The server's DNS provider clients (publishing a DNS-01 TXT record, the pending record and
// its clean-up) against the providers' stand-in, which copies records into
// pebble-challtestsrv. The clients run in ai-server/tests/dns_provider_driver, one operation
// per run, so a run can also be killed half-way.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir, waitUntil } from './lib/server.js';
import { driverProgram, startChalltestsrv, startDnsProviders } from './lib/dns_providers.js';

const secrets = {
  token: 'cf-token-5d1c2b7e9a',
  zone_id: '0123456789abcdef0123456789ABCDEF',
  application_key: 'ovh-app-key-7f3a',
  application_secret: 'ovh-app-secret-91be4c',
  consumer_key: 'ovh-consumer-key-2d8e',
};
const zone = 'example.test';
const name = `_acme-challenge.${zone}`;
// A record name of its own for a test that looks at challtestsrv's answers: failed creations
// elsewhere leave records behind there.
let names = 0;
const freshName = () => `_acme-challenge.t${++names}.${zone}`;

let challtestsrv;
let providers;
const outputs = []; // every driver's standard output and error, checked for secrets at the end

before(async () => {
  challtestsrv = await startChalltestsrv();
  providers = await startDnsProviders({ credentials: secrets, challtestsrv });
});

after(async () => {
  const all = outputs.join('\n');
  for (const [member, value] of Object.entries(secrets)) {
    if (member !== 'zone_id') assert.equal(all.includes(value), false, `${member} reached the output`);
  }
  // The zone id is part of the request paths by design.
  const log = JSON.stringify(await providers.log());
  for (const [member, value] of Object.entries(secrets)) {
    if (member !== 'zone_id') assert.equal(log.includes(value), false, `${member} reached the stand-in's log`);
  }
  await providers?.stop();
  await challtestsrv?.stop();
});

beforeEach(async () => {
  await providers.clearKnobs();
  await providers.clearLog();
});

// A data directory with its tls folder and a credentials file (`credentials`, or the ones
// the stand-in accepts).
function dataDir(credentials = secrets) {
  const dir = tempDir('korvel-dns-');
  mkdirSync(join(dir, 'tls'), { mode: 0o700 });
  writeFileSync(join(dir, 'credentials.json'), typeof credentials === 'string' ? credentials : JSON.stringify(credentials));
  return dir;
}

function configOf(dir, provider) {
  return { provider, zone, credentials_file: join(dir, 'credentials.json'), propagation_seconds: 60 };
}

const pendingFile = (dir) => join(dir, 'tls', 'dns-pending.json');
const pending = (dir) => (existsSync(pendingFile(dir)) ? JSON.parse(readFileSync(pendingFile(dir), 'utf8')) : 'no file');

// Starts the driver; `result` resolves with the printed outcome.
function startDriver(dir, args, { limitMs = 3000 } = {}) {
  const child = spawn(driverProgram, [
    '--data-dir', dir, '--cloudflare', providers.cloudflareUrl, '--ovh', providers.ovhUrl,
    '--ca', providers.caFile, '--limit-ms', String(limitMs), '--time-limit-ms', String(limitMs), ...args,
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const result = new Promise((resolve) => {
    child.on('close', (code, signal) => {
      outputs.push(stdout, stderr);
      resolve({ code, signal, stdout, stderr, outcome: code === 0 ? JSON.parse(stdout) : null });
    });
  });
  return { child, result };
}

async function drive(dir, args, options) {
  const run = await startDriver(dir, args, options).result;
  assert.equal(run.code, 0, run.stderr);
  return run.outcome;
}

const publish = (dir, provider, value = 'digest-value', recordName = name) =>
  drive(dir, ['publish', JSON.stringify(configOf(dir, provider)), recordName, value]);
const cleanup = (dir, options) => drive(dir, ['cleanup'], options);
const call = (dir, provider, method, path, body) =>
  drive(dir, ['call', JSON.stringify(configOf(dir, provider)), method, path, ...(body === undefined ? [] : [JSON.stringify(body)])]);
const ok = { ok: true };
const failed = (error, status = 503) => ({ error, status });
const ops = async () => (await providers.log()).map((entry) => entry.op);

test('Cloudflare: publish records the TXT record, clean-up reads it back, deletes it and writes null', async () => {
  const dir = dataDir();
  const name = freshName();
  assert.deepEqual(await publish(dir, 'cloudflare', 'digest-value', name), ok);
  const [create] = await providers.log();
  assert.equal(create.op, 'cloudflare.create');
  assert.equal(create.path, `/client/v4/zones/${secrets.zone_id}/dns_records`);
  assert.equal(create.auth, 'ok');
  assert.deepEqual(create.body, { type: 'TXT', name, content: 'digest-value', ttl: 60 });
  const record = pending(dir);
  assert.deepEqual(Object.keys(record), ['config', 'id', 'name', 'value']);
  assert.deepEqual(record.config, configOf(dir, 'cloudflare'));
  assert.match(record.id, /^[0-9a-f]{32}$/);
  assert.equal(record.name, name);
  assert.equal(record.value, 'digest-value');
  assert.deepEqual(await challtestsrv.txt(name), ['digest-value']);

  await providers.clearLog();
  assert.deepEqual(await cleanup(dir), ok);
  const log = await providers.log();
  assert.deepEqual(log.map((e) => [e.op, e.path, e.auth]), [
    ['cloudflare.read', `/client/v4/zones/${secrets.zone_id}/dns_records/${record.id}`, 'ok'],
    ['cloudflare.delete', `/client/v4/zones/${secrets.zone_id}/dns_records/${record.id}`, 'ok'],
  ]);
  assert.equal(readFileSync(pendingFile(dir), 'utf8'), 'null');
  assert.deepEqual(await challtestsrv.txt(name), []);

  // Nothing pending: no request.
  await providers.clearLog();
  assert.deepEqual(await cleanup(dir), ok);
  assert.deepEqual(await providers.log(), []);
});

test('OVH: signed requests, the time call before each, and a zone refresh after create and delete', async () => {
  const dir = dataDir();
  const name = freshName();
  assert.deepEqual(await publish(dir, 'ovh', 'digest-value', name), ok);
  let log = await providers.log();
  assert.deepEqual(log.map((e) => e.op), ['ovh.time', 'ovh.create', 'ovh.time', 'ovh.refresh']);
  const create = log[1];
  assert.equal(create.path, `/1.0/domain/zone/${zone}/record`);
  assert.deepEqual(create.body, { fieldType: 'TXT', subDomain: name.slice(0, -zone.length - 1), target: '"digest-value"', ttl: 60 });
  for (const signed of [log[1], log[3]]) {
    assert.equal(signed.auth, 'ok', signed.op);
    assert.deepEqual(signed.ovh.headers, ['X-Ovh-Application', 'X-Ovh-Consumer', 'X-Ovh-Timestamp', 'X-Ovh-Signature']);
    assert.match(signed.ovh.timestamp, /^[1-9][0-9]*$/);
  }
  assert.equal(log[3].path, `/1.0/domain/zone/${zone}/refresh`);
  assert.equal(log[3].body, null);
  const record = pending(dir);
  assert.match(record.id, /^[0-9]+$/);
  assert.equal(record.value, 'digest-value'); // without the quotes OVH stores
  assert.deepEqual(await challtestsrv.txt(name), ['digest-value']);

  await providers.clearLog();
  assert.deepEqual(await cleanup(dir), ok);
  log = await providers.log();
  assert.deepEqual(log.map((e) => [e.op, e.path, e.auth]), [
    ['ovh.time', '/1.0/auth/time', null],
    ['ovh.read', `/1.0/domain/zone/${zone}/record/${record.id}`, 'ok'],
    ['ovh.time', '/1.0/auth/time', null],
    ['ovh.delete', `/1.0/domain/zone/${zone}/record/${record.id}`, 'ok'],
    ['ovh.time', '/1.0/auth/time', null],
    ['ovh.refresh', `/1.0/domain/zone/${zone}/refresh`, 'ok'],
  ]);
  assert.equal(readFileSync(pendingFile(dir), 'utf8'), 'null');
  assert.deepEqual(await challtestsrv.txt(name), []);
});

test('provider answers map to the codes, and a failed creation records nothing', async () => {
  const big = 65537;
  const cases = [
    ['cloudflare', 'cloudflare.create', { status: 401 }, failed('DNS_ACCESS_DENIED')],
    ['cloudflare', 'cloudflare.create', { status: 403 }, failed('DNS_ACCESS_DENIED')],
    ['cloudflare', 'cloudflare.create', { status: 500 }, failed('DNS_API_FAILED')],
    ['cloudflare', 'cloudflare.create', { status: 404 }, failed('DNS_API_FAILED')],
    ['cloudflare', 'cloudflare.create', { status: 302 }, failed('DNS_API_FAILED')],
    ['cloudflare', 'cloudflare.create', { success: false }, failed('DNS_API_FAILED')],
    ['cloudflare', 'cloudflare.create', { success: 'absent' }, failed('DNS_API_FAILED')],
    ['cloudflare', 'cloudflare.create', { success: 'true' }, failed('DNS_API_FAILED')],
    ['cloudflare', 'cloudflare.create', { id: 'abc-123' }, failed('DNS_API_FAILED')],
    ['cloudflare', 'cloudflare.create', { id: 'a'.repeat(65) }, failed('DNS_API_FAILED')],
    ['cloudflare', 'cloudflare.create', { id: 12345 }, failed('DNS_API_FAILED')],
    ['cloudflare', 'cloudflare.create', { id: '' }, failed('DNS_API_FAILED')],
    ['cloudflare', 'cloudflare.create', { noId: true }, failed('DNS_API_FAILED')],
    ['cloudflare', 'cloudflare.create', { padTo: big }, failed('RESPONSE_TOO_LARGE')],
    ['cloudflare', 'cloudflare.create', { body: '' , status: 204 }, failed('INVALID_RESPONSE')],
    ['cloudflare', 'cloudflare.create', { body: '{"success":true} x' }, failed('INVALID_RESPONSE')],
    ['cloudflare', 'cloudflare.create', { hang: true }, failed('DNS_API_UNAVAILABLE')],
    ['ovh', 'ovh.create', { status: 401 }, failed('DNS_ACCESS_DENIED')],
    ['ovh', 'ovh.create', { status: 500 }, failed('DNS_API_FAILED')],
    ['ovh', 'ovh.create', { id: '42' }, failed('DNS_API_FAILED')],
    ['ovh', 'ovh.create', { id: -1 }, failed('DNS_API_FAILED')],
    ['ovh', 'ovh.create', { id: 1.5 }, failed('DNS_API_FAILED')],
    ['ovh', 'ovh.create', { noId: true }, failed('DNS_API_FAILED')],
    ['ovh', 'ovh.create', { body: 'null' }, failed('DNS_API_FAILED')],
    ['ovh', 'ovh.create', { padTo: big }, failed('RESPONSE_TOO_LARGE')],
    ['ovh', 'ovh.time', { body: '"1766179200"' }, failed('DNS_API_UNAVAILABLE')],
    ['ovh', 'ovh.time', { body: '-5' }, failed('DNS_API_UNAVAILABLE')],
    ['ovh', 'ovh.time', { body: '1766179200.5' }, failed('DNS_API_UNAVAILABLE')],
    ['ovh', 'ovh.time', { body: 'soon' }, failed('INVALID_RESPONSE')],
    ['ovh', 'ovh.time', { body: '1766179200', padTo: 129 }, failed('RESPONSE_TOO_LARGE')],
    ['ovh', 'ovh.time', { hang: true }, failed('DNS_API_UNAVAILABLE')],
  ];
  for (const [provider, op, knob, expected] of cases) {
    const label = `${op} ${JSON.stringify(knob)}`;
    await providers.clearKnobs();
    await providers.setKnob(op, knob);
    const dir = dataDir();
    const run = await startDriver(dir, ['publish', JSON.stringify(configOf(dir, provider)), name, 'v'], { limitMs: 600 }).result;
    assert.deepEqual(run.outcome, expected, label);
    assert.equal(pending(dir), 'no file', label);
  }
  // The edges that pass: a creation answer of exactly 64 KiB, a time answer of 128 bytes
  // (whatever its status), an id of 64 characters.
  const passing = [
    ['cloudflare', 'cloudflare.create', { padTo: 65536 }],
    ['cloudflare', 'cloudflare.create', { id: 'Z'.repeat(64) }],
    ['ovh', 'ovh.time', { body: '1766179200', padTo: 128 }],
    ['ovh', 'ovh.time', { body: '1766179200', status: 500 }],
  ];
  for (const [provider, op, knob] of passing) {
    await providers.clearKnobs();
    await providers.setKnob(op, knob);
    const dir = dataDir();
    assert.deepEqual(await publish(dir, provider, 'v'), ok, `${op} ${JSON.stringify(knob)}`);
    assert.equal(pending(dir).name, name);
    await providers.clearKnobs();
    assert.deepEqual(await cleanup(dir), ok);
  }
  // A zone refresh that fails after the creation leaves the record pending, so the clean-up
  // still finds and removes it.
  await providers.setKnob('ovh.refresh', { status: 500 });
  const dir = dataDir();
  assert.deepEqual(await publish(dir, 'ovh', 'v'), failed('DNS_API_FAILED'));
  const { id } = pending(dir);
  await providers.clearKnobs();
  assert.ok(id in (await providers.records()).ovh);
  assert.deepEqual(await cleanup(dir), ok);
  assert.equal(id in (await providers.records()).ovh, false);
});

test('credentials: unusable ones are refused before the request, wrong ones by the provider', async () => {
  const { token, zone_id: zoneId, ...ovh } = secrets;
  const cases = [
    ['cloudflare', { zone_id: zoneId }, failed('DNS_CREDENTIALS_INVALID', 400), []],
    ['cloudflare', { token, zone_id: zoneId.slice(1) }, failed('DNS_CREDENTIALS_INVALID', 400), []],
    ['cloudflare', { token, zone_id: `${zoneId.slice(1)}g` }, failed('DNS_CREDENTIALS_INVALID', 400), []],
    ['cloudflare', { token: 'x'.repeat(4097), zone_id: zoneId }, failed('DNS_CREDENTIALS_INVALID', 400), []],
    ['cloudflare', { token: `${token}\r\nX-Injected: 1`, zone_id: zoneId }, failed('DNS_API_UNAVAILABLE'), []],
    ['cloudflare', `{"token":"${token}","token":"${token}","zone_id":"${zoneId}"}`, failed('DNS_CREDENTIALS_INVALID', 400), []],
    ['cloudflare', `{"tokn":"${token}","zone_id":"${zoneId}"}`, failed('DNS_CREDENTIALS_INVALID', 400), []],
    ['cloudflare', { token: 'wrong', zone_id: zoneId }, failed('DNS_ACCESS_DENIED'), ['cloudflare.create']],
    // Another zone id than the provider's: its 404 to a creation.
    ['cloudflare', { token, zone_id: 'f'.repeat(32) }, failed('DNS_API_FAILED'), ['cloudflare.create']],
    // A Cloudflare file may hold OVH members; an OVH file may hold Cloudflare ones.
    ['cloudflare', { ...secrets, application_key: '' }, ok, ['cloudflare.create']],
    ['ovh', { ...ovh, token: '' }, ok, ['ovh.time', 'ovh.create', 'ovh.time', 'ovh.refresh']],
    // OVH looks at its credentials once it has the time.
    ['ovh', { ...ovh, consumer_key: undefined }, failed('DNS_CREDENTIALS_INVALID', 400), ['ovh.time']],
    ['ovh', { ...ovh, application_secret: '' }, failed('DNS_CREDENTIALS_INVALID', 400), ['ovh.time']],
    ['ovh', { ...ovh, application_key: 'k'.repeat(4097) }, failed('DNS_CREDENTIALS_INVALID', 400), ['ovh.time']],
    ['ovh', { ...ovh, application_secret: 'wrong' }, failed('DNS_ACCESS_DENIED'), ['ovh.time', 'ovh.create']],
    ['ovh', { ...ovh, consumer_key: 'wrong' }, failed('DNS_ACCESS_DENIED'), ['ovh.time', 'ovh.create']],
    // A line break in the secret only enters the signature, which then does not match.
    ['ovh', { ...ovh, application_secret: `${secrets.application_secret}\n` }, failed('DNS_ACCESS_DENIED'), ['ovh.time', 'ovh.create']],
    ['ovh', { ...ovh, application_key: `${secrets.application_key}\nX: 1` }, failed('DNS_API_UNAVAILABLE'), ['ovh.time']],
  ];
  for (const [provider, credentials, expected, sent] of cases) {
    const label = `${provider} ${typeof credentials === 'string' ? credentials : Object.keys(credentials).join(',')}`;
    await providers.clearLog();
    const dir = dataDir(credentials);
    assert.deepEqual(await publish(dir, provider), expected, label);
    assert.deepEqual(await ops(), sent, label);
    if (expected === ok) {
      await providers.clearLog();
      assert.deepEqual(await cleanup(dir), ok, label);
    } else {
      assert.equal(pending(dir), 'no file', label);
    }
  }
  // An OVH record name outside the zone: nothing is sent.
  await providers.clearLog();
  const dir = dataDir();
  for (const outside of [zone, `_acme-challenge.other.test`, `_acme-challenge.x${zone}`])
    assert.deepEqual(await publish(dir, 'ovh', 'v', outside), failed('INVALID_DNS_CONFIGURATION', 400), outside);
  assert.deepEqual(await ops(), []);
});

test('one provider call: 404 to GET and DELETE is absent, an OVH null answer is a success', async () => {
  const dir = dataDir();
  const absent = { ok: true, value: 'absent' };
  assert.deepEqual(await call(dir, 'cloudflare', 'GET', `/zones/${secrets.zone_id}/dns_records/abc`), absent);
  assert.deepEqual(await call(dir, 'cloudflare', 'DELETE', `/zones/${secrets.zone_id}/dns_records/abc`), absent);
  assert.deepEqual(await call(dir, 'ovh', 'GET', `/domain/zone/${zone}/record/1`), absent);
  assert.deepEqual(await call(dir, 'ovh', 'POST', `/domain/zone/${zone}/nothing-here`), failed('DNS_API_FAILED'));
  assert.deepEqual(await call(dir, 'ovh', 'POST', `/domain/zone/${zone}/refresh`), { ok: true, value: null });
  // Another provider name goes to the Cloudflare base but is not held to "success".
  assert.deepEqual(await publish(dir, 'cloudflare'), ok);
  const { id } = pending(dir);
  await providers.setKnob('cloudflare.read', { success: false });
  const path = `/zones/${secrets.zone_id}/dns_records/${id}`;
  assert.deepEqual(await call(dir, 'cloudflare', 'GET', path), failed('DNS_API_FAILED'));
  assert.equal((await call(dir, 'other', 'GET', path)).value.result.content, 'digest-value');
  await providers.clearKnobs();
  assert.deepEqual(await cleanup(dir), ok);
});

test('clean-up leaves a record alone unless it is still ours, and keeps the file on every failure', async () => {
  for (const provider of ['cloudflare', 'ovh']) {
    const dir = dataDir();
    const name = freshName();
    assert.deepEqual(await publish(dir, provider, 'digest-value', name), ok);
    const file = readFileSync(pendingFile(dir), 'utf8');
    const readOp = `${provider}.read`;
    const deleteOp = `${provider}.delete`;

    // Changed at the provider (Cloudflare: other content; OVH: the target lost its quotes):
    // refused, nothing deleted, and the next attempt is refused alike.
    await providers.setKnob(readOp, { changed: true });
    for (let attempt = 0; attempt < 2; attempt++) {
      await providers.clearLog();
      assert.deepEqual(await cleanup(dir), failed('DNS_CLEANUP_FAILED'), provider);
      assert.equal((await ops()).includes(deleteOp), false, provider);
      assert.equal(readFileSync(pendingFile(dir), 'utf8'), file, provider);
    }
    assert.deepEqual(await challtestsrv.txt(name), ['digest-value']);

    // Provider failures at each step keep the file; the provider's own code is not passed on.
    const steps = [
      [readOp, { status: 401 }],
      [readOp, { status: 500 }],
      [readOp, { padTo: 65537 }],
      [readOp, { hang: true }],
      [deleteOp, { status: 403 }],
      [deleteOp, { status: 500 }],
    ];
    if (provider === 'ovh') steps.push(['ovh.time', { body: '"x"' }]);
    for (const [op, knob] of steps) {
      await providers.clearKnobs();
      await providers.setKnob(op, knob);
      assert.deepEqual(await cleanup(dir, { limitMs: 600 }), failed('DNS_CLEANUP_FAILED'), `${op} ${JSON.stringify(knob)}`);
      assert.equal(readFileSync(pendingFile(dir), 'utf8'), file, `${op} ${JSON.stringify(knob)}`);
    }
    await providers.clearKnobs();
    if (provider === 'ovh') {
      // The refresh fails after the delete: the record stays pending; the next clean-up finds
      // it gone (404 on read-back and delete), refreshes again and clears it.
      await providers.setKnob('ovh.refresh', { status: 500 });
      assert.deepEqual(await cleanup(dir), failed('DNS_CLEANUP_FAILED'));
      assert.equal(readFileSync(pendingFile(dir), 'utf8'), file);
      await providers.clearKnobs();
      await providers.clearLog();
      assert.deepEqual(await cleanup(dir), ok);
      assert.deepEqual((await providers.log()).map((e) => [e.op, e.status]), [
        ['ovh.time', 200], ['ovh.read', 404], ['ovh.time', 200], ['ovh.delete', 404], ['ovh.time', 200], ['ovh.refresh', 200],
      ]);
    } else {
      await providers.clearLog();
      assert.deepEqual(await cleanup(dir), ok);
      assert.deepEqual(await ops(), ['cloudflare.read', 'cloudflare.delete']);
    }
    assert.equal(readFileSync(pendingFile(dir), 'utf8'), 'null');
    assert.deepEqual(await challtestsrv.txt(name), []);
  }
});

test('a record gone at the provider, or a zone id changed in the file, counts as removed', async () => {
  const dir = dataDir();
  assert.deepEqual(await publish(dir, 'cloudflare'), ok);
  const { id } = pending(dir);
  assert.deepEqual(await call(dir, 'cloudflare', 'DELETE', `/zones/${secrets.zone_id}/dns_records/${id}`), { ok: true, value: { result: { id }, errors: [], messages: [], success: true } });
  await providers.clearLog();
  assert.deepEqual(await cleanup(dir), ok);
  assert.deepEqual((await providers.log()).map((e) => [e.op, e.status]), [['cloudflare.read', 404], ['cloudflare.delete', 404]]);
  assert.equal(readFileSync(pendingFile(dir), 'utf8'), 'null');

  // The zone id is read at clean-up time from the file the record names.
  assert.deepEqual(await publish(dir, 'cloudflare'), ok);
  const left = pending(dir).id;
  const other = 'a'.repeat(32);
  writeFileSync(join(dir, 'credentials.json'), JSON.stringify({ ...secrets, zone_id: other }));
  await providers.clearLog();
  assert.deepEqual(await cleanup(dir), ok);
  assert.deepEqual((await providers.log()).map((e) => [e.path.split('/')[4], e.status]), [[other, 404], [other, 404]]);
  assert.equal(readFileSync(pendingFile(dir), 'utf8'), 'null');
  assert.ok(left in (await providers.records()).cloudflare); // left at the provider
});

test('killed between publishing and removing: the next clean-up reads the record back and deletes it', async () => {
  const dir = dataDir();
  const name = freshName();
  // The driver hangs in the zone refresh that follows the creation, the record already pending.
  await providers.setKnob('ovh.refresh', { hang: true });
  const run = startDriver(dir, ['publish', JSON.stringify(configOf(dir, 'ovh')), name, 'killed-value'], { limitMs: 30000 });
  await waitUntil(async () => (await ops()).includes('ovh.refresh'), () => 'the zone refresh');
  run.child.kill('SIGKILL');
  const ended = await run.result;
  assert.equal(ended.signal, 'SIGKILL');
  const record = pending(dir);
  assert.equal(record.value, 'killed-value');
  assert.deepEqual(await challtestsrv.txt(name), ['killed-value']);

  await providers.clearKnobs();
  await providers.clearLog();
  assert.deepEqual(await cleanup(dir), ok);
  assert.deepEqual((await ops()).filter((op) => op !== 'ovh.time'), ['ovh.read', 'ovh.delete', 'ovh.refresh']);
  assert.equal(readFileSync(pendingFile(dir), 'utf8'), 'null');
  assert.deepEqual(await challtestsrv.txt(name), []);
});

test('publishing again replaces the pending record; a corrupt file is refused and kept', async () => {
  const dir = dataDir();
  assert.deepEqual(await publish(dir, 'cloudflare', 'first'), ok);
  const first = pending(dir);
  assert.deepEqual(await publish(dir, 'cloudflare', 'second'), ok);
  const second = pending(dir);
  assert.notEqual(first.id, second.id);
  assert.equal(second.value, 'second');
  assert.match(readFileSync(pendingFile(dir), 'utf8'), /^\{\n {2}"config": \{\n {4}"provider": "cloudflare",/);
  assert.deepEqual(await cleanup(dir), ok);

  writeFileSync(pendingFile(dir), '{"config":');
  await providers.clearLog();
  assert.deepEqual(await cleanup(dir), failed('STORAGE_CORRUPT'));
  assert.deepEqual(await providers.log(), []);
  assert.equal(readFileSync(pendingFile(dir), 'utf8'), '{"config":');
});

test("the build's own provider addresses reach the stand-in at cloudflare.test and ovh.test", async () => {
  const served = await startDnsProviders({ credentials: secrets, challtestsrv, atBuiltInHosts: true });
  try {
    const dir = dataDir();
    for (const provider of ['cloudflare', 'ovh']) {
      const recordName = freshName();
      const args = ['--data-dir', dir, '--ca', served.caFile, 'publish', JSON.stringify(configOf(dir, provider)), recordName, 'v'];
      const [wrapper, ...prefix] = served.hostsWrap();
      for (const command of [args, ['--data-dir', dir, '--ca', served.caFile, 'cleanup']]) {
        const run = await new Promise((resolve) => {
          const child = spawn(wrapper, [...prefix, driverProgram, ...command], { stdio: ['ignore', 'pipe', 'pipe'] });
          let stdout = '';
          let stderr = '';
          child.stdout.on('data', (chunk) => (stdout += chunk));
          child.stderr.on('data', (chunk) => (stderr += chunk));
          child.on('close', (code) => {
            outputs.push(stdout, stderr);
            resolve({ code, stdout, stderr });
          });
        });
        assert.equal(run.code, 0, run.stderr);
        assert.deepEqual(JSON.parse(run.stdout), ok, `${provider} ${command.at(-1)}`);
      }
      assert.deepEqual(await challtestsrv.txt(recordName), []);
    }
    const log = await served.log();
    assert.deepEqual(log.filter((e) => e.op !== 'ovh.time').map((e) => [e.op, e.auth]), [
      ['cloudflare.create', 'ok'], ['cloudflare.read', 'ok'], ['cloudflare.delete', 'ok'],
      ['ovh.create', 'ok'], ['ovh.refresh', 'ok'], ['ovh.read', 'ok'], ['ovh.delete', 'ok'], ['ovh.refresh', 'ok'],
    ]);
    assert.equal(JSON.stringify(log).includes(secrets.token), false);
  } finally {
    await served.stop();
  }
});
