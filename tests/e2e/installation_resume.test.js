// Installations that change or stop half-way, with the real server and the stand-in catalog
// service in the test network namespace: a plan token from before the engine was installed
// is refused as changed; an installation cancelled while the second of a model's files is
// downloading ends "cancelled" with no staging folder left and its partial files kept, and
// the next installation asks only for the rest of that file and nothing of the first.
import assert from 'node:assert/strict';
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { catalogSetUp, operationEnded } from './lib/installations.js';
import { waitUntil } from './lib/server.js';

async function setUp(t) {
  const setup = await catalogSetUp(t);
  return { ...setup, server: await setup.start() };
}

test('a plan token from before the engine got installed is refused as changed', async (t) => {
  const { server, call, model, engine } = await setUp(t);
  const preview = await call(server, 'POST', '/api/v1/installations/preview', { offer: model.id });
  assert.equal(preview.body.engine_reused, false);
  const engineRun = await call(server, 'POST', '/api/v1/installations', { offer: engine.id });
  assert.equal(engineRun.status, 202, engineRun.text);
  assert.equal((await operationEnded(call, server, engineRun.body.id)).status, 'completed');

  const stale = await call(server, 'POST', '/api/v1/installations', { offer: model.id, plan_token: preview.body.plan_token });
  assert.equal(`${stale.status} ${stale.body.error?.code}`, '409 INSTALLATION_PLAN_CHANGED');
  const fresh = await call(server, 'POST', '/api/v1/installations/preview', { offer: model.id });
  assert.equal(fresh.body.engine_reused, true);
  assert.equal(fresh.body.engine_download_bytes, 0);
  assert.notEqual(fresh.body.plan_token, preview.body.plan_token);
  // Without a token nothing is compared.
  const started = await call(server, 'POST', '/api/v1/installations', { offer: model.id });
  assert.equal(started.status, 202, started.text);
  assert.equal((await operationEnded(call, server, started.body.id)).status, 'completed');
});

test('a cancelled installation keeps its partial files and the next one resumes them', async (t) => {
  const { wevra, server, call, dataDir, model } = await setUp(t);
  const base = new URL(model.download_url).pathname;
  const [first, second] = model.artifacts;
  const secondPath = `${base}${second.path}`;
  // The second file stalls after 100 bytes; the cancel lands meanwhile.
  await wevra.setKnob(secondPath, { stallAfterBytes: 100, stallMs: 3000 });
  await wevra.clearLog();

  const started = await call(server, 'POST', '/api/v1/installations', { offer: model.id });
  assert.equal(started.status, 202, started.text);
  // The stop comes once the bytes before the stall are on disk.
  const secondPart = join(dataDir, 'downloads', `${model.id}-${second.sha256}.part`);
  const onDisk = () => {
    try {
      return statSync(secondPart).size;
    } catch {
      return 0;
    }
  };
  await waitUntil(() => onDisk() >= 100, () => `100 bytes of the second file on disk, not ${onDisk()}`, 60000);
  const cancelled = await call(server, 'DELETE', `/api/v1/operations/${started.body.id}`);
  assert.equal(cancelled.status, 200, cancelled.text);
  const operation = await operationEnded(call, server, started.body.id);
  assert.equal(operation.status, 'cancelled', JSON.stringify(operation));
  assert.equal(operation.error, 'OPERATION_CANCELLED');

  const downloads = join(dataDir, 'downloads');
  const left = readdirSync(downloads);
  assert.ok(!left.some((name) => /^(install|model|removal)-/.test(name)), `no staging folder: ${left}`);
  assert.equal(statSync(join(downloads, `${model.id}-${first.sha256}.part`)).size, first.bytes);
  const partial = statSync(join(downloads, `${model.id}-${second.sha256}.part`)).size;
  assert.ok(partial >= 100 && partial < second.bytes, `partial ${partial} of ${second.bytes}`);
  assert.equal((await call(server, 'GET', '/api/v1/installed')).body.data.some((o) => o.id === model.id), false);

  await wevra.clearKnobs();
  await wevra.clearLog();
  const again = await call(server, 'POST', '/api/v1/installations', { offer: model.id });
  assert.equal(again.status, 202, again.text);
  assert.equal((await operationEnded(call, server, again.body.id)).status, 'completed');
  const log = await wevra.log();
  assert.ok(!log.some((e) => e.path === `${base}${first.path}`), 'the first file is not fetched again');
  const resumed = log.filter((e) => e.path === secondPath);
  assert.deepEqual(resumed.map((e) => e.range), [`bytes=${partial}-`]);
  assert.equal((await call(server, 'GET', '/api/v1/installed')).body.data.some((o) => o.id === model.id), true);
});
