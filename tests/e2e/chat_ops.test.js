// The chat program's chat operations, file import and update locks through chat_core_helper's
// command bridge, against the real server with the stand-in engine: files dropped on the
// window and chosen in the dialog (drafts as the page lists them), a running reply that keeps
// its chat from being copied, removed or given files, a server that never answers discovery, a kill in the middle of an import, and a managed installation (the
// helper copied beside bundle.json and the three lock files) whose gate is held with flock(1)
// as the updater holds it.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import { ChatCore, helperProgram } from './lib/chat_core.js';
import { installModel } from './lib/installed.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir } from './lib/server.js';

const failed = (code, status = null) => ({ error: { code, status } });

// A server with a model that reads images and text files, and a chat program connected to it.
async function connected(t, { dataDir = join(tempDir(), 'chat'), knobs } = {}) {
  const key = token();
  const serverData = securedDataDir([{ key, scopes: ['inference', 'read'] }]);
  installModel(serverData, { capabilities: ['text', 'vision'], knobs });
  const server = await startServer({ dataDir: serverData });
  t.after(() => server.stop());
  const core = new ChatCore();
  t.after(() => core.close());
  await core.ok('build_backend', { data_dir: dataDir });
  const connection = await save(core, server.base, key);
  return { core, server, key, dataDir, connection };
}

// Tests and saves a connection (the key for this run only): the new snapshot.
async function save(core, url, key) {
  const tested = (await core.command({ op: 'test_connection', url, key })).ok;
  return (await core.command({ op: 'save_connection', ticket: tested.ticket })).ok;
}

async function newChat(core) {
  return (await core.command({ op: 'new_chat', model: 'standin-model' })).ok;
}

async function drafts(core, chatId) {
  return (await core.command({ op: 'detail', chat_id: chatId })).ok.attachments;
}

test('files dropped and chosen become the chat draft; refusals import nothing', async (t) => {
  const { core, server, key, connection } = await connected(t);
  const chat = await newChat(core);
  const files = tempDir();
  const file = (name, bytes = 'content') => {
    writeFileSync(join(files, name), bytes);
    return join(files, name);
  };
  const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
  const photo = file('photo.PNG', png);
  const formats = connection.discovery.capabilities.attachments.text.formats;
  const plain = formats.find((f) => f.extensions.includes('txt'));
  assert.ok(plain, 'the server reads .txt files');

  // The window's drop handler hands the page the paths; the page imports them.
  assert.deepEqual(await core.ok('drop', { paths: [photo] }), [photo]);
  const imported = (await core.command({ op: 'import_files', chat_id: chat.id, paths: [photo] })).ok;
  assert.equal(imported.length, 1);
  assert.deepEqual({ ...imported[0], id: undefined }, { id: undefined, name: 'photo.PNG', bytes: png.length, mime: 'image/png', kind: 'image' });
  assert.deepEqual(await drafts(core, chat.id), imported);

  const notes = file('notes.txt');
  const tool = file('tool.exe');
  await core.ok('drop', { paths: [notes, tool] });
  const refusals = [
    [{ paths: [notes, tool] }, 'UNSUPPORTED_FILE_TYPE'],
    [{ paths: [photo] }, 'INVALID_DATA'], // dropped by an earlier drag
    [{ paths: [file('never-dropped.txt')] }, 'INVALID_DATA'],
    [{ paths: 'notes.txt' }, 'INVALID_DATA'],
    [{ paths: [notes], chat_id: 7 }, 'INVALID_ACTION'],
    [{ paths: [notes], chat_id: 'no-such-chat' }, 'CHAT_NOT_FOUND'],
  ];
  for (const [args, code] of refusals) assert.deepEqual(await core.command({ op: 'import_files', chat_id: chat.id, ...args }), failed(code), JSON.stringify(args));
  assert.deepEqual(await drafts(core, chat.id), imported);

  // The dialog: the category's extensions; cancelled, then a file chosen.
  const pick = core.command({ op: 'pick_files', chat_id: chat.id, category: plain.category, label: 'Add a file' });
  assert.deepEqual((await core.next((line) => 'dialog' in line)).dialog, { title: 'Add a file', filter_name: 'Add a file', extensions: plain.extensions });
  await core.ok('dialog', { cancel: true });
  assert.deepEqual((await pick).ok, imported);
  const image = core.command({ op: 'pick_files', chat_id: chat.id, category: 'image' });
  assert.deepEqual((await core.next((line) => 'dialog' in line)).dialog, { title: 'AI Chat', filter_name: 'Files', extensions: ['png', 'jpg', 'jpeg'] });
  await core.ok('dialog', { answer: [notes] });
  const both = (await image).ok;
  assert.deepEqual(both.map((a) => [a.name, a.kind]), [['photo.PNG', 'image'], ['notes.txt', 'text']]);
  assert.deepEqual(await core.command({ op: 'pick_files', chat_id: chat.id, category: 'no-such-category' }), failed('UNSUPPORTED_FILE_TYPE'));

  const rest = (await core.command({ op: 'remove_attachment', chat_id: chat.id, file_id: both[0].id })).ok;
  assert.deepEqual(rest, [both[1]]);

  // Another connection saved: the old chat belongs to a connection no longer in use.
  await save(core, server.base, key);
  await core.ok('drop', { paths: [notes] });
  assert.deepEqual(await core.command({ op: 'import_files', chat_id: chat.id, paths: [notes] }), failed('CHAT_CONNECTION_CHANGED'));
  assert.deepEqual(await core.command({ op: 'pick_files', chat_id: chat.id, category: 'image' }), failed('CHAT_CONNECTION_CHANGED'));
  assert.deepEqual(await drafts(core, chat.id), rest);
});

test('a running reply keeps its chat, its drafts and the history until it ends', async (t) => {
  const { core } = await connected(t, { knobs: { reply_text: 'one two three four five six', stream: { hang_after: 2 } } });
  const replying = await newChat(core);
  const idle = await newChat(core);
  const notes = join(tempDir(), 'notes.txt');
  writeFileSync(notes, 'notes');
  await core.ok('drop', { paths: [notes] });

  const responding = core.next((line) => line.event?.payload?.message?.chat_id === replying.id && line.event.payload.message.status === 'responding');
  assert.ok('ok' in (await core.command({ op: 'send', chat_id: replying.id, text: 'Hello' })));
  await responding;
  for (const request of [
    { op: 'clone_chat', chat_id: replying.id },
    { op: 'delete_chat', chat_id: replying.id },
    { op: 'clear_history' },
    { op: 'import_files', chat_id: replying.id, paths: [notes] },
  ])
    assert.deepEqual(await core.command(request), failed('CHAT_BUSY'), request.op);
  // Another chat is free meanwhile.
  assert.equal((await core.command({ op: 'import_files', chat_id: idle.id, paths: [notes] })).ok.length, 1);
  assert.deepEqual((await core.command({ op: 'delete_chat', chat_id: idle.id })).ok.map((c) => c.id), [replying.id]);

  const ended = core.next((line) => line.event?.payload?.message?.chat_id === replying.id && line.event.payload.terminal === true);
  assert.deepEqual(await core.command({ op: 'stop', chat_id: replying.id }), { ok: null });
  assert.equal((await ended).event.payload.message.status, 'interrupted');
  const copy = (await core.command({ op: 'clone_chat', chat_id: replying.id })).ok;
  assert.notEqual(copy.id, replying.id);
  assert.equal((await core.command({ op: 'import_files', chat_id: replying.id, paths: [notes] })).ok.length, 1);
  assert.deepEqual(await core.command({ op: 'clear_history' }), { ok: [] });
  assert.deepEqual((await core.command({ op: 'snapshot' })).ok.chats, []);
});

test('discover: the record kept for its connection; a silent server times out', async (t) => {
  const { core, server, key } = await connected(t);
  const discovered = (await core.command({ op: 'discover' })).ok;
  assert.deepEqual(Object.keys(discovered), ['capabilities', 'models', 'connected', 'connection_id']);
  assert.deepEqual((await core.command({ op: 'snapshot' })).ok.discovery, discovered);

  // Accepts and never answers: SERVER_TIMEOUT after 10 s, the last record stays.
  const silent = createServer(() => {});
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  t.after(() => silent.close());
  const connection = { id: discovered.connection_id, url: `http://127.0.0.1:${silent.address().port}`, has_key: false, remembered: false };
  await core.ok('set_current_connection', { connection });
  const start = Date.now();
  assert.deepEqual(await core.command({ op: 'discover' }), failed('SERVER_TIMEOUT'));
  const took = Date.now() - start;
  assert.ok(took >= 9500 && took < 14000, String(took));
  assert.deepEqual(await core.ok('backend_discovery'), discovered);

  // A discovery that ends after the user moved to another connection: its record is the
  // answer, not the new connection's.
  let answerModels;
  const slow = createHttpServer((request, response) => {
    if (request.url !== '/v1/models') {
      response.writeHead(404, { 'content-type': 'application/json' }).end('{"error":{"code":"NOT_FOUND"}}');
      return;
    }
    answerModels = () => response.writeHead(200, { 'content-type': 'application/json' }).end('{"object":"list","data":[{"id":"late"}]}');
    slow.emit('models-asked');
  });
  await new Promise((resolve) => slow.listen(0, '127.0.0.1', resolve));
  t.after(() => slow.close());
  const slowConnection = { id: 'conn-slow', url: `http://127.0.0.1:${slow.address().port}`, has_key: false, remembered: false };
  await core.ok('set_current_connection', { connection: slowConnection });
  const asked = new Promise((resolve) => slow.once('models-asked', resolve));
  const late = core.command({ op: 'discover' });
  await asked;
  await core.ok('set_current_connection', { connection: { ...connection, url: server.base, has_key: true }, key });
  answerModels();
  const record = (await late).ok;
  assert.equal(record.connection_id, 'conn-slow');
  assert.deepEqual(record.models.map((m) => m.id), ['late']);
  assert.deepEqual(await core.ok('backend_discovery'), discovered);
});

test('a kill in the middle of an import leaves each draft whole or absent', async (t) => {
  const { core, dataDir, connection } = await connected(t);
  const chat = await newChat(core);
  const files = tempDir();
  const paths = ['a.png', 'b.png', 'c.png'].map((name, i) => {
    const path = join(files, name);
    writeFileSync(path, Buffer.alloc(8 * 1024 * 1024 - i, i + 1));
    return path;
  });
  await core.close();
  for (const delay of [5, 40, 120, 400]) {
    const trial = new ChatCore();
    t.after(() => trial.kill());
    await trial.ok('build_backend', { data_dir: dataDir });
    // The key was kept for one run only: the record of that run stands in for a discovery.
    await trial.ok('set_discovery', { discovery: connection.discovery });
    await trial.ok('drop', { paths });
    trial.command({ op: 'import_files', chat_id: chat.id, paths }).catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, delay));
    await trial.kill();

    // The next start: every draft reads back whole; no file without its record is left.
    const next = new ChatCore();
    t.after(() => next.close());
    await next.ok('build_backend', { data_dir: dataDir });
    const left = await next.ok('list_attachments', { chat_id: chat.id });
    for (const attachment of left) assert.equal(await next.ok('read_attachment', { attachment }), attachment.bytes, attachment.name);
    const stored = readdirSync(join(dataDir, 'attachments'));
    assert.deepEqual(stored.sort(), left.map((a) => a.id).sort());
    for (const attachment of left) await next.ok('remove_draft_attachment', { chat_id: chat.id, attachment_id: attachment.id });
    await next.close();
  }
});

// A managed installation: the helper copied beside bundle.json and the three lock files.
function installation(t) {
  const folder = tempDir();
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const program = join(folder, 'chat_core_helper');
  copyFileSync(helperProgram, program);
  spawnSync('chmod', ['755', program]);
  for (const name of ['bundle.json', 'chat-entry.lock', 'chat-running.lock', 'chat-refused.lock']) writeFileSync(join(folder, name), '');
  return { folder, program };
}

// `flock` on a lock file of the folder: its exit status (0: the lock was had).
function tryLock(folder, name, mode = '-x') {
  return spawnSync('flock', ['-n', mode, join(folder, name), 'true']).status;
}

// The updater's gate held exclusively; resolves once flock holds it.
async function holdGate(t, folder, seconds) {
  const holder = spawn('flock', ['-x', join(folder, 'chat-entry.lock'), 'sh', '-c', `echo held; exec sleep ${seconds}`], { stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => holder.kill());
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  const ended = new Promise((resolve) => holder.on('close', resolve));
  return { released: ended.then(() => Date.now()), release: () => holder.kill() };
}

async function startedIn(t, program) {
  const core = new ChatCore({ program });
  t.after(() => core.close());
  await core.ok('build_backend', { data_dir: join(tempDir(), 'chat') });
  return core;
}

test('update locks: the gate tells the page once, a refusal is held, a start is refused', async (t) => {
  const { folder, program } = installation(t);
  const core = await startedIn(t, program);
  assert.equal(await core.ok('open_chat_guard'), true);
  await core.command({ op: 'snapshot' });
  assert.notEqual(tryLock(folder, 'chat-running.lock'), 0, 'the running lock is held');
  assert.equal(tryLock(folder, 'chat-running.lock', '-s'), 0);
  assert.deepEqual(await core.command({ op: 'update_requested' }), { ok: false });
  assert.deepEqual(await core.command({ op: 'refuse_update' }), { ok: null });
  assert.equal(tryLock(folder, 'chat-refused.lock'), 0, 'no update waits: nothing refused');

  const events = [];
  const seen = (name) => core.next((line) => line.event?.event === name).then((line) => {
    events.push(line.event);
    return Date.now();
  });
  const requested = seen('chat:update-requested');
  const taken = Date.now();
  const gate = await holdGate(t, folder, 30);
  const requestedAt = await requested;
  assert.ok(requestedAt - taken < 1000, `requested after ${requestedAt - taken} ms`);
  assert.deepEqual(await core.next((line) => 'presented' in line), { presented: true });
  assert.deepEqual(await core.command({ op: 'update_requested' }), { ok: true });
  assert.deepEqual(await core.command({ op: 'refuse_update' }), { ok: null });
  assert.deepEqual(await core.command({ op: 'refuse_update' }), { ok: null });
  assert.notEqual(tryLock(folder, 'chat-refused.lock'), 0, 'the refusal is held');

  // Another start while the gate is held does not get its guard, so no window.
  const second = await startedIn(t, program);
  assert.deepEqual(await second.call('open_chat_guard'), failed('OS_11'));

  const finished = seen('chat:update-finished');
  gate.release();
  const releasedAt = await gate.released;
  const finishedAt = await finished;
  assert.ok(finishedAt - releasedAt < 1000, `finished after ${finishedAt - releasedAt} ms`);
  assert.equal(tryLock(folder, 'chat-refused.lock'), 0, 'the refusal ended with the wait');
  assert.deepEqual(events, [{ event: 'chat:update-requested', payload: {} }, { event: 'chat:update-finished', payload: {} }]);
  // Later polls repeat nothing.
  assert.deepEqual(await core.command({ op: 'update_requested' }), { ok: false });
  await new Promise((resolve) => setTimeout(resolve, 1100));
  assert.equal(core.lines.filter((line) => 'event' in line).length, 0);
});

test('update locks: a gate held before the page is ready is told once it is', async (t) => {
  const { folder, program } = installation(t);
  const core = await startedIn(t, program);
  assert.equal(await core.ok('open_chat_guard'), true);
  await holdGate(t, folder, 30);
  // Two polls pass without a notice.
  await new Promise((resolve) => setTimeout(resolve, 1200));
  assert.equal(core.lines.filter((line) => 'event' in line).length, 0);
  const asked = Date.now();
  await core.command({ op: 'snapshot' });
  const line = await core.next((l) => 'event' in l);
  assert.deepEqual(line, { event: { event: 'chat:update-requested', payload: {} } });
  assert.ok(Date.now() - asked < 1000);
});

test('update locks: outside a managed installation nothing is locked', async (t) => {
  const folder = tempDir();
  writeFileSync(join(folder, 'chat-entry.lock'), '');
  const core = await startedIn(t, helperProgram);
  assert.equal(await core.ok('open_chat_guard', { folder: tempDir() }), false);
  // The gate file alone marks a managed installation; its siblings must then exist.
  assert.deepEqual(await core.call('open_chat_guard', { folder }), failed('OS_2'));
});
