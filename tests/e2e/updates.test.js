// Updates end to end: the signed release check against the stand-in release service, the
// updater client against the stand-in updater, and a whole update with a running chat
// stream, the drain, maintenance, the restart the updater causes and the end of the
// transaction. Runs inside the test network namespace (scripts/netns).
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { installModel } from './lib/installed.js';
import { cpuProfile } from './lib/inference.js';
import { enginesOf } from './lib/processes.js';
import { call, errorCode, listingPath, manifestPath, otherKeyPair, publish, put } from './lib/releases.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';
import { serverOptions, startUpdater } from './lib/updater.js';
import { startWevra } from './lib/wevra.js';

const json = { 'content-type': 'application/json' };

// The operation of an ended update reads as ended a moment before its record is cleared, its
// maintenance flag drops (when it had reached maintenance) and its pass lets go of the update
// lock; a request in that moment is refused as SERVER_UPDATING or UPDATE_IN_PROGRESS. `send`
// makes the request (or several at once) and answers a list; it is sent again while every
// answer is such a refusal.
const stillEnding = (a) =>
  (a.status === 409 && errorCode(a) === 'UPDATE_IN_PROGRESS') || (a.status === 503 && errorCode(a) === 'SERVER_UPDATING');
async function afterLastUpdate(send) {
  let answers;
  await waitUntil(async () => {
    answers = await send();
    return answers.some((a) => !stillEnding(a));
  }, () => 'an update request after the last update let go', 10000);
  return answers;
}

// The manifest of `body` changed after it was signed.
function tamper(root, body) {
  const forged = Buffer.from(JSON.stringify({ ...body, size: 999 })).toString('base64');
  const stored = JSON.parse(readFileSync(join(root, manifestPath(body.version))));
  put(root, manifestPath(body.version), { manifest: forged, signature: stored.signature });
}

describe('release check', () => {
  let wevra;
  let root;
  before(async () => {
    root = tempDir('korvel-releases-');
    wevra = await startWevra({ tree: root });
  });
  after(() => wevra.stop());

  async function serverFor(t, { updater, dataDir } = {}) {
    const since = updater ? (await updater.log()).length : 0;
    const server = await startServer({ dataDir, ...serverOptions({ wevra, updater }) });
    t.after(() => server.stop());
    if (updater) await updater.probeAnswered(since);
    return server;
  }

  test('no updater: the status shows why, the signed release is listed, the answer is kept 60 s', async (t) => {
    publish(root, '1.0.5');
    const server = await serverFor(t);
    const asked = Date.now();
    const status = await call(server, 'GET', '/api/v1/updates');
    assert.ok(Date.now() - asked < 2000, 'no wait for the deadline');
    assert.equal(status.status, 200);
    assert.deepEqual(status.body, { platform: 'linux', pending: null, transaction: null, unavailable_reason: 'UPDATER_NOT_INSTALLED' });

    await wevra.clearLog();
    const first = await call(server, 'GET', '/api/v1/releases');
    assert.equal(first.status, 200, JSON.stringify(first.body));
    assert.deepEqual(first.body, {
      data: [{ id: '1.0.5', version: '1.0.5', notes: { summary: 'release 1.0.5' }, size: 123456, target: 'linux-x86_64-deb', channel: 'stable' }],
      installed_version: '1.0.4',
      channel: 'stable',
      can_apply: false,
      platform: 'linux',
      unavailable_reason: 'UPDATER_NOT_INSTALLED',
    });
    const paths = (await wevra.log()).map((entry) => `${entry.path}?${entry.query}`);
    assert.deepEqual(paths, [`${listingPath('stable')}?target=linux-x86_64-deb`, manifestPath('1.0.5') + '?']);

    await wevra.clearLog();
    assert.deepEqual((await call(server, 'GET', '/api/v1/releases')).body, first.body);
    assert.deepEqual(await wevra.log(), []);

    // Pre-releases asked for: the development listing, fetched at once.
    publish(root, '1.1.0-rc.1', { channel: 'development' });
    const settings = (await call(server, 'GET', '/api/v1/settings')).body;
    assert.equal((await call(server, 'PUT', '/api/v1/settings', { ...settings, update_prereleases: true })).status, 200);
    const development = await call(server, 'GET', '/api/v1/releases');
    assert.equal(development.body.channel, 'development');
    assert.equal(development.body.data[0].version, '1.1.0-rc.1');
    assert.ok((await wevra.log()).some((entry) => entry.path === listingPath('development')));
  });

  test('what is offered and what is refused, each on a fresh server', async (t) => {
    const otherKey = otherKeyPair();
    const cases = [
      { name: 'same version', setup: () => publish(root, '1.0.4'), data: [] },
      { name: 'build metadata breaks the tie', setup: () => publish(root, '1.0.4+build1'), offered: '1.0.4+build1' },
      { name: 'listing 404', setup: () => wevra.setKnob(listingPath('stable'), { status: 404 }), data: [] },
      {
        name: 'manifest 404',
        setup: () => { publish(root, '1.0.5'); return wevra.setKnob(manifestPath('1.0.5'), { status: 404 }); },
        code: 'UPDATE_RELEASE_UNAVAILABLE',
      },
      { name: 'tampered manifest', setup: () => tamper(root, publish(root, '1.0.5')), code: 'UPDATE_MANIFEST_SIGNATURE_INVALID' },
      { name: 'disagreeing listing', setup: () => publish(root, '1.0.5', { listing: { downloads: { 'linux-x86_64-deb': { size: 1 } } } }), code: 'UPDATE_CATALOG_MISMATCH' },
      { name: 'size as text', setup: () => { const b = publish(root, '1.0.5'); put(root, listingPath('stable'), { version: '1.0.5', downloads: { 'linux-x86_64-deb': { signature: b.signature, size: '123456' } } }); }, code: 'UPDATE_CATALOG_MISMATCH' },
      { name: 'listing with build metadata the manifest lacks', setup: () => { publish(root, '1.0.5'); const listing = JSON.parse(readFileSync(join(root, listingPath('stable')))); put(root, listingPath('stable'), { ...listing, version: '1.0.5+build7' }); put(root, manifestPath('1.0.5+build7'), readFileSync(join(root, manifestPath('1.0.5')), 'utf8')); }, code: 'UPDATE_RELEASE_INVALID' },
      { name: 'version with a percent sign', setup: () => put(root, listingPath('stable'), { version: '1.0.5%2f' }), code: 'UPDATE_VERSION_INVALID' },
      { name: 'listing without a version', setup: () => put(root, listingPath('stable'), { notes: 'x' }), code: 'UPDATE_MANIFEST_INVALID' },
      {
        name: 'relative redirect followed',
        setup: () => { publish(root, '1.0.5'); put(root, '/distribution/ai-server/moved.json', readFileSync(join(root, manifestPath('1.0.5')), 'utf8')); return wevra.setKnob(manifestPath('1.0.5'), { status: 302, headers: { location: '../../moved.json' } }); },
        offered: '1.0.5',
      },
      {
        name: 'redirect with a fragment followed without it',
        setup: () => { publish(root, '1.0.5'); put(root, '/distribution/ai-server/moved.json', readFileSync(join(root, manifestPath('1.0.5')), 'utf8')); return wevra.setKnob(manifestPath('1.0.5'), { status: 302, headers: { location: '../../moved.json#part' } }); },
        offered: '1.0.5',
      },
      { name: 'redirect to http', setup: () => { publish(root, '1.0.5'); return wevra.setKnob(manifestPath('1.0.5'), { status: 302, headers: { location: `http://wevra.test${manifestPath('1.0.5')}` } }); }, code: 'UPDATE_URL_REFUSED' },
      { name: 'redirect to another host', setup: () => { publish(root, '1.0.5'); return wevra.setKnob(manifestPath('1.0.5'), { status: 302, headers: { location: `https://other.test${manifestPath('1.0.5')}` } }); }, code: 'UPDATE_URL_REFUSED' },
      { name: 'redirect out of the release paths', setup: () => { publish(root, '1.0.5'); return wevra.setKnob(manifestPath('1.0.5'), { status: 302, headers: { location: '/api/local-ai/models' } }); }, code: 'UPDATE_URL_REFUSED' },
      { name: 'five redirects', setup: () => { publish(root, '1.0.5'); return wevra.setKnob(manifestPath('1.0.5'), { status: 302, headers: { location: manifestPath('1.0.5') } }); }, code: 'UPDATE_REDIRECT_INVALID', requests: 5 },
      { name: 'body of 65536 bytes', setup: () => { publish(root, '1.0.5'); return wevra.setKnob(listingPath('stable'), { padTo: 65536 }); }, offered: '1.0.5' },
      { name: 'body of 65537 bytes', setup: () => { publish(root, '1.0.5'); return wevra.setKnob(listingPath('stable'), { padTo: 65537 }); }, code: 'UPDATE_MANIFEST_TOO_LARGE' },
      { name: 'service error', setup: () => wevra.setKnob(listingPath('stable'), { status: 500 }), code: 'UPDATE_WEVRA_UNAVAILABLE' },
      { name: 'numeric order of the patch', setup: () => publish(root, '1.0.10'), offered: '1.0.10' },
      { name: 'a pre-release of the installed version', setup: () => publish(root, '1.0.4-rc.1'), data: [] },
      { name: 'listing without downloads', setup: () => publish(root, '1.0.5', { listing: { downloads: undefined } }), code: 'UPDATE_CATALOG_MISMATCH' },
      { name: 'listing not JSON', setup: () => put(root, listingPath('stable'), '{"version": "1.0.5"'), code: 'UPDATE_MANIFEST_INVALID' },
      { name: 'manifest text above 32768 characters', setup: () => { const b = publish(root, '1.0.5'); put(root, manifestPath('1.0.5'), { manifest: 'A'.repeat(32772), signature: b.signature }); }, code: 'UPDATE_MANIFEST_TOO_LARGE' },
      { name: 'redirect with credentials', setup: () => { publish(root, '1.0.5'); return wevra.setKnob(manifestPath('1.0.5'), { status: 302, headers: { location: `https://user:secret@wevra.test${manifestPath('1.0.5')}` } }); }, code: 'UPDATE_URL_REFUSED' },
      { name: 'redirect without a location', setup: () => { publish(root, '1.0.5'); return wevra.setKnob(manifestPath('1.0.5'), { status: 302 }); }, code: 'UPDATE_REDIRECT_INVALID' },
      { name: 'version with a slash', setup: () => put(root, listingPath('stable'), { version: '1.0.5/x' }), code: 'UPDATE_VERSION_INVALID' },
      { name: 'manifest not base64', setup: () => { const b = publish(root, '1.0.5'); put(root, manifestPath('1.0.5'), { manifest: '*not base64*', signature: b.signature }); }, code: 'UPDATE_MANIFEST_INVALID' },
      { name: 'manifest with an unknown member', setup: () => { publish(root, '1.0.5'); const stored = JSON.parse(readFileSync(join(root, manifestPath('1.0.5')))); put(root, manifestPath('1.0.5'), { ...stored, mirror: 'x' }); }, code: 'UPDATE_MANIFEST_INVALID' },
      { name: 'signature that is no minisign signature', setup: () => { publish(root, '1.0.5'); const stored = JSON.parse(readFileSync(join(root, manifestPath('1.0.5')))); put(root, manifestPath('1.0.5'), { ...stored, signature: Buffer.from('not a signature').toString('base64') }); }, code: 'UPDATE_SIGNATURE_INVALID' },
      { name: 'signed by another key', setup: () => publish(root, '1.0.5', { secretKey: otherKey.secret }), code: 'UPDATE_MANIFEST_SIGNATURE_INVALID' },
      // Contract breaks inside a well-signed manifest.
      { name: 'another product', setup: () => publish(root, '1.0.5', { manifest: { product: 'Other' } }), code: 'UPDATE_RELEASE_INVALID' },
      { name: 'unknown channel', setup: () => publish(root, '1.0.5', { manifest: { channel: 'beta' } }), code: 'UPDATE_CHANNEL_INVALID' },
      { name: 'pre-release on the stable channel', setup: () => publish(root, '1.0.5-rc.1', { manifest: { channel: 'stable' } }), code: 'UPDATE_RELEASE_INVALID' },
      { name: 'the other target', setup: () => publish(root, '1.0.5', { manifest: { target: 'windows-x86_64', package_format: 'nsis' } }), code: 'UPDATE_RELEASE_INVALID' },
      { name: 'size 0', setup: () => publish(root, '1.0.5', { manifest: { size: 0 } }), code: 'UPDATE_RELEASE_INVALID' },
      { name: 'not rollback compatible', setup: () => publish(root, '1.0.5', { manifest: { rollback_compatible: false } }), code: 'UPDATE_RELEASE_INVALID' },
      { name: 'package signature not minisign', setup: () => publish(root, '1.0.5', { manifest: { signature: 'eA==' } }), code: 'UPDATE_SIGNATURE_INVALID' },
    ];
    for (const c of cases) {
      await wevra.clearKnobs();
      await c.setup();
      const server = await serverFor(t);
      await wevra.clearLog();
      const answer = await call(server, 'GET', '/api/v1/releases');
      if (c.code) {
        assert.equal(answer.status, 503, `${c.name}: ${JSON.stringify(answer.body)}`);
        assert.equal(errorCode(answer), c.code, c.name);
      } else {
        assert.equal(answer.status, 200, `${c.name}: ${JSON.stringify(answer.body)}`);
        assert.deepEqual(answer.body.data.map((r) => r.version), c.offered ? [c.offered] : c.data, c.name);
      }
      if (c.requests) {
        assert.equal((await wevra.log()).filter((e) => e.path === manifestPath('1.0.5')).length, c.requests, c.name);
      }
      if (c.code === 'UPDATE_URL_REFUSED') {
        assert.ok((await wevra.log()).every((e) => e.path === listingPath('stable') || e.path === manifestPath('1.0.5')), c.name);
      }
      await server.stop();
    }
    await wevra.clearKnobs();
  });
  test('a failed fresh check, as starting an update runs it, leaves the kept answer as it was', async (t) => {
    await wevra.clearKnobs();
    const body = publish(root, '1.0.5');
    const updater = await startUpdater();
    t.after(() => updater.stop());
    const server = await serverFor(t, { updater });
    const first = await call(server, 'GET', '/api/v1/releases');
    assert.equal(first.status, 200, JSON.stringify(first.body));
    assert.equal(first.body.can_apply, true);
    assert.equal(first.body.unavailable_reason, null);

    tamper(root, body);
    await updater.clearLog();
    const refused = await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' });
    assert.equal(`${refused.status} ${errorCode(refused)}`, '503 UPDATE_MANIFEST_SIGNATURE_INVALID');
    assert.ok(!(await updater.commands()).includes('stage'));
    assert.equal((await call(server, 'GET', '/api/v1/operations')).body.data.length, 0);

    await wevra.clearLog();
    assert.deepEqual((await call(server, 'GET', '/api/v1/releases')).body, first.body);
    assert.deepEqual(await wevra.log(), []);
  });
});

describe('updater client', () => {
  test('faults of the peer become the client codes; a non-root peer gets no byte', async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    const server = await startServer(serverOptions({ updater }));
    t.after(() => server.stop());
    const reason = async () => (await call(server, 'GET', '/api/v1/updates')).body.unavailable_reason;

    assert.equal(await reason(), null);
    for (const [fault, code] of [
      ['short', 'UPDATER_CONNECTION_FAILED'],
      ['zero', 'UPDATER_MESSAGE_TOO_LARGE'],
      ['huge', 'UPDATER_MESSAGE_TOO_LARGE'],
      ['protocol1', 'UPDATER_PROTOCOL_INVALID'],
      ['text', 'UPDATER_PROTOCOL_INVALID'],
      ['both', 'UPDATE_FAILED'],
      ['drop', 'UPDATER_CONNECTION_FAILED'],
    ]) {
      await updater.set({ config: { faults: { status: fault } } });
      assert.equal(await reason(), code, fault);
    }
    await updater.set({ config: { faults: {}, refusals: { probe: 'UPDATE_DATA_DIRECTORY_UNSUPPORTED' } } });
    const releases = await call(server, 'GET', '/api/v1/updates');
    assert.equal(releases.body.unavailable_reason, null);

    // Silence: the call gives up after 10 s.
    await updater.set({ config: { faults: { status: 'silent' } } });
    const started = Date.now();
    assert.equal(await reason(), 'UPDATER_CONNECTION_TIMEOUT');
    const waited = Date.now() - started;
    assert.ok(waited >= 9500 && waited < 15000, `waited ${waited} ms`);
    // The abandoned connection is closed.
    await waitUntil(async () => (await updater.log()).filter((entry) => entry.command === 'status').at(-1).closed, () => 'the connection closed', 5000);

    const refused = await startUpdater({ user: 65534 });
    t.after(() => refused.stop());
    const other = await startServer(serverOptions({ updater: refused }));
    t.after(() => other.stop());
    assert.equal((await call(other, 'GET', '/api/v1/updates')).body.unavailable_reason, 'UPDATER_IDENTITY_INVALID');
    const log = await refused.log();
    assert.ok(log.length >= 1);
    assert.ok(log.every((entry) => entry.bytes === 0), JSON.stringify(log));
  });

  test('a record that does not read: the update routes answer its error without an updater call, a start fails', async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    const dataDir = tempDir('korvel-data-');
    const server = await startServer({ dataDir, ...serverOptions({ updater }) });
    t.after(() => server.stop());
    await updater.probeAnswered();
    // A record that lost its last key.
    writeFileSync(join(dataDir, 'updates', 'pending.json'), JSON.stringify({ operation: 'a', transaction: 'b', maintenance: false }));
    await updater.clearLog();
    for (const [method, path, body] of [
      ['GET', '/api/v1/updates'],
      ['POST', '/api/v1/updates', { offer: '1.0.5' }],
      ['DELETE', '/api/v1/updates/5d1e4c3b-2a19-4f08-9e7d-6c5b4a392817', {}],
    ]) {
      const answer = await call(server, method, path, body);
      assert.equal(`${answer.status} ${errorCode(answer)}`, '503 STORAGE_CORRUPT', `${method} ${path}`);
    }
    assert.deepEqual(await updater.commands(), []);
    await server.stop();
    await assert.rejects(startServer({ dataDir, ...serverOptions({ updater }) }), /STORAGE_CORRUPT/);
  });

  test('bad bodies and ids are refused before any updater call', async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    const server = await startServer(serverOptions({ updater }));
    t.after(() => server.stop());
    await updater.clearLog();
    const extra = await call(server, 'POST', '/api/v1/updates', { offer: 'x', force: true });
    assert.ok(extra.status >= 400 && extra.status < 500, JSON.stringify(extra.body));
    const bad = await call(server, 'DELETE', '/api/v1/updates/abc', {});
    assert.equal(bad.status, 400);
    assert.equal(errorCode(bad), 'UNKNOWN_OPERATION');
    // The server's own probes go on meanwhile; neither request reached the updater.
    assert.deepEqual((await updater.log()).filter((entry) => entry.command !== 'probe'), []);
  });
});

describe('an update from request to end', () => {
  let wevra;
  let root;
  before(async () => {
    root = tempDir('korvel-releases-');
    wevra = await startWevra({ tree: root });
    publish(root, '1.0.5');
  });
  after(() => wevra.stop());

  // A data directory with the stand-in engine and a key for inference and administration.
  function updateDataDir(knobs = {}) {
    const key = token();
    const dataDir = securedDataDir([{ key, scopes: ['inference', 'admin'] }]);
    installModel(dataDir, { profile: cpuProfile('standin-engine'), knobs });
    return { key, dataDir };
  }

  // Waits for the start-up probe unless an update is pending.
  async function start(t, updater, dataDir) {
    const since = (await updater.log()).length;
    const server = await startServer({ dataDir, ...serverOptions({ wevra, updater }) });
    t.after(() => server.stop());
    const record = join(dataDir, 'updates', 'pending.json');
    if (!existsSync(record) || readFileSync(record, 'utf8').trim() === 'null') await updater.probeAnswered(since);
    return server;
  }

  test('a running stream finishes, the server drains into maintenance, applies and resumes after the restart', async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    await updater.set({ config: { stagePhase: 'downloading', readyAfterPolls: 2 } });
    const { key, dataDir } = updateDataDir({ token_delay_ms: 150 });
    const auth = { authorization: `Bearer ${key}` };
    let server = await start(t, updater, dataDir);

    // A stream that runs while the update is asked for.
    const streamed = fetch(`${server.base}/v1/chat/completions`, {
      method: 'POST',
      headers: { ...json, ...auth },
      body: JSON.stringify({ model: 'standin-model', stream: true, max_tokens: 20, messages: [{ role: 'user', content: 'hello' }] }),
    }).then((response) => response.text());
    await waitUntil(async () => (await call(server, 'GET', '/api/v1/jobs', undefined, auth)).body.counts?.active > 0, () => 'a running job');

    const requested = await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth);
    assert.equal(requested.status, 200, JSON.stringify(requested.body));
    assert.deepEqual(Object.keys(requested.body), ['operation', 'transaction']);
    const pendingNow = (await call(server, 'GET', '/api/v1/updates', undefined, auth)).body.pending;
    assert.equal(pendingNow.operation, requested.body.operation);
    assert.equal(pendingNow.maintenance, false);

    const text = await streamed;
    assert.match(text, /\[DONE\]/);
    await waitUntil(async () => (await updater.commands()).includes('apply'), () => 'apply');
    const record = JSON.parse(readFileSync(join(dataDir, 'updates', 'pending.json'), 'utf8'));
    assert.equal(record.maintenance, true);
    assert.ok(record.drain_started > 0);
    const gated = await call(server, 'PUT', '/api/v1/settings', {}, auth);
    assert.equal(gated.status, 503);
    assert.equal(errorCode(gated), 'SERVER_UPDATING');

    // The updater restarts the server; it comes back in maintenance until the end.
    await updater.set({ config: { hold: true } });
    await server.stop();
    server = await start(t, updater, dataDir);
    const again = await call(server, 'POST', '/v1/chat/completions', { model: 'standin-model', messages: [{ role: 'user', content: 'x' }] }, auth);
    assert.equal(again.status, 503);
    assert.equal(errorCode(again), 'SERVER_UPDATING');
    await updater.set({ config: { hold: false } });
    // The record reads null a moment before the flags drop.
    await waitUntil(async () => (await call(server, 'GET', '/api/v1/updates', undefined, auth)).body.pending === null, () => 'the end');
    await waitUntil(async () => (await call(server, 'GET', '/api/v1/jobs', undefined, auth)).body.maintenance === false, () => 'maintenance ended');
    assert.equal(readFileSync(join(dataDir, 'updates', 'pending.json'), 'utf8').trim(), 'null');
    const operations = (await call(server, 'GET', '/api/v1/operations', undefined, auth)).body.data;
    const operation = operations.find((o) => o.id === requested.body.operation);
    assert.equal(operation.status, 'completed');
    assert.deepEqual(operation.result, { transaction: requested.body.transaction, version: '1.0.5', previous_version: '1.0.4', outcome: 'completed', cause: null });
    const passes = await call(server, 'POST', '/v1/chat/completions', { model: 'standin-model', max_tokens: 2, messages: [{ role: 'user', content: 'x' }] }, auth);
    assert.equal(passes.status, 200, JSON.stringify(passes.body));
  });

  test('other ends: rolled back, cancelled, two requests at once, too late to cancel, recovery required', async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    const { key, dataDir } = updateDataDir();
    const auth = { authorization: `Bearer ${key}` };
    const server = await start(t, updater, dataDir);
    const operationOf = async (id) => (await call(server, 'GET', '/api/v1/operations', undefined, auth)).body.data.find((o) => o.id === id);
    const ended = (id) => waitUntil(async () => (await operationOf(id))?.status !== 'running', () => `the end of ${id}`);

    // Rolled back.
    await updater.set({ transaction: null, config: { stagePhase: 'ready', afterApply: ['applying', 'recovered'] } });
    let requested = await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth);
    assert.equal(requested.status, 200, JSON.stringify(requested.body));
    await ended(requested.body.operation);
    let operation = await operationOf(requested.body.operation);
    assert.equal(operation.status, 'failed');
    assert.equal(operation.error, 'UPDATE_ROLLED_BACK');
    assert.equal(operation.result.outcome, 'recovered');

    // Cancelled by transaction id while downloading; two requests at once: one refused.
    await updater.set({ config: { stagePhase: 'downloading', readyAfterPolls: 1000000 } });
    await updater.clearLog();
    const both = await afterLastUpdate(() => Promise.all([1, 2].map(() => call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth))));
    const refused = both.filter((a) => a.status === 409);
    assert.equal(refused.length, 1, JSON.stringify(both.map((a) => a.body)));
    assert.equal(errorCode(refused[0]), 'UPDATE_IN_PROGRESS');
    // Only the request that went on reached the updater.
    assert.equal((await updater.commands()).filter((c) => c === 'stage').length, 1);
    assert.equal((await updater.commands()).filter((c) => c === 'probe').length, 1);
    requested = both.find((a) => a.status === 200);
    const cancel = await call(server, 'DELETE', `/api/v1/updates/${requested.body.transaction}`, {}, auth);
    assert.deepEqual(cancel.body, { accepted: true });
    await ended(requested.body.operation);
    operation = await operationOf(requested.body.operation);
    assert.equal(operation.status, 'cancelled');
    assert.equal(operation.error, 'OPERATION_CANCELLED');

    // Past "ready": too late; the transaction then stays waiting for the updater.
    await updater.set({ config: { stagePhase: 'ready', afterApply: ['applying', 'restarting'], hold: true } });
    [requested] = await afterLastUpdate(async () => [await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth)]);
    assert.equal(requested.status, 200, JSON.stringify(requested.body));
    await waitUntil(async () => (await updater.commands()).includes('apply'), () => 'apply');
    const late = await call(server, 'DELETE', `/api/v1/operations/${requested.body.operation}`, {}, auth);
    assert.equal(late.status, 409);
    assert.equal(errorCode(late), 'UPDATE_CANNOT_CANCEL');
    // "recovery_required" keeps the record and maintenance.
    await updater.setPhase('recovery_required');
    await waitUntil(async () => (await operationOf(requested.body.operation)).phase === 'recovery_required', () => 'recovery_required');
    assert.equal((await call(server, 'GET', '/api/v1/updates', undefined, auth)).body.pending.maintenance, true);
    await updater.setPhase('completed');
    await ended(requested.body.operation);
    assert.equal((await operationOf(requested.body.operation)).status, 'completed');
  });

  test('a job outlasting the drain limit cancels the update', async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    await updater.set({ config: { stagePhase: 'ready' } });
    const { key, dataDir } = updateDataDir({ token_delay_ms: 1000, reply_text: 'one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen twenty twenty-one twenty-two twenty-three twenty-four twenty-five twenty-six twenty-seven twenty-eight twenty-nine thirty thirty-one thirty-two thirty-three thirty-four thirty-five thirty-six thirty-seven thirty-eight thirty-nine forty' });
    const auth = { authorization: `Bearer ${key}` };
    const server = await start(t, updater, dataDir);
    // The least legal drain limit.
    const settings = (await call(server, 'GET', '/api/v1/settings', undefined, auth)).body;
    const saved = await call(server, 'PUT', '/api/v1/settings', { ...settings, update_drain_timeout_seconds: 30 }, auth);
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    const streamed = fetch(`${server.base}/v1/chat/completions`, {
      method: 'POST',
      headers: { ...json, ...auth },
      body: JSON.stringify({ model: 'standin-model', stream: true, max_tokens: 60, messages: [{ role: 'user', content: 'hello' }] }),
    }).then((response) => response.text());
    await waitUntil(async () => (await call(server, 'GET', '/api/v1/jobs', undefined, auth)).body.counts?.active > 0, () => 'a running job');
    const requested = await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth);
    assert.equal(requested.status, 200, JSON.stringify(requested.body));
    await waitUntil(async () => (await call(server, 'GET', '/api/v1/updates', undefined, auth)).body.pending === null, () => 'the drain limit', 60000);
    const operation = (await call(server, 'GET', '/api/v1/operations', undefined, auth)).body.data.find((o) => o.id === requested.body.operation);
    assert.equal(operation.status, 'failed');
    assert.equal(operation.error, 'UPDATE_DRAIN_TIMEOUT');
    assert.ok((await updater.commands()).includes('cancel'));
    assert.ok(!(await updater.commands()).includes('apply'));
    await streamed;
  });

  test('queued jobs fail with SERVER_UPDATING once the running one ends; the engine is stopped before apply', async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    await updater.set({ config: { stagePhase: 'ready', hold: true } });
    const { key, dataDir } = updateDataDir({ token_delay_ms: 400 });
    const auth = { authorization: `Bearer ${key}` };
    const server = await start(t, updater, dataDir);
    const submit = async () => {
      const answer = await call(server, 'POST', '/api/v1/jobs', { request: { model: 'standin-model', max_tokens: 8, messages: [{ role: 'user', content: 'hello' }] } }, auth);
      assert.equal(answer.status, 202, JSON.stringify(answer.body));
      return answer.body.id;
    };
    const job = async (id) => (await call(server, 'GET', `/api/v1/jobs/${id}`, undefined, auth)).body.job;
    const running = await submit();
    await waitUntil(async () => (await job(running)).status === 'running', () => 'a running job');
    const queued = await submit();
    assert.equal((await job(queued)).status, 'queued');
    assert.equal(enginesOf(dataDir).length, 1);

    const requested = await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth);
    assert.equal(requested.status, 200, JSON.stringify(requested.body));
    await waitUntil(async () => (await updater.commands()).includes('apply'), () => 'apply', 30000);
    assert.equal((await job(running)).status, 'completed');
    const failed = await job(queued);
    assert.equal(failed.status, 'failed');
    assert.match(JSON.stringify(failed), /SERVER_UPDATING/);
    assert.deepEqual(enginesOf(dataDir), []);
  });

  test('a calibration running at the first "ready" cancels the update as busy and keeps its maintenance', async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    await updater.set({ config: { stagePhase: 'ready' } });
    const key = token();
    const dataDir = securedDataDir([{ key, scopes: ['inference', 'admin'] }]);
    // The engine never reports healthy: the calibration waits at its first start until cancelled.
    const profile = { revision: 1, engine: 'standin-engine', backend: 'cpu', device: null, gpu_layers: 0, context: 4096, threads: 1, batch: 512 };
    installModel(dataDir, { profile, engineBackend: 'cuda', context: 65536, knobs: { layers: 999, devices: [{ name: 'CUDA0', pci: '0000:01:00.0' }], layer_limit: 10, hang_health: true } });
    const auth = { authorization: `Bearer ${key}` };
    const server = await start(t, updater, dataDir);
    const operations = async () => (await call(server, 'GET', '/api/v1/operations', undefined, auth)).body.data;
    const calibration = await call(server, 'POST', '/api/v1/models/standin-model/calibration', { profile, backend: 'cuda' }, auth);
    assert.equal(calibration.status, 202, JSON.stringify(calibration.body));
    await waitUntil(async () => (await operations()).find((o) => o.id === calibration.body.id).phase === 'loading', () => 'the calibration loading');

    const requested = await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth);
    assert.equal(requested.status, 200, JSON.stringify(requested.body));
    await waitUntil(async () => (await call(server, 'GET', '/api/v1/updates', undefined, auth)).body.pending === null, () => 'the end');
    const update = (await operations()).find((o) => o.id === requested.body.operation);
    assert.equal(`${update.status} ${update.error}`, 'failed UPDATE_SERVER_BUSY');
    assert.equal(update.result.outcome, 'cancelled');
    const commands = await updater.commands();
    assert.ok(commands.includes('cancel') && !commands.includes('apply'), JSON.stringify(commands));
    // The calibration still runs and still keeps jobs out.
    assert.equal((await operations()).find((o) => o.id === calibration.body.id).status, 'running');
    assert.equal((await call(server, 'GET', '/api/v1/jobs', undefined, auth)).body.maintenance, true);
    const refused = await call(server, 'POST', '/api/v1/jobs', { request: { model: 'standin-model', messages: [{ role: 'user', content: 'Hi' }] } }, auth);
    assert.equal(`${refused.status} ${errorCode(refused)}`, '503 SERVER_MAINTENANCE');
    assert.deepEqual(await call(server, 'DELETE', `/api/v1/operations/${calibration.body.id}`, {}, auth), { status: 200, body: { accepted: true } });
    await waitUntil(async () => (await call(server, 'GET', '/api/v1/jobs', undefined, auth)).body.maintenance === false, () => 'the calibration ended');
  });

  test('the record cannot be written: its storage error, the operation fails, the transaction is cancelled', async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    await updater.set({ config: { stagePhase: 'ready' } });
    const { key, dataDir } = updateDataDir();
    const auth = { authorization: `Bearer ${key}` };
    // A full file system over the record's folder, in the server's mount namespace only.
    const updates = join(dataDir, 'updates');
    mkdirSync(updates, { recursive: true, mode: 0o700 });
    const options = serverOptions({ wevra, updater });
    const [unshare, mountFlag, dashes, sh, dashC, script, ...rest] = options.wrap();
    const full = script.replace(
      'shift 2; exec "$@"',
      'mount -t tmpfs -o size=4k,mode=0700 tmpfs "$3" && { cat /dev/zero > "$3/filler" 2>/dev/null; true; } && shift 3; exec "$@"',
    );
    const server = await startServer({ dataDir, env: options.env, wrap: () => [unshare, mountFlag, dashes, sh, dashC, full, ...rest, updates] });
    t.after(() => server.stop());
    await updater.probeAnswered();

    await updater.clearLog();
    const refused = await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth);
    assert.equal(`${refused.status} ${errorCode(refused)}`, '507 STORAGE_SPACE_EXHAUSTED');
    const operations = (await call(server, 'GET', '/api/v1/operations', undefined, auth)).body.data;
    assert.equal(operations.length, 1);
    assert.equal(`${operations[0].kind} ${operations[0].status} ${operations[0].error}`, 'update failed UPDATE_JOURNAL_FAILED');
    const log = await updater.log();
    assert.deepEqual(log.map((entry) => entry.command).filter((c) => c !== 'status'), ['probe', 'stage', 'cancel']);
    assert.equal(log.find((entry) => entry.command === 'cancel').request.request.id, (await updater.state()).transaction.id);
    assert.equal((await updater.state()).transaction.phase, 'cancelled');
    const status = (await call(server, 'GET', '/api/v1/updates', undefined, auth)).body;
    assert.equal(status.pending, null);
    assert.equal((await call(server, 'GET', '/api/v1/jobs', undefined, auth)).body.maintenance, false);
  });

  test('a downgrade refused at stage, a cancel by operation id, a transaction the updater lost', async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    const { key, dataDir } = updateDataDir();
    const auth = { authorization: `Bearer ${key}` };
    const server = await start(t, updater, dataDir);
    const operations = async () => (await call(server, 'GET', '/api/v1/operations', undefined, auth)).body.data;
    const statusPolls = async () => (await updater.commands()).filter((c) => c === 'status').length;

    // The updater's installed version is newer than the offer.
    await updater.set({ config: { previousVersion: '1.0.6' } });
    const downgrade = await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth);
    assert.equal(`${downgrade.status} ${errorCode(downgrade)}`, '409 UPDATE_DOWNGRADE_REFUSED');
    assert.deepEqual(await operations(), []);
    assert.equal((await call(server, 'GET', '/api/v1/updates', undefined, auth)).body.pending, null);

    // DELETE with the operation id cancels the record's transaction.
    await updater.set({ config: { previousVersion: '1.0.4', stagePhase: 'downloading', readyAfterPolls: 1000000 } });
    let requested = await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth);
    assert.equal(requested.status, 200, JSON.stringify(requested.body));
    await updater.clearLog();
    const cancel = await call(server, 'DELETE', `/api/v1/updates/${requested.body.operation}`, {}, auth);
    assert.deepEqual(cancel.body, { accepted: true });
    const sent = (await updater.log()).find((entry) => entry.command === 'cancel');
    assert.equal(sent.request.request.id, requested.body.transaction);
    await waitUntil(async () => (await operations()).find((o) => o.id === requested.body.operation).status === 'cancelled', () => 'cancelled');

    // The updater now holds another transaction: every pass ends, nothing changes.
    [requested] = await afterLastUpdate(async () => [await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth)]);
    assert.equal(requested.status, 200, JSON.stringify(requested.body));
    const recordFile = join(dataDir, 'updates', 'pending.json');
    const record = readFileSync(recordFile, 'utf8');
    const stranger = { ...(await updater.state()).transaction, id: '0b8f3c2e-9d1a-4c6b-8e7f-1a2b3c4d5e6f', phase: 'ready' };
    await updater.set({ transaction: stranger });
    await updater.clearLog();
    await waitUntil(async () => (await statusPolls()) >= 3, () => 'three status polls', 20000);
    assert.equal(readFileSync(recordFile, 'utf8'), record);
    const update = (await operations()).find((o) => o.id === requested.body.operation);
    assert.equal(update.status, 'running');
    const commands = await updater.commands();
    assert.ok(!commands.includes('cancel') && !commands.includes('apply'), JSON.stringify(commands));
    const again = await call(server, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth);
    assert.equal(`${again.status} ${errorCode(again)}`, '409 UPDATE_IN_PROGRESS');
    const status = (await call(server, 'GET', '/api/v1/updates', undefined, auth)).body;
    assert.equal(status.pending.transaction, requested.body.transaction);
    assert.equal(status.pending.maintenance, false);
    assert.equal(status.transaction.id, stranger.id);
    assert.equal((await call(server, 'GET', '/api/v1/jobs', undefined, auth)).body.maintenance, false);
  });

  test('start without a record while the updater holds a ready transaction', async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    const { key, dataDir } = updateDataDir();
    const auth = { authorization: `Bearer ${key}` };
    const id = '3f0c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b';
    writeFileSync(join(dataDir, 'operations.json'), JSON.stringify({
      [id]: { id, kind: 'update', target: '1.0.5', status: 'running', phase: 'ready', bytes: 0, total: 0, error: null, created_at: 1700000000, cancelled: false, result: null },
    }));
    await updater.set({
      transaction: {
        id: '5d1e4c3b-2a19-4f08-9e7d-6c5b4a392817', previous_version: '1.0.4', version: '1.0.5', channel: 'stable', phase: 'ready', error: null,
        bytes: 1, total: 1, created_at: 1, updated_at: 1, health_timeout_seconds: 120, install_started: false, rollback_attempted: false,
        rollback_installed: false, rollback_restored: false, worker_pid: null,
      },
    });
    const server = await start(t, updater, dataDir);
    await waitUntil(async () => (await updater.commands()).includes('cancel'), () => 'cancel');
    const operation = (await call(server, 'GET', '/api/v1/operations', undefined, auth)).body.data.find((o) => o.id === id);
    assert.equal(operation.status, 'failed');
    assert.equal(operation.error, 'UPDATE_PREPARATION_INTERRUPTED');
  });
});
