// The stand-in catalog service as a client of the service sees it, through Node's https
// client inside the test network namespace: the listings want the credential and their
// query, documents are served by path without one, knobs change one answer until cleared,
// ranges give 206, every request is logged without the credential, and only a client that
// trusts the test authority and checks for wevra.test gets through.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { createHash } from 'node:crypto';
import { packagePath, publish } from './lib/releases.js';
import { buildFixture, startWevra, wevraHost } from './lib/wevra.js';

const MODELS = '/api/local-ai/models?platform=windows&architecture=x86_64';
const ENGINES = '/api/local-ai/engines?platform=linux&architecture=x86_64';

let fixture;
let wevra;
let ca;

before(async () => {
  fixture = buildFixture({ models: 2, engines: 2 });
  wevra = await startWevra({ tree: fixture.root });
  ca = readFileSync(wevra.caFile);
});
after(() => wevra?.stop());

// One GET: { status, headers, body } or the client's error.
// `trusting` false leaves the test authority out, so only Node's own roots are trusted.
function get(path, { headers = {}, trusting = true, servername = wevraHost } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: wevra.address, port: 443, servername, path, headers: { host: wevraHost, ...headers }, agent: false, ...(trusting ? { ca } : {}) },
      (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end();
  });
}

const file = (path) => readFileSync(join(fixture.root, path));
const archiveUrl = () => fixture.expected.offers[0].download_url;
const pathOf = (url) => new URL(url).pathname;

test('the listings answer with the credential and their exact query, and 401 otherwise', async () => {
  const cases = [
    { what: 'models', path: MODELS, headers: { 'x-server-ai': wevra.credential }, status: 200, credential: 'matched' },
    { what: 'engines', path: ENGINES, headers: { 'x-server-ai': wevra.credential }, status: 200, credential: 'matched' },
    { what: 'no credential', path: MODELS, headers: {}, status: 401, credential: 'absent' },
    { what: 'a wrong credential', path: ENGINES, headers: { 'x-server-ai': `${wevra.credential}x` }, status: 401, credential: 'wrong' },
    { what: 'an empty credential', path: ENGINES, headers: { 'x-server-ai': '' }, status: 401, credential: 'wrong' },
    { what: 'the other platform', path: '/api/local-ai/models?platform=linux&architecture=x86_64', headers: { 'x-server-ai': wevra.credential }, status: 401, credential: 'matched' },
    { what: 'a pair more', path: `${ENGINES}&extra=1`, headers: { 'x-server-ai': wevra.credential }, status: 401, credential: 'matched' },
    { what: 'no query', path: '/api/local-ai/engines', headers: { 'x-server-ai': wevra.credential }, status: 401, credential: 'matched' },
  ];
  for (const c of cases) {
    await wevra.clearLog();
    const answer = await get(c.path, { headers: c.headers });
    assert.equal(answer.status, c.status, c.what);
    const [path, query = ''] = c.path.split('?');
    if (c.status === 200) assert.deepEqual(answer.body, file(path.slice(1)), c.what);
    else assert.equal(answer.body.length, 0, c.what);
    const log = await wevra.log();
    // The times are the stand-in's clock: an arrival, then the answer's end.
    assert.ok(log.every((e) => e.receivedMs <= e.endedMs), c.what);
    assert.deepEqual(
      log.map(({ receivedMs, endedMs, ...entry }) => entry),
      [{ path, query, credential: c.credential, range: null, ifNoneMatch: null, status: c.status }],
      c.what,
    );
  }
  const listing = JSON.parse((await get(ENGINES, { headers: { 'x-server-ai': wevra.credential } })).body);
  assert.equal(listing.schemaVersion, '1.0');
  // Two qualified builds and the unqualified one.
  assert.equal(listing.data.length, 3);
  assert.ok(!JSON.stringify(await wevra.log()).includes(wevra.credential));
});

test('documents are served by path without a credential, from the tree as it is now', async () => {
  const manifestUrl = JSON.parse(file('api/local-ai/models')).data[0].artifact.manifest.url;
  const manifest = await get(pathOf(manifestUrl));
  assert.equal(manifest.status, 200);
  assert.equal(manifest.headers['content-type'], 'application/json');
  assert.deepEqual(manifest.body, file(pathOf(manifestUrl).slice(1)));

  for (const missing of ['/local-ai/none.json', '/local-ai/../expected.json', '/local-ai/%2e%2e/expected.json', '/']) {
    assert.equal((await get(missing)).status, 404, missing);
  }

  const notice = join(fixture.root, pathOf(manifestUrl).slice(1).replace('manifest.json', 'notices/README'));
  const before = readFileSync(notice);
  writeFileSync(notice, 'changed\n');
  try {
    assert.equal((await get(pathOf(manifestUrl).replace('manifest.json', 'notices/README'))).body.toString(), 'changed\n');
  } finally {
    writeFileSync(notice, before);
  }
});

test('a range from an offset gives 206 with its Content-Range, past the end 416', async () => {
  const path = pathOf(archiveUrl());
  const whole = file(path.slice(1));
  const partial = await get(path, { headers: { range: 'bytes=10-' } });
  assert.equal(partial.status, 206);
  assert.equal(partial.headers['content-range'], `bytes 10-${whole.length - 1}/${whole.length}`);
  assert.deepEqual(partial.body, whole.subarray(10));
  const past = await get(path, { headers: { range: `bytes=${whole.length}-` } });
  assert.equal(past.status, 416);
  assert.equal(past.headers['content-range'], `bytes */${whole.length}`);
  const entry = (await wevra.log()).at(-1);
  assert.equal(entry.range, `bytes=${whole.length}-`);
});

test('a knob changes the answers of its path only, until it is cleared', async () => {
  const archive = pathOf(archiveUrl());
  const whole = file(archive.slice(1));
  const listingBody = '{"schemaVersion":"1.0","data":[]}';
  const knobs = [
    {
      what: 'a redirect',
      path: archive,
      knob: { status: 302, headers: { location: 'https://wevra.test/elsewhere' }, body: '' },
      check: (a) => {
        assert.equal(a.status, 302);
        assert.equal(a.headers.location, 'https://wevra.test/elsewhere');
      },
    },
    {
      what: 'a status on a listing, without the credential check',
      path: '/api/local-ai/models',
      request: '/api/local-ai/models',
      knob: { status: 500 },
      check: (a) => assert.equal(a.status, 500),
    },
    {
      what: 'a body padded to an exact size',
      path: '/api/local-ai/models',
      request: MODELS,
      headers: { 'x-server-ai': wevra.credential },
      knob: { body: listingBody, padTo: 100 },
      check: (a) => {
        assert.equal(a.status, 200);
        assert.equal(a.body.length, 100);
        assert.deepEqual(JSON.parse(a.body), { schemaVersion: '1.0', data: [] });
      },
    },
    {
      what: 'a flipped byte',
      path: archive,
      knob: { flipByteAt: 5 },
      check: (a) => {
        assert.equal(a.body.length, whole.length);
        assert.equal(a.body[5], whole[5] ^ 1);
        assert.deepEqual(a.body.subarray(6), whole.subarray(6));
      },
    },
    {
      what: 'a range ignored',
      path: archive,
      headers: { range: 'bytes=10-' },
      knob: { ignoreRange: true },
      check: (a) => {
        assert.equal(a.status, 200);
        assert.equal(a.headers['content-range'], undefined);
        assert.deepEqual(a.body, whole);
      },
    },
    {
      what: 'a range answered with another Content-Range',
      path: archive,
      headers: { range: 'bytes=10-' },
      knob: { headers: { 'Content-Range': 'bytes 0-999/1000' } },
      check: (a) => {
        assert.equal(a.status, 206);
        assert.equal(a.headers['content-range'], 'bytes 0-999/1000');
        assert.deepEqual(a.body, whole.subarray(10));
      },
    },
    {
      what: 'a range answered without a Content-Range',
      path: archive,
      headers: { range: 'bytes=10-' },
      knob: { headers: { 'content-range': null } },
      check: (a) => {
        assert.equal(a.status, 206);
        assert.equal(a.headers['content-range'], undefined);
        assert.deepEqual(a.body, whole.subarray(10));
      },
    },
    {
      what: 'a range of a file padded past its end, with a flipped byte in the padding',
      path: archive,
      headers: { range: `bytes=${whole.length - 2}-` },
      knob: { padTo: whole.length + 3, flipByteAt: whole.length + 1 },
      check: (a) => {
        assert.equal(a.status, 206);
        assert.equal(a.headers['content-range'], `bytes ${whole.length - 2}-${whole.length + 2}/${whole.length + 3}`);
        assert.deepEqual(a.body, Buffer.concat([whole.subarray(-2), Buffer.from(' ! ')]));
      },
    },
    {
      what: 'stalls and a slow rate that still deliver everything',
      path: archive,
      knob: { stallHeadMs: 20, stallAfterBytes: 7, stallMs: 20, bytesPerSecond: 1000000 },
      check: (a) => assert.deepEqual(a.body, whole),
    },
  ];
  for (const k of knobs) {
    await wevra.setKnob(k.path, k.knob);
    k.check(await get(k.request ?? k.path, { headers: k.headers }));
    // Other paths are untouched.
    assert.equal((await get(ENGINES, { headers: { 'x-server-ai': wevra.credential } })).status, 200, k.what);
    await wevra.clearKnob(k.path);
    assert.deepEqual(await wevra.knobs(), {}, k.what);
  }

  await wevra.setKnob(archive, { closeAfterBytes: 100 });
  await assert.rejects(get(archive), /aborted|ECONNRESET|socket hang up/);
  assert.equal((await wevra.log()).at(-1).status, 200);
  await wevra.clearKnobs();
  assert.deepEqual((await get(archive)).body, whole);

  // A declared length other than the body's: a shorter one sends that many bytes, a longer
  // one the whole body and then cuts the connection.
  await wevra.setKnob(archive, { declaredLength: 10 });
  const shorter = await get(archive);
  assert.equal(shorter.headers['content-length'], '10');
  assert.deepEqual(shorter.body, whole.subarray(0, 10));
  await wevra.setKnob(archive, { declaredLength: whole.length + 1 });
  await assert.rejects(get(archive), /aborted|ECONNRESET|socket hang up/);
  await wevra.clearKnobs();

  await assert.rejects(wevra.setKnob(archive, { statuss: 500 }), /400/);
  await assert.rejects(wevra.setKnob(archive, { padTo: -1 }), /400/);
  await assert.rejects(wevra.setKnob(archive, { ignoreRange: 1 }), /400/);
  await assert.rejects(wevra.setKnob(archive, { headers: { 'content-range': 5 } }), /400/);
});

test('a published package is served at its route with a manifest that describes it', async () => {
  const pkg = join(fixture.root, 'published.deb');
  const bytes = Buffer.from('a real package, as far as the stand-in can tell');
  writeFileSync(pkg, bytes);
  const release = publish(fixture.root, '1.0.5', { pkg });
  assert.equal(release.size, bytes.length);
  assert.equal(release.sha256, createHash('sha256').update(bytes).digest('hex'));
  const served = await get(packagePath('stable', '1.0.5'));
  assert.equal(served.status, 200);
  assert.deepEqual(served.body, bytes);
  const listing = JSON.parse((await get('/downloads/ai-server/stable/latest.json')).body);
  assert.equal(listing.version, '1.0.5');
  assert.deepEqual(listing.downloads['linux-x86_64-deb'], { signature: release.signature, size: bytes.length });
});

test('only a client that trusts the test authority and checks for wevra.test gets through', async () => {
  const path = pathOf(archiveUrl());
  assert.equal((await get(path)).status, 200);
  await assert.rejects(get(path, { trusting: false }), (error) => /UNABLE_TO_VERIFY|SELF_SIGNED|CERT/.test(error.code));
  await assert.rejects(get(path, { servername: 'other.test', headers: { host: 'other.test' } }), {
    code: 'ERR_TLS_CERT_ALTNAME_INVALID',
  });
});

test('serverOptions gives a program that finds the stand-in as wevra.test and trusts it', () => {
  const { env, wrap } = wevra.serverOptions();
  assert.equal(readFileSync(join(env.CREDENTIALS_DIRECTORY, 'wevra-credential'), 'utf8'), wevra.credential);
  // OpenSSL's default verify paths, as the server uses them, honour SSL_CERT_FILE.
  const [program, ...args] = [
    ...wrap('/unused'),
    'openssl', 's_client', '-connect', `${wevraHost}:443`, '-servername', wevraHost,
    '-verify_hostname', wevraHost, '-verify_return_error', '-brief',
  ];
  const run = spawnSync(program, args, { env, input: '', encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  // Nothing listens on 127.0.0.1:443, so the connection went to the stand-in's own address.
  assert.match(run.stderr, /Verification: OK\nVerified peername: wevra\.test\n/);
});
