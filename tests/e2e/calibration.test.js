// Calibration, the operations routes and the backends report through the real server, with
// the stand-in engine pretending to have a CUDA GPU that holds a given number of layers: the
// 202 with the operation id, the phase and candidate visible while the run lasts, jobs kept
// out meanwhile, the result for a profile draft (the stored profile untouched), cancellation
// that leaves no engine, the free memory that NVIDIA's tool reports deciding the fit, and
// the device listing remembered between two reports.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { installModel } from './lib/installed.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';

const profile = { revision: 1, engine: 'standin-engine', backend: 'cpu', device: null, gpu_layers: 0, context: 4096, threads: 1, batch: 512 };
const gpu = { layers: 999, devices: [{ name: 'CUDA0', pci: '0000:01:00.0' }] };

function setup(knobs) {
  const admin = token();
  const user = token();
  const dataDir = securedDataDir([
    { key: admin, scopes: ['admin'] },
    { key: user, scopes: ['inference'] },
  ]);
  const installed = installModel(dataDir, { profile, knobs: { ...gpu, ...knobs }, engineBackend: 'cuda', context: 65536 });
  return { admin, user, dataDir, installed };
}

async function api(server, key, method, path, body) {
  const response = await fetch(`${server.base}${path}`, {
    method,
    headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, body: text === '' ? null : JSON.parse(text) };
}

const calibrate = (server, key) =>
  api(server, key, 'POST', '/api/v1/models/standin-model/calibration', { profile, backend: 'cuda' });

async function operation(server, key, id) {
  const listed = await api(server, key, 'GET', '/api/v1/operations');
  assert.equal(listed.status, 200);
  return listed.body.data.find((o) => o.id === id);
}

const alive = (pid) => {
  if (!existsSync(`/proc/${pid}/stat`)) return false;
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
};
const enginePids = (installed) =>
  installed.requests().filter((r) => r.argv && r.argv.includes('--n-gpu-layers')).map((r) => r.pid);
const chat = { request: { model: 'standin-model', messages: [{ role: 'user', content: 'Hi' }] } };

test('a calibration finds the layer limit, shows its progress and keeps jobs out', { timeout: 180000 }, async (t) => {
  const { admin, user, dataDir, installed } = setup({ layer_limit: 300, load_ms: 150 });
  const profilesBefore = readFileSync(join(dataDir, 'profiles.json'), 'utf8');
  const server = await startServer({ dataDir });
  t.after(() => server.stop());

  const started = await calibrate(server, admin);
  assert.equal(started.status, 202, JSON.stringify(started.body));
  assert.deepEqual(Object.keys(started.body), ['id']);
  const { id } = started.body;

  const seen = new Set();
  let refusedJob;
  let secondCalibration;
  let record;
  for (;;) {
    record = await operation(server, admin, id);
    if (record.status !== 'running') break;
    seen.add(`${record.phase} ${record.result?.candidate}`);
    if (refusedJob === undefined && record.result !== null) {
      refusedJob = await api(server, user, 'POST', '/api/v1/jobs', chat);
      secondCalibration = await calibrate(server, admin);
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(record.kind, 'calibration');
  assert.equal(record.target, 'standin-model');
  assert.equal(record.status, 'completed', JSON.stringify(record));
  assert.deepEqual(record.result, { gpu_layers: 300, backend: 'cuda', device: 'CUDA0', context: 32768, applies_to: 'draft_only' });
  assert.ok([...seen].some((s) => s.startsWith('loading ') || s.startsWith('calibrating ')), [...seen].join(', '));
  assert.ok([...seen].some((s) => s.endsWith(' 999')), [...seen].join(', '));

  assert.equal(refusedJob.status, 503);
  assert.equal(refusedJob.body.error.code, 'SERVER_MAINTENANCE');
  assert.equal(secondCalibration.status, 409);
  assert.equal(secondCalibration.body.error.code, 'ENGINE_BUSY');

  // The stored profile is untouched; no engine is left; jobs run again.
  assert.equal(readFileSync(join(dataDir, 'profiles.json'), 'utf8'), profilesBefore);
  for (const pid of enginePids(installed)) assert.equal(alive(pid), false, `engine ${pid}`);
  const jobs = await api(server, admin, 'GET', '/api/v1/jobs');
  assert.equal(jobs.body.maintenance, false);
  const job = await api(server, user, 'POST', '/api/v1/jobs', chat);
  assert.equal(job.status, 202, JSON.stringify(job.body));
  await waitUntil(async () => (await api(server, user, 'GET', `/api/v1/jobs/${job.body.id}`)).body.job.status === 'completed', () => 'the job after the calibration');
});

test('cancelling a calibration ends it and leaves no engine', { timeout: 120000 }, async (t) => {
  // The engine never reports healthy: the first candidate's start waits until cancelled.
  const { admin, installed, dataDir } = setup({ layer_limit: 10, hang_health: true });
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const { id } = (await calibrate(server, admin)).body;
  await waitUntil(async () => (await operation(server, admin, id)).phase === 'loading', () => 'the first engine start');
  await waitUntil(() => enginePids(installed).length === 1, () => 'the engine process');

  const cancelled = await api(server, admin, 'DELETE', `/api/v1/operations/${id}`);
  assert.deepEqual(cancelled, { status: 200, body: { accepted: true } });
  await waitUntil(async () => (await operation(server, admin, id)).status !== 'running', () => 'the cancellation');
  const record = await operation(server, admin, id);
  assert.equal(record.status, 'cancelled');
  assert.equal(record.error, 'OPERATION_CANCELLED');
  assert.equal(record.cancelled, true);
  await waitUntil(() => enginePids(installed).every((pid) => !alive(pid)), () => 'the engine to be gone');
  assert.equal((await api(server, admin, 'GET', '/api/v1/jobs')).body.maintenance, false);

  assert.equal((await api(server, admin, 'DELETE', '/api/v1/operations/unknown')).body.error.code, 'UNKNOWN_OPERATION');
});

test('the backends report runs the device listing once per 15 seconds', async (t) => {
  const { admin, installed, dataDir } = setup({ devices: [{ name: 'CUDA0' }, { name: 'Vulkan0' }] });
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const first = await api(server, admin, 'GET', '/api/v1/models/standin-model/backends');
  assert.equal(first.status, 200, JSON.stringify(first.body));
  assert.equal(first.body.engine, 'standin-engine');
  assert.equal(first.body.configured_backend, 'cpu');
  assert.deepEqual(
    first.body.backends.map((b) => [b.backend, b.availability, b.reason, b.devices]),
    [
      ['cpu', 'available', 'NATIVE_RUNTIME_AVAILABLE', []],
      ['cuda', 'available', 'NATIVE_DEVICE_DISCOVERED', ['CUDA0']],
      ['vulkan', 'unavailable', 'ENGINE_BACKEND_UNSUPPORTED', []],
    ],
  );
  const second = await api(server, admin, 'GET', '/api/v1/models/standin-model/backends?engine=standin-engine');
  assert.equal(second.body.checked_at, first.body.checked_at);
  const listings = installed.requests().filter((r) => r.argv && r.argv.length === 1 && r.argv[0] === '--list-devices');
  assert.equal(listings.length, 1);

  const refused = await api(server, admin, 'GET', '/api/v1/models/standin-model/backends?engine=a&engine=b');
  assert.equal(refused.status, 400);
  assert.equal(refused.body.error.code, 'INVALID_REQUEST');
});

// Runs the server where /usr/bin shows the nvidia-smi stand-in answering `csv`; null when no
// private mount namespace with an overlay can be made here.
function withNvidiaSmi(csv) {
  const standins = tempDir();
  copyFileSync(new URL('../standins/nvidia-smi', import.meta.url).pathname, join(standins, 'nvidia-smi'));
  chmodSync(join(standins, 'nvidia-smi'), 0o755);
  writeFileSync(join(standins, 'nvidia-smi.env'), `STANDIN_CSV='${csv}'\n`);
  const script = 'mount -t overlay korvel-standins -o "lowerdir=$0:/usr/bin" /usr/bin || exit 77; exec "$@"';
  try {
    execFileSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c', script, standins, 'true']);
  } catch {
    return null;
  }
  return () => ['unshare', '-m', '--propagation', 'private', 'sh', '-c', script, standins];
}

test('the free memory NVIDIA reports bounds the layers that fit', { timeout: 180000 }, async (t) => {
  // 100 MiB of weights and 16 MiB of cache per layer plus a 256 MiB compute buffer: 200
  // layers take exactly the 23456 MiB the tool reports free, 201 take more. The engine
  // itself would take every layer.
  const wrap = withNvidiaSmi('GPU-1a2b, NVIDIA Test GPU, 24576, 1120, 5, 00000000:01:00.0\\n');
  if (wrap === null) {
    t.skip('no private mount namespace with an overlay of /usr/bin here');
    return;
  }
  const { admin, dataDir } = setup({ layer_mib: 100, kv_layer_mib: 16, compute_mib: 256 });
  const server = await startServer({ dataDir, wrap });
  t.after(() => server.stop());
  const { id } = (await calibrate(server, admin)).body;
  await waitUntil(async () => (await operation(server, admin, id)).status !== 'running', () => 'the calibration', 150000);
  const record = await operation(server, admin, id);
  assert.equal(record.status, 'completed', JSON.stringify(record));
  assert.equal(record.result.gpu_layers, 200);
});
