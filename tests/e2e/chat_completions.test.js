// Chat completions against the real server: the official client gets whole and streamed
// answers from the stand-in engine and from the real engine with its tiny model, lists the
// models; raw reads check the event framing, an engine failure's frames, and that a client
// leaving a stream does not cancel its job, and whole replies of the wrong shape fail their job.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { serverWith } from './lib/inference.js';
import { dechunk, rawPost } from './lib/raw.js';

const messages = [{ role: 'user', content: 'Hello there' }];

test('the official client chats with the stand-in engine, whole and streamed', async (t) => {
  const { client, installed } = await serverWith(t, {});
  const models = await client.models.list();
  assert.deepEqual(
    models.data.map((m) => m.id),
    ['standin-model'],
  );

  const whole = await client.chat.completions.create({ model: 'standin-model', messages });
  assert.equal(whole.choices[0].message.content, 'Echo: Hello there');

  const stream = await client.chat.completions.create({ model: 'standin-model', messages, stream: true });
  let text = '';
  let chunks = 0;
  for await (const chunk of stream) {
    chunks += 1;
    text += chunk.choices[0]?.delta?.content ?? '';
  }
  assert.equal(text, 'Echo: Hello there');
  assert.ok(chunks > 1);
  // The engine was started once and kept for the second job.
  assert.equal(installed.requests().filter((r) => r.argv).length, 1);
});

test('a stream is framed as data lines and ends with the error frame and [DONE] when the engine fails', async (t) => {
  const { key, server, installed } = await serverWith(t, { knobs: { stream: { error_after: 1 } } });
  const raw = await rawPost(server, key, '/v1/chat/completions', {
    model: 'standin-model',
    messages,
    stream: true,
  });
  assert.match(raw, /^HTTP\/1\.1 200 /);
  assert.match(raw, /content-type: text\/event-stream/i);
  const frames = dechunk(raw).split('\n\n').filter((f) => f !== '');
  for (const frame of frames) assert.match(frame, /^data: [^\n]+$/);
  assert.equal(frames.at(-2), 'data: {"error":{"code":"ENGINE_STREAM_FAILED"}}');
  assert.equal(frames.at(-1), 'data: [DONE]');

  // A whole answer for a failed job is 503 with the job's code, whatever the code.
  installed.setKnobs({ start_failure: {} });
  const whole = await rawPost(server, key, '/v1/chat/completions', { model: 'standin-model', messages });
  assert.match(whole, /^HTTP\/1\.1 503 /);
  assert.match(whole, /"code":"ENGINE_START_FAILED"/);
});

// A whole reply without the chat answer's shape is the engine's fault on both routes: the job
// fails with the engine's code, never passed on as an answer, and the next job runs.
test("whole replies of the wrong shape fail their job with the engine's code on both routes", async (t) => {
  const { key, server, installed } = await serverWith(t, {});
  const call = { id: 'c1', type: 'function', function: { name: 'f', arguments: '{}' } };
  const choice = (message) => ({ choices: [{ index: 0, message, finish_reason: 'stop' }] });
  const wrong = [
    [1, 2, 3], { x: 1 }, { choices: 'nope' }, { choices: [] }, { choices: [1] },
    // Near the shape: the first choice's message is what the client reads.
    { choices: [{}] },
    choice(null),
    choice('hi'),
    choice({ role: 'assistant', content: 5 }),
    choice({ role: 'assistant', content: null, tool_calls: 'bad' }),
    choice({ role: 'assistant', content: null, tool_calls: [{ ...call, id: 7 }] }),
    choice({ role: 'assistant', content: null, tool_calls: [{ ...call, function: { name: 'f' } }] }),
  ];
  for (const reply of wrong) {
    installed.setKnobs({ routes: { '/v1/chat/completions': { json: reply } } });
    const chat = await rawPost(server, key, '/v1/chat/completions', { model: 'standin-model', messages });
    assert.match(chat, /^HTTP\/1\.1 503 /, `${JSON.stringify(reply)}: ${chat.slice(0, 300)}`);
    assert.match(chat, /"code":"INVALID_ENGINE_RESPONSE"/);
    const responses = await rawPost(server, key, '/v1/responses', { model: 'standin-model', input: 'Hello', store: false });
    assert.match(responses, /^HTTP\/1\.1 503 /, `${JSON.stringify(reply)}: ${responses.slice(0, 300)}`);
    assert.match(responses, /"code":"INVALID_ENGINE_RESPONSE"/);
  }
  // Well-formed replies still pass: a text, or no text beside tool calls.
  for (const message of [{ role: 'assistant', content: 'Hi' }, { role: 'assistant', content: null, tool_calls: [call] }]) {
    installed.setKnobs({ routes: { '/v1/chat/completions': { json: choice(message) } } });
    const chat = await rawPost(server, key, '/v1/chat/completions', { model: 'standin-model', messages });
    assert.match(chat, /^HTTP\/1\.1 200 /, `${JSON.stringify(message)}: ${chat.slice(0, 300)}`);
  }
  installed.setKnobs({});
  const next = await rawPost(server, key, '/v1/chat/completions', { model: 'standin-model', messages });
  assert.match(next, /^HTTP\/1\.1 200 /);
  assert.match(next, /Echo: Hello there/);
});

// A prompt of 8 MiB is counted like any other: the engine's count of it is far larger than the
// prompt, and it is the prompt that does not fit the context, never the count's answer.
test('a prompt of 8 MiB gets the context code, and its count', async (t) => {
  const { key, server } = await serverWith(t, {});
  const huge = 'a'.repeat(8 * 1024 * 1024);
  // The chat route answers every failed job with 503, the Responses route a request's own
  // fault with 400.
  const routes = [
    ['/v1/chat/completions', { model: 'standin-model', messages: [{ role: 'user', content: huge }] }, 503],
    ['/v1/responses', { model: 'standin-model', input: huge, store: false }, 400],
  ];
  for (const [path, body, status] of routes) {
    const raw = await rawPost(server, key, path, body);
    assert.ok(raw.startsWith(`HTTP/1.1 ${status} `), `${path}: ${raw.slice(0, 300)}`);
    assert.match(raw, /"code":"CONTEXT_EXCEEDED"/, `${path}: ${raw.slice(-300)}`);
  }
  const raw = await rawPost(server, key, '/v1/responses/input_tokens', { model: 'standin-model', input: huge });
  assert.match(raw, /^HTTP\/1\.1 200 /, raw.slice(0, 300));
  const counted = JSON.parse(raw.slice(raw.indexOf('\r\n\r\n') + 4));
  assert.ok(counted.input_tokens > huge.length, raw.slice(0, 300));
});

test('a client that leaves its stream does not cancel the job', async (t) => {
  const { key, server, client, installed } = await serverWith(t, { knobs: { token_delay_ms: 50 } });
  await rawPost(
    server,
    key,
    '/v1/chat/completions',
    { model: 'standin-model', messages: [{ role: 'user', content: 'one two three four five six' }], stream: true },
    (received) => received.includes('data: {'),
  );
  // The job runs to its end: a cancelled one would have stopped the engine, and the next
  // job would have started another.
  const whole = await client.chat.completions.create({ model: 'standin-model', messages });
  assert.equal(whole.choices[0].message.content, 'Echo: Hello there');
  assert.equal(installed.requests().filter((r) => r.argv).length, 1);
});

test('the official client chats with the real engine and its tiny model', async (t) => {
  const { client } = await serverWith(t, { engine: 'real', engineId: 'real-engine', modelId: 'tiny' });
  const whole = await client.chat.completions.create({ model: 'tiny', messages, max_tokens: 8 });
  assert.equal(whole.choices[0].finish_reason, 'length');
  assert.equal(whole.usage.completion_tokens, 8);
  const stream = await client.chat.completions.create({ model: 'tiny', messages, max_tokens: 8, stream: true });
  let pieces = 0;
  for await (const chunk of stream) if (chunk.choices[0]?.delta?.content) pieces += 1;
  assert.ok(pieces > 0);
});
