// Usage: node bench/relay_bench.mjs [build dir]   (default: build/bench, configured as an
// optimised build with the stand-in engine and built first; BENCH_ROUNDS sets the rounds per
// path, default 7; BENCH_ENGINES picks "standin", "real" or both, default both; the data
// directories go to TMPDIR, so TMPDIR=/dev/shm shows the first token without disk syncs).
//
// How much relaying an engine's token stream costs. Not a test: prints a table per engine.
// The baseline is the physical limit, measured in the same run: the same streamed chat read
// directly from the engine the server started (its port and key taken from the engine's
// command line), alternating round by round with the stream through /v1/chat/completions.
// Rates are the streaming rate, (tokens - 1) / (last token - first token); the first-token
// time runs from sending the request. Then 8 streams sent at once through the server (they
// queue and run one after another), and the server's CPU time per relayed token (utime +
// stime of /proc/<pid>/stat around every relayed stream, and the scheduler's nanoseconds of
// its threads).
//
// Engines: the stand-in streaming 2,000 tokens as fast as it can, and the real engine with
// its tiny model and `max_tokens` 512 (the request rules take no option to ignore the end of
// the stream; the table shows how many tokens came).
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join, resolve } from 'node:path';
import { engineCases as cases, findEngine, quantile, statFields, streamChat } from './engine_stream.mjs';

const top = new URL('..', import.meta.url).pathname;
const rounds = Number(process.env.BENCH_ROUNDS ?? 7);
const engines = (process.env.BENCH_ENGINES ?? 'standin,real').split(',');
let buildDir = process.argv[2] ? resolve(process.argv[2]) : undefined;
if (!buildDir) {
  buildDir = join(top, 'build/bench');
  execFileSync('cmake', ['-S', top, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=', '-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG -Wno-error=maybe-uninitialized', '-DKORVEL_BENCH=ON', '-DKORVEL_TESTS=OFF'], { stdio: 'ignore' });
  execFileSync('cmake', ['--build', buildDir, '--target', 'korvel-ai-server', 'standin_llama_server'], { stdio: 'ignore' });
}
// The fixture helpers find the programs through this variable when they are loaded.
process.env.KORVEL_BUILD_DIR = buildDir;
const { startServer } = await import('../tests/e2e/lib/server.js');
const { installModel } = await import('../tests/e2e/lib/installed.js');
const { securedDataDir, token } = await import('../tests/e2e/lib/security.js');

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

const cpuTicks = (pid) => {
  const f = statFields(pid);
  return Number(f[11]) + Number(f[12]); // utime, stime
};
// The same in nanoseconds, summed over the threads alive (the scheduler's own count, finer
// than the ticks; the server's threads live as long as it does).
const cpuNs = (pid) => {
  let sum = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      sum += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // a thread that ended meanwhile
    }
  }
  return sum;
};

const rate = (s) => (s.tokens - 1) / ((s.last - s.first) / 1000);
const median = (v) => quantile(v, 0.5);
const p90 = (v) => quantile(v, 0.9);
const fmt = (x, digits = 1) => x.toFixed(digits).padStart(10);

async function bench(name) {
  const chosen = cases[name];
  const key = token();
  const admin = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference'] }, { key: admin, scopes: ['admin'] }]);
  const profile = {
    revision: 1, engine: chosen.install.engineId ?? 'standin-engine', backend: 'cpu', device: null,
    gpu_layers: 0, context: 4096, threads: 2, batch: 512,
  };
  installModel(dataDir, { profile, ...chosen.install });
  const server = await startServer({ dataDir });
  try {
    // Finished streams keep their results for a while: room for every round's (the default
    // memory limit holds a few dozen 2,000-token results).
    const settingsUrl = `${server.base}/api/v1/settings`;
    const headers = { authorization: `Bearer ${admin}`, 'content-type': 'application/json' };
    const settings = await (await fetch(settingsUrl, { headers })).json();
    const saved = await fetch(settingsUrl, { method: 'PUT', headers, body: JSON.stringify({ ...settings, max_memory_bytes: 2 ** 30 }) });
    if (saved.status !== 200) throw new Error(`settings answered ${saved.status}: ${await saved.text()}`);
    const body = { ...chosen.body, stream: true, messages: [{ role: 'user', content: 'Tell me a long story.' }] };
    let relayedTokens = 0;
    let relayedTicks = 0;
    let relayedNs = 0;
    const relayed = async (work) => {
      const before = cpuTicks(server.child.pid);
      const beforeNs = cpuNs(server.child.pid);
      const streams = await work();
      relayedTicks += cpuTicks(server.child.pid) - before;
      relayedNs += cpuNs(server.child.pid) - beforeNs;
      for (const s of streams) relayedTokens += s.tokens;
      return streams;
    };
    const viaServer = () => relayed(async () => [await streamChat(server.port, key, body)]).then((s) => s[0]);

    // Warm-up: loads the engine, then one read of each path.
    await streamChat(server.port, key, body);
    const engine = findEngine(server.child.pid);
    await streamChat(engine.port, engine.key, body);

    const direct = [];
    const through = [];
    for (let k = 0; k < rounds; k += 1) {
      // Alternating which goes first evens out drifts of a loaded machine.
      if (k % 2 === 0) {
        direct.push(await streamChat(engine.port, engine.key, body));
        through.push(await viaServer());
      } else {
        through.push(await viaServer());
        direct.push(await streamChat(engine.port, engine.key, body));
      }
    }
    const concurrentStart = process.hrtime.bigint();
    const eight = await relayed(() => Promise.all(Array.from({ length: 8 }, () => streamChat(server.port, key, body))));
    const concurrentMs = Number(process.hrtime.bigint() - concurrentStart) / 1e6;
    if (findEngine(server.child.pid).pid !== engine.pid) console.log('(the engine was restarted during the run)');

    console.log(`\n${chosen.label}: ${rounds} rounds per path, load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
    const tokens = (list) => [...new Set(list.map((s) => s.tokens))].join('/');
    console.log(`tokens per stream: direct ${tokens(direct)}, through the server ${tokens(through)}`);
    console.log(`${''.padEnd(26)}${'direct'.padStart(10)}${'server'.padStart(10)}${'ratio'.padStart(10)}`);
    for (const [label, pick] of [['tokens/s median', median], ['tokens/s p90 (90% reach)', (v) => quantile(v, 0.1)]]) {
      const d = pick(direct.map(rate));
      const s = pick(through.map(rate));
      console.log(`${label.padEnd(26)}${fmt(d, 0)}${fmt(s, 0)}${fmt(s / d, 3)}`);
    }
    console.log(`${''.padEnd(26)}${'direct'.padStart(10)}${'server'.padStart(10)}${'overhead'.padStart(10)}`);
    for (const [label, pick] of [['first token ms median', median], ['first token ms p90', p90]]) {
      const d = pick(direct.map((s) => s.first));
      const s = pick(through.map((s) => s.first));
      console.log(`${label.padEnd(26)}${fmt(d, 2)}${fmt(s, 2)}${fmt(s - d, 2)}`);
    }
    const overheads = direct.map((d, i) => through[i].first - d.first);
    console.log(`first-token overhead per round (ms): ${overheads.map((x) => x.toFixed(2)).join(' ')}`);
    console.log(`8 streams at once: ${concurrentMs.toFixed(0)} ms in all; first token of each (ms): ` +
      eight.map((s) => s.first.toFixed(1)).sort((a, b) => a - b).join(' '));
    console.log(`server CPU per relayed token: ${((relayedTicks / ticksPerSecond) * 1e6 / relayedTokens).toFixed(2)} us ` +
      `(${relayedTicks} ticks of ${(1000 / ticksPerSecond).toFixed(0)} ms over ${relayedTokens} tokens); ` +
      `by the scheduler's count ${(relayedNs / 1000 / relayedTokens).toFixed(2)} us`);
  } finally {
    await server.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
}

console.log(`load average at start: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
for (const name of engines) await bench(name);
