// Usage: scripts/netns node bench/knowledge_bench.mjs [build dir]   (default:
// build/bench-knowledge, configured as an optimised build with the tests' signing key and
// catalog host, no sanitizers, and built first; BENCH_ROUNDS sets the rounds, default 3).
//
// What keeping capability knowledge costs. Not a test: prints one table.
// (a) A refresh pass over 50 installed maker models whose heads are unchanged (all 304),
//     against curl sending the same 50 requests with If-None-Match over one kept connection;
//     both timed on the stand-in's clock from the first request's arrival to the last
//     answer's end.
// (b) The latency of a chat request while a pass runs with the stand-in answering each
//     capabilities request after 2 s, against the same requests with no pass running.
// (c) Start to "SERVER_READY" with 20 cached models of about 4 MiB revisions, against an
//     empty data directory: the cost per model.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const top = new URL('..', import.meta.url).pathname;
const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
let buildDir = process.argv[2] ? resolve(process.argv[2]) : undefined;
if (!buildDir) {
  buildDir = join(top, 'build/bench-knowledge');
  execFileSync('cmake', ['-S', top, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=', '-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG -Wno-error=maybe-uninitialized',
    '-DKORVEL_TESTS=ON', '-DKORVEL_TEST_HOOKS=OFF'], { stdio: 'ignore' });
  execFileSync('cmake', ['--build', buildDir, '-j3', '--target', 'korvel-ai-server', 'wevra_fixture_program', 'standin_llama_server'], { stdio: 'inherit' });
}
process.env.KORVEL_BUILD_DIR = buildDir;
const { startServer, waitUntil } = await import('../tests/e2e/lib/server.js');
const { buildCapabilities, capabilityDataDir, startWevra } = await import('../tests/e2e/lib/wevra.js');
const { securedDataDir, token } = await import('../tests/e2e/lib/security.js');
const standinEngine = join(buildDir, 'tests', 'standins', 'llama-server');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const key = token();
const span = (entries) => Math.max(...entries.map((e) => e.endedMs)) - Math.min(...entries.map((e) => e.receivedMs));
const capabilityEntries = (log) => log.filter((e) => e.path.endsWith('/capabilities'));

const dataDirFor = (sets) => capabilityDataDir(key, sets).dataDir;

async function withServer(dataDir, wevra, fn) {
  const options = wevra.serverOptions();
  const began = process.hrtime.bigint();
  const server = await startServer({ dataDir, env: options.env, wrap: options.wrap });
  const readyMs = Number(process.hrtime.bigint() - began) / 1e6;
  try {
    return await fn(server, readyMs);
  } finally {
    await server.stop();
  }
}

// (a) and (b): 50 models of small revisions.
let tree;
const sets = [];
for (let i = 0; i < 50; i += 1) {
  const set = buildCapabilities(tree, { model: 'mini', version: i + 1, engineProgram: standinEngine });
  tree = set.root;
  sets.push(set);
}
const wevra = await startWevra({ tree });
const dataDir = dataDirFor(sets);
const caches = () => sets.every((s) => existsSync(join(dataDir, 'capabilities', `${s.subject.offerId}.json`)));
await withServer(dataDir, wevra, async () => waitUntil(caches, () => 'the 50 cache files', 120000));

const passMs = [];
const curlMs = [];
const etags = sets.map((s) => JSON.parse(readFileSync(join(dataDir, 'capabilities', `${s.subject.offerId}.json`), 'utf8')).etag);
const credentialFile = join(wevra.work, 'credential', 'wevra-credential');
for (let round = 0; round < rounds; round += 1) {
  await wevra.clearLog();
  await withServer(dataDir, wevra, async () => {
    await waitUntil(async () => capabilityEntries(await wevra.log()).filter((e) => e.endedMs !== null).length === 50, () => 'the pass', 120000);
  });
  const pass = capabilityEntries(await wevra.log());
  if (pass.some((e) => e.status !== 304)) throw new Error('a head changed');
  passMs.push(span(pass));

  await wevra.clearLog();
  const args = ['-s', '-o', '/dev/null', '--cacert', wevra.caFile, '--resolve', `wevra.test:443:${wevra.address}`];
  sets.forEach((s, i) => {
    if (i > 0) args.push('--next', '-s', '-o', '/dev/null', '--cacert', wevra.caFile, '--resolve', `wevra.test:443:${wevra.address}`);
    const [model, version] = s.key.split('/');
    args.push('-H', `X-Server-AI: ${readFileSync(credentialFile, 'utf8')}`, '-H', `If-None-Match: ${etags[i]}`,
      `https://wevra.test/api/local-ai/models/${model}/versions/${version}/capabilities?platform=linux&architecture=x86_64`);
  });
  execFileSync('curl', args);
  const curled = capabilityEntries(await wevra.log());
  if (curled.length !== 50 || curled.some((e) => e.status !== 304)) throw new Error('curl did not get 50 answers 304');
  curlMs.push(span(curled));
}

// (b) One chat request at a time, first with no pass running, then while a stalled pass runs.
async function chatLatencies(server, count) {
  const model = sets[0].subject.offerId;
  const out = [];
  for (let i = 0; i < count; i += 1) {
    const began = process.hrtime.bigint();
    const response = await fetch(`${server.base}/v1/chat/completions`, {
      method: 'POST',
      headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json' },
      body: JSON.stringify({ model, messages: [{ role: 'user', content: 'Hello' }] }),
    });
    await response.text();
    if (response.status !== 200) throw new Error(`chat answered ${response.status}`);
    out.push(Number(process.hrtime.bigint() - began) / 1e6);
  }
  return out;
}
let quietMs;
let busyMs;
await wevra.clearLog();
await withServer(dataDir, wevra, async (server) => {
  await waitUntil(async () => capabilityEntries(await wevra.log()).filter((e) => e.endedMs !== null).length >= 50, () => 'the pass', 120000);
  await chatLatencies(server, 3);  // the engine started
  quietMs = await chatLatencies(server, 20);
});
for (const s of sets) {
  const [model, version] = s.key.split('/');
  await wevra.setKnob(`/api/local-ai/models/${model}/versions/${version}/capabilities`, { stallHeadMs: 2000 });
}
await wevra.clearLog();
await withServer(dataDir, wevra, async (server) => {
  await chatLatencies(server, 3);
  busyMs = await chatLatencies(server, 20);
  const log = await wevra.log();
  if (capabilityEntries(log).filter((e) => e.endedMs !== null).length >= 50) throw new Error('the pass ended before the chats');
});
await wevra.clearKnobs();
await wevra.stop();

// (c) Start to ready: 20 cached models of about 4 MiB revisions, and none.
const bigSets = [];
let bigTree;
for (let i = 0; i < 20; i += 1) {
  const set = buildCapabilities(bigTree, { model: 'basic', version: i + 1, engineProgram: standinEngine, evidenceBytes: 2000000 });
  bigTree = set.root;
  bigSets.push(set);
}
const bigWevra = await startWevra({ tree: bigTree });
const bigDir = dataDirFor(bigSets);
await withServer(bigDir, bigWevra, async () =>
  waitUntil(() => bigSets.every((s) => existsSync(join(bigDir, 'capabilities', `${s.subject.offerId}.json`))), () => 'the 20 cache files', 300000));
await bigWevra.stop();  // no network at start: the service is gone
const emptyDir = securedDataDir([{ key, scopes: ['admin'] }]);
const cachedReady = [];
const emptyReady = [];
for (let round = 0; round < rounds; round += 1) {
  cachedReady.push(await withServer(bigDir, bigWevra, async (server, ms) => {
    const models = await (await fetch(`${server.base}/api/v1/inference/models`, { headers: { authorization: `Bearer ${key}` } })).json();
    if (models.data.filter((m) => m.qualification?.evidence?.revision === 1).length !== 20) throw new Error('not every cache restored');
    return ms;
  }));
  emptyReady.push(await withServer(emptyDir, bigWevra, async (_server, ms) => ms));
}

const a = median(passMs);
const c = median(curlMs);
console.log('capability knowledge                          median');
console.log(`(a) pass over 50 unchanged heads (304)  ${a.toFixed(1)} ms`);
console.log(`    curl, same 50 requests, one conn    ${c.toFixed(1)} ms   ratio ${(a / c).toFixed(2)}x (target <= 1.5x)`);
console.log(`(b) chat latency, no pass running       ${median(quietMs).toFixed(1)} ms`);
console.log(`    chat latency, stalled pass running  ${median(busyMs).toFixed(1)} ms   ratio ${(median(busyMs) / median(quietMs)).toFixed(2)}x`);
console.log(`(c) start to ready, empty data dir      ${median(emptyReady).toFixed(1)} ms`);
console.log(`    start to ready, 20 cached models    ${median(cachedReady).toFixed(1)} ms   ${((median(cachedReady) - median(emptyReady)) / 20).toFixed(1)} ms per model`);
