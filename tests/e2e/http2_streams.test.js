// Streamed answers over HTTP/2 with Node's http2 client: a job's event stream, a streamed
// chat completion and a streamed Responses request at once on one connection, and a client
// that resets one stream while the others go on.
import assert from 'node:assert/strict';
import { connect, constants } from 'node:http2';
import { test } from 'node:test';
import { serverWith } from './lib/inference.js';
import { waitUntil } from './lib/server.js';

// A request on `session` whose answer is read as it comes: `text` grows, `done` resolves at
// its end with { status, headers, text }.
function open(session, headers, body) {
  const stream = session.request(headers, { endStream: body === undefined });
  const state = { stream, text: '', ended: false };
  state.done = new Promise((resolve, reject) => {
    stream.on('response', (h) => (state.headers = h));
    stream.on('data', (d) => (state.text += d));
    stream.on('end', () => {
      state.ended = true;
      resolve({ status: state.headers?.[':status'], headers: state.headers, text: state.text });
    });
    stream.on('error', reject);
  });
  if (body !== undefined) stream.end(JSON.stringify(body));
  return state;
}

const post = (key, path) => ({
  ':method': 'POST', ':path': path, authorization: `Bearer ${key}`, 'content-type': 'application/json',
});

// The data lines of an event stream, parsed where they are JSON.
const dataLines = (text) => text.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6));

test('a job event stream, a chat completion and a Responses stream at once; a reset stream leaves the rest', async (t) => {
  const { key, server, client, installed } = await serverWith(t, { knobs: { token_delay_ms: 40 } });
  const session = connect(server.base);
  session.on('error', () => {});
  t.after(() => session.close());
  const messages = [{ role: 'user', content: 'one two three four five six' }];

  const job = open(session, post(key, '/api/v1/jobs'), { request: { model: 'standin-model', messages } });
  const accepted = await job.done;
  assert.equal(accepted.status, 202, accepted.text);
  const { id } = JSON.parse(accepted.text);

  const events = open(session, { ':path': `/api/v1/jobs/${id}/events`, authorization: `Bearer ${key}` });
  const chat = open(session, post(key, '/v1/chat/completions'), { model: 'standin-model', messages, stream: true });
  const responses = open(session, post(key, '/v1/responses'), { model: 'standin-model', input: 'Hello there', store: false, stream: true });
  const left = open(session, post(key, '/v1/chat/completions'), { model: 'standin-model', messages, stream: true });

  // The client leaves one stream after its first event; the others are unaffected.
  await waitUntil(() => left.text.includes('data: {'), () => `the first event of the stream to reset: ${left.text}`);
  left.stream.close(constants.NGHTTP2_CANCEL);

  const [chatDone, responsesDone, eventsDone] = await Promise.all([chat.done, responses.done, events.done]);
  assert.equal(chatDone.status, 200);
  assert.equal(chatDone.headers['content-type'], 'text/event-stream');
  const lines = dataLines(chatDone.text);
  assert.equal(lines.at(-1), '[DONE]');
  const text = lines.slice(0, -1).map((l) => JSON.parse(l).choices[0]?.delta?.content ?? '').join('');
  assert.equal(text, 'Echo: one two three four five six');

  assert.equal(responsesDone.status, 200);
  const kinds = dataLines(responsesDone.text).map((l) => JSON.parse(l).type);
  assert.equal(kinds[0], 'response.created');
  assert.equal(kinds.at(-1), 'response.completed');

  assert.equal(eventsDone.status, 200);
  assert.match(eventsDone.text, /event: state\ndata: \{[^\n]*"status":"completed"/);
  assert.ok(eventsDone.text.endsWith('event: end\ndata: {}\n\n'), eventsDone.text);

  // The reset stream's job ran on: a whole answer comes from the same engine, started once.
  const whole = await client.chat.completions.create({ model: 'standin-model', messages: [{ role: 'user', content: 'Hi' }] });
  assert.equal(whole.choices[0].message.content, 'Echo: Hi');
  assert.equal(installed.requests().filter((r) => r.argv).length, 1);
  // The connection still serves.
  assert.equal((await open(session, { ':path': '/health' }).done).status, 200);
});

test('a client that never reads its event stream holds only its own connection', async (t) => {
  const { key, server } = await serverWith(t, { knobs: { token_delay_ms: 1 } });
  // A window of 0: the server may send headers but no body byte.
  const session = connect(server.base, { settings: { initialWindowSize: 0 } });
  session.on('error', () => {});
  t.after(() => session.destroy());
  const long = 'word '.repeat(2000);
  for (let i = 0; i < 4; i += 1) {
    const stream = session.request(post(key, '/v1/chat/completions'));
    stream.on('error', () => {});
    stream.end(JSON.stringify({ model: 'standin-model', messages: [{ role: 'user', content: long }], stream: true }));
  }
  await waitUntil(() => session.state.outboundQueueSize !== undefined, () => 'the session');
  // Another connection is answered meanwhile.
  const other = connect(server.base);
  other.on('error', () => {});
  t.after(() => other.close());
  assert.equal((await open(other, { ':path': '/health' }).done).status, 200);
});
