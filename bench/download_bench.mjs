// Usage: scripts/netns node bench/download_bench.mjs [build dir]   (default: build/bench-download,
// configured as an optimised build without sanitizers and built first; a given build dir
// needs -DKORVEL_BENCH=ON; BENCH_BYTES sets the artifact's size, default 2 GiB, BENCH_ROUNDS
// the rounds, default 3; BENCH_BEFORE_PROBE names another build's download-probe, run in the
// same rounds as "before").
//
// What a component download costs. Not a test: prints one table. The stand-in catalog
// service serves one artifact; download-probe (one download_component_file with the shipped
// limits, flushed to disk at its end as the installation needs) and curl fetch the same URL
// into a fresh file on the same disk, alternating round by round in the same namespace; curl
// once as it is and once followed by a flush of its file, since the download flushes its
// own. Throughput and peak resident memory of each (of the whole process tree for the
// flushed curl), and the ratios of the medians.
import { closeSync, ftruncateSync, mkdtempSync, mkdirSync, openSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { optimisedBuild } from './optimised_build.mjs';
import { timedRunner } from './timed_run.mjs';

const top = new URL('..', import.meta.url).pathname;
const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
const bytes = Number(process.env.BENCH_BYTES ?? 2 ** 31);
const buildDir = optimisedBuild(process.argv[2], ['download_probe']);
process.env.KORVEL_BUILD_DIR = buildDir;
const probe = join(buildDir, 'bench', 'download-probe');
const { startWevra } = await import('../tests/e2e/lib/wevra.js');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// On the disk, not in memory: both clients write there. Removed at the end.
const work = mkdtempSync(join(top, 'build', 'download-bench-'));
const path = '/downloads/ai-server/bench/artifact.bin';
try {
  const tree = join(work, 'tree');
  mkdirSync(join(tree, 'downloads/ai-server/bench'), { recursive: true });
  // Sparse: the stand-in reads it from the page cache at no disk cost for either client.
  const artifact = openSync(join(tree, path), 'w');
  ftruncateSync(artifact, bytes);
  closeSync(artifact);

  const wevra = await startWevra({ tree });
  const { env, wrap } = wevra.serverOptions();
  const url = `${wevra.url}${path}`;
  const out = join(work, 'artifact.part');
  const rssFile = join(work, 'rss');
  const curlArgs = ['-sS', '--fail', '--http1.1', '--cacert', wevra.caFile, '-o', out, url];

  const timed = timedRunner({ wrap, env, rssFile });
  // Each client writes a fresh file.
  const run = (argv) => {
    rmSync(out, { force: true });
    return timed(argv);
  };
  const clients = {
    'download_component_file': () => {
      const got = run([probe, url, out, String(bytes), 'artifact']);
      const answer = JSON.parse(got.stdout);
      if (answer.offset !== bytes) throw new Error(`the probe ended with ${got.stdout}`);
      return got;
    },
    ...(process.env.BENCH_BEFORE_PROBE ? {
      'before': () => {
        const got = run([process.env.BENCH_BEFORE_PROBE, url, out, String(bytes), 'artifact']);
        if (JSON.parse(got.stdout).offset !== bytes) throw new Error(`the probe ended with ${got.stdout}`);
        return got;
      },
    } : {}),
    'curl': () => run(['curl', ...curlArgs]),
    // The same file made durable, as the download leaves it.
    'curl, then flushed': () => run(['sh', '-c', 'curl "$@" && sync "$0"', out, ...curlArgs]),
  };
  const results = Object.fromEntries(Object.keys(clients).map((name) => [name, []]));
  for (let round = 0; round < rounds; round += 1)
    for (const [name, client] of Object.entries(clients)) results[name].push(client());
  await wevra.stop();

  const gib = bytes / 2 ** 30;
  console.log(`download of ${gib.toFixed(2)} GiB from the stand-in, ${rounds} rounds (medians)`);
  console.log('client                      MiB/s   seconds   peak RSS MiB');
  const rate = {};
  for (const [name, runs] of Object.entries(results)) {
    const seconds = median(runs.map((r) => r.seconds));
    rate[name] = bytes / 2 ** 20 / seconds;
    console.log(`${name.padEnd(26)} ${rate[name].toFixed(0).padStart(6)} ${seconds.toFixed(2).padStart(9)} ${median(runs.map((r) => r.rssMiB)).toFixed(1).padStart(14)}`);
  }
  for (const baseline of ['curl', 'curl, then flushed', ...(rate.before ? ['before'] : [])])
    console.log(`throughput ratio download_component_file / ${baseline}: ${(rate.download_component_file / rate[baseline]).toFixed(2)}`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
