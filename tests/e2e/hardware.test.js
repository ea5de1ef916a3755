// The hardware routes on the real server: the machine's sample with the engine record and the
// model recommendation, the generation rate, the resource history (also when its file is
// corrupt at start), and the "read" scope they require once a password is set.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { cpus, totalmem } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir } from './lib/server.js';

const hardwareKeys = [
  'os', 'architecture', 'host', 'cpu', 'threads', 'physical_cores', 'cpu_usage_percent',
  'memory_bytes', 'available_memory_bytes', 'used_memory_bytes', 'accelerators', 'discovery',
  'sampled_at', 'backends', 'gpu_qualification', 'runtime', 'model_recommendation',
];
const recommendationKeys = [
  'tier', 'basis', 'gpu_id', 'dedicated_vram_bytes', 'total_ram_bytes', 'reserved_ram_bytes',
  'estimated_usable_ram_bytes', 'shared_limit_bytes', 'current_memory_pressure', 'qualification',
  'ram_class_table',
];
const historyKeys = [
  'from', 'to', 'collection_seconds', 'aggregation_seconds', 'retention_seconds',
  'storage_limit_bytes', 'engine_collection', 'error', 'points',
];

test('the hardware, generation and history answers of this machine', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  const hardware = await fetch(`${server.base}/api/v1/hardware`);
  assert.equal(hardware.status, 200);
  assert.equal(hardware.headers.get('content-type'), 'application/json');
  const body = await hardware.json();
  assert.deepEqual(Object.keys(body), hardwareKeys);
  assert.equal(body.os, 'linux');
  assert.equal(body.threads, cpus().length);
  assert.equal(body.memory_bytes, totalmem());
  assert.equal(body.used_memory_bytes + body.available_memory_bytes, body.memory_bytes);
  assert.deepEqual(body.backends, [{ id: 'cpu', available: true }]);
  assert.equal(body.gpu_qualification, 'requires_engine_test');
  assert.ok(Math.abs(body.sampled_at - Date.now() / 1000) < 600);
  assert.equal(body.runtime, null);
  assert.deepEqual(Object.keys(body.model_recommendation), recommendationKeys);
  assert.equal(body.model_recommendation.qualification, 'indicative_class_not_local_validation');
  if (body.accelerators.length === 0 && body.discovery.gpu === 'complete') {
    assert.equal(body.model_recommendation.basis, 'cpu');
    assert.equal(body.model_recommendation.tier, null);
    assert.deepEqual(body.model_recommendation.ram_class_table, []);
  }

  const generation = await fetch(`${server.base}/api/v1/generation`);
  assert.equal(generation.status, 200);
  assert.equal(await generation.text(), '{"tokens_per_second":null,"phase":null}');

  const history = await fetch(`${server.base}/api/v1/hardware/history`);
  assert.equal(history.status, 200);
  const answer = await history.json();
  assert.deepEqual(Object.keys(answer), historyKeys);
  assert.equal(answer.to - answer.from, 86400);
  assert.equal(answer.error, null);
  assert.equal(answer.engine_collection, 'native_active_samples');
  // The sampler took its first sample at start: the minute in progress shows it.
  const partial = answer.points.filter((point) => point.partial);
  assert.ok(partial.length <= 1);
  if (partial.length === 1) {
    assert.deepEqual(Object.keys(partial[0]), ['at', 'partial', 'metrics']);
    assert.deepEqual(Object.keys(partial[0].metrics.system_memory_bytes), [
      'average', 'maximum', 'samples', 'first_at', 'last_at',
    ]);
  }
});

test('a corrupt history file is reported and kept, not replaced at start', async (t) => {
  const dataDir = tempDir();
  const corrupt = '{"schema_version":1,"points":[';
  writeFileSync(join(dataDir, 'resource-history.json'), corrupt, { mode: 0o600 });
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const answer = await (await fetch(`${server.base}/api/v1/hardware/history`)).json();
  assert.equal(answer.error, 'RESOURCE_HISTORY_UNAVAILABLE');
  assert.equal(readFileSync(join(dataDir, 'resource-history.json'), 'utf8'), corrupt);
});

test('the hardware routes need the read scope once a password is set', async (t) => {
  const reader = token();
  const caller = token();
  const server = await startServer({
    dataDir: securedDataDir([
      { key: reader, scopes: ['read'] },
      { key: caller, scopes: ['inference'] },
    ]),
  });
  t.after(() => server.stop());
  for (const path of ['/api/v1/hardware', '/api/v1/generation', '/api/v1/hardware/history']) {
    const get = (key) =>
      fetch(`${server.base}${path}`, { headers: key ? { authorization: `Bearer ${key}` } : {} });
    const anonymous = await get();
    assert.equal(anonymous.status, 401, path);
    assert.equal((await anonymous.json()).error.code, 'ACCESS_DENIED');
    const refused = await get(caller);
    assert.equal(refused.status, 403, path);
    assert.equal((await refused.json()).error.code, 'ACCESS_DENIED');
    const allowed = await get(reader);
    assert.equal(allowed.status, 200, path);
    await allowed.arrayBuffer();
  }
});
