// Usage: scripts/netns node bench/install_bench.mjs [build dir]   (default: build/bench-download,
// the download bench's optimised build without sanitizers, built first; a given build dir
// needs -DKORVEL_BENCH=ON and the test keys; BENCH_BYTES sets the artifact's size, default
// 2 GiB, BENCH_ROUNDS the rounds, default 3; BENCH_PARTS "c" runs table (c) alone).
//
// What installing costs once the bytes are on the disk. Not a test: prints two tables.
// (b) A signed package of one stored artifact: package-probe (signature and digest check,
//     unpacking with every entry's digest, the publishing rename, each file flushed) against
//     `minisign -V`, `unzip` and `sha256sum` of the same package, run one after the other and
//     followed by a flush of what unzip wrote; times and peak resident memory, alternating
//     round by round.
// (c) A maker model whose file is already in the downloads folder, through the real server
//     and the stand-in catalog service: the first preview (which hashes the cache file), a
//     second one of the same file (which may trust the digest remembered beside it), and the
//     installation from its start to "completed" (the run's assessment and the check before
//     publishing).
import { execFileSync, spawnSync } from 'node:child_process';
import { closeSync, copyFileSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { randomFillSync } from 'node:crypto';
import { join } from 'node:path';
import { optimisedBuild } from './optimised_build.mjs';

const top = new URL('..', import.meta.url).pathname;
const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
const bytes = Number(process.env.BENCH_BYTES ?? 2 ** 31);
const buildDir = optimisedBuild(process.argv[2], ['package_probe', 'korvel-ai-server', 'wevra_fixture_program', 'standin_llama_server']);
process.env.KORVEL_BUILD_DIR = buildDir;
const probe = join(buildDir, 'bench', 'package-probe');
const secretKey = join(buildDir, 'wevra-package-test.key');
const publicKey = join(buildDir, 'wevra-package-test.pub');
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const work = mkdtempSync(join(top, 'build', 'install-bench-'));

// Random bytes, so that nothing is smaller compressed or on the disk than it is.
function randomFile(path) {
  const fd = openSync(path, 'w');
  const chunk = Buffer.alloc(1 << 24);
  for (let left = bytes; left > 0; left -= chunk.length) {
    randomFillSync(chunk);
    writeSync(fd, chunk, 0, Math.min(chunk.length, left));
  }
  closeSync(fd);
}

// Seconds and peak RSS (MiB) of argv under GNU time, after a sync so no earlier write-back
// is charged to it.
function timed(argv) {
  const rssFile = join(work, 'rss');
  execFileSync('sync');
  const began = process.hrtime.bigint();
  const done = spawnSync('/usr/bin/time', ['-f', '%M', '-o', rssFile, ...argv], { encoding: 'utf8' });
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  if (done.status !== 0) throw new Error(`${argv.join(' ')} failed: ${done.stdout}${done.stderr}`);
  return { seconds, rssMiB: Number(readFileSync(rssFile, 'utf8').trim().split('\n').at(-1)) / 1024, stdout: done.stdout };
}

function packageBench() {
  const dir = join(work, 'package');
  mkdirSync(dir);
  const weights = join(dir, 'model.bin');
  randomFile(weights);
  const digest = execFileSync('sha256sum', [weights], { encoding: 'utf8' }).split(' ')[0];
  const { offer, identity } = JSON.parse(execFileSync(probe, ['offer', weights, digest], { encoding: 'utf8' }));
  writeFileSync(join(dir, 'package.json'), identity);
  const zip = join(dir, 'package.zip');
  execFileSync('zip', ['-q', '-0', '-X', '-j', zip, join(dir, 'package.json'), weights]);
  rmSync(weights);
  offer.download_bytes = Number(execFileSync('stat', ['-c', '%s', zip], { encoding: 'utf8' }));
  offer.sha256 = execFileSync('sha256sum', [zip], { encoding: 'utf8' }).split(' ')[0];
  execFileSync('minisign', ['-S', '-s', secretKey, '-m', zip, '-x', `${zip}.minisig`], { stdio: 'ignore' });
  offer.signature = readFileSync(`${zip}.minisig`).toString('base64');
  const offerFile = join(dir, 'offer.json');
  writeFileSync(offerFile, JSON.stringify(offer));

  const out = join(dir, 'out');
  const clients = {
    'package-probe': () => timed([probe, 'install', zip, offerFile, out]),
    'minisign -V, unzip, sha256sum, sync': () => timed(['sh', '-c',
      'minisign -q -V -p "$1" -m "$0" && unzip -q "$0" -d "$2" && sha256sum "$0" >/dev/null && sync "$2"/*',
      zip, publicKey, out]),
  };
  const results = Object.fromEntries(Object.keys(clients).map((name) => [name, []]));
  for (let round = 0; round < rounds; round += 1)
    for (const [name, client] of Object.entries(clients)) {
      rmSync(out, { recursive: true, force: true });
      rmSync(`${out}.staging`, { recursive: true, force: true });
      results[name].push(client());
    }
  console.log(`(b) installing a downloaded ${(bytes / 2 ** 30).toFixed(2)} GiB package, ${rounds} rounds (medians)`);
  console.log('installer                              seconds   peak RSS MiB');
  const seconds = {};
  for (const [name, runs] of Object.entries(results)) {
    seconds[name] = median(runs.map((r) => r.seconds));
    console.log(`${name.padEnd(36)} ${seconds[name].toFixed(2).padStart(9)} ${median(runs.map((r) => r.rssMiB)).toFixed(1).padStart(14)}`);
  }
  console.log(`time ratio package-probe / tools: ${(seconds['package-probe'] / seconds['minisign -V, unzip, sha256sum, sync']).toFixed(2)}`);
  rmSync(dir, { recursive: true, force: true });
}

async function cachedModelBench() {
  const { buildFixture, startWevra } = await import('../tests/e2e/lib/wevra.js');
  const { startServer } = await import('../tests/e2e/lib/server.js');
  const { securedDataDir, token } = await import('../tests/e2e/lib/security.js');
  const weights = join(work, 'weights.gguf');
  randomFile(weights);
  const fixture = buildFixture({
    models: 1, engines: 1, skippedEntries: false,
    engineProgram: join(buildDir, 'tests', 'standins', 'llama-server'), weights,
  });
  const model = fixture.expected.offers.find((o) => o.kind === 'model');
  const engine = fixture.expected.offers.find((o) => o.kind === 'engine');
  const wevra = await startWevra({ tree: fixture.root });
  const options = wevra.serverOptions();
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['admin', 'download', 'read'] }]);
  const server = await startServer({ dataDir, env: options.env, wrap: options.wrap });
  const call = async (method, path, body) => {
    const response = await fetch(`${server.base}${path}`, {
      method, headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: response.status, body: await response.json() };
  };
  const install = async (offer) => {
    const started = await call('POST', '/api/v1/installations', { offer });
    if (started.status !== 202) throw new Error(JSON.stringify(started));
    for (;;) {
      const operation = (await call('GET', '/api/v1/operations')).body.data.find((o) => o.id === started.body.id);
      if (operation.status !== 'running') {
        if (operation.status !== 'completed') throw new Error(JSON.stringify(operation));
        return;
      }
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  try {
    await install(engine.id);
    const previews = [];
    const repeated = [];
    const installs = [];
    for (let round = 0; round < rounds; round += 1) {
      for (const artifact of model.artifacts)
        copyFileSync(join(fixture.root, new URL(model.download_url).pathname, artifact.path),
          join(dataDir, 'downloads', `${model.id}-${artifact.sha256}.part`));
      execFileSync('sync');
      let began = process.hrtime.bigint();
      const preview = await call('POST', '/api/v1/installations/preview', { offer: model.id });
      previews.push(Number(process.hrtime.bigint() - began) / 1e9);
      if (preview.body.capacity.missing_download_bytes !== 0) throw new Error(`not cached: ${JSON.stringify(preview.body.capacity)}`);
      // The same file looked at again, as a console does when the plan is shown once more.
      began = process.hrtime.bigint();
      const again = await call('POST', '/api/v1/installations/preview', { offer: model.id });
      repeated.push(Number(process.hrtime.bigint() - began) / 1e9);
      if (again.body.capacity.missing_download_bytes !== 0) throw new Error(`not cached: ${JSON.stringify(again.body.capacity)}`);
      began = process.hrtime.bigint();
      await install(model.id);
      installs.push(Number(process.hrtime.bigint() - began) / 1e9);
      const removed = await call('DELETE', `/api/v1/installed/${model.id}`);
      if (removed.status !== 200) throw new Error(JSON.stringify(removed));
    }
    console.log(`(c) a cached ${(bytes / 2 ** 30).toFixed(2)} GiB maker model through the server, ${rounds} rounds (medians)`);
    console.log(`preview: ${median(previews).toFixed(2)} s, again ${(median(repeated) * 1000).toFixed(1)} ms; ` +
      `installation to "completed": ${median(installs).toFixed(2)} s; ` +
      `one sha256sum of the file: ${timed(['sha256sum', weights]).seconds.toFixed(2)} s`);
  } finally {
    await server.stop();
    await wevra.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
}

try {
  if (process.env.BENCH_PARTS !== 'c') packageBench();
  await cachedModelBench();
} finally {
  rmSync(work, { recursive: true, force: true });
}
