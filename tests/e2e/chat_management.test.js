// The chat program's management of a server through chat_core_helper, as the management
// screen sends its requests: the administrator session, status, hardware and settings,
// profiles, backends and calibration on the stand-in engine's GPU, probes with both
// engines, and the operation journal that follows calibrations; against the real server on
// loopback. A scripted server gives what the real one never does: replies of the wrong
// shape, odd 202 answers, refusals without the server's error body, slow answers, odd
// login replies, and the headers each request carried.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { ChatCore, sqlite3 } from './lib/chat_core.js';
import { installModel, realEngineFolder, standinEngine } from './lib/installed.js';
import { cpuProfile } from './lib/inference.js';
import { catalogSetUp, withTmpfs, writeLayout } from './lib/installations.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';
import { buildCapabilities, installCapabilitySet, startWevra } from './lib/wevra.js';

const password = 'correct horse battery';
const uuid = '6f1c2e0a-3b4d-4e5f-8a9b-0c1d2e3f4a5b';

// A helper with a store and `url` as its current connection "conn-1".
async function managing(t, url, { key = '', dataDir = join(tempDir(), 'chat') } = {}) {
  const core = new ChatCore();
  t.after(() => core.close());
  await core.ok('open_store', { data_dir: dataDir });
  await core.ok('set_current_connection', { connection: { id: 'conn-1', url, has_key: key !== '' }, key });
  const manage = (action, args, extra = {}) => core.manage({ action, args, connection_id: 'conn-1', ...extra });
  const admin = (action, args, extra = {}) => manage(action, args, { use_admin: true, ...extra });
  return { core, manage, admin, dataDir, database: join(dataDir, 'history.sqlite3') };
}

const failed = (code, status = null) => ({ error: { code, status } });
const settingsFile = (dataDir) => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8'));

test('the administrator session, status, hardware and settings on the real server', async (t) => {
  const reader = token();
  const dataDir = securedDataDir([{ key: reader, scopes: ['read'] }]);
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const { core, manage, admin } = await managing(t, server.base, { key: reader });

  assert.deepEqual(await manage('admin_state'), { ok: { active: false } });
  assert.deepEqual(await manage('login', { username: 'admin', password: 'wrong' }), failed('INVALID_CREDENTIALS', 401));
  assert.deepEqual(await manage('login', { username: 'admin', password: 'x'.repeat(1025) }), failed('INVALID_CREDENTIALS'));
  const login = await manage('login', { username: 'admin', password });
  assert.deepEqual(Object.keys(login.ok), ['active', 'expires_at']);
  assert.equal(login.ok.active, true);
  assert.ok(login.ok.expires_at > Date.now() / 1000);
  assert.deepEqual(await manage('admin_state'), { ok: { active: true } });

  const health = await manage('health');
  assert.equal(health.ok.status, 'ok');
  assert.equal(typeof (await admin('status')).ok, 'object');
  assert.equal(typeof (await admin('hardware')).ok, 'object');
  // The key may read the status but not the settings; the session may.
  assert.equal((await manage('settings')).error.status, 403);
  const settings = (await admin('settings')).ok;
  assert.equal(settings.revision, settingsFile(dataDir).revision ?? settings.revision);
  assert.equal(typeof settings.diagnostic_logs, 'boolean');

  // Each accepted value reaches settings.json with the next revision.
  let revision = settings.revision;
  for (const idle of [0, 10, 86400]) {
    const saved = await admin('save_server_settings', { revision, idle_timeout_seconds: idle, diagnostic_logs: idle === 10 });
    assert.ok('ok' in saved, JSON.stringify(saved));
    assert.deepEqual(Object.keys(saved.ok), ['settings', 'listener_change']);
    const stored = settingsFile(dataDir);
    assert.equal(stored.revision, revision + 1);
    assert.equal(stored.idle_timeout_seconds, idle);
    assert.equal(stored.diagnostic_logs, idle === 10);
    revision = stored.revision;
  }
  const before = readFileSync(join(dataDir, 'settings.json'), 'utf8');
  for (const idle of [9, 86401, 10.5, '300', -1])
    assert.deepEqual(await admin('save_server_settings', { revision, idle_timeout_seconds: idle, diagnostic_logs: false }), failed('INVALID_PREFERENCES'), String(idle));
  assert.deepEqual(await admin('save_server_settings', { revision, idle_timeout_seconds: 60, diagnostic_logs: 'true' }), failed('INVALID_PREFERENCES'));
  assert.deepEqual(await admin('save_server_settings', { revision: revision - 1, idle_timeout_seconds: 60, diagnostic_logs: false }), failed('SETTINGS_REVISION_CONFLICT'));
  // 7.0 is not the integer 7: written by hand, as JSON.stringify would drop the fraction.
  const asFloat = `{"action":"save_server_settings","connection_id":"conn-1","use_admin":true,"args":{"revision":${revision}.0,"idle_timeout_seconds":60,"diagnostic_logs":false}}`;
  assert.deepEqual(await core.manage(asFloat), failed('SETTINGS_REVISION_CONFLICT'));
  assert.equal(readFileSync(join(dataDir, 'settings.json'), 'utf8'), before);

  // Logging out ends the session at the server too.
  assert.deepEqual(await manage('logout'), { ok: { active: false } });
  assert.deepEqual(await manage('admin_state'), { ok: { active: false } });
  assert.equal((await admin('settings')).error.status, 401);
});

// A scripted server: `routes["METHOD /path"](request, response, body)`; every request logged
// with its method, path, headers and body. Unrouted requests get the server's 404 body.
async function faultServer(t, routes) {
  const log = [];
  const sockets = new Set();
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (d) => (body += d));
    request.on('end', () => {
      log.push({ method: request.method, path: request.url, headers: request.headers, body });
      const route = routes[`${request.method} ${request.url}`];
      if (route) route(request, response, body);
      else json(404, { error: { code: 'NOT_FOUND', message: 'no', type: 'invalid_request_error' } })(request, response);
    });
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const stop = () => new Promise((resolve) => {
    for (const socket of sockets) socket.destroy();
    server.close(resolve);
  });
  t.after(stop);
  return { log, base: `http://127.0.0.1:${server.address().port}`, stop };
}

const json = (status, value) => (request, response) => {
  response.writeHead(status, { 'content-type': 'application/json' });
  response.end(typeof value === 'string' ? value : JSON.stringify(value));
};
const apiError = (status, code) => json(status, { error: { code, message: 'refused', type: status >= 500 ? 'server_error' : 'invalid_request_error' } });
const session = { token: 'tok_1', csrf: 'csrf-1', expires_at: 4102444800 };
const offer = (i, fields = {}) => ({ id: `m${i}`, name: `M ${i}`, kind: 'model', version: '1', ...fields });
const backendEntry = (devices) => ({ backend: 'cuda', availability: 'available', devices });

test('a scripted server: headers of each kind of request, odd login replies, replies of the wrong shape', async (t) => {
  let login = json(200, session);
  const settings = { z: 1, revision: 7, idle_timeout_seconds: 300, a: { b: [1] }, diagnostic_logs: false, name: 'x' };
  let settingsReply = settings;
  let catalog = { catalog: { offers: [offer(1)] } };
  let backends = { backends: [backendEntry(['GPU0'])] };
  const fault = await faultServer(t, {
    'POST /api/v1/security/login': (q, r, b) => login(q, r, b),
    'POST /api/v1/security/logout': json(200, { ok: true }),
    'GET /api/v1/settings': (q, r) => json(200, settingsReply)(q, r),
    'PUT /api/v1/settings': json(200, { settings: {}, listener_change: 'applied_after_response' }),
    'GET /api/v1/catalog': (q, r) => json(200, catalog)(q, r),
    'GET /api/v1/models/m1/backends': (q, r) => json(200, backends)(q, r),
    'GET /api/v1/models/m1/backends?engine=e.1': (q, r) => json(200, backends)(q, r),
    'GET /health': json(200, { status: 'ok', version: 3 }),
  });
  const { core, manage, admin } = await managing(t, fault.base, { key: 'the-key' });

  // Login goes out with neither key nor cookie; later session requests carry the cookie, and
  // the CSRF header but on GET; requests without the session carry the key.
  assert.deepEqual((await manage('login', { username: 'admin', password: 'pw' })).ok, { active: true, expires_at: session.expires_at });
  const [loginRequest] = fault.log.splice(0);
  assert.deepEqual(JSON.parse(loginRequest.body), { username: 'admin', password: 'pw' });
  assert.equal(loginRequest.headers.authorization, undefined);
  assert.equal(loginRequest.headers.cookie, undefined);
  assert.equal(loginRequest.headers['user-agent'], 'Korvel-AI-Chat/1.0.4');
  assert.ok('ok' in (await admin('save_server_settings', { revision: 7, idle_timeout_seconds: 600, diagnostic_logs: true })));
  const [get, put] = fault.log.splice(0);
  for (const request of [get, put]) {
    assert.equal(request.headers.cookie, 'korvel_session=tok_1');
    assert.equal(request.headers.authorization, undefined);
  }
  assert.equal(get.headers['x-csrf-token'], undefined);
  assert.equal(put.headers['x-csrf-token'], 'csrf-1');
  // The server's member order, the two values changed in place.
  assert.equal(put.body, '{"z":1,"revision":7,"idle_timeout_seconds":600,"a":{"b":[1]},"diagnostic_logs":true,"name":"x"}');
  assert.ok('ok' in (await manage('catalog')));
  const [keyed] = fault.log.splice(0);
  assert.equal(keyed.headers.authorization, 'Bearer the-key');
  assert.equal(keyed.headers.cookie, undefined);
  // "use_admin" only as the value true.
  await manage('catalog', undefined, { use_admin: 'true' });
  assert.equal(fault.log.splice(0)[0].headers.cookie, undefined);

  // 7.0 against the server's 7; a stale 6: no PUT either way.
  const asFloat = '{"action":"save_server_settings","connection_id":"conn-1","use_admin":true,"args":{"revision":7.0,"idle_timeout_seconds":600,"diagnostic_logs":true}}';
  assert.deepEqual(await core.manage(asFloat), failed('SETTINGS_REVISION_CONFLICT'));
  assert.deepEqual(await admin('save_server_settings', { revision: 6, idle_timeout_seconds: 600, diagnostic_logs: true }), failed('SETTINGS_REVISION_CONFLICT'));
  assert.deepEqual(fault.log.splice(0).map((r) => r.method), ['GET', 'GET']);
  // A settings reply that cannot take the two members sends no PUT; null is an empty object.
  settingsReply = [];
  assert.deepEqual(await admin('save_server_settings', { revision: null, idle_timeout_seconds: 600, diagnostic_logs: true }), failed('SERVER_INCOMPATIBLE'));
  assert.deepEqual(fault.log.splice(0).map((r) => r.method), ['GET']);
  settingsReply = null;
  assert.ok('ok' in (await admin('save_server_settings', { idle_timeout_seconds: 0, diagnostic_logs: false })));
  assert.equal(fault.log.splice(0)[1].body, '{"idle_timeout_seconds":0,"diagnostic_logs":false}');
  settingsReply = settings;

  // A login reply of the wrong form leaves the session that was there.
  for (const [reply, code] of [
    [{ ...session, token: 'a.b' }, 'INVALID_SERVER_RESPONSE'],
    [{ ...session, csrf: 'c'.repeat(257) }, 'INVALID_SERVER_RESPONSE'],
    [{ ...session, token: 't'.repeat(257) }, 'INVALID_SERVER_RESPONSE'],
    [{ ...session, token: 7 }, 'INVALID_SERVER_RESPONSE'],
    [{ ...session, expires_at: -1 }, 'INVALID_SERVER_RESPONSE'],
    [{ ...session, expires_at: 1.5 }, 'INVALID_SERVER_RESPONSE'],
    [{ token: 'x', csrf: 'y' }, 'INVALID_SERVER_RESPONSE'],
    [{ ...session, pad: 'p'.repeat(8193) }, 'SERVER_RESPONSE_TOO_LARGE'],
  ]) {
    login = json(200, reply);
    assert.deepEqual(await manage('login', { username: 'admin', password: 'pw' }), failed(code), JSON.stringify(reply).slice(0, 80));
  }
  login = json(200, { ...session, token: 't'.repeat(256), pad: 'p'.repeat(8192 - JSON.stringify({ ...session, token: 't'.repeat(256), pad: '' }).length) });
  assert.equal((await manage('login', { username: 'admin', password: 'pw' })).ok.active, true);
  login = apiError(429, 'LOGIN_LIMIT');
  assert.deepEqual(await manage('login', { username: 'admin', password: 'pw' }), failed('LOGIN_LIMIT', 429));
  assert.deepEqual(await manage('admin_state'), { ok: { active: true } });
  // A session whose end has passed is not sent.
  login = json(200, { ...session, expires_at: 1000 });
  await manage('login', { username: 'admin', password: 'pw' });
  assert.deepEqual(await manage('admin_state'), { ok: { active: false } });

  // Shapes the front-end could not read.
  assert.deepEqual(await manage('health'), failed('SERVER_INCOMPATIBLE'));
  for (const [value, expected] of [
    [{ catalog: { offers: Array.from({ length: 10001 }, (_, i) => offer(i)) } }, 'SERVER_INCOMPATIBLE'],
    [{ catalog: { offers: Array.from({ length: 10000 }, (_, i) => offer(i)) } }, null],
    [{ catalog: { offers: [offer(1, { license: { name: 'MIT' } })] } }, 'SERVER_INCOMPATIBLE'],
    [{ catalog: { offers: [offer(1, { license: null })] } }, null],
  ]) {
    catalog = value;
    const answer = await manage('catalog');
    if (expected) assert.deepEqual(answer, failed(expected));
    else assert.deepEqual(answer.ok, value);
  }
  for (const [value, expected] of [
    [{ backends: Array.from({ length: 17 }, () => backendEntry([])) }, 'SERVER_INCOMPATIBLE'],
    [{ backends: [backendEntry(Array.from({ length: 257 }, (_, i) => `GPU${i}`))] }, 'SERVER_INCOMPATIBLE'],
    [{ backends: [backendEntry(Array.from({ length: 256 }, (_, i) => `GPU${i}`))] }, null],
  ]) {
    backends = value;
    const answer = await manage('backends', { model: 'm1', engine: 5 });
    if (expected) assert.deepEqual(answer, failed(expected));
    else assert.ok('ok' in answer);
  }
  fault.log.splice(0);
  await manage('backends', { model: 'm1', engine: 'e.1' });
  assert.equal(fault.log.splice(0)[0].path, '/api/v1/models/m1/backends?engine=e.1');
  assert.deepEqual(await manage('backends', { model: 'm1', engine: 'e/1' }), failed('INVALID_COMPONENT_ID'));

  // Logging out against a server that went away still ends the session here.
  await fault.stop();
  login = json(200, session);
  assert.deepEqual(await manage('logout'), failed('SERVER_UNREACHABLE'));
  assert.deepEqual(await manage('admin_state'), { ok: { active: false } });
});

test('the dispatcher: connection choice before the action, arguments before any request', async (t) => {
  const fault = await faultServer(t, {});
  const { core, manage } = await managing(t, fault.base);
  await core.ok('put_connection_test', { ticket: 'ticket-1', connection: { id: 'conn-9', url: fault.base } });
  const cases = [
    [{ action: 'status' }, 'CHAT_CONNECTION_CHANGED'],
    [{ action: 'status', connection_id: 'conn-2' }, 'CHAT_CONNECTION_CHANGED'],
    [{ action: 'no_such_action', connection_id: 'conn-2' }, 'CHAT_CONNECTION_CHANGED'],
    [{ action: 'no_such_action', connection_id: 'conn-1' }, 'INVALID_ACTION'],
    [{ action: 'Status', connection_id: 'conn-1' }, 'INVALID_ACTION'],
    [{ action: 5, connection_id: 'conn-1' }, 'INVALID_ACTION'],
    [{ action: 'status', ticket: 'ticket-2', connection_id: 'conn-1' }, 'CONNECTION_TEST_EXPIRED'],
    [{ action: 'profile', ticket: 5, connection_id: 'conn-1' }, 'INVALID_ACTION'],
    [{ action: 'login', connection_id: 'conn-1', args: { username: 'admin' } }, 'INVALID_ACTION'],
    [{ action: 'login', connection_id: 'conn-1', args: { username: 'admin', password: 'x'.repeat(1025) } }, 'INVALID_CREDENTIALS'],
    [{ action: 'profile', connection_id: 'conn-1', args: { model: 'a/b' } }, 'INVALID_COMPONENT_ID'],
    [{ action: 'profile', connection_id: 'conn-1', args: { model: '..' } }, 'INVALID_COMPONENT_ID'],
    [{ action: 'profile', connection_id: 'conn-1', args: { model: 'a'.repeat(161) } }, 'INVALID_COMPONENT_ID'],
    [{ action: 'profile', connection_id: 'conn-1', args: { model: 7 } }, 'INVALID_ACTION'],
    [{ action: 'profile', connection_id: 'conn-1', args: ['m'] }, 'INVALID_ACTION'],
    [{ action: 'preview', connection_id: 'conn-1', args: { offer: 'm', engine: '' } }, 'INVALID_COMPONENT_ID'],
    [{ action: 'install', connection_id: 'conn-1', args: { offer: 'a/b', plan_token: '' } }, 'INVALID_COMPONENT_ID'],
    [{ action: 'install', connection_id: 'conn-1', args: { offer: 'm', plan_token: '' } }, 'INVALID_INSTALLATION_PLAN'],
    [{ action: 'install', connection_id: 'conn-1', args: { offer: 'm', plan_token: 'p'.repeat(8193) } }, 'INVALID_INSTALLATION_PLAN'],
    [{ action: 'install', connection_id: 'conn-1', args: { offer: 'm', plan_token: 5 } }, 'INVALID_ACTION'],
    [{ action: 'remove_model', connection_id: 'conn-1', args: { model: '.' } }, 'INVALID_COMPONENT_ID'],
    [{ action: 'save_profile', connection_id: 'conn-1', args: { model: 'm', profile: [] } }, 'INVALID_PROFILE'],
    [{ action: 'save_profile', connection_id: 'conn-1', args: { model: 'm', profile: { pad: 'p'.repeat(65536 - 9) } } }, 'INVALID_PROFILE'],
    [{ action: 'calibrate', connection_id: 'conn-1', args: { model: 'm', profile: {} } }, 'INVALID_ACTION'],
    [{ action: 'calibrate', connection_id: 'conn-1', args: { model: 'm', backend: 'CUDA', profile: {} } }, 'INVALID_CALIBRATION'],
    [{ action: 'calibrate', connection_id: 'conn-1', args: { model: 'm', backend: 'cpu', profile: {} } }, 'INVALID_CALIBRATION'],
    [{ action: 'calibrate', connection_id: 'conn-1', args: { model: 'm', backend: 'cuda', profile: 'p' } }, 'INVALID_CALIBRATION'],
    [{ action: 'calibrate', connection_id: 'conn-1', args: { model: 'm', backend: 'cuda', profile: { pad: 'p'.repeat(65536 - 9) } } }, 'INVALID_CALIBRATION'],
    [{ action: 'probe', connection_id: 'conn-1', args: { model: 'm', text: ' \n\t ', request_id: uuid } }, 'INVALID_TEST_REQUEST'],
    [{ action: 'probe', connection_id: 'conn-1', args: { model: 'm', text: '', request_id: 'not-a-uuid' } }, 'INVALID_TEST_REQUEST'],
    [{ action: 'probe', connection_id: 'conn-1', args: { model: 'm', text: 'x'.repeat(65537), request_id: uuid } }, 'INVALID_TEST_REQUEST'],
    [{ action: 'probe', connection_id: 'conn-1', args: { model: 'm', text: 'OK' } }, 'INVALID_ACTION'],
    [{ action: 'track', connection_id: 'conn-1' }, 'INVALID_ACTION'],
    [{ action: 'track', reference: 'nothing' }, 'UNKNOWN_OPERATION_REFERENCE'],
  ];
  for (const [request, code] of cases) assert.deepEqual(await core.manage(request), failed(code), JSON.stringify(request).slice(0, 120));
  assert.deepEqual(fault.log, []);
  // Exactly 65,536 compact bytes is sent; the ticket's connection serves without "connection_id".
  assert.deepEqual(await manage('save_profile', { model: 'm', profile: { pad: 'p'.repeat(65536 - 10) } }), failed('NOT_FOUND', 404));
  assert.equal(fault.log.at(-1).body.length, 65536);
  assert.deepEqual(await core.manage({ action: 'status', ticket: 'ticket-1' }), failed('NOT_FOUND', 404));
  assert.deepEqual(await manage('stop_probe', { request_id: 'anything' }), { ok: null });
  assert.deepEqual(await core.manage({ action: 'journal' }), { ok: [] });
  await core.ok('set_current_connection', {});
  assert.deepEqual(await manage('status'), failed('CONNECTION_REQUIRED'));
});

// Follows a journal entry as the front-end does, until the server reports an end.
async function trackedToEnd(manage, reference, extra = {}) {
  let answer;
  await waitUntil(async () => {
    answer = await manage({ action: 'track', reference, use_admin: true, ...extra });
    assert.ok('ok' in answer, JSON.stringify(answer));
    return !['running', 'tracking', 'unknown'].includes(answer.ok.record.status);
  }, () => `entry ${reference}: ${JSON.stringify(answer)}`, 60000);
  return answer.ok;
}

const profile = { revision: 1, engine: 'standin-engine', backend: 'cpu', device: null, gpu_layers: 0, context: 4096, threads: 1, batch: 512 };
const gpu = { layers: 999, devices: [{ name: 'CUDA0', pci: '0000:01:00.0' }] };
const journalText = (database) => sqlite3(database, "SELECT value FROM meta WHERE key='server_operations'");

test('profiles, backends and calibrations on the stand-in GPU, followed in the journal across a restart', { timeout: 180000 }, async (t) => {
  const dataDir = securedDataDir([]);
  const installed = installModel(dataDir, { profile, knobs: { ...gpu, layer_limit: 300 }, engineBackend: 'cuda', context: 65536 });
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const chatDir = join(tempDir(), 'chat');
  const first = await managing(t, server.base, { dataDir: chatDir });
  const { manage, admin, core } = first;
  assert.equal((await manage('login', { username: 'admin', password })).ok.active, true);

  const read = await admin('profile', { model: 'standin-model' });
  for (const [name, value] of Object.entries(profile)) assert.deepEqual(read.ok.profile[name], value, name);
  const saved = await admin('save_profile', { model: 'standin-model', profile: { ...read.ok.profile, threads: 2 } });
  assert.equal(saved.ok.profile.threads, 2, JSON.stringify(saved));
  assert.equal(JSON.parse(readFileSync(join(dataDir, 'profiles.json'), 'utf8'))['standin-model'].threads, 2);
  assert.deepEqual(await admin('save_profile', { model: 'standin-model', profile: { ...read.ok.profile, threads: 3 } }), failed('REVISION_CONFLICT', 409));
  const listed = await admin('backends', { model: 'standin-model' });
  assert.ok(listed.ok.backends.some((b) => b.backend === 'cuda' && b.availability === 'available'), JSON.stringify(listed));
  assert.equal((await admin('backends', { model: 'standin-model', engine: 'standin-engine' })).ok.engine, 'standin-engine');

  // A calibration: admitted, acknowledged, followed to its result.
  const current = saved.ok.profile;
  const started = await admin('calibrate', { model: 'standin-model', backend: 'cuda', profile: current });
  const entry = started.ok;
  assert.deepEqual(Object.keys(entry), ['reference', 'connection_id', 'origin', 'kind', 'target', 'operation_id', 'status', 'created_at', 'error', 'parameters']);
  assert.equal(entry.status, 'tracking', JSON.stringify(entry));
  assert.match(entry.operation_id, /^[0-9a-f-]{36}$/);
  assert.deepEqual([entry.connection_id, entry.origin, entry.kind, entry.target, entry.error], ['conn-1', server.base, 'calibration', 'standin-model', null]);
  assert.deepEqual(entry.parameters, { backend: 'cuda', engine: 'standin-engine', context: current.context, revision: current.revision });
  const done = await trackedToEnd(core.manage.bind(core), entry.reference);
  assert.equal(done.record.status, 'completed', JSON.stringify(done));
  assert.equal(done.operation.id, entry.operation_id);
  assert.equal(done.operation.result.gpu_layers, 300);
  assert.deepEqual(Object.keys(done), ['record', 'operation']);

  // The stored form: compact, ten keys in order, nulls written.
  const stored = journalText(first.database);
  assert.equal(stored, JSON.stringify([{ ...entry, status: 'completed' }]));

  // A calibration that never gets going: still active it cannot be forgotten; cancelled it can.
  writeFileSync(installed.knobFile, JSON.stringify({ ...JSON.parse(readFileSync(installed.knobFile, 'utf8')), hang_health: true }));
  const hanging = (await admin('calibrate', { model: 'standin-model', backend: 'cuda', profile: current })).ok;
  assert.equal(hanging.status, 'tracking', JSON.stringify(hanging));
  const running = await core.manage({ action: 'track', reference: hanging.reference, use_admin: true });
  assert.equal(running.ok.record.status, 'running');
  assert.deepEqual(await core.manage({ action: 'forget_operation', reference: hanging.reference }), failed('OPERATION_STILL_ACTIVE'));
  assert.deepEqual(await core.manage({ action: 'cancel_operation', reference: hanging.reference, use_admin: true }), { ok: { accepted: true } });
  const cancelled = await trackedToEnd(core.manage.bind(core), hanging.reference);
  assert.equal(cancelled.record.status, 'cancelled');
  assert.deepEqual(await core.manage({ action: 'forget_operation', reference: hanging.reference }), { ok: null });
  assert.deepEqual((await core.manage({ action: 'journal' })).ok.map((e) => e.reference), [entry.reference]);
  await core.close();

  // After a restart whose current connection is another one: the entry is not followed until
  // it is resumed through a ticket for the same address; another port is refused.
  const second = await managing(t, server.base, { dataDir: chatDir });
  await second.core.ok('set_current_connection', { connection: { id: 'conn-2', url: server.base } });
  const track = () => second.core.manage({ action: 'track', reference: entry.reference });
  assert.deepEqual(await track(), failed('OPERATION_CONNECTION_REQUIRED'));
  await second.core.ok('put_connection_test', { ticket: 'elsewhere', connection: { id: 'conn-3', url: 'http://127.0.0.1:1' } });
  assert.deepEqual(await second.core.manage({ action: 'resume_operation', reference: entry.reference, ticket: 'elsewhere' }), failed('OPERATION_CONNECTION_REQUIRED'));
  assert.deepEqual(await second.core.manage({ action: 'resume_operation', reference: entry.reference, connection_id: 'conn-1' }), failed('CHAT_CONNECTION_CHANGED'));
  await second.core.ok('put_connection_test', { ticket: 'same', connection: { id: 'conn-3', url: server.base } });
  const resumed = await second.core.manage({ action: 'resume_operation', reference: entry.reference, ticket: 'same' });
  assert.equal(resumed.ok.connection_id, 'conn-3');
  assert.equal(JSON.parse(journalText(second.database))[0].connection_id, 'conn-3');
  // The ticket's connection serves the entry, with the session logged in on it.
  assert.equal((await second.core.manage({ action: 'login', ticket: 'same', args: { username: 'admin', password } })).ok.active, true);
  const followed = await second.core.manage({ action: 'track', reference: entry.reference, use_admin: true });
  assert.equal(followed.ok.record.status, 'completed', JSON.stringify(followed));
});

const probe = (manage, text, requestId = randomUUID(), model = 'standin-model') =>
  manage('probe', { model, text, request_id: requestId });

test('probes on the stand-in engine: answers, the 64-token limit, four at once, a stop that answers at once', { timeout: 120000 }, async (t) => {
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference', 'read'] }]);
  const installed = installModel(dataDir, { profile });
  const knobs = JSON.parse(readFileSync(installed.knobFile, 'utf8'));
  const setKnobs = (more) => writeFileSync(installed.knobFile, JSON.stringify({ ...knobs, ...more }));
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const { core, manage } = await managing(t, server.base, { key });

  setKnobs({ reply_text: 'All good.' });
  const answer = await probe(manage, 'OK');
  assert.deepEqual(Object.keys(answer.ok), ['text', 'status', 'input_tokens', 'model']);
  assert.equal(answer.ok.status, 'completed');
  assert.match(answer.ok.text, /All good/);
  assert.ok(Number.isInteger(answer.ok.input_tokens) && answer.ok.input_tokens >= 1);
  assert.equal(answer.ok.model, 'standin-model');
  setKnobs({ reply_text: Array.from({ length: 200 }, (_, i) => `word${i}`).join(' ') });
  const long = await probe(manage, 'Tell me everything');
  assert.equal(long.ok.status, 'incomplete', JSON.stringify(long).slice(0, 200));
  assert.ok(long.ok.text.length > 0);
  assert.deepEqual(await probe(manage, 'OK', randomUUID(), 'no-such-model'), failed('MODEL_NOT_AVAILABLE'));

  // Four slow probes run; a fifth, or a second with a running id, is refused at once.
  setKnobs({ prompt_ms: 4000 });
  const ids = [randomUUID(), randomUUID(), randomUUID(), randomUUID()];
  const waiting = ids.map((id) => probe(manage, 'OK', id));
  // Asked of the backend, not with a fifth probe: one sent before all four are registered
  // would take a place itself.
  await waitUntil(async () => (await core.ok('running_probes')).length === 4, () => 'four probes registered');
  assert.deepEqual(await probe(manage, 'OK'), failed('ACTIVE_CHAT_LIMIT'));
  assert.deepEqual(await probe(manage, 'OK', ids[0]), failed('ACTIVE_CHAT_LIMIT'));
  const stoppedAt = Date.now();
  assert.deepEqual(await manage('stop_probe', { request_id: ids[0] }), { ok: null });
  assert.deepEqual(await waiting[0], failed('REQUEST_CANCELLED'));
  assert.ok(Date.now() - stoppedAt < 2000, `${Date.now() - stoppedAt} ms`);
  for (const id of ids.slice(1)) await manage('stop_probe', { request_id: id });
  for (const result of await Promise.all(waiting.slice(1))) assert.deepEqual(result, failed('REQUEST_CANCELLED'));
  // The id is free again once its probe ended; closing refuses new probes.
  setKnobs({ reply_text: 'Again.' });
  assert.equal((await probe(manage, 'OK', ids[0])).ok.status, 'completed');
  await core.ok('set_closing', { closing: true });
  assert.deepEqual(await probe(manage, 'OK'), failed('APP_CLOSING'));
});

test('a probe on the real engine with the tiny model', { timeout: 600000, skip: realEngineFolder() === null && 'the real engine is not built' }, async (t) => {
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference'] }]);
  installModel(dataDir, { engine: 'real', profile });
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const { manage } = await managing(t, server.base, { key });
  let answer;
  await waitUntil(async () => {
    answer = await probe(manage, 'Say OK.');
    return 'ok' in answer || answer.error.code !== 'MODEL_NOT_READY';
  }, () => JSON.stringify(answer), 120000);
  assert.ok('ok' in answer, JSON.stringify(answer));
  assert.ok(['completed', 'incomplete'].includes(answer.ok.status));
  assert.equal(typeof answer.ok.text, 'string');
  assert.ok(answer.ok.input_tokens >= 1);
});

// A journal entry as the Part stores it, for seeding.
const seeded = (i, fields = {}) => ({
  reference: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
  connection_id: 'conn-1', origin: 'http://127.0.0.1:9', kind: 'install', target: `offer-${i}`,
  operation_id: null, status: 'completed', created_at: 1700000000000 + i, error: null, parameters: { engine: null }, ...fields,
});

test('starting operations on a scripted server: each kind of answer in the journal, the lock held across a slow start', { timeout: 120000 }, async (t) => {
  let start = json(202, { id: uuid });
  let hold = null;
  const fault = await faultServer(t, {
    'POST /api/v1/installations': (q, r, b) => (hold ? hold.push(() => start(q, r, b)) : start(q, r, b)),
    'POST /api/v1/models/m1/calibration': json(202, { id: uuid }),
    'GET /api/v1/operations': json(200, { data: [{ id: 'other' }, { id: uuid, status: 'paused', phase: 'x' }] }),
    'DELETE /api/v1/installed/m1': json(200, { removed: true }),
  });
  const { core, manage, database } = await managing(t, fault.base);
  let n = 0;
  const install = (offer = `offer-${++n}`, engine) => manage('install', { offer, plan_token: 'p'.repeat(8192), engine });

  const cases = [
    [json(202, { id: uuid }), 'tracking', uuid, null],
    [json(202, { id: uuid.toUpperCase() }), 'tracking', uuid.toUpperCase(), null],
    [json(202, { id: `{${uuid}}` }), 'tracking', `{${uuid}}`, null],
    [json(202, { id: `urn:uuid:${uuid}` }), 'tracking', `urn:uuid:${uuid}`, null],
    [json(202, { id: uuid.replaceAll('-', '') }), 'tracking', uuid.replaceAll('-', ''), null],
    [json(202, { id: 'not-a-uuid' }), 'admission_unknown', null, 'INVALID_SERVER_RESPONSE'],
    [json(202, {}), 'admission_unknown', null, 'INVALID_SERVER_RESPONSE'],
    [json(202, { id: 7 }), 'admission_unknown', null, 'INVALID_SERVER_RESPONSE'],
    [apiError(409, 'INSTALLATION_PLAN_CHANGED'), 'rejected', null, 'INSTALLATION_PLAN_CHANGED'],
    [apiError(507, 'INSTALLATION_SPACE_REQUIRED'), 'rejected', null, 'INSTALLATION_SPACE_REQUIRED'],
    [apiError(503, 'ALREADY_INSTALLED'), 'rejected', null, 'ALREADY_INSTALLED'],
    [json(503, '<html>proxy</html>'), 'admission_unknown', null, 'INVALID_SERVER_RESPONSE'],
    [json(503, { message: 'busy' }), 'admission_unknown', null, 'SERVER_REQUEST_FAILED'],
    [json(507, '<html>full</html>'), 'admission_unknown', null, 'INVALID_SERVER_RESPONSE'],
    [json(404, { nothing: true }), 'rejected', null, 'SERVER_REQUEST_FAILED'],
  ];
  for (const [reply, status, operationId, error] of cases) {
    start = reply;
    const answer = await install();
    assert.ok('ok' in answer, JSON.stringify(answer));
    assert.deepEqual([answer.ok.status, answer.ok.operation_id, answer.ok.error], [status, operationId, error], `${status} ${error}`);
  }
  const engineEntry = (await install(undefined, 'engine-1')).ok;
  assert.deepEqual(engineEntry.parameters, { engine: 'engine-1' });
  assert.deepEqual(JSON.parse(fault.log.findLast((r) => r.path === '/api/v1/installations').body), { offer: engineEntry.target, plan_token: 'p'.repeat(8192), engine: 'engine-1' });
  const calibration = (await manage('calibrate', { model: 'm1', backend: 'vulkan', profile: { threads: 2 } })).ok;
  assert.deepEqual(calibration.parameters, { backend: 'vulkan', engine: null, context: null, revision: null });

  // An entry whose start is unknown blocks that start on this server until it is forgotten.
  const unknown = (await core.manage({ action: 'journal' })).ok.find((e) => e.error === 'INVALID_SERVER_RESPONSE' && e.status === 'admission_unknown');
  assert.deepEqual(await install(unknown.target), failed('OPERATION_ADMISSION_UNKNOWN'));
  assert.deepEqual(await core.manage({ action: 'track', reference: unknown.reference }), failed('OPERATION_ADMISSION_UNKNOWN'));
  assert.deepEqual(await core.manage({ action: 'cancel_operation', reference: unknown.reference }), failed('OPERATION_ADMISSION_UNKNOWN'));
  assert.deepEqual(await core.manage({ action: 'forget_operation', reference: unknown.reference }), { ok: null });
  start = json(202, { id: uuid });
  assert.equal((await install(unknown.target)).ok.status, 'tracking');
  // A tracked entry: a status the program does not know reads "unknown", the object unchanged.
  const tracked = (await core.manage({ action: 'journal' })).ok.find((e) => e.operation_id === uuid);
  const followed = await core.manage({ action: 'track', reference: tracked.reference });
  assert.deepEqual(followed.ok, { record: { ...tracked, status: 'unknown' }, operation: { id: uuid, status: 'paused', phase: 'x' } });
  const braces = (await core.manage({ action: 'journal' })).ok.find((e) => e.operation_id === `{${uuid}}`);
  assert.deepEqual(await core.manage({ action: 'track', reference: braces.reference }), failed('UNKNOWN_OPERATION'));

  // A slow 202 holds the journal lock: other changes wait, the listing does not.
  hold = [];
  const slow = install('slow-offer');
  await waitUntil(() => hold.length === 1, () => 'the slow start');
  const waiters = [install('another-offer'), manage('remove_model', { model: 'm1' }), core.manage({ action: 'forget_operation', reference: tracked.reference })];
  const listing = await core.manage({ action: 'journal' });
  assert.equal(listing.ok.at(-1).target, 'slow-offer');
  assert.equal(listing.ok.at(-1).status, 'admission_unknown');
  assert.ok(!fault.log.some((r) => r.path === '/api/v1/installed/m1'));
  const settled = [];
  waiters.forEach((p, i) => p.then(() => settled.push(i)));
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual(settled, []);
  const release = hold;
  hold = null;
  release[0]();
  assert.equal((await slow).ok.status, 'tracking');
  const [another, removed, forgotten] = await Promise.all(waiters);
  assert.equal(another.ok.status, 'tracking');
  assert.deepEqual(removed, { ok: { removed: true } });
  assert.deepEqual(forgotten, failed('OPERATION_STILL_ACTIVE'));
  assert.deepEqual(settled.sort(), [0, 1, 2]);

  // The journal on disk is what the listing shows.
  assert.deepEqual(JSON.parse(journalText(database)), (await core.manage({ action: 'journal' })).ok);
});

test('a start that never answers ends at 15 s and frees the lock; a helper killed during a start leaves it unknown', { timeout: 120000 }, async (t) => {
  const fault = await faultServer(t, {
    'POST /api/v1/installations': () => {},
    'DELETE /api/v1/installed/m1': json(200, { removed: true }),
  });
  const chatDir = join(tempDir(), 'chat');
  const first = await managing(t, fault.base, { dataDir: chatDir });
  const began = Date.now();
  const timedOut = await first.manage('install', { offer: 'offer-1', plan_token: 'plan' });
  assert.deepEqual([timedOut.ok.status, timedOut.ok.error], ['admission_unknown', 'SERVER_TIMEOUT']);
  assert.ok(Date.now() - began >= 14500 && Date.now() - began < 30000, `${Date.now() - began} ms`);
  assert.deepEqual(await first.manage('remove_model', { model: 'm1' }), { ok: { removed: true } });

  // Killed while the server holds its answer: the entry stays "admission_unknown".
  const pending = first.manage('install', { offer: 'offer-2', plan_token: 'plan' });
  pending.catch(() => {});
  await waitUntil(() => fault.log.filter((r) => r.path === '/api/v1/installations').length === 2, () => 'the second start');
  await first.core.kill();
  const second = await managing(t, fault.base, { dataDir: chatDir });
  const journal = (await second.core.manage({ action: 'journal' })).ok;
  assert.deepEqual(journal.map((e) => [e.target, e.status, e.operation_id, e.error]), [
    ['offer-1', 'admission_unknown', null, 'SERVER_TIMEOUT'],
    ['offer-2', 'admission_unknown', null, null],
  ]);
  assert.deepEqual(await second.manage('install', { offer: 'offer-2', plan_token: 'plan' }), failed('OPERATION_ADMISSION_UNKNOWN'));
  // On another server the same start is admitted.
  const other = await faultServer(t, { 'POST /api/v1/installations': json(202, { id: uuid }) });
  await second.core.ok('put_connection_test', { ticket: 'other', connection: { id: 'conn-5', url: other.base } });
  assert.equal((await second.core.manage({ action: 'install', ticket: 'other', args: { offer: 'offer-2', plan_token: 'plan' } })).ok.status, 'tracking');
});

test('the stored journal: its limits on loading and on admission', { timeout: 60000 }, async (t) => {
  const fault = await faultServer(t, { 'POST /api/v1/installations': json(202, { id: uuid }) });
  const { core, manage, database } = await managing(t, fault.base);
  const store = (value) => core.ok('write_meta', { key: 'server_operations', value });
  const journal = () => core.manage({ action: 'journal' });

  for (const [text, code] of [
    [JSON.stringify(Array.from({ length: 129 }, (_, i) => seeded(i))), 'INVALID_OPERATION_JOURNAL'],
    [`[${' '.repeat(524287)}]`, 'INVALID_OPERATION_JOURNAL'],
    [JSON.stringify([seeded(1, { created_at: -1 })]), 'INVALID_DATA'],
    [JSON.stringify([seeded(1)]).replace('"created_at":1700000000001', '"created_at":1.5'), 'INVALID_DATA'],
    [JSON.stringify([{ ...seeded(1), parameters: undefined }]), 'INVALID_DATA'],
  ]) {
    await store(text);
    assert.deepEqual(await journal(), failed(code));
    assert.deepEqual(await manage('install', { offer: 'o', plan_token: 'p' }), failed(code));
    assert.equal(journalText(database), text);
  }
  await store(`[${' '.repeat(524286)}]`);
  assert.deepEqual(await journal(), { ok: [] });

  // 16 active entries refuse a start, whatever else the journal holds; 15 admit it.
  const active = Array.from({ length: 16 }, (_, i) => seeded(i, { status: i % 2 ? 'running' : 'admission_unknown' }));
  await store(JSON.stringify(active));
  assert.deepEqual(await manage('install', { offer: 'o', plan_token: 'p' }), failed('OPERATION_LIMIT'));
  await store(JSON.stringify(active.slice(1)));
  assert.equal((await manage('install', { offer: 'o', plan_token: 'p' })).ok.status, 'tracking');

  // A full journal drops its oldest finished entry, the others keep their order.
  const full = Array.from({ length: 128 }, (_, i) => seeded(i, { status: i < 4 ? 'running' : 'completed' }));
  await store(JSON.stringify(full));
  const added = (await manage('install', { offer: 'new', plan_token: 'p' })).ok;
  const after = JSON.parse(journalText(database));
  assert.equal(after.length, 128);
  assert.deepEqual(after.slice(0, 127), [...full.slice(0, 4), ...full.slice(5)]);
  assert.deepEqual(after[127], added);
  await store(JSON.stringify(Array.from({ length: 128 }, (_, i) => seeded(i, { status: 'running' }))));
  assert.deepEqual(await manage('install', { offer: 'new', plan_token: 'p' }), failed('OPERATION_LIMIT'));

  // Entries with one reference: the first is acted on; a rejected one may be forgotten.
  await store(JSON.stringify([seeded(1, { status: 'rejected' }), seeded(1, { status: 'running' })]));
  assert.deepEqual(await core.manage({ action: 'forget_operation', reference: seeded(1).reference }), { ok: null });
  assert.deepEqual((await journal()).ok.map((e) => e.status), ['running']);
  assert.deepEqual(await core.manage({ action: 'forget_operation', reference: seeded(1).reference }), failed('OPERATION_STILL_ACTIVE'));
});

test('installation from the catalog through the management actions, with the server refusing starts', { timeout: 240000 }, async (t) => {
  const { start, key, model } = await catalogSetUp(t, { scopes: ['download', 'read', 'inference'] });
  const server = await start();
  const { core, manage } = await managing(t, server.base, { key });

  assert.deepEqual((await manage('installed')).ok.data, []);
  const catalog = (await manage('catalog')).ok;
  assert.ok(catalog.catalog.offers.some((o) => o.id === model.id));
  assert.ok((await manage('refresh_catalog')).ok.catalog.offers.some((o) => o.id === model.id));
  const preview = (await manage('preview', { offer: model.id, engine: null })).ok;
  assert.equal(preview.can_install, true, JSON.stringify(preview));

  // A plan that does not match is refused before any operation exists.
  const stale = (await manage('install', { offer: model.id, plan_token: '0'.repeat(64) })).ok;
  assert.equal(stale.status, 'rejected', JSON.stringify(stale));
  assert.match(stale.error, /^[A-Z_]+$/);
  const entry = (await manage('install', { offer: model.id, plan_token: preview.plan_token })).ok;
  assert.equal(entry.status, 'tracking', JSON.stringify(entry));
  assert.deepEqual(entry.parameters, { engine: null });
  const done = await trackedToEnd(core.manage.bind(core), entry.reference, { use_admin: false });
  assert.equal(done.record.status, 'completed', JSON.stringify(done));
  assert.deepEqual(done.operation.result, { installed: true });
  assert.ok((await manage('installed')).ok.data.some((o) => o.id === model.id));
  // Discovery through a ticket leaves the application's discovery alone; through the current
  // connection it replaces it.
  await core.ok('put_connection_test', { ticket: 'look', connection: { id: 'conn-7', url: server.base, has_key: true }, key });
  assert.ok((await core.manage({ action: 'discovery', ticket: 'look' })).ok.models.some((m) => m.id === model.id));
  assert.equal(await core.ok('backend_discovery'), null);
  await waitUntil(async () => (await manage('discovery')).ok?.models.some((m) => m.id === model.id), () => 'the model in discovery');
  assert.ok((await core.ok('backend_discovery')).models.some((m) => m.id === model.id));

  // Installed already: the server's 503 with its own error body is a definite refusal.
  const again = (await manage('install', { offer: model.id, plan_token: preview.plan_token })).ok;
  assert.deepEqual([again.status, again.error], ['rejected', 'ALREADY_INSTALLED']);
  assert.equal((await manage('install', { offer: model.id, plan_token: preview.plan_token })).ok.status, 'rejected');

  assert.deepEqual(await manage('remove_model', { model: model.id }), { ok: { removed: true } });
  assert.ok(!(await manage('installed')).ok.data.some((o) => o.id === model.id));
  assert.deepEqual((await core.manage({ action: 'journal' })).ok.map((e) => e.status), ['rejected', 'completed', 'rejected', 'rejected']);
});

test('a storage root too small for the download: the 507 is a definite refusal in the journal', async (t) => {
  const { dataDir, start, key, model } = await catalogSetUp(t, { scopes: ['download', 'read'] });
  const folder = join(tempDir('korvel-storage-'), 'small');
  mkdirSync(folder);
  writeLayout(dataDir, join(folder, 'components'), 2);
  const server = await start({ wrap: withTmpfs(folder, 256 * 1024) });
  const { core, manage } = await managing(t, server.base, { key });
  const preview = (await manage('preview', { offer: model.id })).ok;
  assert.equal(preview.reason, 'INSTALLATION_SPACE_REQUIRED');
  const refused = (await manage('install', { offer: model.id, plan_token: preview.plan_token })).ok;
  assert.deepEqual([refused.status, refused.operation_id, refused.error], ['rejected', null, 'INSTALLATION_SPACE_REQUIRED']);
  // Not blocking: the next start is sent (and refused) again.
  assert.equal((await manage('install', { offer: model.id, plan_token: preview.plan_token })).ok.status, 'rejected');
  assert.deepEqual(await core.manage({ action: 'forget_operation', reference: refused.reference }), { ok: null });
});

test('a probe of a model whose signed knowledge lists the effort "none" reaches the count with that effort', { timeout: 120000 }, async (t) => {
  const set = buildCapabilities(undefined, { engineProgram: standinEngine });
  const wevra = await startWevra({ tree: set.root });
  t.after(() => wevra.stop());
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference', 'read'] }]);
  const { model, engine } = installCapabilitySet(dataDir, set);
  writeFileSync(join(dataDir, 'engines', engine.id, `${engine.executable}.knobs.json`), JSON.stringify({}));
  writeFileSync(join(dataDir, 'profiles.json'), JSON.stringify({ [model.id]: cpuProfile(engine.id) }));
  const options = wevra.serverOptions();
  const server = await startServer({ dataDir, env: options.env, wrap: options.wrap });
  t.after(() => server.stop());
  const { manage } = await managing(t, server.base, { key });
  let described;
  await waitUntil(async () => {
    described = (await manage('discovery')).ok?.models.find((m) => m.id === model.id);
    return described?.reasoning?.efforts?.includes('none');
  }, () => `the model's knowledge: ${JSON.stringify(described)}`);
  // The server takes the effort (a model without it would be refused for the reasoning), but
  // the fixture's knowledge proves no exact count, so the count is refused.
  assert.deepEqual(await probe(manage, 'OK', randomUUID(), model.id), failed('COUNT_UNQUALIFIED', 400));
});

test('probe requests on a scripted server: the two bodies, a count of 0, a failed generation', async (t) => {
  let count = { object: 'response.input_tokens', input_tokens: 0 };
  let reply = { status: 'failed', output: [] };
  const record = (id, efforts) => ({ id, can_submit: true, capabilities: {}, attachments: {}, reasoning: { efforts } });
  const fault = await faultServer(t, {
    'GET /api/v1/capabilities': json(200, { inference_models: { path: '/api/v1/inference/models' } }),
    'GET /api/v1/inference/models': json(200, { data: [record('thinker', ['none', 'low']), record('plain', ['low'])] }),
    'GET /v1/models': json(200, { object: 'list', data: [{ id: 'thinker' }, { id: 'plain' }] }),
    'POST /v1/responses/input_tokens': (q, r) => json(200, count)(q, r),
    'POST /v1/responses': (q, r) => json(200, reply)(q, r),
  });
  const { manage } = await managing(t, fault.base, { key: 'probe-key' });
  const posted = () => fault.log.splice(0).filter((r) => r.method === 'POST');

  assert.deepEqual(await probe(manage, 'OK', randomUUID(), 'thinker'), failed('INVALID_SERVER_RESPONSE'));
  assert.deepEqual(posted().map((r) => [r.path, r.body]), [['/v1/responses/input_tokens', '{"model":"thinker","input":"OK","reasoning":{"effort":"none"}}']]);
  count = { input_tokens: 3 };
  assert.deepEqual(await probe(manage, ' OK ', randomUUID(), 'thinker'), failed('GENERATION_FAILED'));
  const [counted, generated] = posted();
  assert.equal(generated.body, '{"model":"thinker","input":" OK ","reasoning":{"effort":"none"},"max_output_tokens":64,"store":false,"stream":false}');
  assert.equal(generated.headers.authorization, 'Bearer probe-key');
  assert.equal(counted.headers.cookie, undefined);
  reply = { status: 'incomplete', output: [{ type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'Partly' }] }] };
  assert.deepEqual(await probe(manage, 'OK', randomUUID(), 'plain'), { ok: { text: 'Partly', status: 'incomplete', input_tokens: 3, model: 'plain' } });
  assert.equal(posted()[1].body, '{"model":"plain","input":"OK","max_output_tokens":64,"store":false,"stream":false}');
});
