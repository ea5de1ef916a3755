// Installations and where components are stored, with the real server and the stand-in
// catalog service in the test network namespace: a plan token from before the storage layout
// changed is refused as changed, and a storage root on a file system too small for the
// download is refused with 507 before any operation starts.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { catalogSetUp, withTmpfs, writeLayout } from './lib/installations.js';
import { tempDir } from './lib/server.js';

test('a plan token from before the storage layout changed is refused as changed', async (t) => {
  const { dataDir, start, call, model } = await catalogSetUp(t);
  let server = await start();
  const preview = await call(server, 'POST', '/api/v1/installations/preview', { offer: model.id });
  assert.equal(preview.status, 200, preview.text);
  await server.stop();

  const elsewhere = join(tempDir('korvel-storage-'), 'components');
  writeLayout(dataDir, elsewhere, 2);
  server = await start();
  const stale = await call(server, 'POST', '/api/v1/installations', { offer: model.id, plan_token: preview.body.plan_token });
  assert.equal(`${stale.status} ${stale.body.error?.code}`, '409 INSTALLATION_PLAN_CHANGED');
  const fresh = await call(server, 'POST', '/api/v1/installations/preview', { offer: model.id });
  assert.notEqual(fresh.body.plan_token, preview.body.plan_token);
  assert.equal((await call(server, 'GET', '/api/v1/operations')).body.data.length, 0);
});

test('a storage root too small for the download is refused with 507 and no operation', async (t) => {
  const { dataDir, start, call, model } = await catalogSetUp(t);
  const folder = join(tempDir('korvel-storage-'), 'small');
  mkdirSync(folder);
  writeLayout(dataDir, join(folder, 'components'), 2);
  const server = await start({ wrap: withTmpfs(folder, 256 * 1024) });

  const preview = await call(server, 'POST', '/api/v1/installations/preview', { offer: model.id });
  assert.equal(preview.status, 200, preview.text);
  assert.equal(preview.body.can_install, false);
  assert.equal(preview.body.reason, 'INSTALLATION_SPACE_REQUIRED');
  assert.equal(preview.body.capacity.status, 'insufficient', JSON.stringify(preview.body.capacity));
  const small = preview.body.capacity.volumes.find((v) => v.mount_path === folder);
  assert.ok(small, JSON.stringify(preview.body.capacity.volumes));
  assert.equal(small.status, 'insufficient');

  const refused = await call(server, 'POST', '/api/v1/installations', { offer: model.id, plan_token: preview.body.plan_token });
  assert.equal(`${refused.status} ${refused.body.error?.code}`, '507 INSTALLATION_SPACE_REQUIRED');
  assert.equal((await call(server, 'GET', '/api/v1/operations')).body.data.length, 0);
});
