// The job routes and the job event stream against the real server with an administrator
// password, three client keys and two models installed on one stand-in engine: who may read,
// list and cancel which job, the OpenAI-format model list, and the event stream read raw.
// A first job holds the engine slot (its engine never becomes ready), so the jobs of each test
// stay queued and each one's state is what the routes made it.
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { rmSync } from 'node:fs';
import { test } from 'node:test';
import { installModel } from './lib/installed.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, waitUntil } from './lib/server.js';

const ownerKey = token();
const otherKey = token();
const adminKey = token();
const blockerKey = token();

async function jobServer(t) {
  const dataDir = securedDataDir([
    { key: ownerKey, scopes: ['inference'] },
    { key: otherKey, scopes: ['inference'] },
    { key: adminKey, scopes: ['admin'] },
    { key: blockerKey, scopes: ['inference'] },
  ]);
  // Two models on one engine; the loader lists them by folder name.
  const knobs = { hang_health: true };
  installModel(dataDir, { modelId: 'alpha-model', engineId: 'shared-engine', knobs });
  installModel(dataDir, { modelId: 'beta-model', engineId: 'shared-engine', knobs });
  const server = await startServer({ dataDir });
  t.after(async () => {
    await server.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });
  // An answer's status and body; a successful event stream is left unread and closed.
  const call = async (method, path, { key, body, headers = {} } = {}) => {
    const abort = new AbortController();
    const response = await fetch(`${server.base}${path}`, {
      method,
      headers: {
        ...(key ? { authorization: `Bearer ${key}` } : {}),
        // The guard wants a JSON content type on every state-changing request.
        ...(method === 'GET' ? {} : { 'content-type': 'application/json' }),
        ...headers,
      },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: abort.signal,
    });
    if (response.status === 200 && response.headers.get('content-type') === 'text/event-stream') {
      abort.abort();
      return { status: response.status, text: null, body: null };
    }
    const text = await response.text();
    return { status: response.status, text, body: text === '' ? null : JSON.parse(text) };
  };
  const submit = async (key, model = 'alpha-model') => {
    const answer = await call('POST', '/api/v1/jobs', {
      key,
      body: { request: { model, messages: [{ role: 'user', content: 'Hello' }] } },
    });
    assert.equal(answer.status, 202, answer.text);
    return answer.body;
  };
  const blocker = await submit(blockerKey);
  await waitUntil(
    async () => (await call('GET', `/api/v1/jobs/${blocker.id}`, { key: blockerKey })).body.job.status === 'loading',
    () => 'the first job loading',
  );
  return { server, call, submit, blocker };
}

test('owners, receipt holders and the administrator see a job; other callers find none', async (t) => {
  const { call, submit } = await jobServer(t);
  const accepted = await submit(ownerKey);
  assert.deepEqual(Object.keys(accepted), ['id', 'status', 'receipt', 'model_fingerprint', 'context', 'links']);
  assert.equal(accepted.status, 'queued');
  assert.deepEqual(accepted.links, { self: `/api/v1/jobs/${accepted.id}`, events: `/api/v1/jobs/${accepted.id}/events` });
  const path = `/api/v1/jobs/${accepted.id}`;

  const cases = [
    ['the owner', { key: ownerKey }, 200],
    ['the administrator', { key: adminKey }, 200],
    ['another key', { key: otherKey }, 404],
    ['another key with the receipt', { key: otherKey, headers: { 'x-job-receipt': accepted.receipt } }, 200],
    ['another key with the receipt in upper case', { key: otherKey, headers: { 'x-job-receipt': accepted.receipt.toUpperCase() } }, 404],
    ['nobody', {}, 404],
    ['nobody with the receipt', { headers: { 'x-job-receipt': accepted.receipt } }, 200],
  ];
  for (const [who, options, status] of cases) {
    for (const target of [path, `${path}/events`]) {
      const answer = await call('GET', target, options);
      assert.equal(answer.status, status, `${who}: ${target}`);
      if (status === 404) assert.equal(answer.body.error.code, 'UNKNOWN_JOB', who);
      if (status !== 200 || target !== path) continue;
      assert.deepEqual(Object.keys(answer.body), ['job', 'result']);
      assert.equal(answer.body.job.id, accepted.id);
      assert.equal(answer.body.job.owner, 'key:00000000-0000-4000-8000-000000000001');
      assert.equal(answer.body.job.status, 'queued');
      assert.equal(answer.body.result, null);
    }
  }
  const unknown = await call('GET', '/api/v1/jobs/00000000-0000-4000-8000-000000000000', { key: adminKey });
  assert.equal(unknown.status, 404);
  assert.equal(unknown.body.error.code, 'UNKNOWN_JOB');
});

test('only the administration lists jobs, newest first, with their views', async (t) => {
  const { call, submit, blocker } = await jobServer(t);
  const first = await submit(ownerKey);
  const second = await submit(otherKey, 'beta-model');
  for (const [options, status] of [[{ key: ownerKey }, 403], [{}, 401]]) {
    const refused = await call('GET', '/api/v1/jobs', options);
    assert.equal(refused.status, status);
    assert.equal(refused.body.error.code, 'ACCESS_DENIED');
  }
  const listing = await call('GET', '/api/v1/jobs', { key: adminKey });
  assert.equal(listing.status, 200);
  assert.deepEqual(Object.keys(listing.body), ['data', 'maintenance', 'counts', 'truncated']);
  assert.deepEqual(listing.body.data.map((view) => view.id), [second.id, first.id, blocker.id]);
  assert.deepEqual(listing.body.counts, { active: 3, history: 0 });
  assert.equal(listing.body.truncated, false);
  assert.equal(listing.body.maintenance, false);
  const view = listing.body.data[0];
  assert.equal(view.model, 'beta-model');
  assert.deepEqual(view.result_info, { state: 'pending', reason: null, expires_at: null });
  assert.deepEqual(Object.keys(view.timings), ['waiting_seconds', 'loading_seconds', 'calculation_seconds', 'running_at']);
});

test('the owner and the administrator cancel; another caller cannot', async (t) => {
  const { call, submit } = await jobServer(t);
  const mine = await submit(ownerKey);
  const theirs = await submit(otherKey);

  const refused = [
    ['DELETE', `/api/v1/jobs/${mine.id}`, { key: otherKey }, 404, 'UNKNOWN_JOB'],
    ['DELETE', `/api/v1/jobs/${mine.id}`, {}, 404, 'UNKNOWN_JOB'],
    ['DELETE', `/api/v1/admin/jobs/${theirs.id}`, { key: ownerKey }, 403, 'ACCESS_DENIED'],
    ['DELETE', '/api/v1/admin/jobs/00000000-0000-4000-8000-000000000000', { key: adminKey }, 404, 'UNKNOWN_JOB'],
  ];
  for (const [method, path, options, status, code] of refused) {
    const answer = await call(method, path, options);
    assert.equal(answer.status, status, path);
    assert.equal(answer.body.error.code, code, path);
  }
  for (const job of [mine, theirs]) {
    const read = await call('GET', `/api/v1/jobs/${job.id}`, { key: adminKey });
    assert.equal(read.body.job.status, 'queued', 'a refused cancel changes nothing');
  }

  const byOwner = await call('DELETE', `/api/v1/jobs/${mine.id}`, { key: ownerKey });
  assert.equal(byOwner.status, 200);
  assert.equal(byOwner.text, '{"accepted":true}');
  const byAdmin = await call('DELETE', `/api/v1/admin/jobs/${theirs.id}`, { key: adminKey });
  assert.equal(byAdmin.status, 200);
  assert.equal(byAdmin.text, '{"accepted":true}');
  for (const job of [mine, theirs]) {
    const { body } = await call('GET', `/api/v1/jobs/${job.id}`, { key: adminKey });
    assert.equal(body.job.status, 'cancelled');
    assert.equal(body.job.error, 'REQUEST_CANCELLED');
    assert.equal(body.job.started_at, null);
    assert.equal(typeof body.job.completed_at, 'number');
  }
  // Cancelling a finished job again is accepted and changes nothing.
  const again = await call('DELETE', `/api/v1/jobs/${mine.id}`, { key: ownerKey });
  assert.equal(again.status, 200);
  const listing = await call('GET', '/api/v1/jobs', { key: adminKey });
  assert.deepEqual(listing.body.counts, { active: 1, history: 2 });
  assert.equal(listing.body.data[0].result_info.state, 'not_produced');
  assert.equal(listing.body.data[0].result_info.reason, 'REQUEST_CANCELLED');
});

test('/v1/models lists the installed models and no engine', async (t) => {
  const { call } = await jobServer(t);
  const models = await call('GET', '/v1/models', { key: ownerKey });
  assert.equal(models.status, 200);
  assert.equal(
    models.text,
    '{"object":"list","data":[' +
      '{"id":"alpha-model","object":"model","created":0,"owned_by":"local"},' +
      '{"id":"beta-model","object":"model","created":0,"owned_by":"local"}]}',
  );
});

// The body of an event stream as it arrives, with its response headers.
function openEvents(server, path, headers) {
  return new Promise((resolve, reject) => {
    const req = request(`${server.base}${path}`, { headers }, (response) => {
      const stream = { response, text: '', ended: false, close: () => req.destroy() };
      response.setEncoding('utf8');
      response.on('data', (chunk) => (stream.text += chunk));
      response.on('end', () => (stream.ended = true));
      resolve(stream);
    });
    req.on('error', reject);
    req.end();
  });
}

test('the event stream shows the record, follows it to its end, and resumes', async (t) => {
  const { server, call, submit } = await jobServer(t);
  const accepted = await submit(ownerKey);
  const path = `/api/v1/jobs/${accepted.id}/events`;
  const auth = { authorization: `Bearer ${ownerKey}` };
  const stateEvent = async () => {
    const { body } = await call('GET', `/api/v1/jobs/${accepted.id}`, { key: ownerKey });
    return `event: state\ndata: ${JSON.stringify(body.job)}\n\n`;
  };

  const queued = await stateEvent();
  const stream = await openEvents(server, path, auth);
  t.after(() => stream.close());
  assert.equal(stream.response.statusCode, 200);
  assert.equal(stream.response.headers['content-type'], 'text/event-stream');
  // The server's header layer makes every answer "no-store", streams included.
  assert.equal(stream.response.headers['cache-control'], 'no-store');
  await waitUntil(() => stream.text.length >= queued.length, () => `the first state event, got ${JSON.stringify(stream.text)}`);
  assert.equal(stream.text, queued);

  // Cancelling ends the job: the stream sends its final state and "end", then closes.
  assert.equal((await call('DELETE', `/api/v1/jobs/${accepted.id}`, { key: ownerKey })).status, 200);
  const cancelled = await stateEvent();
  await waitUntil(() => stream.ended, () => `the end of the stream, got ${JSON.stringify(stream.text)}`);
  assert.equal(stream.text, queued + cancelled + 'event: end\ndata: {}\n\n');

  // A reconnection past every event gets the state and the end only.
  const resumed = await openEvents(server, path, { ...auth, 'last-event-id': '7' });
  await waitUntil(() => resumed.ended, () => `the resumed stream, got ${JSON.stringify(resumed.text)}`);
  assert.equal(resumed.text, cancelled + 'event: end\ndata: {}\n\n');
});
