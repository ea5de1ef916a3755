// The Responses API against the real server: the official client gets whole and streamed
// answers from the stand-in engine (text, a tool call the engine splits across chunks, the
// call sent back in the next turn) and from the real engine with its tiny model, and counts
// input tokens; raw reads check the event framing and numbering; clients that leave a
// waiting answer, a count or a stream cancel their job, whose engine then stops.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import { serverWith } from './lib/inference.js';
import { dechunk, rawPost } from './lib/raw.js';
import { waitUntil } from './lib/server.js';

const ask = { model: 'standin-model', input: 'Hello there', store: false };
const lookup = {
  type: 'function',
  name: 'lookup',
  description: 'Looks a word up',
  parameters: { type: 'object', properties: { input: { type: 'string' } }, required: ['input'] },
  strict: false,
};

const storedJob = (dataDir, id) => JSON.parse(readFileSync(join(dataDir, 'jobs.json'), 'utf8')).find((j) => j.id === id);
// Engine starts, not device listings.
const enginePids = (installed) =>
  installed
    .requests()
    .filter((r) => r.argv && !r.argv.includes('--list-devices'))
    .map((r) => r.pid);
const alive = (pid) => {
  if (!existsSync(`/proc/${pid}/stat`)) return false;
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
};

// The events of a streamed answer, in order.
async function collect(stream) {
  const events = [];
  for await (const event of stream) events.push(event);
  return events;
}

test('the official client gets whole and streamed responses from the stand-in engine', async (t) => {
  const { client } = await serverWith(t, {});
  const { data: whole, response } = await client.responses.create(ask).withResponse();
  assert.equal(whole.object, 'response');
  assert.equal(whole.status, 'completed');
  assert.equal(whole.output_text, 'Echo: Hello there');
  assert.equal(whole.id, `resp_${response.headers.get('x-korvel-job-id')}`);
  assert.match(response.headers.get('x-job-receipt'), /^[0-9a-f]{64}$/);
  assert.match(response.headers.get('x-korvel-model-fingerprint'), /^[0-9a-f]{64}$/);

  const events = await collect(await client.responses.create({ ...ask, stream: true }));
  assert.deepEqual(
    events.map((e) => e.sequence_number),
    events.map((_, n) => n),
  );
  assert.equal(events[0].type, 'response.created');
  assert.equal(events[0].response.status, 'in_progress');
  assert.equal(events[1].type, 'response.in_progress');
  const deltas = events.filter((e) => e.type === 'response.output_text.delta');
  assert.ok(deltas.length > 1);
  assert.equal(deltas.map((e) => e.delta).join(''), 'Echo: Hello there');
  const done = events.filter((e) => e.type === 'response.output_text.done');
  assert.deepEqual(
    done.map((e) => e.text),
    ['Echo: Hello there'],
  );
  const last = events.at(-1);
  assert.equal(last.type, 'response.completed');
  assert.equal(last.response.output_text ?? last.response.output[0].content[0].text, 'Echo: Hello there');
  assert.equal(last.response.id, events[0].response.id);
});

test('a tool call the engine splits across chunks arrives whole and goes back in the next turn', async (t) => {
  const { client, installed } = await serverWith(t, { capabilities: ['text', 'tools'], knobs: { tool_calls: true } });
  const whole = await client.responses.create({ ...ask, tools: [lookup] });
  const [call] = whole.output.filter((item) => item.type === 'function_call');
  assert.equal(call.name, 'lookup');
  assert.match(call.call_id, /^call_/);
  assert.deepEqual(JSON.parse(call.arguments), { input: 'Hello there' });
  assert.equal(call.id, `fc_${whole.id.slice('resp_'.length)}_0`);

  const events = await collect(await client.responses.create({ ...ask, tools: [lookup], stream: true }));
  const added = events.find((e) => e.type === 'response.output_item.added' && e.item.type === 'function_call');
  assert.equal(added.item.name, 'lookup');
  const pieces = events.filter((e) => e.type === 'response.function_call_arguments.delta' && e.item_id === added.item.id);
  assert.ok(pieces.length > 1, 'the arguments came in pieces');
  const finished = events.find((e) => e.type === 'response.function_call_arguments.done');
  assert.equal(finished.name, 'lookup');
  assert.equal(pieces.map((e) => e.delta).join(''), finished.arguments);
  assert.deepEqual(JSON.parse(finished.arguments), { input: 'Hello there' });
  assert.equal(events.at(-1).type, 'response.completed');

  // The next turn carries the call and its output; without tools the engine answers in text.
  installed.setKnobs({ reply_text: 'It means a greeting.' });
  const next = await client.responses.create({
    model: 'standin-model',
    store: false,
    input: [
      { role: 'user', content: 'Hello there' },
      { type: 'function_call', call_id: call.call_id, name: call.name, arguments: call.arguments },
      { type: 'function_call_output', call_id: call.call_id, output: '{"meaning":"greeting"}' },
    ],
    tools: [lookup],
    tool_choice: 'none',
  });
  assert.equal(next.output_text, 'It means a greeting.');
  const sent = installed.requests().filter((r) => r.path === '/v1/chat/completions').at(-1).body;
  assert.deepEqual(
    sent.messages.map((m) => m.role),
    ['user', 'assistant', 'tool'],
  );
  assert.equal(sent.messages[1].tool_calls[0].id, call.call_id);
});

test('raw reads see each event framed under its type and numbered without gaps', async (t) => {
  const { key, server, installed } = await serverWith(t, {});
  const raw = await rawPost(server, key, '/v1/responses', { ...ask, stream: true });
  assert.match(raw, /^HTTP\/1\.1 200 /);
  assert.match(raw, /\r\ncontent-type: text\/event-stream\r\n/i);
  assert.match(raw, /\r\nx-korvel-job-id: [0-9a-f-]{36}\r\n/i);
  const body = dechunk(raw);
  assert.ok(!body.includes('[DONE]'));
  const frames = body.split('\n\n').filter((f) => f !== '');
  frames.forEach((frame, n) => {
    const [, name, data] = frame.match(/^event: ([^\n]+)\ndata: ([^\n]+)$/) ?? [];
    assert.ok(name, `frame ${n}: ${frame}`);
    const event = JSON.parse(data);
    assert.equal(event.type, name);
    assert.equal(event.sequence_number, n);
    if (n < 2) assert.deepEqual(Object.keys(event), ['type', 'sequence_number', 'response']);
    else assert.equal(Object.keys(event).at(-1), 'sequence_number');
  });
  assert.equal(JSON.parse(frames.at(-1).split('data: ')[1]).type, 'response.completed');

  // An engine that fails mid-stream: the stream ends with "response.failed" and the job's code.
  // Its first token comes late enough that the stream has opened by then: a job that has
  // already failed when the route first looks is answered with its code instead, by design.
  installed.setKnobs({ stream: { error_after: 1 }, token_delay_ms: 200 });
  const failedRaw = await rawPost(server, key, '/v1/responses', { ...ask, stream: true });
  assert.match(failedRaw, /^HTTP\/1\.1 200 /, `the answer: ${JSON.stringify(failedRaw.slice(0, 600))}`);
  const failed = dechunk(failedRaw)
    .split('\n\n')
    .filter((f) => f !== '');
  assert.ok(failed.length > 0, `the answer: ${JSON.stringify(failedRaw.slice(0, 600))}`);
  const last = JSON.parse(failed.at(-1).split('data: ')[1]);
  assert.match(failed.at(-1), /^event: response\.failed\n/);
  assert.equal(last.response.status, 'failed');
  assert.deepEqual(last.response.error, { code: 'ENGINE_STREAM_FAILED', message: 'Inference failed' });
});

// Sends a POST and leaves (closes the socket) as soon as `leave()` holds.
async function postAndLeave(server, key, path, body, leave) {
  const socket = connect(server.port, '127.0.0.1');
  let received = '';
  socket.on('data', (d) => (received += d));
  socket.on('error', () => {});
  const text = JSON.stringify(body);
  socket.write(
    `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nAuthorization: Bearer ${key}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`,
  );
  await waitUntil(() => leave(received), () => `the moment to leave ${path}`);
  socket.destroy();
  return received;
}

test('a client leaving a waiting answer or a stream cancels its job, and the engine stops', async (t) => {
  const { key, dataDir, server, client, installed } = await serverWith(t, { knobs: { stream: { hang_after: 1 } } });
  const engineAsked = (count) => () => installed.requests().filter((r) => r.path === '/v1/chat/completions').length >= count;

  // A single answer: the client leaves while the engine holds back its reply.
  await postAndLeave(server, key, '/v1/responses', ask, engineAsked(1));
  // A job that sizes its context starts the engine twice; the last start is the one asked.
  const first = enginePids(installed).at(-1);
  const jobs = () => JSON.parse(readFileSync(join(dataDir, 'jobs.json'), 'utf8'));
  await waitUntil(() => jobs()[0].status === 'cancelled', () => 'the job to be cancelled');
  assert.equal(jobs()[0].error, 'REQUEST_CANCELLED');
  await waitUntil(() => !alive(first), () => 'the engine of the cancelled job to stop');

  // A stream: the client leaves after the first text piece.
  const received = await postAndLeave(server, key, '/v1/responses', { ...ask, stream: true }, (r) =>
    r.includes('response.output_text.delta'),
  );
  const id = received.match(/x-korvel-job-id: ([0-9a-f-]+)/i)[1];
  await waitUntil(() => storedJob(dataDir, id)?.status === 'cancelled', () => 'the streamed job to be cancelled');
  const second = enginePids(installed).at(-1);
  assert.notEqual(second, first);
  await waitUntil(() => !alive(second), () => 'the engine of the cancelled stream to stop');

  // The next request is served by a new engine.
  installed.setKnobs({});
  const whole = await client.responses.create(ask);
  assert.equal(whole.output_text, 'Echo: Hello there');
  // Only the engine of the last job is left.
  assert.deepEqual(
    enginePids(installed).filter(alive),
    [enginePids(installed).at(-1)],
  );
});

test('input tokens are counted on the engine, and its failures keep their statuses', async (t) => {
  const { key, dataDir, server, client, installed } = await serverWith(t, {});
  const counted = await client.responses.inputTokens.count({ model: 'standin-model', input: 'Hello there' });
  assert.deepEqual(Object.keys(counted), ['object', 'input_tokens']);
  assert.equal(counted.object, 'response.input_tokens');
  assert.ok(Number.isInteger(counted.input_tokens) && counted.input_tokens > 0);
  const paths = installed.requests().map((r) => r.path).filter((p) => p);
  assert.deepEqual(paths.slice(-2), ['/apply-template', '/tokenize']);

  const cases = [
    { routes: { '/tokenize': { json: { tokens: [] } } }, status: 503, code: 'COUNT_UNAVAILABLE' },
    { routes: { '/tokenize': { json: { tokens: [1, -2] } } }, status: 503, code: 'COUNT_UNAVAILABLE' },
    { routes: { '/apply-template': { status: 400, json: { error: 'no' } } }, status: 400, code: 'ENGINE_REQUEST_REJECTED' },
    { routes: { '/apply-template': { status: 500, text: 'down' } }, status: 503, code: 'ENGINE_UNAVAILABLE' },
  ];
  for (const { routes, status, code } of cases) {
    installed.setKnobs({ routes });
    await assert.rejects(client.responses.inputTokens.count({ model: 'standin-model', input: 'Hello there' }), (error) => {
      assert.equal(error.status, status, code);
      assert.equal(error.error?.code ?? error.code, code);
      return true;
    });
  }
  // Refused at admission: an unknown key, and images a model without capability knowledge
  // cannot count exactly.
  installed.setKnobs({});
  for (const [body, code] of [
    [{ model: 'standin-model', input: 'x', stream: true }, 'UNSUPPORTED_PARAMETER'],
    [
      {
        model: 'standin-model',
        input: [{ role: 'user', content: [{ type: 'input_image', image_url: 'data:image/png;base64,iVBORw0KGgo=' }] }],
      },
      'COUNT_UNQUALIFIED',
    ],
  ]) {
    const raw = await rawPost(server, key, '/v1/responses/input_tokens', body);
    assert.match(raw, /^HTTP\/1\.1 400 /);
    assert.ok(raw.includes(`"code":"${code}"`), raw);
  }

  // A count whose client leaves while the engine holds it back is cancelled too.
  const jobs = () => JSON.parse(readFileSync(join(dataDir, 'jobs.json'), 'utf8'));
  const before = jobs().length;
  installed.setKnobs({ load_ms: 60000 });
  await postAndLeave(server, key, '/v1/responses/input_tokens', { model: 'standin-model', input: 'Hello' }, () => jobs().length > before);
  await waitUntil(() => jobs().at(-1).status === 'cancelled', () => 'the count to be cancelled');
  assert.equal(jobs().at(-1).error, 'REQUEST_CANCELLED');
});

test('the official client gets whole and streamed responses from the real engine and its tiny model', async (t) => {
  const { client } = await serverWith(t, { engine: 'real', engineId: 'real-engine', modelId: 'tiny' });
  const whole = await client.responses.create({ model: 'tiny', input: 'Hello there', store: false, max_output_tokens: 8 });
  assert.equal(whole.status, 'incomplete');
  assert.deepEqual(whole.incomplete_details, { reason: 'max_output_tokens' });
  assert.ok(whole.output_text.length > 0);
  const events = await collect(
    await client.responses.create({ model: 'tiny', input: 'Hello there', store: false, max_output_tokens: 8, stream: true }),
  );
  assert.ok(events.some((e) => e.type === 'response.output_text.delta'));
  assert.equal(events.at(-1).type, 'response.incomplete');
  assert.deepEqual(
    events.map((e) => e.sequence_number),
    events.map((_, n) => n),
  );
});
