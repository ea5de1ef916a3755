// The model descriptions of the real server: a runnable model, a model whose engine is
// missing and models whose context does not fit, member by member; the query's refusals; and
// the fingerprint a description gives, accepted by a chat completion and refused once the
// model's profile changed across a restart.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { cpuProfile as standinProfile } from './lib/inference.js';
import { installModel } from './lib/installed.js';
import { startServer, tempDir } from './lib/server.js';

const cpuProfile = (fields = {}) => standinProfile('standin-engine', fields);

const identity = (offer, llm = null, quantization = null) => ({
  id: offer.id,
  version: offer.version,
  sha256: offer.sha256,
  llm,
  quantization,
});

// A data directory with the runnable model "runnable", the model "engineless" whose engine was
// removed and the model "wide-profile" whose stored profile asks for more context than it has.
function fixture() {
  const dataDir = tempDir();
  const engineless = installModel(dataDir, { modelId: 'engineless', engineId: 'gone-engine', capabilities: [] });
  rmSync(engineless.engineDir, { recursive: true, force: true });
  const wide = installModel(dataDir, {
    modelId: 'wide-profile',
    capabilities: ['vision'],
    context: 4096,
    profile: cpuProfile({ context: 8192 }),
  });
  const runnable = installModel(dataDir, {
    modelId: 'runnable',
    capabilities: ['text', 'tools'],
    context: 8192,
    modelInfo: {
      model_id: 'runnable-llm',
      quantization: 'Q4_K_M',
      maximum_context: 16384,
      qualification: { memory: {}, capabilities: { contextLength: 8192 } },
    },
    profile: cpuProfile(),
  });
  return { dataDir, engineless, wide, runnable };
}

async function getJson(server, path, init) {
  const response = await fetch(`${server.base}${path}`, init);
  return { status: response.status, headers: response.headers, body: await response.json() };
}

function chat(server, fingerprint) {
  return getJson(server, '/v1/chat/completions', {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-korvel-model-fingerprint': fingerprint },
    body: JSON.stringify({ model: 'runnable', messages: [{ role: 'user', content: 'Hello there' }] }),
  });
}

test('the installed models are described with why each can or cannot run', async (t) => {
  const { dataDir, engineless, wide, runnable } = fixture();
  const server = await startServer({ dataDir });
  t.after(async () => {
    await server.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });

  const limits = (await getJson(server, '/api/v1/capabilities')).body.attachments.limits;
  const answer = await getJson(server, '/api/v1/inference/models');
  assert.equal(answer.status, 200);
  assert.deepEqual(Object.keys(answer.body), ['data', 'discovery_loads_model', 'discovery_proves_inference']);
  assert.equal(answer.body.discovery_loads_model, false);
  assert.equal(answer.body.discovery_proves_inference, false);
  const byId = Object.fromEntries(answer.body.data.map((m) => [m.id, m]));
  assert.deepEqual(Object.keys(byId).sort(), ['engineless', 'runnable', 'wide-profile']);

  const members = [
    'id', 'identity', 'capabilities', 'qualification', 'reasoning', 'default_context', 'context',
    'maximum_context', 'qualified_context', 'technical_limits', 'qualification_scope', 'attachments',
    'engine', 'can_submit', 'reason', 'model_fingerprint',
  ];
  const fingerprint = byId.runnable.model_fingerprint;
  assert.match(fingerprint, /^[0-9a-f]{64}$/);
  const expected = {
    id: 'runnable',
    identity: identity(runnable.model, 'runnable-llm', 'Q4_K_M'),
    capabilities: { text: 'supported', vision: 'unsupported', json_schema: 'unsupported', tools: 'supported' },
    qualification: null,
    reasoning: { state: 'unknown', efforts: [], continuity: false, evidence: null },
    default_context: 4096,
    context: 4096,
    maximum_context: 16384,
    qualified_context: 8192,
    technical_limits: {
      context_window: { minimum: 512, maximum: 16384 },
      max_output_tokens: { minimum: 1, maximum: 131072 },
      context_safety_margin_tokens: 128,
    },
    qualification_scope: 'published_evidence_not_local_guarantee',
    attachments: { text: 'supported', images: 'unsupported', requires_image_count_qualification: true, limits },
    engine: identity(runnable.engine),
    can_submit: true,
    reason: null,
    model_fingerprint: fingerprint,
  };
  assert.deepEqual(byId.runnable, expected);
  for (const model of answer.body.data) assert.deepEqual(Object.keys(model), members, model.id);

  const cannot = (model, reason, fields) => ({
    ...fields,
    qualification: null,
    reasoning: null,
    context: null,
    engine: null,
    can_submit: false,
    reason,
    model_fingerprint: null,
  });
  const unknown = { text: 'unknown', vision: 'unknown', json_schema: 'unknown', tools: 'unknown' };
  for (const [model, reason, fields] of [
    [engineless.model, 'ENGINE_NOT_INSTALLED', { capabilities: unknown, default_context: null }],
    [
      wide.model,
      'MODEL_ENGINE_INCOMPATIBLE',
      {
        capabilities: { text: 'unsupported', vision: 'supported', json_schema: 'unsupported', tools: 'unsupported' },
        default_context: null,
      },
    ],
  ]) {
    const described = byId[model.id];
    const shown = Object.fromEntries(Object.keys(cannot(model, reason, fields)).map((k) => [k, described[k]]));
    assert.deepEqual(shown, cannot(model, reason, fields), model.id);
    assert.deepEqual(described.identity, identity(model));
    assert.equal(described.maximum_context, 4096);
    assert.deepEqual(described.attachments.text, fields.capabilities.text);
    assert.deepEqual(described.attachments.images, fields.capabilities.vision);
  }

  // A window beyond the model: listed, but it cannot run so.
  const beyond = await getJson(server, '/api/v1/inference/models?model=runnable&context_window=32768');
  assert.equal(beyond.status, 200);
  assert.equal(beyond.body.data.length, 1);
  assert.deepEqual(
    Object.fromEntries(['can_submit', 'reason', 'default_context', 'context', 'model_fingerprint'].map((k) => [k, beyond.body.data[0][k]])),
    { can_submit: false, reason: 'CONTEXT_WINDOW_EXCEEDS_MODEL', default_context: 4096, context: null, model_fingerprint: null },
  );
  const within = await getJson(server, '/api/v1/inference/models?model=runnable&context_window=8192');
  assert.equal(within.body.data[0].context, 8192);
  assert.equal(within.body.data[0].can_submit, true);
  assert.notEqual(within.body.data[0].model_fingerprint, fingerprint);

  for (const [query, status, code] of [
    ['model=runnable&model=runnable', 400, 'INVALID_REQUEST'],
    ['model=runnable&verbose=1', 400, 'INVALID_REQUEST'],
    ['model=runnable&context_window=4k', 400, 'INVALID_REQUEST'],
    ['context_window=4096', 400, 'INVALID_MODEL_DISCOVERY'],
    ['model=runnable&context_window=262145', 400, 'INVALID_MODEL_DISCOVERY'],
    ['model=..', 400, 'INVALID_MODEL_DISCOVERY'],
    ['model=standin-engine', 400, 'MODEL_NOT_INSTALLED'],
  ]) {
    const refused = await getJson(server, `/api/v1/inference/models?${query}`);
    assert.deepEqual([refused.status, refused.body.error?.code], [status, code], query);
  }
});

test('admission takes the described fingerprint until the profile changes', async (t) => {
  const { dataDir } = fixture();
  t.after(() => rmSync(dataDir, { recursive: true, force: true }));

  let server = await startServer({ dataDir });
  let fingerprint;
  try {
    fingerprint = (await getJson(server, '/api/v1/inference/models?model=runnable')).body.data[0].model_fingerprint;
    const answered = await chat(server, fingerprint);
    assert.equal(answered.status, 200, JSON.stringify(answered.body));
    assert.equal(answered.body.choices[0].message.content, 'Echo: Hello there');
    assert.equal(answered.headers.get('x-korvel-model-fingerprint'), fingerprint);
  } finally {
    await server.stop();
  }

  // Another thread count is another configuration.
  const file = join(dataDir, 'profiles.json');
  const profiles = JSON.parse(readFileSync(file, 'utf8'));
  profiles.runnable = cpuProfile({ revision: 2, threads: 2 });
  writeFileSync(file, JSON.stringify(profiles, null, 2));

  server = await startServer({ dataDir });
  try {
    const refused = await chat(server, fingerprint);
    assert.deepEqual([refused.status, refused.body.error?.code], [409, 'MODEL_CONFIGURATION_CHANGED']);
    const current = (await getJson(server, '/api/v1/inference/models?model=runnable')).body.data[0].model_fingerprint;
    assert.notEqual(current, fingerprint);
    const answered = await chat(server, current);
    assert.equal(answered.status, 200, JSON.stringify(answered.body));
  } finally {
    await server.stop();
  }
});
