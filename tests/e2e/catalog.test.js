// The catalog routes of the real server against the stand-in catalog service over HTTPS, in
// the test network namespace: the first GET fetches both listings with the credential and
// every manifest and document once, later GETs answer the kept copy, a refresh answers the
// service's new catalog, and every failure (statuses, caps, tampered or untrusted manifests,
// duplicate offers, URLs outside the service, a missing credential, an untrusted
// certificate) answers its code while GET keeps answering the last good catalog. The
// credential appears in no answer, log line or diagnostics file.
import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { generateKeyPairSync, sign } from 'node:crypto';
import { join } from 'node:path';
import { test } from 'node:test';
import { startServer, tempDir } from './lib/server.js';
import { certificateFor } from './lib/test_ca.js';
import { buildFixture, startWevra } from './lib/wevra.js';

const MODELS = '/api/local-ai/models';
const ENGINES = '/api/local-ai/engines';

async function call(server, method, path) {
  const response = await fetch(`${server.base}${path}`, {
    method,
    headers: method === 'GET' ? {} : { 'content-type': 'application/json' },
    body: method === 'GET' ? undefined : '{}',
  });
  const text = await response.text();
  return { status: response.status, text, body: text === '' ? null : JSON.parse(text) };
}

const outcome = (answer) => (answer.body?.error ? `${answer.status} ${answer.body.error.code}` : `${answer.status}`);
const listing = (root, path) => JSON.parse(readFileSync(join(root, path), 'utf8'));
const pathOf = (url) => new URL(url).pathname;

async function started(t, { models = 2, engines = 2, dataDir, env } = {}) {
  const fixture = buildFixture({ models, engines });
  const wevra = await startWevra({ tree: fixture.root });
  const options = wevra.serverOptions();
  const server = await startServer({ dataDir, env: { ...options.env, ...env }, wrap: options.wrap });
  t.after(async () => {
    await server.stop();
    await wevra.stop();
  });
  return { fixture, wevra, server };
}

// Replaces the served tree with a newly built one.
function replaceTree(root, fixture) {
  for (const name of readdirSync(root)) rmSync(join(root, name), { recursive: true, force: true });
  cpSync(fixture.root, root, { recursive: true });
}

test('the first GET fetches the catalog, later ones answer the kept copy, a refresh the new one', async (t) => {
  const { fixture, wevra, server } = await started(t);
  const answers = [];
  // Diagnostics on, so that the check below covers the diagnostics file too.
  const settings = (await call(server, 'GET', '/api/v1/settings')).body;
  const saved = await fetch(`${server.base}/api/v1/settings`, {
    method: 'PUT',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ ...settings, diagnostic_logs: true }),
  });
  assert.equal(saved.status, 200, await saved.text());

  const first = await call(server, 'GET', '/api/v1/catalog');
  answers.push(first.text);
  assert.equal(outcome(first), '200', first.text);
  assert.deepEqual(Object.keys(first.body), ['catalog', 'platform', 'architecture']);
  assert.equal(first.body.platform, 'linux');
  assert.equal(first.body.architecture, 'x86_64');
  assert.deepEqual(first.body.catalog, fixture.expected);
  const kinds = first.body.catalog.offers.map((o) => o.kind);
  assert.deepEqual(kinds, [...kinds].sort((a, b) => (a === b ? 0 : a === 'engine' ? -1 : 1)), 'engines first');
  for (const offer of first.body.catalog.offers.filter((o) => o.kind === 'engine')) {
    assert.ok(['auto', 'cpu'].includes(offer.backend), offer.backend);
  }
  for (const offer of first.body.catalog.offers.filter((o) => o.kind === 'model')) {
    assert.deepEqual(offer.compatible_engines, first.body.catalog.offers.filter((o) => o.kind === 'engine').map((o) => o.id));
  }

  // Both listings with the credential, then documents without it; nothing for the entries
  // the catalog skips, and nothing twice.
  const log = await wevra.log();
  assert.deepEqual(log.slice(0, 2).map((e) => e.path).sort(), [ENGINES, MODELS]);
  assert.ok(log.slice(0, 2).every((e) => e.credential === 'matched' && e.status === 200), JSON.stringify(log.slice(0, 2)));
  assert.ok(log.slice(2).every((e) => e.credential === 'absent' && e.status === 200), JSON.stringify(log));
  const paths = log.map((e) => e.path);
  assert.equal(new Set(paths).size, paths.length, 'no document fetched twice');
  const skipped = [
    ...listing(fixture.root, ENGINES).data.filter((e) => e.qualification?.status !== 'qualified').map((e) => e.manifest.url),
    ...listing(fixture.root, MODELS)
      .data.filter((e) => !(e.status === 'available' && e.storageStatus === 'available' && e.archived === false))
      .map((e) => e.artifact.manifest.url),
  ];
  assert.ok(skipped.length >= 2, 'the fixture has entries to skip');
  for (const url of skipped) assert.ok(!paths.includes(pathOf(url)), `${url} not fetched`);

  await wevra.clearLog();
  const second = await call(server, 'GET', '/api/v1/catalog');
  answers.push(second.text);
  assert.deepEqual(second.body, first.body);
  assert.deepEqual(await wevra.log(), [], 'the kept copy answers');

  const changed = buildFixture({ models: 3, engines: 1 });
  replaceTree(fixture.root, changed);
  const refreshed = await call(server, 'POST', '/api/v1/catalog/refresh');
  answers.push(refreshed.text);
  assert.equal(outcome(refreshed), '200', refreshed.text);
  assert.deepEqual(Object.keys(refreshed.body), ['catalog']);
  assert.deepEqual(refreshed.body.catalog, changed.expected);
  assert.deepEqual((await call(server, 'GET', '/api/v1/catalog')).body.catalog, changed.expected);

  await wevra.stop();
  const down = await call(server, 'POST', '/api/v1/catalog/refresh');
  answers.push(down.text);
  assert.equal(outcome(down), '503 CATALOG_UNAVAILABLE');
  assert.deepEqual((await call(server, 'GET', '/api/v1/catalog')).body.catalog, changed.expected);

  const diagnostics = join(server.dataDir, 'diagnostics', 'server.jsonl');
  const logged = existsSync(diagnostics) ? readFileSync(diagnostics, 'utf8') : '';
  for (const text of [...answers, server.stdout, server.stderr, logged]) assert.ok(!text.includes(wevra.credential));
});

// A copy of a listing file with `change` applied to its parsed form, as a knob's body.
function changedListing(root, path, change) {
  const value = listing(root, path);
  change(value);
  return JSON.stringify(value);
}

test('failures answer their codes and leave the kept catalog', async (t) => {
  const { fixture, wevra, server } = await started(t);
  const root = fixture.root;
  const good = await call(server, 'POST', '/api/v1/catalog/refresh');
  assert.equal(outcome(good), '200', good.text);

  const engine0 = listing(root, ENGINES).data[0];
  const model0 = listing(root, MODELS).data[0];
  const manifestPath = pathOf(engine0.manifest.url);
  const qualificationPath = pathOf(model0.artifact.manifest.url).replace(/manifest\.json$/, 'qualification.json');
  const listingBytes = readFileSync(join(root, MODELS)).length;
  const other = generateKeyPairSync('ed25519');
  const manifestBytes = readFileSync(join(root, manifestPath.slice(1)));
  const signatureObject = { algorithm: 'ed25519', keyId: engine0.manifest.keyId, value: engine0.manifest.signature };
  const byUrl = (change) =>
    changedListing(root, ENGINES, (v) => {
      delete v.data[0].manifest.signature;
      v.data[0].manifest.signatureUrl = 'https://wevra.test/local-ai/signatures/engine0.json';
      change?.(v);
    });
  const items = (n) => JSON.stringify({ schemaVersion: '1.0', data: Array.from({ length: n }, () => ({ qualification: {} })) });
  const deep = (n) => `{"schemaVersion":"1.0","data":[${'['.repeat(n)}${']'.repeat(n)}]}`;

  const cases = [
    { name: 'listing 401', knobs: { [MODELS]: { status: 401 } }, code: '503 WEVRA_AUTHENTICATION_FAILED' },
    { name: 'listing 403', knobs: { [ENGINES]: { status: 403 } }, code: '503 WEVRA_UNAVAILABLE' },
    { name: 'listing 302', knobs: { [ENGINES]: { status: 302, headers: { location: 'https://wevra.test/api/x' } } }, code: '503 WEVRA_UNAVAILABLE' },
    { name: 'listing 500', knobs: { [MODELS]: { status: 500 } }, code: '503 WEVRA_UNAVAILABLE' },
    { name: 'listing cut mid-body', knobs: { [MODELS]: { closeAfterBytes: 10 } }, code: '503 WEVRA_UNAVAILABLE' },
    { name: 'listing at its cap', knobs: { [MODELS]: { padTo: 8388608 } }, code: '200' },
    { name: 'listing a byte over', knobs: { [MODELS]: { padTo: 8388609 } }, code: '400 WEVRA_RESPONSE_TOO_LARGE' },
    { name: 'listing not JSON', knobs: { [MODELS]: { body: 'not json' } }, code: '503 INVALID_WEVRA_CATALOG' },
    { name: 'listing an array', knobs: { [MODELS]: { body: '[]' } }, code: '503 INVALID_WEVRA_CATALOG' },
    { name: 'schemaVersion a number', knobs: { [MODELS]: { body: '{"schemaVersion":1.0,"data":[]}' } }, code: '503 INVALID_WEVRA_CATALOG' },
    { name: '100 items', knobs: { [ENGINES]: { body: items(100) } }, code: '200' },
    { name: '101 items', knobs: { [ENGINES]: { body: items(101) } }, code: '503 INVALID_WEVRA_CATALOG' },
    { name: 'nesting 128', knobs: { [ENGINES]: { body: deep(126) } }, code: '200' },
    { name: 'nesting 129', knobs: { [ENGINES]: { body: deep(127) } }, code: '503 INVALID_WEVRA_CATALOG' },
    { name: 'duplicate keys keep the last', knobs: { [ENGINES]: { body: '{"data":[1],"schemaVersion":"1.0","data":[]}' } }, code: '200' },
    { name: 'flipped manifest byte', knobs: { [manifestPath]: { flipByteAt: 20 } }, code: '400 MANIFEST_INTEGRITY_FAILED' },
    { name: 'flipped listed document byte', knobs: { [qualificationPath]: { flipByteAt: 5 } }, code: '400 MANIFEST_INTEGRITY_FAILED' },
    {
      name: 'signed by another key',
      knobs: {
        [ENGINES]: {
          body: changedListing(root, ENGINES, (v) => {
            v.data[0].manifest.signature = sign(null, manifestBytes, other.privateKey).toString('base64');
          }),
        },
      },
      code: '400 MANIFEST_SIGNATURE_INVALID',
    },
    { name: 'another key id', knobs: { [ENGINES]: { body: changedListing(root, ENGINES, (v) => (v.data[0].manifest.keyId = 'another-signing-key-0001')) } }, code: '400 MANIFEST_SIGNING_KEY_UNTRUSTED' },
    { name: 'another algorithm', knobs: { [ENGINES]: { body: changedListing(root, ENGINES, (v) => (v.data[0].manifest.signatureAlgorithm = 'rsa')) } }, code: '400 MANIFEST_SIGNATURE_ALGORITHM_UNSUPPORTED' },
    { name: 'no signature', knobs: { [ENGINES]: { body: changedListing(root, ENGINES, (v) => delete v.data[0].manifest.signature) } }, code: '400 MANIFEST_SIGNATURE_MISSING' },
    { name: 'signature object at its cap', knobs: { [ENGINES]: { body: byUrl() }, '/local-ai/signatures/engine0.json': { body: JSON.stringify(signatureObject), padTo: 16384 } }, code: '200' },
    { name: 'signature object a byte over', knobs: { [ENGINES]: { body: byUrl() }, '/local-ai/signatures/engine0.json': { body: JSON.stringify(signatureObject), padTo: 16385 } }, code: '400 WEVRA_RESPONSE_TOO_LARGE' },
    { name: 'signature object not JSON', knobs: { [ENGINES]: { body: byUrl() }, '/local-ai/signatures/engine0.json': { body: 'x' } }, code: '400 MANIFEST_SIGNATURE_INVALID' },
    {
      name: 'two qualified engines of one id',
      knobs: { [ENGINES]: { body: changedListing(root, ENGINES, (v) => v.data.push(structuredClone(v.data[0]))) } },
      code: '400 DUPLICATE_OFFER',
    },
    {
      name: 'manifest size differs from the entry',
      knobs: { [ENGINES]: { body: changedListing(root, ENGINES, (v) => (v.data[0].archive.sizeBytes += 1)) } },
      code: '503 INVALID_WEVRA_CATALOG',
    },
  ];
  const outside = [
    'http://wevra.test/local-ai/x/manifest.json',
    'https://wevra.test:8443/local-ai/x/manifest.json',
    'https://cdn.wevra.test/local-ai/x/manifest.json',
    'https://127.0.0.1/local-ai/x/manifest.json',
    'https://user@wevra.test/local-ai/x/manifest.json',
    'https://wevra.test/local-ai/x/manifest.json#f',
    'https://wevra.test\\local-ai\\x\\manifest.json',
    'https://wevra.test/api/%2e%2e/x/manifest.json',
  ];
  for (const url of outside) {
    cases.push({
      name: `manifest at ${url}`,
      knobs: { [ENGINES]: { body: changedListing(root, ENGINES, (v) => (v.data[0].manifest.url = url)) } },
      code: '400 INVALID_WEVRA_URL',
      sends: [ENGINES, MODELS],
    });
  }

  for (const c of cases) {
    await wevra.clearKnobs();
    await wevra.clearLog();
    for (const [path, knob] of Object.entries(c.knobs)) await wevra.setKnob(path, knob);
    const answer = await call(server, 'POST', '/api/v1/catalog/refresh');
    assert.equal(outcome(answer), c.code, `${c.name}: ${answer.text}`);
    if (c.sends) assert.deepEqual((await wevra.log()).map((e) => e.path).sort(), c.sends.sort(), c.name);
    // The kept catalog is the last good one.
    const kept = await call(server, 'GET', '/api/v1/catalog');
    assert.equal(kept.status, 200, c.name);
  }
  assert.ok(listingBytes < 8388608);

  // One listing stalls before its head while the other fails: the fetch ends with the
  // failure at once.
  await wevra.clearKnobs();
  await wevra.setKnob(MODELS, { stallHeadMs: 20000 });
  await wevra.setKnob(ENGINES, { status: 500 });
  const began = Date.now();
  const stalled = await call(server, 'POST', '/api/v1/catalog/refresh');
  assert.equal(outcome(stalled), '503 WEVRA_UNAVAILABLE');
  assert.ok(Date.now() - began < 5000, `ended after ${Date.now() - began} ms`);
  await wevra.clearKnobs();
  assert.deepEqual((await call(server, 'GET', '/api/v1/catalog')).body.catalog, fixture.expected);
});

test('without a credential nothing is sent; an untrusted certificate is CATALOG_UNAVAILABLE', async (t) => {
  const empty = tempDir('korvel-no-credential-');
  t.after(() => rmSync(empty, { recursive: true, force: true }));
  const { wevra, server } = await started(t, { env: { CREDENTIALS_DIRECTORY: empty } });
  await wevra.clearLog();
  assert.equal(outcome(await call(server, 'GET', '/api/v1/catalog')), '503 WEVRA_CREDENTIAL_MISSING');
  assert.equal(outcome(await call(server, 'POST', '/api/v1/catalog/refresh')), '503 WEVRA_CREDENTIAL_MISSING');
  assert.deepEqual(await wevra.log(), []);

  // A server that trusts another authority refuses the stand-in's certificate.
  const otherAuthority = tempDir('korvel-other-ca-');
  t.after(() => rmSync(otherAuthority, { recursive: true, force: true }));
  const options = wevra.serverOptions();
  const foreignCa = join(otherAuthority, 'ca.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ed25519', '-nodes', '-days', '1', '-subj', '/CN=Another authority',
    '-keyout', join(otherAuthority, 'ca.key'), '-out', foreignCa], { stdio: 'ignore' });
  const untrusting = await startServer({ env: { ...options.env, SSL_CERT_FILE: foreignCa }, wrap: options.wrap });
  t.after(() => untrusting.stop());
  assert.equal(outcome(await call(untrusting, 'GET', '/api/v1/catalog')), '503 CATALOG_UNAVAILABLE');
});

test('a certificate for another name or one expired is CATALOG_UNAVAILABLE', async (t) => {
  const fixture = buildFixture({ models: 1, engines: 1 });
  const expired = certificateFor('wevra.test', { expired: true });
  for (const [name, certificate] of [['another name', certificateFor('other.test')], ['expired', expired]]) {
    const wevra = await startWevra({ tree: fixture.root, certificate });
    const options = wevra.serverOptions();
    const server = await startServer({ env: options.env, wrap: options.wrap });
    t.after(async () => {
      await server.stop();
      await wevra.stop();
    });
    // The expired certificate's last second must have passed.
    while (name === 'expired' && Date.now() <= expired.notAfter) await new Promise((r) => setTimeout(r, 50));
    await wevra.clearLog();
    assert.equal(outcome(await call(server, 'GET', '/api/v1/catalog')), '503 CATALOG_UNAVAILABLE', name);
    assert.deepEqual(await wevra.log(), [], `${name}: no request got through`);
  }
});

test('a refresh brings an installed maker model up to date in its offer.json', async (t) => {
  const dataDir = tempDir('korvel-catalog-installed-');
  t.after(() => rmSync(dataDir, { recursive: true, force: true }));
  // Before the server starts: the fixture's first model, installed without a maximum context.
  const fixture = buildFixture({ models: 2, engines: 2 });
  const model = structuredClone(fixture.expected.offers.find((o) => o.kind === 'model'));
  assert.ok(model.model_info.maximum_context, 'the catalog offer has a maximum context');
  delete model.model_info.maximum_context;
  const folder = join(dataDir, 'models', model.id);
  mkdirSync(folder, { recursive: true });
  const offerFile = join(folder, 'offer.json');
  writeFileSync(offerFile, JSON.stringify(model, null, 2));

  const wevra = await startWevra({ tree: fixture.root });
  const options = wevra.serverOptions();
  const server = await startServer({ dataDir, env: options.env, wrap: options.wrap });
  t.after(async () => {
    await server.stop();
    await wevra.stop();
  });
  const answer = await call(server, 'POST', '/api/v1/catalog/refresh');
  assert.equal(outcome(answer), '200', answer.text);
  const written = JSON.parse(readFileSync(offerFile, 'utf8'));
  const offered = answer.body.catalog.offers.find((o) => o.id === model.id);
  assert.equal(written.model_info.maximum_context, offered.model_info.maximum_context);
  assert.ok(existsSync(offerFile));
});
