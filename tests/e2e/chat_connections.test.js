// The chat program's front-end command against the real server on loopback, through
// chat_core_helper: requests refused before any work, connection tests and saves with the key
// in the desktop keyring (gnome-keyring-daemon, unlocked in a private D-Bus session so no
// prompt appears, looked up with secret-tool as another program would), the restart that
// reads it back, no keyring at all, and the state snapshot.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { ChatCore } from './lib/chat_core.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir } from './lib/server.js';

const appId = 'ai.korvel.Chat';
const failed = (code, status = null) => ({ error: { code, status } });
const snapshotKeys = ['version', 'preferences', 'connection', 'secret_status', 'discovery', 'chats', 'selected_chat', 'data_directory'];

// A D-Bus session with an unlocked keyring; resolves with the environment that reaches it.
async function keyringSession(t) {
  const home = tempDir();
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, XDG_DATA_HOME: join(home, 'data') };
  const script = 'printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && echo "$DBUS_SESSION_BUS_ADDRESS" && exec sleep 600';
  const session = spawn('dbus-run-session', ['--', 'sh', '-c', script], { env, detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => {
    try {
      process.kill(-session.pid, 'SIGTERM');
    } catch {}
  });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    session.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(out.trim());
    });
    session.on('close', (code) => reject(new Error(`dbus-run-session ended (${code})`)));
  });
  return { ...env, DBUS_SESSION_BUS_ADDRESS: address };
}

function lookup(env, account) {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', appId, 'account', account], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;
  }
}

async function started(t, env, dataDir) {
  const core = new ChatCore({ env });
  t.after(() => core.close());
  await core.ok('build_backend', { data_dir: dataDir });
  return core;
}

async function keyedServer(t) {
  const key = token();
  const server = await startServer({ dataDir: securedDataDir([{ key, scopes: ['inference', 'read'] }]) });
  t.after(() => server.stop());
  return { key, server };
}

test('refused requests change nothing; a fresh snapshot; closing', async (t) => {
  const dataDir = join(tempDir(), 'chat');
  const core = await started(t, process.env, dataDir);

  const fresh = (await core.command({ op: 'snapshot' })).ok;
  assert.deepEqual(Object.keys(fresh), snapshotKeys);
  assert.deepEqual(fresh, {
    version: '1.0.4',
    preferences: { locale: 'auto', theme: 'system', output_budget: 1024, preferred_model: '' },
    connection: null,
    secret_status: 'none',
    discovery: null,
    chats: [],
    selected_chat: null,
    data_directory: fresh.data_directory,
  });
  assert.ok(fresh.data_directory.endsWith('/chat'));

  // A snapshot request nested `n` levels deep, or `n` bytes long.
  const deep = (n) => `{"op":"snapshot","x":${'['.repeat(n - 1)}${']'.repeat(n - 1)}}`;
  const padded = (n) => `{"op":"snapshot","pad":"${'x'.repeat(n - 26)}"}`;
  assert.equal(padded(16 * 1024 * 1024).length, 16 * 1024 * 1024);
  assert.deepEqual((await core.command(deep(128))).ok, fresh);
  assert.deepEqual((await core.command(padded(16 * 1024 * 1024))).ok, fresh);
  const refusals = [
    ['{"op":5}', 'INVALID_ACTION'],
    ['[1]', 'INVALID_ACTION'],
    ['"snapshot"', 'INVALID_ACTION'],
    ['{}', 'INVALID_ACTION'],
    ['{"op":"Snapshot"}', 'INVALID_ACTION'],
    ['{"op":"snapshot"', 'INVALID_ACTION'],
    ['{"op":"send","chat_id":"c","text":"t"}', 'CONNECTION_REQUIRED'],
    [deep(129), 'INVALID_ACTION'],
    [padded(16 * 1024 * 1024 + 1), 'INVALID_ACTION'],
    ['{"op":"test_connection"}', 'INVALID_ACTION'],
    ['{"op":"test_connection","url":7}', 'INVALID_ACTION'],
    ['{"op":"test_connection","url":"ftp://127.0.0.1"}', 'INVALID_SERVER_URL'],
    ['{"op":"save_connection","ticket":null}', 'INVALID_ACTION'],
    ['{"op":"save_connection","ticket":"no-such-ticket"}', 'CONNECTION_TEST_EXPIRED'],
    ['{"op":"drop_test"}', 'INVALID_ACTION'],
    ['{"op":"select_chat","chat_id":"missing"}', 'CHAT_NOT_FOUND'],
    ['{"op":"preferences"}', 'INVALID_DATA'],
    ['{"op":"preferences","preferences":{"locale":"auto","theme":"neon","output_budget":1024,"preferred_model":""}}', 'INVALID_PREFERENCES'],
    ['{"op":"save_settings","preferences":"auto"}', 'INVALID_DATA'],
  ];
  for (const [text, code] of refusals) assert.deepEqual(await core.command(text), failed(code), text.slice(0, 80));
  assert.deepEqual((await core.command({ op: 'snapshot' })).ok, fresh);

  assert.deepEqual(await core.command({ op: 'drop_test', ticket: 'none' }), { ok: null });
  assert.deepEqual(await core.command({ op: 'update_requested' }), { ok: false });
  assert.deepEqual(await core.command({ op: 'refuse_update' }), { ok: null });

  // A chat selected, then the settings saved: both in the next start's snapshot.
  await core.ok('store_connection_settings', { connection: { id: 'conn-1', url: 'http://127.0.0.1:1', has_key: false, remembered: false } });
  const chat = await core.ok('create_chat', { connection_id: 'conn-1', model: 'm' });
  assert.deepEqual(await core.command({ op: 'select_chat', chat_id: chat.id }), { ok: null });

  // Previews: an image as a data URL; other kinds and unknown ids refused.
  const files = tempDir();
  const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
  writeFileSync(join(files, 'photo.png'), png);
  writeFileSync(join(files, 'notes.txt'), 'text');
  const image = await core.ok('import_attachment', { chat_id: chat.id, path: join(files, 'photo.png'), kind: 'image', mime: 'image/png', limit: 1 << 20 });
  const text = await core.ok('import_attachment', { chat_id: chat.id, path: join(files, 'notes.txt'), kind: 'text', mime: 'text/plain', limit: 1 << 20 });
  const shown = await core.command({ op: 'preview', chat_id: chat.id, file_id: image.id });
  assert.deepEqual(shown, { ok: { url: `data:image/png;base64,${png.toString('base64')}`, name: 'photo.png' } });
  assert.deepEqual(Object.keys(shown.ok), ['url', 'name']);
  for (const [request, code] of [
    [{ chat_id: chat.id, file_id: text.id }, 'UNSUPPORTED_FILE_TYPE'],
    [{ chat_id: chat.id, file_id: 'other' }, 'ATTACHMENT_NOT_FOUND'],
    [{ chat_id: chat.id }, 'ATTACHMENT_NOT_FOUND'],
    [{ chat_id: chat.id, file_id: image.id, message_id: 'none' }, 'ATTACHMENT_NOT_FOUND'],
    [{ file_id: image.id }, 'INVALID_ACTION'],
  ])
    assert.deepEqual(await core.command({ op: 'preview', ...request }), failed(code), JSON.stringify(request));
  const preferences = { locale: 'de', theme: 'dark', output_budget: 2048, preferred_model: 'm' };
  const saved = (await core.command({ op: 'save_settings', preferences })).ok;
  assert.deepEqual(saved.preferences, preferences);
  assert.deepEqual(saved.chats.map((c) => c.id), [chat.id]);

  assert.deepEqual(await core.command({ op: 'close_app' }), { ok: null });
  assert.deepEqual(await core.next((line) => 'quit' in line), { quit: 0 });
  assert.deepEqual(await core.command({ op: 'snapshot' }), failed('APP_CLOSING'));
  assert.deepEqual(await core.command({ op: 'close_app' }), failed('APP_CLOSING'));
  await core.close();

  const again = await started(t, process.env, dataDir);
  const restarted = (await again.command({ op: 'snapshot' })).ok;
  assert.equal(restarted.selected_chat, chat.id);
  assert.deepEqual(restarted.connection, { id: 'conn-1', url: 'http://127.0.0.1:1', has_key: false, remembered: false });
  assert.deepEqual(restarted.preferences, preferences);
});

test('test and save with the key in the keyring; a restart reads it back', async (t) => {
  const env = await keyringSession(t);
  const { key, server } = await keyedServer(t);
  const dataDir = join(tempDir(), 'chat');
  const core = await started(t, env, dataDir);

  const tested = (await core.command({ op: 'test_connection', url: `${server.base}/`, key })).ok;
  assert.deepEqual(Object.keys(tested), ['ticket', 'discovery', 'connection']);
  const id = tested.connection.id;
  assert.deepEqual(tested.connection, { id, url: server.base, has_key: true, remembered: false });
  assert.ok(Array.isArray(tested.discovery.models));
  assert.equal(JSON.stringify(tested).includes(key), false);

  const saved = (await core.command({ op: 'save_connection', ticket: tested.ticket, remember: true })).ok;
  assert.deepEqual(Object.keys(saved), snapshotKeys);
  assert.equal(saved.secret_status, 'vault');
  assert.deepEqual(saved.connection, { id, url: server.base, has_key: true, remembered: true });
  assert.deepEqual(saved.discovery, tested.discovery);
  assert.equal(lookup(env, id), key);
  assert.deepEqual(await core.command({ op: 'save_connection', ticket: tested.ticket, remember: true }), failed('CONNECTION_TEST_EXPIRED'));

  // Restarted: the key comes back from the keyring, and the server takes it.
  await core.ok('build_backend', { data_dir: dataDir });
  const restarted = (await core.command({ op: 'snapshot' })).ok;
  assert.equal(restarted.secret_status, 'vault');
  assert.deepEqual(restarted.connection, saved.connection);
  assert.equal(restarted.discovery, null);

  // The key is kept only for the same address: another port is another server.
  const otherPort = `http://127.0.0.1:${server.port + 1}`;
  assert.deepEqual(await core.command({ op: 'test_connection', url: otherPort, keep_key: true }), failed('CONNECTION_KEY_NOT_REUSABLE'));
  const kept = (await core.command({ op: 'test_connection', url: server.base, keep_key: true })).ok;
  assert.deepEqual(kept.connection, { id, url: server.base, has_key: true, remembered: false });
  // A given key wins over keep_key and makes a new id; the empty key is no key.
  const given = (await core.command({ op: 'test_connection', url: server.base, key: '', keep_key: true })).ok;
  assert.notEqual(given.connection.id, id);
  assert.equal(given.connection.has_key, false);

  // Saved without remember: the key stays for this run only, its entry goes.
  const session = (await core.command({ op: 'save_connection', ticket: kept.ticket, remember: 'true' })).ok;
  assert.equal(session.secret_status, 'session');
  assert.deepEqual(session.connection, { id, url: server.base, has_key: true, remembered: false });
  assert.equal(lookup(env, id), null);
  await core.ok('build_backend', { data_dir: dataDir });
  const required = (await core.command({ op: 'snapshot' })).ok;
  assert.equal(required.secret_status, 'required');
  assert.deepEqual(required.connection, { id, url: server.base, has_key: true, remembered: false });

  // A remembered entry whose secret breaks the key rules is a key the program does not hold.
  const again = (await core.command({ op: 'test_connection', url: server.base, key })).ok;
  const moved = (await core.command({ op: 'save_connection', ticket: again.ticket, remember: true })).ok;
  assert.equal(moved.secret_status, 'vault');
  const newId = again.connection.id;
  assert.equal(lookup(env, id), null, 'the old id loses its entry');
  execFileSync('secret-tool', ['store', '--label=edited', 'service', appId, 'account', newId], { env, input: 'line\nbreak' });
  await core.ok('build_backend', { data_dir: dataDir });
  const broken = (await core.command({ op: 'snapshot' })).ok;
  assert.equal(broken.secret_status, 'required');
  assert.deepEqual(broken.connection, { id: newId, url: server.base, has_key: true, remembered: false });
});

test('no keyring: VAULT_UNAVAILABLE, then saved for the session', async (t) => {
  const home = tempDir();
  const env = { ...process.env, HOME: home, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}` };
  const { key, server } = await keyedServer(t);
  const dataDir = join(tempDir(), 'chat');
  const core = await started(t, env, dataDir);
  const tested = (await core.command({ op: 'test_connection', url: server.base, key })).ok;
  assert.deepEqual(await core.command({ op: 'save_connection', ticket: tested.ticket, remember: true }), failed('VAULT_UNAVAILABLE'));
  const unchanged = (await core.command({ op: 'snapshot' })).ok;
  assert.equal(unchanged.connection, null);
  assert.equal(unchanged.secret_status, 'none');
  const saved = (await core.command({ op: 'save_connection', ticket: tested.ticket })).ok;
  assert.equal(saved.secret_status, 'session');
  assert.equal(saved.connection.remembered, false);
});

test('test limits: four tickets, a silent server', async (t) => {
  const { key, server } = await keyedServer(t);
  const core = await started(t, process.env, join(tempDir(), 'chat'));
  const tickets = [];
  for (let i = 0; i < 4; i++) tickets.push((await core.command({ op: 'test_connection', url: server.base, key })).ok.ticket);
  assert.deepEqual(await core.command({ op: 'test_connection', url: server.base, key }), failed('CONNECTION_TEST_LIMIT'));
  assert.deepEqual(await core.command({ op: 'drop_test', ticket: tickets[0] }), { ok: null });
  assert.ok('ok' in (await core.command({ op: 'test_connection', url: server.base, key })));

  // Accepts and never answers: the test ends after 10 s and gives its permit back.
  const silent = createServer(() => {});
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  t.after(() => silent.close());
  const url = `http://127.0.0.1:${silent.address().port}`;
  const start = Date.now();
  assert.deepEqual(await core.command({ op: 'test_connection', url }), failed('SERVER_TIMEOUT'));
  const took = Date.now() - start;
  assert.ok(took >= 9500 && took < 14000, String(took));
  for (const ticket of tickets) await core.command({ op: 'drop_test', ticket });
  assert.ok('ok' in (await core.command({ op: 'test_connection', url: server.base, key })));
});
