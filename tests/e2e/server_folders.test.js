// Browsing and creating the server's folders with the real server: the volumes (a tmpfs of the
// tests' own mount namespace among them), "/" without the kernel's trees, a folder of 600
// sub-folders cut at 512, links left out, the refused paths and names, a created folder's
// mode and a name taken twice, a server running as nobody refused a folder it cannot read,
// and the four permits and the time-outs with the test build's delay in the blocking work.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, readdirSync, realpathSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';

const admin = token();
const configurer = token();

async function call(server, path, body, key = admin) {
  const response = await fetch(`${server.base}${path}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, text, body: text === '' ? null : JSON.parse(text) };
}

const browse = (server, body, key) => call(server, '/api/v1/component-storage/folders', body, key);
const create = (server, body, key) => call(server, '/api/v1/component-storage/folders/create', body, key);
const code = (answer) => `${answer.status} ${answer.body?.error?.code}`;

async function serverFor(t, env = {}, wrap) {
  const dataDir = securedDataDir([{ key: admin, scopes: ['admin'] }, { key: configurer, scopes: ['read', 'configure'] }]);
  const server = await startServer({ dataDir, env: { ...process.env, ...env }, wrap });
  t.after(() => server.stop());
  return { server, dataDir };
}

test('browsing the volumes, "/" and a folder', async (t) => {
  const { server, dataDir } = await serverFor(t);
  const mount = tempDir('korvel-tmpfs-');
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', mount]);
  t.after(() => execFileSync('umount', ['-l', mount]));

  const bare = await browse(server, {});
  assert.equal(bare.status, 200, bare.text);
  assert.deepEqual(Object.keys(bare.body), [
    'server', 'platform', 'roots', 'roots_truncated', 'current', 'parent', 'ancestors', 'folders', 'truncated', 'read_only', 'write_check',
  ]);
  assert.equal(bare.body.platform, 'linux');
  assert.equal(bare.body.current, null);
  assert.equal(bare.body.parent, null);
  assert.deepEqual(bare.body.ancestors, []);
  assert.deepEqual(bare.body.folders, []);
  assert.equal(bare.body.truncated, false);
  assert.equal(bare.body.read_only, true);
  assert.equal(bare.body.write_check, 'on_create_or_storage_apply');
  assert.deepEqual((await browse(server, { path: '' })).body, bare.body);
  const roots = bare.body.roots;
  assert.deepEqual(roots[0], {
    path: '/', name: '/', can_select: false, writable: 'unknown',
    volume: { display_name: '/', label: null, mount_path: '/' },
  });
  const tmpfsRoot = roots.find((r) => r.path === mount);
  assert.deepEqual(tmpfsRoot, {
    path: mount, name: mount.split('/').pop(), can_select: true, writable: 'unknown',
    volume: { display_name: mount, label: null, mount_path: mount },
  });
  for (const root of roots) assert.doesNotMatch(root.path, /^\/(proc|sys|dev|run)(\/|$)/, root.path);

  const top = await browse(server, { path: '/' });
  assert.equal(top.status, 200, top.text);
  assert.deepEqual(top.body.current, { path: '/', name: '/', can_select: false, writable: 'unknown' });
  assert.equal(top.body.parent, null);
  assert.deepEqual(top.body.ancestors, [top.body.current]);
  const names = top.body.folders.map((f) => f.name);
  for (const hidden of ['proc', 'sys', 'dev', 'run']) assert.ok(!names.includes(hidden), hidden);
  assert.ok(names.includes('tmp') && names.includes('etc'), names.join(' '));
  assert.equal(top.body.folders.find((f) => f.name === 'tmp').path, '/tmp');

  // 600 sub-folders: the first 512 read, sorted without regard to case; links and files are no
  // folders to list.
  const base = tempDir('korvel-folders-');
  const many = join(base, 'many');
  mkdirSync(many);
  for (let i = 0; i < 600; i += 1) mkdirSync(join(many, `${i % 2 ? 'F' : 'f'}${String(i).padStart(3, '0')}`));
  const cut = await browse(server, { path: many });
  assert.equal(cut.status, 200, cut.text);
  assert.equal(cut.body.folders.length, 512);
  assert.equal(cut.body.truncated, true);
  const shown = cut.body.folders.map((f) => f.name);
  assert.deepEqual(shown, [...shown].sort((a, b) => (a.toLowerCase() < b.toLowerCase() ? -1 : 1)));
  assert.deepEqual(cut.body.current, { path: many, name: 'many', can_select: true, writable: 'unknown' });
  assert.equal(cut.body.parent, base);
  assert.deepEqual(cut.body.ancestors.map((a) => a.path), ['/', '/tmp', base, many]);

  const mixed = join(base, 'mixed');
  mkdirSync(join(mixed, 'real'), { recursive: true });
  mkdirSync(join(mixed, '.dot'));
  writeFileSync(join(mixed, 'file'), 'x');
  symlinkSync(join(mixed, 'real'), join(mixed, 'link'));
  symlinkSync(join(mixed, 'nowhere'), join(mixed, 'dangling'));
  const listed = await browse(server, { path: mixed });
  assert.deepEqual(listed.body.folders.map((f) => f.name), ['.dot', 'real']);
  assert.equal(listed.body.truncated, false);

  // Paths that are refused, or that no longer exist.
  mkdirSync(join(base, 'gone'));
  rmSync(join(base, 'gone'), { recursive: true });
  const refused = [
    ['/proc', '400 INVALID_COMPONENT_LOCATION'],
    ['/sys/kernel', '400 INVALID_COMPONENT_LOCATION'],
    ['/dev', '400 INVALID_COMPONENT_LOCATION'],
    [existsSync('/run/user') ? '/run/user' : '/run', '400 INVALID_COMPONENT_LOCATION'],
    ['relative', '400 INVALID_COMPONENT_LOCATION'],
    [join(mixed, 'link'), '400 INVALID_COMPONENT_LOCATION'],
    [join(mixed, 'link', 'inside'), '400 INVALID_COMPONENT_LOCATION'],
    [join(dataDir, 'models'), '400 INVALID_COMPONENT_LOCATION'],
    [`${base}/a\u0001b`, '400 INVALID_COMPONENT_LOCATION'],
    [join(base, 'gone'), '409 SERVER_FOLDER_CHANGED'],
  ];
  for (const [path, expected] of refused) assert.equal(code(await browse(server, { path })), expected, path);

  // The body is read before the scope is checked, and the scope is "admin".
  assert.equal(code(await browse(server, { path: '/', extra: 1 }, configurer)), '422 INVALID_REQUEST');
  assert.equal((await browse(server, { path: '/' }, configurer)).status, 403);
  assert.equal((await create(server, { parent: base, name: 'x' }, configurer)).status, 403);
  assert.equal(existsSync(join(base, 'x')), false);
});

test('creating a folder: its mode, a name taken twice, names refused', async (t) => {
  const { server, dataDir } = await serverFor(t);
  const base = tempDir('korvel-folders-');
  const made = await create(server, { parent: base, name: 'models2' });
  assert.equal(made.status, 200, made.text);
  assert.deepEqual(made.body, {
    created: { path: join(base, 'models2'), name: 'models2', can_select: true, writable: 'unknown' },
    storage_changed: false,
  });
  assert.equal(statSync(join(base, 'models2')).mode & 0o7777, 0o700);
  writeFileSync(join(base, 'models2', 'kept'), 'x');
  assert.equal(code(await create(server, { parent: base, name: 'models2' })), '409 SERVER_FOLDER_EXISTS');
  assert.deepEqual(readdirSync(join(base, 'models2')), ['kept']);

  for (const name of ['', '   ', '.', '..', 'a/b', 'a\\b', 'n'.repeat(256), 'tab\there'])
    assert.equal(code(await create(server, { parent: base, name })), '400 SERVER_FOLDER_NAME_INVALID', JSON.stringify(name));
  for (const name of ['n'.repeat(255), 'ends.', ' leading', 'a:b', 'CON', 'módelos']) {
    const answer = await create(server, { parent: base, name });
    assert.equal(answer.status, 200, `${JSON.stringify(name)} ${answer.text}`);
    assert.equal(answer.body.created.name, name);
  }
  writeFileSync(join(base, 'plain'), 'x');
  assert.equal(code(await create(server, { parent: join(base, 'missing'), name: 'x' })), '409 SERVER_FOLDER_CHANGED');
  assert.equal(code(await create(server, { parent: join(base, 'plain'), name: 'x' })), '409 SERVER_FOLDER_CHANGED');
  assert.equal(code(await create(server, { parent: realpathSync(dataDir), name: 'models' })), '400 INVALID_COMPONENT_LOCATION');
  assert.equal(code(await create(server, { parent: join(dataDir, 'downloads'), name: 'x' })), '400 INVALID_COMPONENT_LOCATION');
  assert.equal(code(await create(server, { parent: '/proc', name: 'x' })), '400 INVALID_COMPONENT_LOCATION');
  assert.equal(code(await create(server, { name: 'x' })), '422 INVALID_REQUEST');
});

test('nothing is made in the data directory, and the next start finds it as it was', async (t) => {
  const { server, dataDir } = await serverFor(t);
  const data = realpathSync(dataDir);
  mkdirSync(join(data, 'user-files'), { recursive: true });
  const before = readdirSync(data).sort();
  for (const name of ['profiles.json', 'operations.json', 'component-migration.json', 'anything'])
    assert.equal(code(await create(server, { parent: data, name })), '400 INVALID_COMPONENT_LOCATION', name);
  assert.equal(code(await create(server, { parent: join(data, 'user-files'), name: 'x' })), '400 INVALID_COMPONENT_LOCATION');
  assert.deepEqual(readdirSync(data).sort(), before);
  assert.deepEqual(readdirSync(join(data, 'user-files')), []);

  // Shown, but never selectable; the data directory itself stays the default root.
  const listed = await browse(server, { path: data });
  assert.equal(listed.status, 200, listed.text);
  assert.equal(listed.body.current.can_select, true);
  const userFiles = listed.body.folders.find((f) => f.name === 'user-files');
  assert.equal(userFiles?.can_select, false, listed.text);
  assert.deepEqual(listed.body.folders.filter((f) => f.can_select), []);

  await server.stop();
  const again = await startServer({ dataDir, env: process.env });
  t.after(() => again.stop());
  assert.equal((await browse(again, {})).status, 200);
});

test('folder names that show as nothing or in another order are refused', async (t) => {
  const { server } = await serverFor(t);
  const base = tempDir('korvel-folders-');
  for (const name of ['\u200b', ' \u200b\u200d ', '\ufeff', '\u202efdp.exe', '\u2067x'])
    assert.equal(code(await create(server, { parent: base, name })), '400 SERVER_FOLDER_NAME_INVALID', JSON.stringify(name));
  assert.deepEqual(readdirSync(base), []);
  for (const name of ['a\u200bb', 'a\u202eb'])
    assert.equal((await create(server, { parent: base, name })).status, 200, JSON.stringify(name));
});

test('a server running as nobody is refused the folders it may not read or write', async (t) => {
  const dataDir = securedDataDir([{ key: admin, scopes: ['admin'] }]);
  execFileSync('chown', ['-R', '65534:65534', dataDir]);
  const base = tempDir('korvel-folders-');
  chmodSync(base, 0o755);
  mkdirSync(join(base, 'closed'), { mode: 0o700 });
  mkdirSync(join(base, 'open'), { mode: 0o755 });
  chownSync(join(base, 'open'), 0, 0);
  const server = await startServer({
    dataDir,
    wrap: () => ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', '--'],
  });
  t.after(() => server.stop());
  assert.equal(code(await browse(server, { path: join(base, 'closed') })), '400 SERVER_FOLDER_PERMISSION_DENIED');
  assert.equal(code(await create(server, { parent: join(base, 'closed'), name: 'x' })), '400 SERVER_FOLDER_PERMISSION_DENIED');
  assert.equal(code(await create(server, { parent: join(base, 'open'), name: 'x' })), '400 SERVER_FOLDER_PERMISSION_DENIED');
  assert.equal(existsSync(join(base, 'open', 'x')), false);
  // It still sees the folder beside them.
  const listed = await browse(server, { path: base });
  assert.deepEqual(listed.body.folders.map((f) => f.name), ['closed', 'open']);
});

// The test build's delay keeps each blocking body busy for 11 s, longer than both time-outs.
test('four calls at once, a fifth refused, and the time-outs', async (t) => {
  const delay = { KORVEL_TEST_SERVER_FOLDER_DELAY_MS: '11000' };
  const [{ server }, { server: creator }] = await Promise.all([serverFor(t, delay), serverFor(t, delay)]);
  const base = tempDir('korvel-folders-');

  const started = Date.now();
  const creation = create(creator, { parent: base, name: 'slow' });
  const calls = await Promise.all(Array.from({ length: 5 }, () => browse(server, { path: '/' })));
  const outcomes = calls.map(code).sort();
  assert.deepEqual(outcomes, [
    '409 SERVER_FOLDER_BUSY', '503 SERVER_FOLDER_TIMEOUT', '503 SERVER_FOLDER_TIMEOUT', '503 SERVER_FOLDER_TIMEOUT', '503 SERVER_FOLDER_TIMEOUT',
  ]);
  assert.ok(Date.now() - started >= 5000);
  // Timed out, but the work goes on holding its permit.
  assert.equal(code(await browse(server, {})), '409 SERVER_FOLDER_BUSY');

  assert.equal(code(await creation), '503 SERVER_FOLDER_CREATION_TO_VERIFY');
  assert.ok(Date.now() - started >= 10000);
  // The creation completes afterwards.
  await waitUntil(() => existsSync(join(base, 'slow')), () => 'the folder created after its time-out', 10000);
});
