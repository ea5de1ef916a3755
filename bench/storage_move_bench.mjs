// Usage: scripts/netns node bench/storage_move_bench.mjs [build dir]   (default:
// build/bench-storage, configured as an optimised build without sanitizers and built first;
// BENCH_BYTES sets the bytes of components to move, default 4 GiB; BENCH_TARGET a folder on
// another file system to move to, default a tmpfs mounted for the run).
//
// What moving model storage costs. Not a test: prints one table. An engine and a model with a
// few large files and many small ones (BENCH_BYTES in all) are moved by the real server from
// its data directory onto another file system; the baseline is `cp -a` of the same folders to
// the same place, `sync`, and `sha256sum` of every copied file, in the same run. Also the time
// of a preview with 20 installed components.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { join, resolve } from 'node:path';

const top = new URL('..', import.meta.url).pathname;
const bytes = Number(process.env.BENCH_BYTES ?? 2 ** 32);
let buildDir = process.argv[2] ? resolve(process.argv[2]) : undefined;
if (!buildDir) {
  buildDir = join(top, 'build/bench-storage');
  execFileSync('cmake', ['-S', top, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=',
    '-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG -Wno-error=maybe-uninitialized', '-DKORVEL_TESTS=ON',
    '-DKORVEL_TEST_HOOKS=OFF', '-DKORVEL_CRASH_POINTS=OFF'], { stdio: 'ignore' });
  execFileSync('ninja', ['-C', buildDir, '-j3', 'korvel-ai-server', 'standin_llama_server'], { stdio: 'inherit' });
}
process.env.KORVEL_BUILD_DIR = buildDir;
const { installModel, standinEngine } = await import('../tests/e2e/lib/installed.js');
const { securedDataDir, token } = await import('../tests/e2e/lib/security.js');
const { startServer, tempDir } = await import('../tests/e2e/lib/server.js');

const key = token();
async function call(server, method, path, body) {
  const response = await fetch(`${server.base}${path}`, {
    method,
    headers: { authorization: `Bearer ${key}`, ...(method === 'GET' ? {} : { 'content-type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return response.json();
}

// Adds `count` files of `size` bytes to the model's folder and its offer.json.
function addFiles(installed, prefix, count, size) {
  const offerFile = join(installed.modelDir, 'offer.json');
  const offer = JSON.parse(readFileSync(offerFile, 'utf8'));
  const chunk = randomBytes(1 << 20);
  for (let k = 0; k < count; k += 1) {
    const relative = `${prefix}/part-${k}.bin`;
    const path = join(installed.modelDir, relative);
    mkdirSync(join(installed.modelDir, prefix), { recursive: true });
    const fd = openSync(path, 'w', 0o644);
    const hash = createHash('sha256');
    for (let left = size; left > 0; left -= chunk.length) {
      const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
      writeSync(fd, piece);
      hash.update(piece);
    }
    closeSync(fd);
    offer.artifacts.push({ path: relative, bytes: size, sha256: hash.digest('hex'), mode: 0o644 });
  }
  writeFileSync(offerFile, JSON.stringify(offer, null, 2));
}

const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

let target = process.env.BENCH_TARGET;
let mounted = null;
if (!target) {
  mounted = tempDir('korvel-bench-target-');
  execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${Math.ceil(bytes * 1.2) + (64 << 20)}`, 'tmpfs', mounted]);
  target = mounted;
}

try {
  const dataDir = securedDataDir([{ key, scopes: ['read', 'configure'] }]);
  const installed = installModel(dataDir, { program: standinEngine });
  const large = 4;
  const small = 2000;
  const smallSize = 64 * 1024;
  const largeSize = Math.floor((bytes - small * smallSize) / large);
  addFiles(installed, 'large', large, largeSize);
  addFiles(installed, 'small', small, smallSize);
  execFileSync('sync');

  // Baseline: the same folders copied, flushed and read back.
  const copy = join(target, 'baseline');
  mkdirSync(copy);
  let start = process.hrtime.bigint();
  execFileSync('cp', ['-a', installed.engineDir, installed.modelDir, copy]);
  execFileSync('sync');
  execFileSync('sh', ['-c', `find "${copy}" -type f -print0 | xargs -0 sha256sum > /dev/null`]);
  const baseline = seconds(start);
  rmSync(copy, { recursive: true, force: true });

  const server = await startServer({ dataDir });
  const root = join(target, 'moved');
  const plan = await call(server, 'POST', '/api/v1/component-storage/preview', { root });
  start = process.hrtime.bigint();
  const put = await call(server, 'PUT', '/api/v1/component-storage', { root, revision: plan.revision, plan_token: plan.plan_token, move_existing: true });
  let operation;
  for (;;) {
    operation = (await call(server, 'GET', '/api/v1/operations')).data.find((o) => o.id === put.id);
    if (operation.status !== 'running') break;
    await new Promise((r) => setTimeout(r, 20));
  }
  const moved = seconds(start);
  await server.stop();
  if (operation.status !== 'completed') throw new Error(JSON.stringify(operation));

  // A preview with 20 installed components (ten engines and ten models).
  const many = securedDataDir([{ key, scopes: ['read', 'configure'] }]);
  for (let k = 0; k < 10; k += 1) installModel(many, { modelId: `model-${k}`, engineId: `engine-${k}`, program: standinEngine });
  const manyServer = await startServer({ dataDir: many });
  const previewRoot = join(tempDir('korvel-bench-preview-'), 'root');
  const times = [];
  for (let k = 0; k < 7; k += 1) {
    start = process.hrtime.bigint();
    const answer = await call(manyServer, 'POST', '/api/v1/component-storage/preview', { root: previewRoot });
    times.push(seconds(start));
    if (answer.components !== 20) throw new Error(JSON.stringify(answer));
  }
  await manyServer.stop();
  times.sort((a, b) => a - b);

  const gib = bytes / 2 ** 30;
  console.log(`bytes moved            ${plan.bytes} (${gib.toFixed(2)} GiB, ${large} large and ${small} small files)`);
  console.log(`cp -a + sync + sha256  ${baseline.toFixed(2)} s`);
  console.log(`storage move           ${moved.toFixed(2)} s`);
  console.log(`ratio move / baseline  ${(moved / baseline).toFixed(2)}`);
  console.log(`preview, 20 components ${(times[3] * 1000).toFixed(1)} ms (median of 7)`);
} finally {
  if (mounted) execFileSync('umount', ['-l', mounted]);
}
