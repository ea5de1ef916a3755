// A storage change against the rest of the server, with the real server: a move goes through
// its phases (each held a while by the test build's phase delay) after stopping the loaded
// engine, while two PUTs at once start one change and other changes are refused; without
// moving, the installed engine stays pinned and the next installation lands under the new
// root; an installation under way refuses a change, and one between preview and PUT makes
// the plan stale.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, realpathSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import OpenAI from 'openai';
import { cpuProfile } from './lib/inference.js';
import { installModel, standinEngine } from './lib/installed.js';
import { caller, catalogSetUp, operationEnded } from './lib/installations.js';
import { enginesOf } from './lib/processes.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';

const code = (answer) => `${answer.status} ${answer.body?.error?.code}`;

test('a move stops the engine, shows its phases, and holds off other changes', async (t) => {
  const key = token();
  const call = caller(key);
  const dataDir = securedDataDir([{ key, scopes: ['admin', 'read', 'configure', 'inference'] }]);
  const installed = installModel(dataDir, { profile: cpuProfile('standin-engine'), program: standinEngine });
  const mount = tempDir('korvel-tmpfs-');
  execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${64 << 20}`, 'tmpfs', mount]);
  t.after(() => execFileSync('umount', ['-l', mount]));
  const root = join(mount, 'moved');
  const server = await startServer({ dataDir, env: { ...process.env, KORVEL_TEST_STORAGE_PHASE_DELAY_MS: '700' } });
  t.after(() => server.stop());
  const client = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
  const chat = () => client.chat.completions.create({ model: 'standin-model', messages: [{ role: 'user', content: 'hi' }] });
  await chat();
  assert.equal(enginesOf(dataDir).length, 1);

  const plan = (await call(server, 'POST', '/api/v1/component-storage/preview', { root })).body;
  const body = { root, revision: plan.revision, plan_token: plan.plan_token, move_existing: true };
  const puts = await Promise.all([0, 1].map(() => call(server, 'PUT', '/api/v1/component-storage', body)));
  const accepted = puts.filter((p) => p.status === 202);
  assert.equal(accepted.length, 1, puts.map((p) => p.text).join(' '));
  // The other is refused by the change's own checks, or by the request guard once the move
  // holds: the same answer either way.
  assert.equal(code(puts.find((p) => p.status !== 202)), '503 COMPONENT_STORAGE_BUSY');
  const id = accepted[0].body.id;

  const phases = [];
  let refusedDuringMove = false;
  await waitUntil(async () => {
    const operation = (await call(server, 'GET', '/api/v1/operations')).body.data.find((o) => o.id === id);
    if (operation.status !== 'running') return true;
    if (operation.phase && phases.at(-1) !== operation.phase) phases.push(operation.phase);
    if (operation.phase === 'copying' && !refusedDuringMove) {
      refusedDuringMove = true;
      // The engine was stopped before the first copy.
      assert.equal(enginesOf(dataDir).length, 0);
      assert.equal((await call(server, 'GET', '/api/v1/component-storage')).body.migrating, true);
      assert.equal(code(await call(server, 'PUT', '/api/v1/settings', {})), '503 COMPONENT_STORAGE_BUSY');
      assert.equal(code(await call(server, 'POST', '/api/v1/component-storage/folders/create', { parent: '/tmp', name: 'x' })), '503 COMPONENT_STORAGE_BUSY');
      assert.equal(code(await call(server, 'PUT', '/api/v1/component-storage', body)), '503 COMPONENT_STORAGE_BUSY');
      await assert.rejects(chat(), (error) => error.status === 503 && (error.code ?? error.error?.code) === 'COMPONENT_STORAGE_BUSY');
    }
    return false;
  }, () => `the move ending, phases ${phases.join(' ')}`, 60000);
  assert.ok(refusedDuringMove, phases.join(' '));
  // After the operation's own "preparing": each component is copied and verified, then all
  // are published and the layout switched.
  const moving = phases.filter((p, i) => p !== 'preparing' && phases.indexOf(p) === i);
  assert.deepEqual(moving, ['copying', 'verifying', 'publishing', 'switching'], phases.join(' '));
  const operation = await operationEnded(call, server, id);
  assert.deepEqual(operation.result, { changed: true, moved: true, cleanup_pending: false });
  const storage = (await call(server, 'GET', '/api/v1/component-storage')).body;
  assert.equal(storage.migrating, false);
  assert.equal(storage.locations.find((l) => l.id === installed.model.id).directory, join(root, 'models', installed.model.id));
  await chat();
});

test('without moving the engine stays where it is and the next installation lands under the new root', async (t) => {
  const { wevra, dataDir, start, call, model, engine } = await catalogSetUp(t, { scopes: ['admin', 'download', 'read', 'configure'] });
  const server = await start();
  const engineRun = await call(server, 'POST', '/api/v1/installations', { offer: engine.id });
  assert.equal(engineRun.status, 202, engineRun.text);
  assert.equal((await operationEnded(call, server, engineRun.body.id)).status, 'completed');

  const root = join(tempDir('korvel-storage-'), 'next');
  const plan = (await call(server, 'POST', '/api/v1/component-storage/preview', { root })).body;
  assert.equal(plan.components, 1);
  const put = await call(server, 'PUT', '/api/v1/component-storage', { root, revision: plan.revision, plan_token: plan.plan_token, move_existing: false });
  assert.equal(put.status, 202, put.text);
  assert.deepEqual((await operationEnded(call, server, put.body.id)).result, { changed: true, moved: false });

  // The model's download stalls a while, so the installation is still under way below.
  const first = model.artifacts[0];
  await wevra.setKnob(`${new URL(model.download_url).pathname}${first.path}`, { stallAfterBytes: 100, stallMs: 3000 });
  const installing = await call(server, 'POST', '/api/v1/installations', { offer: model.id });
  assert.equal(installing.status, 202, installing.text);
  const partial = [root, dataDir].map((folder) => join(folder, 'downloads', `${model.id}-${first.sha256}.part`));
  const onDisk = () => Math.max(...partial.map((file) => (existsSync(file) ? statSync(file).size : 0)));
  await waitUntil(() => onDisk() >= 100, () => `100 bytes of the download, not ${onDisk()}`, 60000);

  const elsewhere = join(tempDir('korvel-storage-'), 'other');
  const during = (await call(server, 'POST', '/api/v1/component-storage/preview', { root: elsewhere })).body;
  const refused = await call(server, 'PUT', '/api/v1/component-storage', { root: elsewhere, revision: during.revision, plan_token: during.plan_token, move_existing: true });
  assert.equal(code(refused), '503 COMPONENT_STORAGE_BUSY');
  assert.equal((await operationEnded(call, server, installing.body.id)).status, 'completed');
  // The installation came between that preview and this PUT.
  const stale = await call(server, 'PUT', '/api/v1/component-storage', { root: elsewhere, revision: during.revision, plan_token: during.plan_token, move_existing: true });
  assert.equal(code(stale), '409 COMPONENT_STORAGE_CHANGED');

  const storage = (await call(server, 'GET', '/api/v1/component-storage')).body;
  assert.equal(storage.root, root);
  const folderOf = (id) => storage.locations.find((l) => l.id === id).directory;
  assert.equal(folderOf(engine.id), join(realpathSync(dataDir), 'engines', engine.id));
  assert.equal(folderOf(model.id), join(root, 'models', model.id));
  for (const artifact of model.artifacts) assert.ok(existsSync(join(root, 'models', model.id, artifact.path)), artifact.path);
  assert.equal(existsSync(join(dataDir, 'models', model.id)), false);
});
