// Removing installed components from the real server: refused while a job runs on the
// engine ("ENGINE_BUSY") and while a model still uses the engine ("COMPONENT_IN_USE"); the
// model whose engine is loaded and idle is removed after its engine is stopped, the default
// model is cleared with the settings revision raised by one, and then the engine goes too.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { installModel } from './lib/installed.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, waitUntil } from './lib/server.js';

const key = token();

async function call(server, method, path, body) {
  const response = await fetch(`${server.base}${path}`, {
    method,
    headers: { authorization: `Bearer ${key}`, ...(method === 'GET' ? {} : { 'content-type': 'application/json' }) },
    body: body === undefined ? (method === 'GET' ? undefined : '{}') : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, text, body: text === '' ? null : JSON.parse(text) };
}

const outcome = (answer) => (answer.body?.error ? `${answer.status} ${answer.body.error.code}` : `${answer.status}`);
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test('a removal waits for no job, keeps what is in use and stops an idle engine first', async (t) => {
  const dataDir = securedDataDir([{ key, scopes: ['admin', 'download', 'read', 'inference'] }]);
  const installed = installModel(dataDir);
  const server = await startServer({ dataDir });
  t.after(async () => {
    await server.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });
  const jobStatus = async (id) => (await call(server, 'GET', `/api/v1/jobs/${id}`)).body.job.status;
  const submit = async () => {
    const answer = await call(server, 'POST', '/api/v1/jobs', {
      request: { model: installed.model.id, messages: [{ role: 'user', content: 'Hello' }] },
    });
    assert.equal(answer.status, 202, answer.text);
    return answer.body.id;
  };
  const settingsRevision = () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8')).revision;

  // A job whose reply never comes holds the engine.
  installed.setKnobs({ stream: { hang_after: 0 } });
  const busy = await submit();
  await waitUntil(async () => (await jobStatus(busy)) === 'running', () => 'a running job');
  assert.equal(outcome(await call(server, 'DELETE', `/api/v1/installed/${installed.model.id}`)), '409 ENGINE_BUSY');
  assert.equal((await call(server, 'DELETE', `/api/v1/jobs/${busy}`)).status, 200);
  await waitUntil(async () => (await jobStatus(busy)) === 'cancelled', () => 'the job cancelled');

  // A finished job leaves its engine loaded and idle.
  installed.setKnobs({});
  const done = await submit();
  await waitUntil(async () => (await jobStatus(done)) === 'completed', () => 'a completed job');
  const pid = installed.requests().filter((e) => e.argv).at(-1).pid;
  assert.ok(alive(pid));

  // The runner lets go of the engine slot a moment after the job reads completed; until then
  // a removal answers ENGINE_BUSY.
  let engineRefusal;
  await waitUntil(async () => {
    engineRefusal = outcome(await call(server, 'DELETE', `/api/v1/installed/${installed.engine.id}`));
    return engineRefusal !== '409 ENGINE_BUSY';
  }, () => 'the engine slot let go');
  assert.equal(engineRefusal, '409 COMPONENT_IN_USE');
  assert.equal(outcome(await call(server, 'DELETE', '/api/v1/installed/not-here')), '400 NOT_INSTALLED');

  const revision = settingsRevision();
  const removed = await call(server, 'DELETE', `/api/v1/installed/${installed.model.id}`);
  assert.equal(removed.status, 200, removed.text);
  assert.deepEqual(removed.body, { removed: true });
  assert.equal(alive(pid), false, 'the engine was stopped first');
  assert.equal(existsSync(installed.modelDir), false);
  assert.equal(settingsRevision(), revision + 1);
  const listing = (await call(server, 'GET', '/api/v1/installed')).body;
  assert.deepEqual(listing.data.map((o) => o.id), [installed.engine.id]);
  assert.equal(listing.default_model, null);

  assert.equal((await call(server, 'DELETE', `/api/v1/installed/${installed.engine.id}`)).status, 200);
  assert.equal(existsSync(installed.engineDir), false);
  assert.deepEqual((await call(server, 'GET', '/api/v1/installed')).body.data, []);
});
