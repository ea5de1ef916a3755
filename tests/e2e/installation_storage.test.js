// Installations and where components are stored, with the real server and the stand-in
// catalog service in the test network namespace: a plan token from before the storage layout
// changed is refused as changed, and a storage root on a file system too small for the
// download is refused with 507 before any operation starts.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { securedDataDir, token } from './lib/security.js';
import { buildDir, startServer, tempDir } from './lib/server.js';
import { buildFixture, startWevra } from './lib/wevra.js';

const key = token();

async function call(server, method, path, body) {
  const response = await fetch(`${server.base}${path}`, {
    method,
    headers: { authorization: `Bearer ${key}`, ...(method === 'GET' ? {} : { 'content-type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, text, body: text === '' ? null : JSON.parse(text) };
}

async function setUp(t) {
  const weights = join(tempDir('korvel-weights-'), 'weights.gguf');
  writeFileSync(weights, randomBytes(1 << 20));
  const fixture = buildFixture({
    models: 1,
    engines: 1,
    skippedEntries: false,
    engineProgram: join(buildDir, 'tests', 'standins', 'llama-server'),
    weights,
  });
  const wevra = await startWevra({ tree: fixture.root });
  const dataDir = securedDataDir([{ key, scopes: ['admin', 'download', 'read'] }]);
  const servers = [];
  t.after(async () => {
    for (const server of servers) await server.stop();
    await wevra.stop();
  });
  // `tmpfs`: a folder to mount a file system of that many bytes over, in the server's own
  // mount namespace only.
  const start = async ({ tmpfs } = {}) => {
    const options = wevra.serverOptions();
    const wrap = tmpfs
      ? () => [
          'unshare', '--mount', '--', 'sh', '-c',
          'mount --bind "$0" /etc/hosts && mount -t tmpfs -o size="$1" tmpfs "$2" && shift 2 && exec "$@"',
          options.wrap()[6], String(tmpfs.bytes), tmpfs.folder,
        ]
      : options.wrap;
    const server = await startServer({ dataDir, env: options.env, wrap });
    servers.push(server);
    return server;
  };
  const model = fixture.expected.offers.find((o) => o.kind === 'model');
  return { dataDir, start, model };
}

function writeLayout(dataDir, root, revision) {
  const layout = { revision, root, locations: {}, transaction: null };
  writeFileSync(join(dataDir, 'component-storage.json'), JSON.stringify(layout), { mode: 0o600 });
}

test('a plan token from before the storage layout changed is refused as changed', async (t) => {
  const { dataDir, start, model } = await setUp(t);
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
  const { dataDir, start, model } = await setUp(t);
  const folder = join(tempDir('korvel-storage-'), 'small');
  mkdirSync(folder);
  writeLayout(dataDir, join(folder, 'components'), 2);
  const server = await start({ tmpfs: { folder, bytes: 256 * 1024 } });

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
