// Moving model storage with the real server: previews of a new root, a change with and without
// moving the installed engine and model (onto a size-limited tmpfs mounted in the tests' own
// mount namespace, so every server of a test sees it), the refusals of bad roots, stale plans
// and missing choices, a SIGKILL at every crash point of a move followed by a start that
// finishes or undoes it, and a recovery held up by a marker of another move.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import OpenAI from 'openai';
import { cpuProfile } from './lib/inference.js';
import { installModel, standinEngine } from './lib/installed.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';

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

const code = (answer) => `${answer.status} ${answer.body?.error?.code}`;

// A data directory with the stand-in engine (without its knob file, which is no declared
// file) and a model on it.
function setUp(t, env = {}) {
  const dataDir = securedDataDir([{ key, scopes: ['read', 'configure', 'inference'] }]);
  const installed = installModel(dataDir, { profile: cpuProfile('standin-engine'), program: standinEngine });
  const servers = [];
  const start = async (extra = {}) => {
    const server = await startServer({ dataDir, env: { ...process.env, ...env, ...extra } });
    servers.push(server);
    return server;
  };
  t.after(async () => {
    for (const server of servers) await server.stop();
  });
  return { dataDir, installed, start };
}

// A tmpfs of `bytes` over a fresh folder, unmounted after the test.
function tmpfs(t, bytes) {
  const folder = tempDir('korvel-tmpfs-');
  execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes}`, 'tmpfs', folder]);
  t.after(() => execFileSync('umount', ['-l', folder]));
  return folder;
}

async function ended(server, id, timeoutMs = 60000) {
  let operation;
  await waitUntil(async () => {
    operation = (await call(server, 'GET', '/api/v1/operations')).body.data.find((o) => o.id === id);
    return operation.status !== 'running';
  }, () => `operation ${id} ending: ${JSON.stringify(operation)}`, timeoutMs);
  return operation;
}

async function change(server, root, moveExisting) {
  const plan = await call(server, 'POST', '/api/v1/component-storage/preview', { root });
  assert.equal(plan.status, 200, plan.text);
  const put = await call(server, 'PUT', '/api/v1/component-storage', {
    root,
    revision: plan.body.revision,
    plan_token: plan.body.plan_token,
    move_existing: moveExisting,
  });
  return { plan: plan.body, put };
}

const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

// Every installed component is served from the folder GET names, with each declared file
// byte for byte; no staging folder, marker or journal is left.
async function whole(server, dataDir, installed, roots) {
  const storage = (await call(server, 'GET', '/api/v1/component-storage')).body;
  assert.equal(storage.recovery_pending, false);
  assert.equal(existsSync(join(dataDir, 'component-migration.json')), false);
  for (const offer of [installed.engine, installed.model]) {
    const folder = storage.locations.find((l) => l.id === offer.id).directory;
    for (const artifact of offer.artifacts) assert.equal(sha256(join(folder, artifact.path)), artifact.sha256, folder);
    assert.equal(existsSync(join(folder, '.korvel-migration-owner')), false, folder);
    const kind = offer.kind === 'model' ? 'models' : 'engines';
    for (const root of roots) {
      const other = join(root, kind, offer.id);
      if (other !== folder) assert.equal(existsSync(other), false, `${other} left beside ${folder}`);
    }
  }
  for (const root of roots)
    if (existsSync(root)) assert.deepEqual(readdirSync(root).filter((n) => n.startsWith('.korvel-migration')), [], root);
  return storage;
}

async function chat(server) {
  const client = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
  const answer = await client.chat.completions.create({ model: 'standin-model', messages: [{ role: 'user', content: 'hi' }] });
  assert.ok(answer.choices[0].message.content.length > 0);
}

test('moving the installed engine and model onto another file system, and serving from there', async (t) => {
  const { dataDir, installed, start } = setUp(t);
  const mount = tmpfs(t, 64 << 20);
  const root = join(mount, 'models-root');
  let server = await start();
  await chat(server);

  const first = await call(server, 'POST', '/api/v1/component-storage/preview', { root });
  assert.equal(first.status, 200, first.text);
  const plan = first.body;
  assert.deepEqual(Object.keys(plan), ['root', 'components', 'moving_components', 'bytes', 'available_bytes', 'can_move', 'revision', 'plan_token']);
  assert.equal(plan.root, root);
  assert.equal(plan.components, 2);
  assert.equal(plan.moving_components, 2);
  assert.ok(plan.bytes > 0 && plan.available_bytes >= plan.bytes && plan.can_move, first.text);
  assert.equal(plan.revision, 1);
  assert.match(plan.plan_token, /^[0-9a-f]{64}$/);
  assert.deepEqual((await call(server, 'POST', '/api/v1/component-storage/preview', { root })).body, plan);

  const put = await call(server, 'PUT', '/api/v1/component-storage', { root, revision: 1, plan_token: plan.plan_token, move_existing: true });
  assert.equal(put.status, 202, put.text);
  const operation = await ended(server, put.body.id);
  assert.equal(operation.status, 'completed', JSON.stringify(operation));
  assert.equal(operation.kind, 'storage');
  assert.equal(operation.target, 'components');
  assert.deepEqual(operation.result, { changed: true, moved: true, cleanup_pending: false });

  const storage = await whole(server, dataDir, installed, [dataDir, root]);
  assert.equal(storage.root, root);
  assert.equal(storage.migrating, false);
  assert.deepEqual(storage.locations.map((l) => l.directory).sort(), [join(root, 'engines', 'standin-engine'), join(root, 'models', 'standin-model')]);
  const layout = JSON.parse(readFileSync(join(dataDir, 'component-storage.json'), 'utf8'));
  assert.equal(layout.revision, 2);
  assert.match(layout.transaction, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(readdirSync(join(dataDir, 'models')), []);
  assert.deepEqual(readdirSync(join(dataDir, 'engines')), []);
  await chat(server);

  await server.stop();
  server = await start();
  await whole(server, dataDir, installed, [dataDir, root]);
  await chat(server);
  // A plan made before the move is stale now.
  const stale = await call(server, 'PUT', '/api/v1/component-storage', { root, revision: 1, plan_token: plan.plan_token, move_existing: true });
  assert.equal(code(stale), '409 COMPONENT_STORAGE_CHANGED');
});

test('changing the root without moving pins the installed components where they are', async (t) => {
  const { dataDir, installed, start } = setUp(t);
  const server = await start();
  const root = join(tempDir('korvel-storage-'), 'next');
  const choiceless = await call(server, 'POST', '/api/v1/component-storage/preview', { root });
  const missing = await call(server, 'PUT', '/api/v1/component-storage', { root, revision: 1, plan_token: choiceless.body.plan_token });
  assert.equal(code(missing), '400 COMPONENT_STORAGE_CHOICE_REQUIRED');
  const nullChoice = await call(server, 'PUT', '/api/v1/component-storage', { root, revision: 1, plan_token: choiceless.body.plan_token, move_existing: null });
  assert.equal(code(nullChoice), '400 COMPONENT_STORAGE_CHOICE_REQUIRED');
  const wrongRevision = await call(server, 'PUT', '/api/v1/component-storage', { root, revision: 2, plan_token: choiceless.body.plan_token, move_existing: false });
  assert.equal(code(wrongRevision), '409 COMPONENT_STORAGE_CHANGED');

  const { put } = await change(server, root, false);
  assert.equal(put.status, 202, put.text);
  const operation = await ended(server, put.body.id);
  assert.deepEqual(operation.result, { changed: true, moved: false });
  assert.equal(operation.total, 0);
  const layout = JSON.parse(readFileSync(join(dataDir, 'component-storage.json'), 'utf8'));
  const data = realpath(dataDir);
  assert.deepEqual(layout, {
    revision: 2,
    root,
    locations: { 'engines/standin-engine': data, 'models/standin-model': data },
    transaction: null,
  });
  const storage = await whole(server, dataDir, installed, [dataDir]);
  assert.equal(storage.root, root);
  assert.ok(existsSync(join(root, 'models')) && existsSync(join(root, 'downloads')));
  await chat(server);
  // Without components the choice may be left out.
  const stale = await call(server, 'PUT', '/api/v1/component-storage', { root, revision: 1, plan_token: choiceless.body.plan_token, move_existing: false });
  assert.equal(code(stale), '409 COMPONENT_STORAGE_CHANGED');
});

function realpath(path) {
  return execFileSync('realpath', [path], { encoding: 'utf8' }).trim();
}

test('roots and contents that a move refuses', async (t) => {
  const { dataDir, installed, start } = setUp(t);
  let server = await start();
  const base = tempDir('korvel-storage-');
  mkdirSync(join(base, 'real'));
  execFileSync('ln', ['-s', join(base, 'real'), join(base, 'link')]);
  const long = `/${'a'.repeat(254)}`.repeat(17).slice(0, 4097);
  const cases = [
    ['relative', 'relative/root', '400 INVALID_COMPONENT_LOCATION'],
    ['the file-system root', '/', '400 INVALID_COMPONENT_LOCATION'],
    ['a parent step', `${base}/../x`, '400 INVALID_COMPONENT_LOCATION'],
    ['a link on the way', join(base, 'link', 'root'), '400 INVALID_COMPONENT_LOCATION'],
    ['4097 bytes', long, '400 INVALID_COMPONENT_LOCATION'],
    ['a line feed', join(base, 'a\nb'), '400 INVALID_COMPONENT_LOCATION'],
    ['a carriage return', join(base, 'a\rb'), '400 INVALID_COMPONENT_LOCATION'],
    ['a NUL', join(base, 'a\u0000b'), '400 INVALID_COMPONENT_LOCATION'],
    ['inside the data models', join(dataDir, 'models', 'x'), '400 INVALID_COMPONENT_LOCATION'],
    ['inside the data downloads', join(dataDir, 'downloads'), '400 INVALID_COMPONENT_LOCATION'],
    ['inside a component', join(installed.modelDir, 'nested'), '400 INVALID_COMPONENT_LOCATION'],
    // Nothing below the data directory: a root there would make folders the next start
    // trips over.
    ['the data user files', join(dataDir, 'user-files'), '400 INVALID_COMPONENT_LOCATION'],
    ['below the data engine keys', join(dataDir, 'engine-keys', 'x'), '400 INVALID_COMPONENT_LOCATION'],
    ['a data record file', join(dataDir, 'profiles.json'), '400 INVALID_COMPONENT_LOCATION'],
    ['beside the data folders', join(dataDir, 'models2'), '400 INVALID_COMPONENT_LOCATION'],
    // The folder routes' rule: no kernel or runtime tree (tmpfs ones lose their models at boot).
    ['/dev/shm', '/dev/shm/korvel-e2e-root', '400 INVALID_COMPONENT_LOCATION'],
    ['/run', '/run/korvel-e2e-root', '400 INVALID_COMPONENT_LOCATION'],
    ['/proc', '/proc/korvel-e2e-root', '400 INVALID_COMPONENT_LOCATION'],
  ];
  for (const [name, root, expected] of cases) {
    assert.equal(code(await call(server, 'POST', '/api/v1/component-storage/preview', { root })), expected, name);
    const put = await call(server, 'PUT', '/api/v1/component-storage', { root, revision: 1, plan_token: '0'.repeat(64), move_existing: true });
    assert.equal(code(put), expected, `PUT ${name}`);
  }
  for (const path of ['/dev/shm/korvel-e2e-root', '/run/korvel-e2e-root', join(dataDir, 'user-files', 'models'), join(dataDir, 'models2')])
    assert.equal(existsSync(path), false, path);
  // The data directory itself (the default root), a sibling of it and a tab in a name pass.
  for (const root of [dataDir, `${dataDir}-models2`, join(base, 'a\tb')])
    assert.equal((await call(server, 'POST', '/api/v1/component-storage/preview', { root })).status, 200, root);
  // The data directory was not changed, so the next start finds it as it was.
  await server.stop();
  server = await start();
  assert.equal((await call(server, 'GET', '/api/v1/component-storage')).status, 200);

  // Foreign entries in the new root's folders.
  const foreign = join(base, 'foreign');
  mkdirSync(join(foreign, 'models', 'someone-else'), { recursive: true });
  assert.equal(code(await call(server, 'POST', '/api/v1/component-storage/preview', { root: foreign })), '409 COMPONENT_STORAGE_CONFLICT');

  // A stray file, then a wrong size, in a component folder: refused before anything is copied.
  const target = join(base, 'target');
  writeFileSync(join(installed.modelDir, 'notes.txt'), 'mine');
  assert.equal(code(await call(server, 'POST', '/api/v1/component-storage/preview', { root: target })), '409 COMPONENT_UNMANAGED_FILES');
  execFileSync('rm', [join(installed.modelDir, 'notes.txt')]);
  const weights = join(installed.modelDir, 'weights', 'model.gguf');
  const original = readFileSync(weights);
  writeFileSync(weights, Buffer.concat([original, Buffer.from('x')]));
  assert.equal(code(await call(server, 'POST', '/api/v1/component-storage/preview', { root: target })), '400 INTEGRITY_FAILED');
  // Changed in place with the same size: caught while copying, the sources kept.
  const altered = Buffer.from(original);
  altered[0] ^= 1;
  writeFileSync(weights, altered);
  const { put } = await change(server, target, true);
  assert.equal(put.status, 202, put.text);
  const failed = await ended(server, put.body.id);
  assert.equal(failed.error, 'INTEGRITY_FAILED');
  assert.deepEqual(readFileSync(weights), altered);
  assert.equal(existsSync(join(target, 'models', 'standin-model')), false);
  assert.deepEqual(readdirSync(target).filter((n) => n.startsWith('.korvel')), []);
  assert.equal(existsSync(join(dataDir, 'component-migration.json')), false);
  assert.equal((await call(server, 'GET', '/api/v1/component-storage')).body.revision, 1);
});

test('a preview leaves nothing it made, and at most four run at once', async (t) => {
  const { start } = setUp(t);
  const server = await start({ KORVEL_TEST_STORAGE_PREVIEW_DELAY_MS: '1500' });
  const base = tempDir('korvel-storage-');
  const root = join(base, 'new', 'deeper');
  const plan = await call(server, 'POST', '/api/v1/component-storage/preview', { root });
  assert.equal(plan.status, 200, plan.text);
  assert.equal(plan.body.root, root);
  assert.deepEqual(readdirSync(base), []);
  // Refused after the root's folders were made: they go again, what was there stays.
  mkdirSync(join(base, 'foreign', 'models', 'someone-else'), { recursive: true });
  assert.equal(code(await call(server, 'POST', '/api/v1/component-storage/preview', { root: join(base, 'foreign') })), '409 COMPONENT_STORAGE_CONFLICT');
  assert.deepEqual(readdirSync(join(base, 'foreign')), ['models']);
  // The plan still holds: the change prepares the root itself.
  const put = await call(server, 'PUT', '/api/v1/component-storage', { root, revision: plan.body.revision, plan_token: plan.body.plan_token, move_existing: false });
  assert.equal(put.status, 202, put.text);
  assert.equal((await ended(server, put.body.id)).status, 'completed');
  assert.deepEqual(readdirSync(root).sort(), ['downloads', 'engines', 'models']);

  const answers = await Promise.all([1, 2, 3, 4, 5].map((n) =>
    call(server, 'POST', '/api/v1/component-storage/preview', { root: join(base, `at-once-${n}`) })));
  assert.deepEqual(answers.map(code).sort(), ['200 undefined', '200 undefined', '200 undefined', '200 undefined', '503 COMPONENT_STORAGE_BUSY']);
  assert.deepEqual(readdirSync(base).sort(), ['foreign', 'new']);
});

// Each crash point of a move, with the occurrence to stop at.
const crashPoints = [
  'journal_written', 'copied', 'copied:3', 'published', 'published:2', 'layout_renamed',
  'deleted', 'deleted:4', 'marker_deleted', 'marker_deleted:2',
];

for (const point of crashPoints) {
  test(`a SIGKILL at ${point} is finished or undone at the next start`, async (t) => {
    const { dataDir, installed, start } = setUp(t);
    const root = join(tempDir('korvel-storage-'), 'moved');
    let server = await start({ KORVEL_CRASH_AT: point });
    const { put } = await change(server, root, true);
    assert.equal(put.status, 202, put.text);
    const status = await server.exited;
    assert.equal(status.signal, 'SIGKILL', server.output());
    assert.ok(existsSync(join(dataDir, 'component-migration.json')), 'the journal is written before anything else');

    server = await start();
    const first = await whole(server, dataDir, installed, [dataDir, root]);
    const committed = first.root === root;
    for (const location of first.locations)
      assert.ok(location.directory.startsWith(committed ? root : dataDir), JSON.stringify(first));
    await chat(server);
    const layoutFile = join(dataDir, 'component-storage.json');
    const layoutText = () => (existsSync(layoutFile) ? readFileSync(layoutFile, 'utf8') : null);
    // An undone move never wrote the layout.
    const before = layoutText();
    assert.equal(before === null, !committed);
    const again = await call(server, 'POST', '/api/v1/component-storage/recover');
    assert.equal(again.status, 202, again.text);
    assert.deepEqual((await ended(server, again.body.id)).result, { recovered: true });
    assert.equal(layoutText(), before);
    await whole(server, dataDir, installed, [dataDir, root]);
  });
}

test('a recovery held up by a marker of another move waits for the recover route', async (t) => {
  const { dataDir, installed, start } = setUp(t);
  const root = join(tempDir('korvel-storage-'), 'moved');
  let server = await start({ KORVEL_CRASH_AT: 'published' });
  const { put } = await change(server, root, true);
  assert.equal(put.status, 202, put.text);
  await server.exited;
  const journal = JSON.parse(readFileSync(join(dataDir, 'component-migration.json'), 'utf8'));
  const published = join(root, journal.entries[0].key);
  const marker = join(published, '.korvel-migration-owner');
  writeFileSync(marker, '00000000-0000-4000-8000-000000000000');

  server = await start();
  await server.waitForError('COMPONENT_MIGRATION_RECOVERY_REQUIRED');
  const storage = (await call(server, 'GET', '/api/v1/component-storage')).body;
  assert.equal(storage.recovery_pending, true);
  assert.equal(storage.migrating, false);
  await chat(server);
  const elsewhere = join(tempDir('korvel-storage-'), 'other');
  const blocked = await change(server, elsewhere, false);
  assert.equal(blocked.put.status, 202, blocked.put.text);
  assert.equal((await ended(server, blocked.put.body.id)).error, 'COMPONENT_MIGRATION_OWNERSHIP');
  assert.equal(readFileSync(marker, 'utf8'), '00000000-0000-4000-8000-000000000000');
  const stillBlocked = await call(server, 'POST', '/api/v1/component-storage/recover');
  assert.equal((await ended(server, stillBlocked.body.id)).error, 'COMPONENT_MIGRATION_OWNERSHIP');

  writeFileSync(marker, journal.id);
  const recover = await call(server, 'POST', '/api/v1/component-storage/recover');
  assert.equal(recover.status, 202, recover.text);
  assert.deepEqual((await ended(server, recover.body.id)).result, { recovered: true, committed: false });
  await whole(server, dataDir, installed, [dataDir, root]);
  await chat(server);
});
