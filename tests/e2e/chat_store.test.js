// The chat program's history store through chat_core_helper, checked from outside with
// Debian's sqlite3 and ls: the data directory's folders and lock, the schema, the repair of
// unfinished replies, the texts of the meta records, chats, pages, and crash safety under
// SIGKILL at random points of the writing operations.
import assert from 'node:assert/strict';
import { randomInt } from 'node:crypto';
import { mkdirSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { ChatCore, lsMode, sqlite3 } from './lib/chat_core.js';
import { tempDir } from './lib/server.js';

const preferences = { locale: 'de', theme: 'dark', output_budget: 512, preferred_model: 'tiny' };
const connection = { id: 'conn-1', url: 'http://127.0.0.1:8080', has_key: true, remembered: true };

async function openWithChat(dataDir) {
  const core = new ChatCore();
  await core.ok('open_store', { data_dir: dataDir });
  await core.ok('store_connection_settings', { preferences, connection });
  const chat = await core.ok('create_chat', { connection_id: 'conn-1', model: 'tiny' });
  return { core, chat };
}

test('the data directory: private folders, links refused, one holder at a time', async () => {
  const top = tempDir();
  const dataDir = join(top, 'parent', 'data');
  const { core, chat } = await openWithChat(dataDir);
  assert.equal(lsMode(dataDir), 'drwx------');
  assert.equal(lsMode(join(dataDir, 'attachments')), 'drwx------');
  assert.equal(lsMode(join(dataDir, 'instance.lock'))[0], '-');
  const db = join(dataDir, 'history.sqlite3');

  // A second holder is refused and changes nothing; the first goes on.
  const before = sqlite3(db, '.dump');
  const second = new ChatCore();
  assert.deepEqual(await second.call('open_store', { data_dir: dataDir }), {
    error: { code: 'CHAT_ALREADY_RUNNING', status: null },
  });
  assert.equal(sqlite3(db, '.dump'), before);
  await core.ok('edit_chat_field', { chat_id: chat.id, action: 'rename', value: 'Still here' });
  await second.close();

  // A link as the data directory creates nothing behind it.
  const target = join(top, 'target');
  mkdirSync(target);
  symlinkSync(target, join(top, 'linked'));
  const third = new ChatCore();
  assert.deepEqual(await third.call('open_store', { data_dir: join(top, 'linked') }), {
    error: { code: 'UNSAFE_STORAGE_PATH', status: null },
  });
  assert.deepEqual(readdirSync(target), []);
  await third.close();

  // The schema's columns in their order, and the meta texts as stored.
  const columns = (table) => sqlite3(db, `SELECT group_concat(name, ',') FROM pragma_table_info('${table}')`);
  assert.equal(columns('meta'), 'key,value');
  assert.equal(columns('connections'), 'id,url,has_key,remembered');
  assert.equal(columns('chats'), 'id,title,manual_title,model,connection_id,pinned,updated_at,draft');
  assert.equal(columns('messages'), 'id,chat_id,role,text,model,status,error,input_tokens,created_at');
  assert.equal(columns('attachments'), 'id,name,bytes,mime,kind,sha256');
  assert.equal(columns('attachment_refs'), 'chat_id,file_id,message_id');
  assert.equal(sqlite3(db, 'PRAGMA user_version'), '1');
  assert.equal(
    sqlite3(db, "SELECT key||'='||value FROM meta ORDER BY key"),
    'connection=conn-1\npreferences={"locale":"de","theme":"dark","output_budget":512,"preferred_model":"tiny"}',
  );
  assert.equal(sqlite3(db, 'SELECT * FROM connections'), 'conn-1|http://127.0.0.1:8080|1|1');
  assert.deepEqual(await core.ok('load_remembered_connection'), connection);

  // A reply left running is repaired by the next open.
  const placeholder = await core.ok('append_exchange', { chat_id: chat.id, text: 'hello', model: 'tiny' });
  await core.ok('update_assistant_message', { message: { ...placeholder, text: 'half', status: 'responding' } });
  await core.kill();
  const reopened = new ChatCore();
  await reopened.ok('open_store', { data_dir: dataDir });
  assert.equal(
    sqlite3(db, 'SELECT role,text,status,ifnull(error,\'-\') FROM messages ORDER BY rowid'),
    'user|hello|completed|-\nassistant|half|interrupted|APP_CLOSED',
  );
  assert.equal(sqlite3(db, 'PRAGMA integrity_check'), 'ok');
  await reopened.close();
});

test('chats: order, copies sharing files, removals, pages and the caps', async () => {
  const top = tempDir();
  const dataDir = join(top, 'data');
  const { core, chat } = await openWithChat(dataDir);
  const db = join(dataDir, 'history.sqlite3');
  const other = await core.ok('create_chat', { connection_id: 'conn-1', model: 'tiny' });
  sqlite3(db, `UPDATE chats SET updated_at=10 WHERE id='${chat.id}'; UPDATE chats SET updated_at=20 WHERE id='${other.id}'`);
  assert.deepEqual((await core.ok('list_chats')).map((c) => c.id), [other.id, chat.id]);
  await core.ok('edit_chat_field', { chat_id: chat.id, action: 'pin', value: 'true' });
  assert.deepEqual((await core.ok('list_chats')).map((c) => c.id), [chat.id, other.id]);

  // A copy shares the attachment files; removing the source keeps them, removing the copy
  // too deletes them.
  const file = join(top, 'notes.txt');
  writeFileSync(file, 'some notes');
  const attachment = await core.ok('import_attachment', {
    chat_id: chat.id, path: file, kind: 'text', mime: 'text/plain', limit: 1024,
  });
  const placeholder = await core.ok('append_exchange', { chat_id: chat.id, text: 'read this', model: 'tiny' });
  await core.ok('update_assistant_message', { message: { ...placeholder, text: 'done', status: 'completed' } });
  const copy = await core.ok('copy_chat', { chat_id: chat.id, connection_id: 'conn-1' });
  const refs = sqlite3(db, `SELECT count(*) FROM attachment_refs WHERE file_id='${attachment.id}'`);
  assert.equal(refs, '2');
  assert.deepEqual(readdirSync(join(dataDir, 'attachments')), [attachment.id]);
  await core.ok('remove_chat', { chat_id: chat.id });
  assert.deepEqual(readdirSync(join(dataDir, 'attachments')), [attachment.id]);
  assert.equal((await core.ok('load_conversation', { chat_id: copy.id }))[0].attachments[0].id, attachment.id);
  await core.ok('remove_chat', { chat_id: copy.id });
  assert.deepEqual(readdirSync(join(dataDir, 'attachments')), []);
  assert.equal(sqlite3(db, 'SELECT count(*) FROM attachments'), '0');

  // Pages of 100 and 50.
  const seed = (count, bytes) =>
    sqlite3(db, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<${count}) ` +
      `INSERT INTO messages(id,chat_id,role,text,model,status,created_at) SELECT lower(hex(randomblob(16))),` +
      `'${other.id}','user',substr(replace(hex(zeroblob(${bytes})),'0','a'),1,${bytes}),'tiny','completed',i FROM n`);
  seed(150, 10);
  const newest = await core.ok('read_history_page', { chat_id: other.id });
  assert.equal(newest.messages.length, 100);
  assert.equal(newest.has_older, true);
  const older = await core.ok('read_history_page', { chat_id: other.id, before: newest.messages[0].ordinal });
  assert.equal(older.messages.length, 50);
  assert.equal(older.has_older, false);

  // The 8 MiB cut: three of 3 MiB make a page of two.
  sqlite3(db, 'DELETE FROM messages');
  seed(3, 3 * 1024 * 1024);
  const cut = await core.ok('read_history_page', { chat_id: other.id });
  assert.equal(cut.messages.length, 2);
  assert.equal(cut.has_older, true);
  seed(3, 8 * 1024 * 1024);
  assert.deepEqual(await core.call('load_conversation', { chat_id: other.id }), {
    error: { code: 'CONVERSATION_TOO_LARGE', status: null },
  });
  await core.close();
});

// Whatever point the kill hits, the reopened store holds whole turns, no busy message, no
// stray or missing attachment file, and an intact database. Three kills per operation, each
// after a random number of completed steps.
async function killTrial(name, prepare, loop, check) {
  for (let round = 0; round < 3; round++) await killOnce(`${name} #${round}`, prepare, loop, check);
}

async function killOnce(name, prepare, loop, check) {
  const top = tempDir();
  const dataDir = join(top, 'data');
  const { core, chat } = await openWithChat(dataDir);
  const setup = await prepare({ core, chat, top });
  core.child.stdin.write(`${JSON.stringify({ op: 'loop', chat_id: chat.id, count: 100000, ...loop(setup) })}\n`);
  const steps = randomInt(1, 40);
  const reported = [];
  for (let i = 0; i < steps; i++) reported.push(await core.next((line) => 'done' in line));
  await core.kill();

  const reopened = new ChatCore();
  try {
    await reopened.ok('open_store', { data_dir: dataDir });
    const db = join(dataDir, 'history.sqlite3');
    assert.equal(sqlite3(db, 'PRAGMA integrity_check'), 'ok', name);
    assert.equal(sqlite3(db, "SELECT count(*) FROM messages WHERE status IN ('counting','waiting','responding')"), '0', name);
    const files = readdirSync(join(dataDir, 'attachments')).sort();
    const rows = sqlite3(db, 'SELECT id FROM attachments ORDER BY id').split('\n').filter(Boolean);
    assert.deepEqual(files, rows, `${name}: attachment files and rows`);
    await check({ core: reopened, chat, db, reported, setup });
  } finally {
    // Also after a failed check, so the helper does not keep the test file running.
    await reopened.close();
  }
}

test('SIGKILL at random points of the writing operations', async (t) => {
  await t.test('append_exchange', () =>
    killTrial('append_exchange', () => ({}), () => ({ step: 'append_exchange' }), async ({ core, chat, db, reported }) => {
      const messages = await core.ok('load_conversation', { chat_id: chat.id });
      assert.equal(messages.length % 2, 0);
      for (let i = 0; i < messages.length; i += 2) {
        assert.equal(messages[i].role, 'user');
        assert.equal(messages[i].text, `question ${i / 2}`);
        const reply = messages[i + 1];
        assert.equal(reply.role, 'assistant');
        const whole = `answer ${i / 2} part 0;answer ${i / 2} part 1;answer ${i / 2} part 2;`;
        if (reply.status === 'completed') assert.equal(reply.text, whole);
        else assert.deepEqual([reply.status, reply.error], ['interrupted', 'APP_CLOSED']);
      }
      for (const done of reported) {
        const stored = messages.find((m) => m.id === done.message.id);
        assert.deepEqual(stored, done.message);
      }
      assert.ok(Number(sqlite3(db, 'SELECT count(*) FROM messages')) >= reported.length * 2);
    }));

  await t.test('update_assistant_message', () =>
    killTrial(
      'update_assistant_message',
      async ({ core, chat }) => ({ message: await core.ok('append_exchange', { chat_id: chat.id, text: 'q', model: 'tiny' }) }),
      ({ message }) => ({ step: 'update_assistant_message', message }),
      async ({ db, reported, setup }) => {
        const [text, status, error] = sqlite3(db, `SELECT text,status,error FROM messages WHERE id='${setup.message.id}'`).split('|');
        assert.deepEqual([status, error], ['interrupted', 'APP_CLOSED']);
        // One of the rewrites whole: a single repeated letter of a size the loop writes.
        assert.match(text, /^(.)\1*$/);
        assert.equal(text.length % 1024, 0);
        assert.ok(reported.length > 0);
      },
    ));

  await t.test('import_attachment', () =>
    killTrial(
      'import_attachment',
      ({ top }) => {
        const path = join(top, 'source.txt');
        writeFileSync(path, 'x'.repeat(300000));
        return { path };
      },
      ({ path }) => ({ step: 'import_attachment', path }),
      async ({ core, chat }) => {
        // Each step imports and then removes; a kill between the two leaves that one draft,
        // whole.
        const drafts = await core.ok('list_attachments', { chat_id: chat.id });
        assert.ok(drafts.length <= 1, JSON.stringify(drafts));
        for (const draft of drafts) assert.deepEqual([draft.name, draft.bytes], ['source.txt', 300000]);
      },
    ));

  await t.test('copy_chat', () =>
    killTrial(
      'copy_chat',
      async ({ core, chat, top }) => {
        const path = join(top, 'a.txt');
        writeFileSync(path, 'attached');
        await core.ok('import_attachment', { chat_id: chat.id, path, kind: 'text', mime: 'text/plain', limit: 100 });
        const placeholder = await core.ok('append_exchange', { chat_id: chat.id, text: 'one', model: 'tiny' });
        await core.ok('update_assistant_message', { message: { ...placeholder, text: 'two', status: 'completed' } });
        return {};
      },
      () => ({ step: 'copy_chat', connection_id: 'conn-1' }),
      async ({ core, db, reported }) => {
        const chats = await core.ok('list_chats');
        assert.ok(chats.length >= reported.length + 1);
        for (const listed of chats) {
          const messages = await core.ok('load_conversation', { chat_id: listed.id });
          assert.deepEqual(messages.map((m) => [m.role, m.text, m.status]), [['user', 'one', 'completed'], ['assistant', 'two', 'completed']]);
          assert.equal(messages[0].attachments.length, 1);
        }
        assert.equal(sqlite3(db, 'SELECT count(*) FROM attachments'), '1');
      },
    ));

  await t.test('remove_chat', () =>
    killTrial(
      'remove_chat',
      async ({ core, chat, top }) => {
        const path = join(top, 'a.txt');
        writeFileSync(path, 'attached');
        await core.ok('import_attachment', { chat_id: chat.id, path, kind: 'text', mime: 'text/plain', limit: 100 });
        return {};
      },
      () => ({ step: 'copy_and_remove_chat', connection_id: 'conn-1' }),
      async ({ core, chat, reported }) => {
        const chats = await core.ok('list_chats');
        for (const done of reported) assert.ok(!chats.some((c) => c.id === done.removed));
        assert.ok(chats.some((c) => c.id === chat.id));
        assert.equal((await core.ok('list_attachments', { chat_id: chat.id })).length, 1);
      },
    ));
});
