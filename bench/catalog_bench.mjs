// Usage: scripts/netns node bench/catalog_bench.mjs [build dir]   (default: build/bench-catalog,
// configured as an optimised build with the tests' signing key and catalog host, no
// sanitizers, and built first; BENCH_ROUNDS sets the rounds, default 5).
//
// What a catalog refresh costs. Not a test: prints one table. The stand-in catalog service
// serves 100 models (a manifest and three listed documents each) and 16 engine builds; the
// server's POST /api/v1/catalog/refresh (both listings, every manifest verified, every
// document checked) is timed against curl fetching the same URLs in the same order over one
// kept connection, alternating round by round in the same namespace. Then the server's peak
// resident memory, and the latency of GET /api/v1/catalog answered from the kept copy.
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { tmpdir } from 'node:os';

const top = new URL('..', import.meta.url).pathname;
const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
let buildDir = process.argv[2] ? resolve(process.argv[2]) : undefined;
if (!buildDir) {
  buildDir = join(top, 'build/bench-catalog');
  // The fixture is signed with the tests' key, which a release build refuses: an optimised
  // build without a build type and without sanitizers stands in for one.
  execFileSync('cmake', ['-S', top, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=', '-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG -Wno-error=maybe-uninitialized',
    '-DKORVEL_TESTS=ON', '-DKORVEL_TEST_HOOKS=OFF'], { stdio: 'ignore' });
  execFileSync('cmake', ['--build', buildDir, '--target', 'korvel-ai-server', 'wevra_fixture_program'], { stdio: 'inherit' });
}
process.env.KORVEL_BUILD_DIR = buildDir;
const { startServer } = await import('../tests/e2e/lib/server.js');
const { buildFixture, startWevra } = await import('../tests/e2e/lib/wevra.js');

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const median = (v) => quantile(v, 0.5);

// The server program's pid: the started process is a namespace wrapper around it.
function serverPid(pid) {
  for (let depth = 0; depth < 5; depth += 1) {
    if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim().startsWith('korvel-ai-serv')) return pid;
    const children = readdirSync(`/proc/${pid}/task`).flatMap((task) =>
      readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean));
    if (children.length === 0) break;
    pid = Number(children[0]);
  }
  throw new Error('server process not found');
}
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
// utime + stime of the whole process, in milliseconds.
const cpuMs = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
};
const peakRssMiB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

async function timed(fn) {
  const began = process.hrtime.bigint();
  const result = await fn();
  return { ms: Number(process.hrtime.bigint() - began) / 1e6, result };
}

// Without the entries a fetch skips: 100 models are the most a listing may hold.
const fixture = buildFixture({ models: 100, engines: 16, skippedEntries: false });
const wevra = await startWevra({ tree: fixture.root });
const options = wevra.serverOptions();
const server = await startServer({ env: options.env, wrap: options.wrap });
const refresh = async () => {
  const response = await fetch(`${server.base}/api/v1/catalog/refresh`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`refresh answered ${response.status}: ${text}`);
  return text;
};

try {
  // One refresh shows which URLs a refresh fetches, in order; curl fetches the same.
  await wevra.clearLog();
  const catalog = JSON.parse(await refresh()).catalog;
  const log = await wevra.log();
  const url = (e) => `https://${wevra.host}${e.path}${e.query ? `?${e.query.replace(/^\?/, '')}` : ''}`;
  const listings = log.filter((e) => e.credential === 'matched');
  const documents = log.filter((e) => e.credential !== 'matched');
  const config = join(tmpdir(), `korvel-catalog-bench-${process.pid}.curl`);
  // Each group after "next" starts without options: both carry the trust and the address.
  const common = [`cacert = "${wevra.caFile}"`, `resolve = "${wevra.host}:443:${wevra.address}"`, 'fail', 'silent', 'show-error'];
  const lines = [
    ...common,
    `header = "X-Server-AI: ${wevra.credential}"`,
    ...listings.map((e) => `url = "${url(e)}"\noutput = "/dev/null"`),
    'next',
    ...common,
    ...documents.map((e) => `url = "${url(e)}"\noutput = "/dev/null"`),
  ];
  writeFileSync(config, `${lines.join('\n')}\n`, { mode: 0o600 });
  const curlArgs = ['--config', config];
  const curl = () => {
    const run = spawnSync('curl', curlArgs, { encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`curl failed: ${run.stderr}`);
  };

  const pid = serverPid(server.child.pid);
  const server_ms = [];
  const curl_ms = [];
  const cpu_ms = [];
  for (let round = 0; round < rounds; round += 1) {
    const before = cpuMs(pid);
    server_ms.push((await timed(refresh)).ms);
    cpu_ms.push(cpuMs(pid) - before);
    curl_ms.push((await timed(async () => curl())).ms);
  }
  const gets = [];
  for (let i = 0; i < 50; i += 1) {
    gets.push((await timed(async () => (await fetch(`${server.base}/api/v1/catalog`)).text())).ms);
  }
  // The same read by curl over one kept connection, each answer's time as curl saw it, and
  // the server's CPU for them: what the answer costs without this process's own reading.
  const getsConfig = join(tmpdir(), `korvel-catalog-gets-${process.pid}.curl`);
  writeFileSync(getsConfig, Array.from({ length: 200 }, () => `url = "${server.base}/api/v1/catalog"\noutput = "/dev/null"\n`).join(''));
  const cpuBeforeGets = cpuMs(pid);
  const curled = spawnSync('curl', ['-s', '-w', '%{http_code} %{size_download} %{time_total}\\n', '--config', getsConfig], { encoding: 'utf8' });
  const getsCpuMs = cpuMs(pid) - cpuBeforeGets;
  const answers = curled.stdout.trim().split('\n').map((line) => line.split(' '));
  const wanted = Buffer.byteLength(await (await fetch(`${server.base}/api/v1/catalog`)).text());
  if (answers.some(([status, size]) => status !== '200' || Number(size) !== wanted)) throw new Error(`curl: ${answers.slice(0, 3).join(' | ')}`);
  const curlGets = answers.map(([, , seconds]) => Number(seconds) * 1000);
  console.log(`catalog: ${catalog.offers.length} offers, ${log.length} requests per refresh`);
  console.log(`refresh through the server: median ${median(server_ms).toFixed(1)} ms (rounds: ${server_ms.map((m) => m.toFixed(0)).join(' ')})`);
  console.log(`curl, same URLs, one connection: median ${median(curl_ms).toFixed(1)} ms (rounds: ${curl_ms.map((m) => m.toFixed(0)).join(' ')})`);
  console.log(`server CPU per refresh: median ${median(cpu_ms).toFixed(0)} ms`);
  console.log(`ratio server / curl: ${(median(server_ms) / median(curl_ms)).toFixed(2)}`);
  console.log(`server peak RSS: ${peakRssMiB(pid).toFixed(1)} MiB`);
  console.log(`GET /api/v1/catalog from the kept copy: median ${median(gets).toFixed(2)} ms, p99 ${quantile(gets, 0.99).toFixed(2)} ms`);
  console.log(`the same by curl on one connection (${curlGets.length}): median ${median(curlGets).toFixed(2)} ms, p99 ${quantile(curlGets, 0.99).toFixed(2)} ms; ` +
    `server CPU ${(getsCpuMs / curlGets.length).toFixed(2)} ms per answer`);
} finally {
  await server.stop();
  await wevra.stop();
}
