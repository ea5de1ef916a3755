// Usage: scripts/netns node bench/startup_bench.mjs BUILD [BASELINE_BUILD]
// BUILD (and BASELINE_BUILD) are optimised builds with the tests' signing key and catalog host
// and without sanitizers (as bench/optimised_build.mjs configures them), each with the targets
// korvel-ai-server, wevra_fixture_program and standin_llama_server. Both must hold the same
// test signing key: copy the baseline's wevra-test-key.pem into BUILD before configuring it.
// BENCH_ROUNDS sets the starts per build, default 5. BENCH_KEEP_DATA names a folder the data
// directory is copied to once made (for profiling a start by hand).
//
// Start to "SERVER_READY" with a data directory of 20 installed maker models, their cached
// capability knowledge (revisions of about 4 MiB, written by the server itself from the
// stand-in catalog service, which is gone before the timed starts: nothing comes from the
// network) and 10,000 stored finished jobs. Then, on the ready server, the time until every
// model's knowledge is answered as restored. The builds start in turn. Not a test: prints
// the median and the maximum of each build.
import { spawn } from 'node:child_process';
import { cpSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';

if (process.argv.length < 3) {
  console.error('usage: node bench/startup_bench.mjs BUILD [BASELINE_BUILD]');
  process.exit(2);
}
const builds = process.argv.slice(2).map((dir) => resolve(dir));
const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
process.env.KORVEL_BUILD_DIR = builds[0];
const { candidatePort, waitUntil } = await import('../tests/e2e/lib/server.js');
const { startServer } = await import('../tests/e2e/lib/server.js');
const { buildCapabilities, capabilityDataDir, startWevra } = await import('../tests/e2e/lib/wevra.js');
const { token } = await import('../tests/e2e/lib/security.js');
const { writeFinishedJobs } = await import('../tests/e2e/lib/inference.js');
const standinEngine = join(builds[0], 'tests', 'standins', 'llama-server');
const models = 20;
const storedJobs = 10000;

const key = token();
const sets = [];
let tree;
for (let i = 0; i < models; i += 1) {
  const set = buildCapabilities(tree, { model: 'basic', version: i + 1, engineProgram: standinEngine, evidenceBytes: 2000000 });
  tree = set.root;
  sets.push(set);
}
const { dataDir, profiles } = capabilityDataDir(key, sets);

// The caches, as the server writes them from the service.
const wevra = await startWevra({ tree });
{
  const options = wevra.serverOptions();
  const server = await startServer({ dataDir, env: options.env, wrap: options.wrap });
  await waitUntil(() => sets.every((s) => existsSync(join(dataDir, 'capabilities', `${s.subject.offerId}.json`))),
    () => 'the cache files', 300000);
  await server.stop();
}
await wevra.stop();

writeFinishedJobs(dataDir, storedJobs, (i) => {
  const model = sets[i % models].subject.offerId;
  return { model, engine: profiles[model].engine };
});
if (process.env.BENCH_KEEP_DATA) cpSync(dataDir, process.env.BENCH_KEEP_DATA, { recursive: true });

// One start of `program`: ms to the ready line, then ms (from the start) until every model
// is described with its restored revision.
async function timedStart(program) {
  const port = candidatePort();
  const began = process.hrtime.bigint();
  const elapsed = () => Number(process.hrtime.bigint() - began) / 1e6;
  const child = spawn(program, ['--data-dir', dataDir, '--port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((done) => child.on('exit', done));
  const readyMs = await new Promise((done, fail) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes(`SERVER_READY port=${port} transport=http`)) done(elapsed());
    });
    child.on('exit', () => fail(new Error(`the server ended before it was ready\n${out}\n${err}`)));
  });
  let restoredMs;
  for (;;) {
    const answer = await fetch(`http://127.0.0.1:${port}/api/v1/inference/models`, { headers: { authorization: `Bearer ${key}` } });
    const body = await answer.json();
    if (answer.status === 200 && body.data.filter((m) => m.qualification?.evidence?.revision === 1).length === models) {
      restoredMs = elapsed();
      break;
    }
    if (elapsed() > 60000) throw new Error(`not every model restored: ${JSON.stringify(body).slice(0, 500)}`);
  }
  child.kill('SIGTERM');
  await exited;
  return { readyMs, restoredMs };
}

const results = builds.map(() => ({ ready: [], restored: [] }));
for (let round = 0; round < rounds; round += 1) {
  for (const [i, build] of builds.entries()) {
    const { readyMs, restoredMs } = await timedStart(join(build, 'ai-server', 'korvel-ai-server'));
    results[i].ready.push(readyMs);
    results[i].restored.push(restoredMs);
  }
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const max = (values) => Math.max(...values);
console.log(`start with ${models} maker models, their cached knowledge and ${storedJobs} stored jobs; ${rounds} starts each`);
console.log('build                                     ready median   ready max   all restored median');
for (const [i, build] of builds.entries()) {
  const r = results[i];
  console.log(`${build.padEnd(40)}  ${median(r.ready).toFixed(1).padStart(9)} ms ${max(r.ready).toFixed(1).padStart(9)} ms ${median(r.restored).toFixed(1).padStart(12)} ms`);
}
if (builds.length === 2) console.log(`ready median ratio (build / baseline): ${(median(results[0].ready) / median(results[1].ready)).toFixed(2)}x (target: at most 100 ms)`);
