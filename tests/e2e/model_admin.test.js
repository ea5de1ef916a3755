// The model profile routes and the engine unload route against the real server with an
// administrator password and client keys, one model installed on the stand-in engine: the
// default profile, a save under the revision written to profiles.json and read back after a
// restart, refused saves that leave the file as it was, and the unload of a loaded engine
// (its whole process group gone, `runtime` null) next to its refusal while a job loads or
// runs.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { installModel } from './lib/installed.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, waitUntil } from './lib/server.js';

const password = 'correct horse battery';
const readKey = token();
const configureKey = token();
const inferenceKey = token();
const keys = [
  { key: readKey, scopes: ['read'] },
  { key: configureKey, scopes: ['configure', 'read'] },
  { key: inferenceKey, scopes: ['inference'] },
];
const profilePath = '/api/v1/models/standin-model/profile';

// An answer's status and body. State-changing calls carry a JSON content type unless
// `contentType` says otherwise (null: none).
async function call(server, method, path, { key, body, headers = {}, contentType = 'application/json' } = {}) {
  const response = await fetch(`${server.base}${path}`, {
    method,
    headers: {
      ...(key ? { authorization: `Bearer ${key}` } : {}),
      ...(method !== 'GET' && contentType !== null ? { 'content-type': contentType } : {}),
      ...headers,
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, text, body: text === '' ? null : JSON.parse(text) };
}

// "STATUS" or "STATUS CODE" for an error body.
const outcome = (answer) => (answer.body?.error ? `${answer.status} ${answer.body.error.code}` : `${answer.status}`);

async function serverWith(t, installOptions = {}) {
  const dataDir = securedDataDir(keys);
  const installed = installModel(dataDir, installOptions);
  const handle = { server: await startServer({ dataDir }), dataDir, installed };
  t.after(async () => {
    await handle.server.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });
  return handle;
}

test('a model answers its default profile; a save is checked against the revision, written and read back after a restart', async (t) => {
  // The offer's context is larger than a default profile starts with.
  const handle = await serverWith(t, { context: 32768 });
  const file = join(handle.dataDir, 'profiles.json');

  const first = await call(handle.server, 'GET', profilePath, { key: readKey });
  assert.equal(first.status, 200, first.text);
  assert.deepEqual(Object.keys(first.body), ['profile', 'model', 'engine']);
  const defaults = { revision: 1, engine: 'standin-engine', backend: 'auto', device: null, gpu_layers: 0, context: 8192, threads: 0, batch: 512 };
  assert.deepEqual(first.body.profile, defaults);
  assert.deepEqual(Object.keys(first.body.profile), Object.keys(defaults));
  assert.equal(first.body.model.id, 'standin-model');
  assert.equal(first.body.engine.id, 'standin-engine');

  const wanted = { ...defaults, backend: 'cpu', context: 32768, threads: 2, batch: 256 };
  const saved = await call(handle.server, 'PUT', profilePath, { key: configureKey, body: wanted });
  assert.equal(saved.status, 200, saved.text);
  const stored = { ...wanted, revision: 2 };
  assert.deepEqual(saved.body, { profile: stored, applies_to: 'new_jobs', pending_jobs_keep_profile: true });
  const written = readFileSync(file, 'utf8');
  assert.equal(written, JSON.stringify({ 'standin-model': stored }, null, 2));
  assert.deepEqual((await call(handle.server, 'GET', profilePath, { key: readKey })).body.profile, stored);

  // Every refusal leaves the file and the profile in force as they were.
  const refusals = [
    ['the revision just replaced', { key: configureKey, body: wanted }, '409 REVISION_CONFLICT'],
    ['a key without "configure"', { key: readKey, body: stored }, '403 ACCESS_DENIED'],
    ['no key', { body: stored }, '401 ACCESS_DENIED'],
    ['no JSON content type', { key: configureKey, body: stored, contentType: null }, '415 JSON_REQUIRED'],
    ['a key the record does not have', { key: configureKey, body: { ...stored, notes: 'x' } }, '422 INVALID_REQUEST'],
    ['batch below 32', { key: configureKey, body: { ...stored, batch: 16 } }, '400 INVALID_PROFILE'],
    ['a device read as an option', { key: configureKey, body: { ...stored, device: '--rpc' } }, '400 INVALID_PROFILE'],
    ['context above the model', { key: configureKey, body: { ...stored, context: 32769 } }, '400 MODEL_ENGINE_INCOMPATIBLE'],
    ['an engine the model does not list', { key: configureKey, body: { ...stored, engine: 'other-engine' } }, '400 MODEL_ENGINE_INCOMPATIBLE'],
    ['a backend the engine lacks', { key: configureKey, body: { ...stored, backend: 'cuda' } }, '400 BACKEND_UNAVAILABLE'],
  ];
  for (const [name, options, expected] of refusals) {
    const answer = await call(handle.server, 'PUT', profilePath, options);
    assert.equal(outcome(answer), expected, `${name}: ${answer.text}`);
    assert.equal(readFileSync(file, 'utf8'), written, name);
  }
  const unknown = await call(handle.server, 'PUT', '/api/v1/models/no-such-model/profile', { key: configureKey, body: stored });
  assert.equal(outcome(unknown), '400 MODEL_NOT_INSTALLED');
  assert.equal(outcome(await call(handle.server, 'GET', '/api/v1/models/no-such-model/profile', { key: readKey })), '400 MODEL_NOT_INSTALLED');
  assert.equal(readFileSync(file, 'utf8'), written);

  // A job admitted now runs its engine with the saved profile.
  const job = await call(handle.server, 'POST', '/api/v1/jobs', {
    key: inferenceKey,
    body: { request: { model: 'standin-model', messages: [{ role: 'user', content: 'Hi' }] } },
  });
  assert.equal(job.status, 202, job.text);
  await waitUntil(
    async () => (await call(handle.server, 'GET', `/api/v1/jobs/${job.body.id}`, { key: inferenceKey })).body.job.status === 'completed',
    () => 'the job completed',
  );
  const argv = handle.installed.requests().find((entry) => entry.argv).argv;
  const after = (flag) => argv[argv.indexOf(flag) + 1];
  assert.deepEqual([after('--ctx-size'), after('--batch-size'), after('--threads')], ['32768', '256', '2']);

  await handle.server.stop();
  handle.server = await startServer({ dataDir: handle.dataDir });
  const reread = await call(handle.server, 'GET', profilePath, { key: readKey });
  assert.deepEqual(reread.body.profile, stored);
  assert.equal(readFileSync(file, 'utf8'), written);
  const next = await call(handle.server, 'PUT', profilePath, { key: configureKey, body: { ...stored, threads: 4 } });
  assert.equal(next.status, 200, next.text);
  assert.equal(next.body.profile.revision, 3);
});

// Whether the process runs (a zombie counts as gone).
const alive = (pid) => {
  if (!existsSync(`/proc/${pid}/stat`)) return false;
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
};

// The live (not zombie) processes of the process group `pgid`.
const liveGroupMembers = (pgid) =>
  readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .filter((name) => {
      try {
        const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
        const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        return Number(pgrp) === pgid && state !== 'Z';
      } catch {
        return false; // ended meanwhile
      }
    });

test('unload stops the loaded engine with its process group and is refused while a job loads or runs', async (t) => {
  // The engine starts a grandchild in its process group: the unload must take it too.
  const handle = await serverWith(t, { knobs: { grandchild: true } });
  const { server, installed } = handle;
  const unload = (options = { key: configureKey }) => call(server, 'POST', '/api/v1/engine/unload', options);
  const runtime = async () => (await call(server, 'GET', '/api/v1/hardware', { key: readKey })).body.runtime;
  const submit = async () => {
    const answer = await call(server, 'POST', '/api/v1/jobs', {
      key: inferenceKey,
      body: { request: { model: 'standin-model', messages: [{ role: 'user', content: 'Hello' }] } },
    });
    assert.equal(answer.status, 202, answer.text);
    return answer.body.id;
  };
  const jobStatus = async (id) => (await call(server, 'GET', `/api/v1/jobs/${id}`, { key: inferenceKey })).body.job.status;
  const engines = () => installed.requests().filter((entry) => entry.argv).map((entry) => entry.pid);

  // Nothing loaded: the same answer.
  const idle = await unload();
  assert.equal(idle.status, 200, idle.text);
  assert.deepEqual(idle.body, { unloaded: true });
  assert.equal(outcome(await unload({ key: readKey })), '403 ACCESS_DENIED');
  assert.equal(outcome(await unload({ key: configureKey, contentType: null })), '415 JSON_REQUIRED');

  // A finished job leaves its engine loaded until the idle time.
  const done = await submit();
  await waitUntil(async () => (await jobStatus(done)) === 'completed', () => 'the first job completed');
  const [pid] = engines();
  const grandchild = installed.requests().find((entry) => entry.grandchild).grandchild;
  assert.ok(alive(pid) && alive(grandchild));
  assert.notEqual(await runtime(), null);

  // With the session cookie, the CSRF value is needed even without a body.
  const login = await call(server, 'POST', '/api/v1/security/login', { body: { username: 'admin', password } });
  assert.equal(login.status, 200, login.text);
  const cookie = { cookie: `korvel_session=${login.body.token}` };
  assert.equal(outcome(await unload({ headers: cookie })), '403 CSRF_REQUIRED');
  assert.ok(alive(pid));

  const unloaded = await unload({ headers: { ...cookie, 'x-csrf-token': login.body.csrf } });
  assert.equal(unloaded.status, 200, unloaded.text);
  assert.deepEqual(unloaded.body, { unloaded: true });
  // Answered after the reap: the engine and everything in its group are gone.
  assert.equal(alive(pid), false);
  // The group got SIGKILL before the reap; its last members may take a moment to die.
  await waitUntil(() => liveGroupMembers(pid).length === 0, () => `the engine's group gone: ${liveGroupMembers(pid)}`);
  assert.equal(alive(grandchild), false);
  assert.equal(await runtime(), null);

  // A job that loads (its engine never becomes ready) or runs (its reply never comes) holds
  // the engine; each next job starts an engine again.
  const busy = [
    ['loading', { hang_health: true }],
    ['running', { stream: { hang_after: 0 } }],
  ];
  for (const [status, knobs] of busy) {
    installed.setKnobs(knobs);
    const started = engines().length;
    const id = await submit();
    await waitUntil(async () => (await jobStatus(id)) === status, () => `a job ${status}`);
    await waitUntil(() => engines().length > started, () => `the engine of the ${status} job`);
    const engine = engines().at(-1);
    assert.equal(outcome(await unload()), '409 ENGINE_BUSY', status);
    assert.ok(alive(engine), `the engine of the ${status} job still runs`);
    assert.equal(await jobStatus(id), status);
    const cancelled = await call(server, 'DELETE', `/api/v1/jobs/${id}`, { key: inferenceKey });
    assert.equal(cancelled.status, 200, cancelled.text);
    await waitUntil(async () => (await jobStatus(id)) === 'cancelled', () => `the ${status} job cancelled`);
  }
});
