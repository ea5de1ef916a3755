// The maker's capability knowledge with the real server and the stand-in catalog service, in
// the test network namespace: a registered maker model gets its verified knowledge in one
// pass and keeps it in capabilities/<id>.json; the next pass asks with the entity tag and
// gets 304; a restart without the service restores the knowledge before anything is
// answered; a head two revisions ahead costs one earlier revision; a withdrawn revision ends the
// model's jobs; a corrupt cache is logged and skipped.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import OpenAI from 'openai';
import { cpuProfile } from './lib/inference.js';
import { standinEngine } from './lib/installed.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, waitUntil } from './lib/server.js';
import { buildCapabilities, installCapabilitySet, startWevra } from './lib/wevra.js';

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

// A data directory with the model and engine of each capability set installed, each model
// run on the CPU by the set's engine; the stand-in engine gets `knobs`.
function dataDirFor(sets, knobs = {}) {
  const dataDir = securedDataDir([{ key, scopes: ['admin', 'configure', 'read', 'inference'] }]);
  const profiles = {};
  for (const set of sets) {
    const { model, engine } = installCapabilitySet(dataDir, set);
    profiles[model.id] = cpuProfile(engine.id);
    writeFileSync(join(dataDir, 'engines', engine.id, `${engine.executable}.knobs.json`), JSON.stringify(knobs));
  }
  writeFileSync(join(dataDir, 'profiles.json'), JSON.stringify(profiles, null, 2));
  return dataDir;
}

async function start(dataDir, wevra, { refreshSeconds } = {}) {
  const options = wevra.serverOptions();
  const env = refreshSeconds === undefined ? options.env : { ...options.env, KORVEL_TEST_KNOWLEDGE_REFRESH_SECONDS: String(refreshSeconds) };
  return startServer({ dataDir, env, wrap: options.wrap });
}

const cacheFile = (dataDir, id) => join(dataDir, 'capabilities', `${id}.json`);

async function described(server, id) {
  const answer = await call(server, 'GET', '/api/v1/inference/models');
  assert.equal(answer.status, 200, answer.text);
  return answer.body.data.find((m) => m.id === id);
}

const capabilityRequests = (log) => log.filter((e) => e.path.includes('/capabilities'));

test('a maker model gets its knowledge in one pass, 304s after, and keeps it through a restart without the service', async (t) => {
  const set = buildCapabilities(undefined, { engineProgram: standinEngine });
  const wevra = await startWevra({ tree: set.root });
  const dataDir = dataDirFor([set]);
  const id = set.subject.offerId;
  let server = await start(dataDir, wevra, { refreshSeconds: 2 });
  t.after(async () => {
    await server.stop();
    await wevra.stop();
  });

  await waitUntil(() => existsSync(cacheFile(dataDir, id)), () => `the cache file\n${server.output()}`);
  const first = await wevra.log();
  const asked = capabilityRequests(first);
  assert.equal(asked.length, 1, JSON.stringify(first));
  assert.equal(asked[0].path, '/api/local-ai/models/mini/versions/3/capabilities');
  assert.equal(asked[0].query, 'platform=linux&architecture=x86_64');
  assert.equal(asked[0].credential, 'matched');
  assert.equal(asked[0].ifNoneMatch, null);
  const files = first.filter((e) => e.path.startsWith('/local-ai-metadata/capability-sets/')).map((e) => e.path);
  assert.deepEqual(files.sort(), [
    'engine-manifest.json', 'evidence.json', 'manifest.json', 'protocol.json', 'revisions/1.json',
  ].map((name) => `/local-ai-metadata/capability-sets/mini/3/linux/x86_64/${name}`));
  for (const entry of files) assert.equal(first.find((e) => e.path === entry).credential, 'absent');

  const cache = JSON.parse(readFileSync(cacheFile(dataDir, id), 'utf8'));
  assert.deepEqual(Object.keys(cache), ['descriptor', 'root', 'references', 'etag']);
  assert.equal(cache.descriptor.revision, 1);
  assert.match(cache.etag, /^"r1-/);
  assert.equal(Object.keys(cache.references).length, 4);
  let model = await described(server, id);
  assert.equal(model.qualification.freshness, 'verified-at-read', JSON.stringify(model));
  assert.equal(typeof model.qualification.observed_at, 'number');
  assert.equal(model.qualification.refresh_error, null);
  assert.equal(model.qualification.evidence.revision, 1);

  // The next pass sends the entity tag, gets 304 and writes nothing.
  const before = { text: readFileSync(cacheFile(dataDir, id), 'utf8'), mtime: statSync(cacheFile(dataDir, id)).mtimeMs };
  await waitUntil(async () => capabilityRequests(await wevra.log()).length >= 2, () => 'a second pass', 10000);
  const second = capabilityRequests(await wevra.log())[1];
  assert.equal(second.ifNoneMatch, cache.etag);
  assert.equal(second.status, 304);
  assert.equal(readFileSync(cacheFile(dataDir, id), 'utf8'), before.text);
  assert.equal(statSync(cacheFile(dataDir, id)).mtimeMs, before.mtime);

  // What the knowledge proves is admitted; an image it does not back is refused.
  const client = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
  const proven = await client.chat.completions.create({ model: id, messages: [{ role: 'user', content: 'Hello' }] });
  assert.match(proven.choices[0].message.content, /Hello/);
  const image = {
    model: id,
    messages: [{ role: 'user', content: [{ type: 'text', text: 'What is it?' }, { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgo=' } }] }],
  };
  const refusedWith = async () => {
    const answer = await call(server, 'POST', '/v1/chat/completions', image);
    assert.equal(answer.status, 400, answer.text);
    return answer.body.error.code;
  };
  const refusal = await refusedWith();
  assert.match(refusal, /^CAPABILITY_/);

  // Restarted with the service gone: the knowledge is there when the server is ready.
  await server.stop();
  await wevra.stop();
  server = await start(dataDir, wevra);
  model = await described(server, id);
  assert.equal(model.qualification.freshness, 'unknown', JSON.stringify(model));
  assert.equal(model.qualification.evidence.revision, 1);
  await waitUntil(async () => (await described(server, id)).qualification.refresh_error === 'WEVRA_UNAVAILABLE', () => 'the failed pass');
  assert.equal(readFileSync(cacheFile(dataDir, id), 'utf8'), before.text);
  const restarted = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
  const again = await restarted.chat.completions.create({ model: id, messages: [{ role: 'user', content: 'Hello' }] });
  assert.match(again.choices[0].message.content, /Hello/);
  assert.equal(await refusedWith(), refusal);
});

test('a head two revisions ahead costs one earlier revision; a head gone back is refused', async (t) => {
  const set = buildCapabilities(undefined, { engineProgram: standinEngine, revisions: 3, head: 1 });
  const wevra = await startWevra({ tree: set.root });
  const dataDir = dataDirFor([set]);
  const id = set.subject.offerId;
  const server = await start(dataDir, wevra, { refreshSeconds: 1 });
  t.after(async () => {
    await server.stop();
    await wevra.stop();
  });
  const revisionOf = () => (existsSync(cacheFile(dataDir, id)) ? JSON.parse(readFileSync(cacheFile(dataDir, id), 'utf8')).descriptor.revision : null);
  await waitUntil(() => revisionOf() === 1, () => `revision 1\n${server.output()}`);
  await wevra.setHead(set.key, 3);
  await wevra.clearLog();
  await waitUntil(() => revisionOf() === 3, () => `revision 3\n${server.output()}`, 10000);
  const log = await wevra.log();
  assert.deepEqual(log.filter((e) => e.path.startsWith('/api/') && e.path.includes('/revisions/')).map((e) => [e.path, e.ifNoneMatch]), [
    ['/api/local-ai/models/mini/versions/3/capabilities/revisions/2', null],
  ]);
  assert.equal((await described(server, id)).qualification.evidence.revision, 3);

  await wevra.setHead(set.key, 2);
  await waitUntil(async () => (await described(server, id)).qualification.refresh_error === 'INVALID_CAPABILITY_KNOWLEDGE', () => 'the refused head', 10000);
  const model = await described(server, id);
  assert.equal(model.qualification.freshness, 'unknown');
  assert.equal(model.qualification.evidence.revision, 3);
  assert.equal(revisionOf(), 3);
});

test('a withdrawn revision ends the queued and running jobs of its model only', async (t) => {
  const set = buildCapabilities(undefined, { engineProgram: standinEngine, revisions: 2, withdrawnAt: 2, head: 1 });
  const other = buildCapabilities(set.root, { engineProgram: standinEngine, model: 'basic' });
  const wevra = await startWevra({ tree: set.root });
  // Slow tokens keep the first job running while the others wait for the one engine.
  const dataDir = dataDirFor([set, other], { token_delay_ms: 40, reply_text: Array(100).fill('word').join(' ') });
  const id = set.subject.offerId;
  const server = await start(dataDir, wevra, { refreshSeconds: 1 });
  t.after(async () => {
    await server.stop();
    await wevra.stop();
  });
  await waitUntil(() => existsSync(cacheFile(dataDir, id)) && existsSync(cacheFile(dataDir, other.subject.offerId)), () => 'the cache files');
  const submit = async (model = id) => {
    const answer = await call(server, 'POST', '/api/v1/jobs', { request: { model, messages: [{ role: 'user', content: 'Hello' }] } });
    assert.equal(answer.status, 202, answer.text);
    return answer.body.id;
  };
  const job = async (jobId) => (await call(server, 'GET', `/api/v1/jobs/${jobId}`)).body.job;
  const running = await submit();
  await waitUntil(async () => (await job(running)).status === 'running', () => 'the first job running', 20000);
  const queued = await submit();
  const others = await submit(other.subject.offerId);
  assert.equal((await job(queued)).status, 'queued');

  await wevra.setHead(set.key, 2);
  await waitUntil(async () => (await job(queued)).status !== 'queued', () => 'the queued job ending', 10000);
  const failed = await job(queued);
  assert.equal(failed.status, 'failed');
  assert.equal(failed.error, 'CAPABILITY_QUALIFICATION_WITHDRAWN');
  await waitUntil(async () => (await job(running)).status === 'cancelled', () => 'the running job cancelled', 10000);
  // The other model's job gets the engine and ends as it would have.
  await waitUntil(async () => (await job(others)).status === 'completed', () => 'the other model\'s job completing', 20000);
  const model = await described(server, id);
  assert.equal(model.qualification.knowledge_status, 'withdrawn');
  assert.equal(model.qualification.freshness, 'verified-at-read');
  // A new request is refused as withdrawn.
  const refused = await call(server, 'POST', '/v1/chat/completions', { model: id, messages: [{ role: 'user', content: 'Hello' }] });
  assert.equal(refused.status, 409, refused.text);
  assert.equal(refused.body.error.code, 'CAPABILITY_QUALIFICATION_WITHDRAWN');
});

test('a corrupt cache of the first of two models is logged once; the second is restored', async (t) => {
  // The maker's model names are a closed list; the loader lists models by folder name.
  const alpha = buildCapabilities(undefined, { engineProgram: standinEngine, model: 'basic' });
  const beta = buildCapabilities(alpha.root, { engineProgram: standinEngine, model: 'medium' });
  const wevra = await startWevra({ tree: alpha.root });
  const dataDir = dataDirFor([alpha, beta]);
  let server = await start(dataDir, wevra);
  t.after(async () => {
    await server.stop();
    await wevra.stop();
  });
  const settings = (await call(server, 'GET', '/api/v1/settings')).body;
  assert.equal((await call(server, 'PUT', '/api/v1/settings', { ...settings, diagnostic_logs: true })).status, 200);
  const ids = [alpha.subject.offerId, beta.subject.offerId];
  await waitUntil(() => ids.every((id) => existsSync(cacheFile(dataDir, id))), () => `both cache files\n${server.output()}`);
  await server.stop();
  await wevra.stop();

  const corrupt = '{"descriptor": {}, "root": "", "references": {}, "etag": null}';
  writeFileSync(cacheFile(dataDir, ids[0]), corrupt);
  server = await start(dataDir, wevra);
  const first = await described(server, ids[0]);
  const second = await described(server, ids[1]);
  assert.equal(first.qualification.reason, 'CAPABILITY_KNOWLEDGE_ABSENT', JSON.stringify(first));
  assert.equal(second.qualification.evidence.revision, 1);
  assert.equal(second.qualification.freshness, 'unknown');
  const lines = readFileSync(join(dataDir, 'diagnostics', 'server.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const rejected = lines.filter((l) => l.event === 'capability_cache_rejected');
  assert.deepEqual(rejected.map((l) => [l.model, l.engine, l.code]), [[ids[0], null, 'INVALID_CAPABILITY_KNOWLEDGE']]);
  assert.equal(readFileSync(cacheFile(dataDir, ids[0]), 'utf8'), corrupt);
});

test('requests that come while the cached knowledge is being checked wait for it; /health does not', async (t) => {
  const set = buildCapabilities(undefined, { engineProgram: standinEngine });
  const wevra = await startWevra({ tree: set.root });
  const dataDir = dataDirFor([set]);
  const id = set.subject.offerId;
  let server = await start(dataDir, wevra);
  t.after(async () => {
    await server.stop();
    await wevra.stop();
  });
  await waitUntil(() => existsSync(cacheFile(dataDir, id)), () => `the cache file\n${server.output()}`);
  await server.stop();
  await wevra.stop();

  // The check of the cache is held for 3 s after the files were read: the server is ready
  // meanwhile, and what it answers must wait for the verified knowledge.
  const options = wevra.serverOptions();
  server = await startServer({ dataDir, env: { ...options.env, KORVEL_TEST_KNOWLEDGE_RESTORE_DELAY_MS: '3000' }, wrap: options.wrap });
  const order = [];
  const listed = described(server, id).then((m) => (order.push('models'), m));
  const client = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
  const chat = client.chat.completions.create({ model: id, messages: [{ role: 'user', content: 'Hello' }] }).then((c) => (order.push('chat'), c));
  const health = await fetch(`${server.base}/health`);
  order.push('health');
  assert.equal(health.status, 200);
  const [model, answer] = await Promise.all([listed, chat]);
  assert.equal(order[0], 'health', order.join(' '));
  assert.equal(model.qualification.evidence?.revision, 1, JSON.stringify(model));
  assert.equal(model.qualification.freshness, 'unknown');
  assert.match(answer.choices[0].message.content, /Hello/);
});

test('killed during passes, the server starts with a whole cache file and a readable job table', async (t) => {
  const set = buildCapabilities(undefined, { engineProgram: standinEngine, revisions: 6, head: 1 });
  const wevra = await startWevra({ tree: set.root });
  const dataDir = dataDirFor([set]);
  const id = set.subject.offerId;
  let server;
  t.after(async () => {
    await server?.stop();
    await wevra.stop();
  });
  for (let head = 2; head <= 6; head += 1) {
    server = await start(dataDir, wevra, { refreshSeconds: 1 });
    await call(server, 'POST', '/api/v1/jobs', { request: { model: id, messages: [{ role: 'user', content: 'Hello' }] } });
    await wevra.setHead(set.key, head);
    // Somewhere in the pass that takes the new head: its downloads, the file, the jobs.
    await new Promise((resolve) => setTimeout(resolve, 900 + head * 70));
    server.child.kill('SIGKILL');
    await server.exited;
  }
  await wevra.stop();
  server = await start(dataDir, wevra);
  const cache = JSON.parse(readFileSync(cacheFile(dataDir, id), 'utf8'));
  const model = await described(server, id);
  assert.equal(model.qualification.evidence.revision, cache.descriptor.revision, JSON.stringify(model));
  assert.ok(cache.descriptor.revision >= 1 && cache.descriptor.revision <= 6);
  const jobs = await call(server, 'GET', '/api/v1/jobs');
  assert.equal(jobs.status, 200, jobs.text);
  assert.ok(readdirSync(join(dataDir, 'capabilities')).every((name) => name.endsWith('.json')), 'no temporary left');
});

test('answers the service must not be believed leave the cache and the map as they were', async (t) => {
  const set = buildCapabilities(undefined, { engineProgram: standinEngine, revisions: 1 });
  const wevra = await startWevra({ tree: set.root });
  const dataDir = dataDirFor([set]);
  const id = set.subject.offerId;
  const route = '/api/local-ai/models/mini/versions/3/capabilities';
  // A 513-byte entity tag is not kept: the cache holds none and the next pass sends none.
  await wevra.setKnob(route, { headers: { etag: `"${'x'.repeat(511)}"` } });
  const server = await start(dataDir, wevra, { refreshSeconds: 1 });
  t.after(async () => {
    await server.stop();
    await wevra.stop();
  });
  await waitUntil(async () => capabilityRequests(await wevra.log()).length >= 2, () => 'two passes', 10000);
  assert.equal(JSON.parse(readFileSync(cacheFile(dataDir, id), 'utf8')).etag, null);
  assert.deepEqual(capabilityRequests(await wevra.log()).slice(0, 2).map((e) => [e.ifNoneMatch, e.status]), [[null, 200], [null, 200]]);
  await wevra.clearKnob(route);

  const good = JSON.parse(readFileSync(join(set.folder, '1.json'), 'utf8'));
  const changed = (change) => {
    const answer = structuredClone(good);
    change(answer.data, answer);
    return JSON.stringify(answer);
  };
  const bad = 'INVALID_CAPABILITY_KNOWLEDGE';
  const cases = [
    ['an equal revision of another digest', { body: changed((d) => { d.head.sha256 = 'f'.repeat(64); d.revision.document.sha256 = 'f'.repeat(64); }) }, bad],
    ['a head and a descriptor that disagree', { body: changed((d) => { d.head.revision = 2; }) }, bad],
    ['another subject', { body: changed((d) => { d.subject.model = 'basic'; }) }, bad],
    ['a wrong schemaVersion', { body: changed((d, a) => { a.schemaVersion = '1.1'; }) }, bad],
    ['a status and a lifecycle that disagree', { body: changed((d) => { d.knowledgeStatus = 'withdrawn'; }) }, bad],
    ['no head while knowledge is held', { body: changed((d) => { d.head = null; d.knowledgeStatus = 'unknown'; }) }, bad],
    ['status 500', { status: 500 }, 'WEVRA_UNAVAILABLE'],
    ['a body over 1 MiB', { body: JSON.stringify(good).padEnd(1048577, ' ') }, 'WEVRA_RESPONSE_TOO_LARGE'],
    // The head answered afresh (no entity tag), its root one byte longer than its size.
    ['a root one byte longer than its size', { body: JSON.stringify(good), root: true }, bad],
  ];
  // The pass after the knob went sends no tag, gets the head anew and keeps its tag.
  await waitUntil(() => JSON.parse(readFileSync(cacheFile(dataDir, id), 'utf8')).etag !== null, () => 'a kept tag', 10000);
  const cache = readFileSync(cacheFile(dataDir, id), 'utf8');
  for (const [name, { root, ...knob }, code] of cases) {
    await wevra.setKnob(route, knob);
    if (root) {
      const path = '/local-ai-metadata/capability-sets/mini/3/linux/x86_64/revisions/1.json';
      await wevra.setKnob(path, { padTo: statSync(join(set.root, path)).size + 1 });
    }
    await waitUntil(async () => (await described(server, id)).qualification.refresh_error === code, () => `${name}: ${code}`, 10000);
    const model = await described(server, id);
    assert.equal(model.qualification.freshness, 'unknown', name);
    assert.equal(model.qualification.evidence.revision, 1, name);
    assert.ok(readFileSync(cacheFile(dataDir, id), 'utf8') === cache, `${name}: the cache file changed`);
    assert.deepEqual(readdirSync(join(dataDir, 'capabilities')), [`${id}.json`], name);
    await wevra.clearKnobs();
    await waitUntil(async () => (await described(server, id)).qualification.refresh_error === null, () => `${name}: recovered`, 10000);
  }
});

test('an entity tag holding a DEL byte costs the tag, not the answer', async (t) => {
  const set = buildCapabilities(undefined, { engineProgram: standinEngine, revisions: 1 });
  const wevra = await startWevra({ tree: set.root });
  const dataDir = dataDirFor([set]);
  const id = set.subject.offerId;
  const route = '/api/local-ai/models/mini/versions/3/capabilities';
  await wevra.setKnob(route, { headers: { etag: null }, headerBytes: Buffer.from('etag: "r1\x7f"\r\n', 'latin1').toString('base64') });
  const server = await start(dataDir, wevra, { refreshSeconds: 1 });
  t.after(async () => {
    await server.stop();
    await wevra.stop();
  });
  await waitUntil(async () => capabilityRequests(await wevra.log()).length >= 2, () => 'two passes', 10000);
  await waitUntil(() => existsSync(cacheFile(dataDir, id)), () => `the cache file\n${server.output()}`);
  assert.equal(JSON.parse(readFileSync(cacheFile(dataDir, id), 'utf8')).etag, null);
  // No tag kept, so every pass asks afresh and gets the whole answer.
  assert.deepEqual(capabilityRequests(await wevra.log()).slice(0, 2).map((e) => [e.ifNoneMatch, e.status]), [[null, 200], [null, 200]]);
  const model = await described(server, id);
  assert.equal(model.qualification.refresh_error, null, JSON.stringify(model));
  assert.equal(model.qualification.freshness, 'verified-at-read');
  assert.equal(model.qualification.evidence.revision, 1);
});

test('a chain that needs 129 earlier revisions is refused after 128 fetches', async (t) => {
  const set = buildCapabilities(undefined, { engineProgram: standinEngine, revisions: 131, head: 1 });
  const wevra = await startWevra({ tree: set.root });
  const dataDir = dataDirFor([set]);
  const id = set.subject.offerId;
  const server = await start(dataDir, wevra, { refreshSeconds: 60 });
  t.after(async () => {
    await server.stop();
    await wevra.stop();
  });
  await waitUntil(() => existsSync(cacheFile(dataDir, id)), () => 'the cache file');
  const cache = readFileSync(cacheFile(dataDir, id), 'utf8');
  await server.stop();
  await wevra.setHead(set.key, 131);
  await wevra.clearLog();
  const restarted = await start(dataDir, wevra, { refreshSeconds: 60 });
  t.after(() => restarted.stop());
  await waitUntil(async () => (await described(restarted, id)).qualification.refresh_error !== null, () => 'the refused chain', 60000);
  assert.equal((await described(restarted, id)).qualification.refresh_error, 'INVALID_CAPABILITY_KNOWLEDGE');
  const fetched = (await wevra.log()).filter((e) => e.path.startsWith('/api/') && e.path.includes('/revisions/'));
  assert.equal(fetched.length, 128);
  assert.equal(fetched[0].path.endsWith('/revisions/130'), true);
  assert.equal(fetched[127].path.endsWith('/revisions/3'), true);
  assert.equal(readFileSync(cacheFile(dataDir, id), 'utf8'), cache);
});
