// Sending chat turns through the chat program's front-end command (chat_core_helper runs the
// command bridge; its chat events come back as lines): against the real server with the
// stand-in engine, a streamed reply announced about every 80 ms and stored as it ended, a
// stop, a close during a reply and a SIGKILL during one; against a scripted server, what the
// real one never sends (each stream fault ends the message "failed" with its code), the
// request bodies, the no-streaming path, the limit of 8 replying chats and a final write the
// database refuses, written again by the close.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';
import { ChatCore, sqlite3 } from './lib/chat_core.js';
import { installModel } from './lib/installed.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir } from './lib/server.js';

// No desktop keyring here: its calls fail at once.
const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' };
const failed = (code, status = null) => ({ error: { code, status } });

// A helper with a fresh data directory, connected (tested and saved) to `url`.
async function connectedCore(t, url, key = '') {
  const dataDir = join(tempDir(), 'chat');
  const core = new ChatCore({ env });
  t.after(() => core.close());
  await core.ok('build_backend', { data_dir: dataDir });
  const tested = await core.command({ op: 'test_connection', url, ...(key ? { key } : {}) });
  assert.ok('ok' in tested, JSON.stringify(tested));
  const saved = await core.command({ op: 'save_connection', ticket: tested.ok.ticket, remember: false });
  assert.ok('ok' in saved, JSON.stringify(saved));
  return { core, dataDir, connectionId: saved.ok.connection.id };
}

// Chat events of one chat, in arrival order, with their arrival times; `terminal()` resolves
// with the last one.
function events(core, chatId) {
  const seen = [];
  const waiters = [];
  const pump = async () => {
    for (;;) {
      const line = await core.next((l) => 'event' in l && l.event.payload?.message?.chat_id === chatId).catch(() => null);
      if (!line) return;
      seen.push({ at: performance.now(), ...line.event.payload });
      for (const w of waiters.splice(0)) w();
      if (line.event.payload.terminal) return;
    }
  };
  pump();
  const until = (match) => new Promise((resolve) => {
    const check = () => {
      const found = seen.find(match);
      if (found) resolve(found);
      else waiters.push(check);
    };
    check();
  });
  return { seen, until, terminal: () => until((e) => e.terminal === true) };
}

async function newChat(core, connectionId, model) {
  return (await core.ok('create_chat', { connection_id: connectionId, model })).id;
}

async function lastMessage(core, chatId) {
  const page = await core.ok('read_history_page', { chat_id: chatId });
  return page.messages.at(-1);
}

async function realServer(t, knobs) {
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference', 'read'] }]);
  const installed = installModel(dataDir, { knobs });
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  return { server, key, installed };
}

test('the real server: a streamed reply announced every 80 ms or more, stored as it ended; a stop', async (t) => {
  const words = Array.from({ length: 60 }, (_, i) => `word${i}`);
  const { server, key, installed } = await realServer(t, { reply_text: words.join(' '), token_delay_ms: 10 });
  const { core, connectionId } = await connectedCore(t, server.base, key);
  const chat = await newChat(core, connectionId, 'standin-model');

  const seen = events(core, chat);
  const sent = await core.command({ op: 'send', chat_id: chat, text: 'Tell me a story' });
  assert.ok('ok' in sent, JSON.stringify(sent));
  assert.deepEqual(Object.keys(sent.ok), ['message_id', 'detail', 'chats']);
  const placeholder = sent.ok.detail.messages.at(-1);
  assert.equal(placeholder.id, sent.ok.message_id);
  assert.equal(placeholder.status, 'counting');
  assert.equal(sent.ok.detail.messages.at(-2).text, 'Tell me a story');
  assert.equal(sent.ok.chats.find((c) => c.id === chat).busy, true);
  assert.deepEqual(await core.command({ op: 'send', chat_id: chat, text: 'again' }), failed('CHAT_BUSY'));

  const end = await seen.terminal();
  const statuses = seen.seen.map((e) => e.message.status);
  assert.equal(statuses[0], 'waiting');
  assert.ok(seen.seen[0].message.input_tokens >= 1);
  assert.equal(end.message.status, 'completed', JSON.stringify(end.message));
  assert.equal(end.message.error, null);
  assert.equal(end.message.text, words.join(' '));
  const responding = seen.seen.filter((e) => e.message.status === 'responding');
  assert.ok(responding.length >= 3, `${responding.length} flushes`);
  // At most one write and announcement per 80 ms, however many deltas: 60 tokens 10 ms apart.
  assert.ok(responding.length <= Math.ceil((end.at - responding[0].at) / 80) + 2, `${responding.length} flushes`);
  const gaps = responding.slice(1).map((e, i) => e.at - responding[i].at);
  const sorted = [...gaps].sort((a, b) => a - b);
  assert.ok(sorted[Math.floor(sorted.length / 2)] >= 75, `gaps ${gaps.map(Math.round)}`);
  for (let i = 1; i < responding.length; i++) assert.ok(responding[i].message.text.startsWith(responding[i - 1].message.text));
  assert.ok(end.message.text.startsWith(responding.at(-1).message.text));
  assert.deepEqual(await lastMessage(core, chat), end.message);

  // A stalled stream stopped: "interrupted", REQUEST_CANCELLED, the text so far; then free.
  installed.setKnobs({ reply_text: words.join(' '), stream: { hang_after: 5 } });
  const stalled = events(core, chat);
  assert.ok('ok' in (await core.command({ op: 'send', chat_id: chat, text: 'And another' })));
  await stalled.until((e) => e.message.status === 'responding');
  assert.deepEqual(await core.command({ op: 'stop', chat_id: chat }), { ok: null });
  assert.deepEqual(await core.command({ op: 'stop', chat_id: chat }), { ok: null });
  const stopped = await stalled.terminal();
  assert.equal(stopped.message.status, 'interrupted');
  assert.equal(stopped.message.error, 'REQUEST_CANCELLED');
  assert.ok(stopped.message.text.startsWith('word0'), stopped.message.text);
  assert.deepEqual(await lastMessage(core, chat), stopped.message);
  installed.setKnobs({ reply_text: 'short' });
  const third = events(core, chat);
  assert.ok('ok' in (await core.command({ op: 'send', chat_id: chat, text: 'Once more' })));
  assert.equal((await third.terminal()).message.status, 'completed');
});

test('the real server: close during a reply ends it "interrupted" and exits; a SIGKILL leaves it to the next start', async (t) => {
  const { server, key } = await realServer(t, { reply_text: 'one two three four five six seven', stream: { hang_after: 3 } });

  const { core, dataDir, connectionId } = await connectedCore(t, server.base, key);
  const chat = await newChat(core, connectionId, 'standin-model');
  const seen = events(core, chat);
  assert.ok('ok' in (await core.command({ op: 'send', chat_id: chat, text: 'Hello' })));
  await seen.until((e) => e.message.status === 'responding');
  const quit = core.next((l) => 'quit' in l);
  assert.deepEqual(await core.command({ op: 'close_app' }), { ok: null });
  assert.deepEqual(await quit, { quit: 0 });
  const end = await seen.terminal();
  assert.equal(end.message.status, 'interrupted');
  assert.equal(end.message.error, 'REQUEST_CANCELLED');
  // Checkpointed: the database file alone holds the final row.
  const alone = join(tempDir(), 'alone.sqlite3');
  copyFileSync(join(dataDir, 'history.sqlite3'), alone);
  assert.equal(sqlite3(alone, `SELECT status || ' ' || error FROM messages WHERE id = '${end.message.id}'`), 'interrupted REQUEST_CANCELLED');

  const second = await connectedCore(t, server.base, key);
  const other = await newChat(second.core, second.connectionId, 'standin-model');
  const flushed = events(second.core, other);
  assert.ok('ok' in (await second.core.command({ op: 'send', chat_id: other, text: 'Hello' })));
  const last = await flushed.until((e) => e.message.status === 'responding');
  await second.core.kill();
  const restarted = new ChatCore({ env });
  t.after(() => restarted.close());
  await restarted.ok('build_backend', { data_dir: second.dataDir });
  const left = await lastMessage(restarted, other);
  assert.equal(left.status, 'interrupted');
  assert.equal(left.error, 'APP_CLOSED');
  assert.equal(left.text, last.message.text);
});

// A server of our own for what the real one never sends. The user's last text names the
// scenario of "/v1/responses"; `held` scenarios wait for `release()`. Requests are logged.
async function scripted(t, { streaming = true } = {}) {
  const log = [];
  const holds = [];
  const capabilities = {
    inference_models: { path: '/api/v1/inference/models' },
    responses: streaming ? { streaming: 'incremental_output_events' } : {},
  };
  const models = [
    { id: 'fault-model', can_submit: true, reasoning: { efforts: ['low', 'none'] }, capabilities: {}, attachments: {} },
  ];
  const sse = (response, events) => {
    if (!response.headersSent) response.writeHead(200, { 'content-type': 'text/event-stream' });
    for (const e of events) response.write(typeof e === 'string' ? e : `event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`);
  };
  const delta = (n, text) => ({ type: 'response.output_text.delta', sequence_number: n, delta: text });
  const output = (status, text) => ({ status, output: [{ type: 'message', content: [{ type: 'output_text', text }] }] });
  const done = (n, text, type = 'response.completed', status = 'completed') => ({ type, sequence_number: n, response: output(status, text) });
  const scenarios = {
    plain: (r) => { sse(r, [delta(0, 'Hel'), delta(1, 'lo'), done(2, 'Hello')]); r.end(); },
    comments: (r) => { sse(r, [': keep-alive\n\n', 'event: ping\nid: 7\n\n', delta(0, 'Hi'), ': again\r\n\r\n', done(1, 'Hi')]); r.end(); },
    gap: (r) => { sse(r, [delta(0, 'a'), delta(1, 'b'), delta(3, 'c'), done(4, 'abc')]); r.end(); },
    'after-end': (r) => { sse(r, [delta(0, 'a'), done(1, 'a'), delta(2, 'b')]); r.end(); },
    'done-marker': (r) => { sse(r, [delta(0, 'a'), done(1, 'a'), 'data: [DONE]\n\n']); r.end(); },
    'no-end': (r) => { sse(r, [delta(0, 'partial ')]); r.end(); },
    cut: (r) => { sse(r, [delta(0, 'partial ')]); setTimeout(() => r.socket.destroy(), 50); },
    'failed-code': (r) => { sse(r, [delta(0, 'a'), { type: 'response.failed', sequence_number: 1, response: { error: { code: 'ENGINE_GONE_2' } } }]); r.end(); },
    'failed-hyphen': (r) => { sse(r, [{ type: 'response.failed', sequence_number: 0, response: { error: { code: 'engine-gone' } } }]); r.end(); },
    'failed-bare': (r) => { sse(r, [{ type: 'response.failed', sequence_number: 0, response: {} }]); r.end(); },
    incomplete: (r) => { sse(r, [delta(0, 'Half'), done(1, 'Half', 'response.incomplete', 'incomplete')]); r.end(); },
    'odd-status': (r) => { sse(r, [delta(0, 'x'), done(1, 'x', 'response.completed', 'cancelled')]); r.end(); },
    mismatch: (r) => { sse(r, [delta(0, 'abc'), done(1, 'abd')]); r.end(); },
    'bad-delta': (r) => { sse(r, [{ type: 'response.output_text.delta', sequence_number: 0, delta: 7 }]); r.end(); },
    refused: (r) => { r.writeHead(409, { 'content-type': 'application/json' }); r.end(JSON.stringify({ error: { code: 'QUOTA_GONE' } })); },
    'refused-plain': (r) => { r.writeHead(503, { 'content-type': 'text/plain' }); r.end('busy'); },
    'refused-huge': (r) => { r.writeHead(500, { 'content-type': 'application/json' }); r.end(`"${'x'.repeat(1024 * 1024 - 1)}"`); },
    'refused-most': (r) => { r.writeHead(500, { 'content-type': 'application/json' }); r.end(`"${'x'.repeat(1024 * 1024 - 2)}"`); },
    redirect: (r) => { r.writeHead(302, { location: '/elsewhere', 'content-type': 'text/html' }); r.end('<html>moved</html>'); },
    hang: (r) => { sse(r, [delta(0, 'wait')]); holds.push(() => r.end()); },
    held: (r) => { sse(r, [delta(0, 'Kept ')]); holds.push(() => { sse(r, [delta(1, 'in memory'), done(2, 'Kept in memory')]); r.end(); }); },
  };
  const scenarioOf = (body) => {
    const text = body.input?.at(-1)?.content?.find((p) => p.type === 'input_text')?.text ?? '';
    return text;
  };
  const server = createServer((request, response) => {
    let raw = '';
    request.on('data', (d) => (raw += d));
    request.on('end', () => {
      const body = raw ? JSON.parse(raw) : null;
      log.push({ method: request.method, path: request.url, body });
      const json = (status, value) => { response.writeHead(status, { 'content-type': 'application/json' }); response.end(JSON.stringify(value)); };
      if (request.url === '/api/v1/capabilities') return json(200, capabilities);
      if (request.url === '/api/v1/inference/models') return json(200, { object: 'list', data: models });
      if (request.url === '/v1/models') return json(200, { object: 'list', data: [{ id: 'fault-model' }, { id: 'plain-model' }] });
      if (request.url === '/v1/responses/input_tokens') return json(200, { object: 'response.input_tokens', input_tokens: scenarioOf(body) === 'zero-count' ? 0 : 12 });
      if (request.url === '/v1/responses') {
        if (!body.stream) return json(200, output('completed', `whole: ${scenarioOf(body)}`));
        return (scenarios[scenarioOf(body)] ?? scenarios.plain)(response);
      }
      json(404, { error: { code: 'NOT_FOUND' } });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { for (const h of holds.splice(0)) h(); server.closeAllConnections(); server.close(resolve); }));
  return { url: `http://127.0.0.1:${server.address().port}`, log, release: () => { for (const h of holds.splice(0)) h(); }, holds };
}

// Sends `text` in a new chat and waits for the reply's end.
async function turn(core, connectionId, text, model = 'fault-model') {
  const chat = await newChat(core, connectionId, model);
  const seen = events(core, chat);
  const sent = await core.command({ op: 'send', chat_id: chat, text });
  assert.ok('ok' in sent, `${text}: ${JSON.stringify(sent)}`);
  const end = await seen.terminal();
  return { chat, end, seen: seen.seen };
}

test('stream faults end the message "failed" with their code, the text kept; the request bodies', async (t) => {
  const fault = await scripted(t);
  const { core, connectionId } = await connectedCore(t, fault.url);
  const cases = [
    ['plain', 'completed', null, 'Hello'],
    ['comments', 'completed', null, 'Hi'],
    ['gap', 'failed', 'INVALID_RESPONSE_STREAM', 'ab'],
    ['after-end', 'failed', 'INVALID_RESPONSE_STREAM', 'a'],
    ['done-marker', 'failed', 'INVALID_DATA', 'a'],
    ['no-end', 'failed', 'CONNECTION_INTERRUPTED', 'partial '],
    ['cut', 'failed', 'CONNECTION_INTERRUPTED', 'partial '],
    ['failed-code', 'failed', 'ENGINE_GONE_2', 'a'],
    ['failed-hyphen', 'failed', 'SERVER_REQUEST_FAILED', ''],
    ['failed-bare', 'failed', 'GENERATION_FAILED', ''],
    ['incomplete', 'incomplete', 'OUTPUT_BUDGET_REACHED', 'Half'],
    ['odd-status', 'failed', 'GENERATION_FAILED', 'x'],
    ['mismatch', 'failed', 'INVALID_RESPONSE_STREAM', 'abc'],
    ['bad-delta', 'failed', 'INVALID_RESPONSE_STREAM', ''],
    ['refused', 'failed', 'QUOTA_GONE', ''],
    ['refused-plain', 'failed', 'INVALID_SERVER_RESPONSE', ''],
    ['refused-most', 'failed', 'SERVER_REQUEST_FAILED', ''],
    ['refused-huge', 'failed', 'SERVER_RESPONSE_TOO_LARGE', ''],
    ['redirect', 'failed', 'SERVER_REDIRECT_REFUSED', ''],
    ['zero-count', 'failed', 'INVALID_SERVER_RESPONSE', ''],
  ];
  for (const [scenario, status, error, text] of cases) {
    const { chat, end, seen } = await turn(core, connectionId, scenario);
    assert.deepEqual([end.message.status, end.message.error, end.message.text], [status, error, text], scenario);
    assert.deepEqual(await lastMessage(core, chat), end.message, scenario);
    // "waiting" first once counted; nothing announces "counting".
    assert.equal(seen[0].message.status, scenario === 'zero-count' ? 'failed' : 'waiting', scenario);
    assert.ok(seen.every((e) => e.message.status !== 'counting'), scenario);
  }

  // The body keys in order: reasoning off for a model that offers "none", absent otherwise.
  const sent = (path) => fault.log.filter((r) => r.path === path);
  const [count] = sent('/v1/responses/input_tokens');
  const [generation] = sent('/v1/responses');
  assert.deepEqual(Object.keys(count.body), ['model', 'input', 'reasoning']);
  assert.deepEqual(count.body.reasoning, { effort: 'none' });
  assert.deepEqual(Object.keys(generation.body), ['model', 'input', 'reasoning', 'store', 'max_output_tokens', 'stream']);
  assert.deepEqual([generation.body.store, generation.body.max_output_tokens, generation.body.stream], [false, 1024, true]);
  assert.deepEqual(generation.body.input, [{ role: 'user', content: [{ type: 'input_text', text: 'plain' }] }]);
  fault.log.length = 0;
  const { end } = await turn(core, connectionId, 'plain', 'plain-model');
  assert.equal(end.message.status, 'completed');
  assert.deepEqual(Object.keys(sent('/v1/responses')[0].body), ['model', 'input', 'store', 'max_output_tokens', 'stream']);
});

test('no streaming announced: "waiting" then "completed", nothing between', async (t) => {
  const fault = await scripted(t, { streaming: false });
  const { core, connectionId } = await connectedCore(t, fault.url);
  const { end, seen } = await turn(core, connectionId, 'Hi there');
  assert.deepEqual(seen.map((e) => [e.message.status, e.terminal ?? false]), [['waiting', false], ['completed', true]]);
  assert.equal(end.message.text, 'whole: Hi there');
  assert.equal(fault.log.find((r) => r.path === '/v1/responses').body.stream, false);
});

test('eight replying chats: a ninth refused until one ends; busy, closing and the limit in order', async (t) => {
  const fault = await scripted(t);
  const { core, connectionId } = await connectedCore(t, fault.url);
  const chats = [];
  for (let i = 0; i < 8; i++) {
    const chat = await newChat(core, connectionId, 'fault-model');
    const seen = events(core, chat);
    assert.ok('ok' in (await core.command({ op: 'send', chat_id: chat, text: 'hang' })));
    chats.push({ chat, seen });
  }
  const ninth = await newChat(core, connectionId, 'fault-model');
  assert.deepEqual(await core.command({ op: 'send', chat_id: ninth, text: 'plain' }), failed('ACTIVE_CHAT_LIMIT'));
  assert.deepEqual(await core.command({ op: 'send', chat_id: chats[0].chat, text: 'plain' }), failed('CHAT_BUSY'));
  assert.equal((await lastMessage(core, ninth)), undefined);

  assert.deepEqual(await core.command({ op: 'stop', chat_id: chats[0].chat }), { ok: null });
  const stopped = await chats[0].seen.terminal();
  assert.deepEqual([stopped.message.status, stopped.message.error, stopped.message.text], ['interrupted', 'REQUEST_CANCELLED', 'wait']);
  const { end } = await (async () => {
    const seen = events(core, ninth);
    assert.ok('ok' in (await core.command({ op: 'send', chat_id: ninth, text: 'plain' })));
    return { end: await seen.terminal() };
  })();
  assert.equal(end.message.status, 'completed');
  fault.release();
  for (const { seen } of chats.slice(1)) assert.equal((await seen.terminal()).message.status, 'failed');
});

test('a final write the database refuses: announced "failed", kept, written again by the close', async (t) => {
  const fault = await scripted(t);
  const { core, dataDir, connectionId } = await connectedCore(t, fault.url);
  const chat = await newChat(core, connectionId, 'fault-model');
  const seen = events(core, chat);
  assert.ok('ok' in (await core.command({ op: 'send', chat_id: chat, text: 'held' })));
  await seen.until((e) => e.message.status === 'responding');

  // Another program holds the database's write lock past the store's busy wait.
  const holder = spawn('sqlite3', [join(dataDir, 'history.sqlite3')], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => holder.kill('SIGKILL'));
  const locked = new Promise((resolve) => holder.stdout.on('data', (d) => String(d).includes('locked') && resolve()));
  holder.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
  await locked;
  fault.release();
  const end = await seen.terminal();
  assert.equal(end.message.status, 'failed');
  assert.equal(end.message.error, 'LOCAL_DATABASE_UNAVAILABLE');
  assert.equal(end.message.text, 'Kept in memory');
  assert.deepEqual(await core.command({ op: 'close_app' }), failed('HISTORY_WRITE_FAILED'));

  holder.stdin.end('ROLLBACK;\n');
  await new Promise((resolve) => holder.on('close', resolve));
  const quit = core.next((l) => 'quit' in l);
  assert.deepEqual(await core.command({ op: 'close_app' }), { ok: null });
  assert.deepEqual(await quit, { quit: 0 });
  const stored = await lastMessage(core, chat);
  assert.deepEqual([stored.status, stored.error, stored.text], ['completed', null, 'Kept in memory']);
});
