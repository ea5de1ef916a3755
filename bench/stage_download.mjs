// Usage: scripts/netns node bench/stage_download.mjs [build dir]   (default: build/bench-download,
// configured as an optimised build without sanitizers and built first; BENCH_BYTES sets the
// package's size, default 200 MiB, BENCH_ROUNDS the rounds, default 3, BENCH_CHUNKS the chunk
// sizes staged with, default "262144,1048576").
//
// What staging a release costs against the plain tools doing the same work. Not a test:
// prints one table. The stand-in release service (the catalog stand-in on wevra.test, with a
// certificate of the build's test authority, which the updater trusts) serves a release made
// by packaging/make-release. The updater's staging (staging_helper: one `stage_release` of a
// transaction whose rollback package is already cached, state directory on the disk) is set
// against `curl -o` of the same package followed by `sha256sum` and `minisign -V`, round by
// round in the same namespace. Seconds and peak resident memory (GNU time) of each, the
// longest stall of a 5 ms timer on the staging's thread (what a `status` request would wait),
// and the ratio of the medians.
import { closeSync, cpSync, mkdirSync, mkdtempSync, openSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { randomBytes, randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { optimisedBuild } from './optimised_build.mjs';
import { timedRunner } from './timed_run.mjs';

const top = new URL('..', import.meta.url).pathname;
const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
const bytes = Number(process.env.BENCH_BYTES ?? 200 * 2 ** 20);
const chunks = (process.env.BENCH_CHUNKS ?? '262144,1048576').split(',').map(Number);
const buildDir = optimisedBuild(process.argv[2], ['staging_helper']);
process.env.KORVEL_BUILD_DIR = buildDir;
const helper = join(buildDir, 'ai-updater', 'tests', 'staging_helper');
const { startWevra } = await import('../tests/e2e/lib/wevra.js');
const { serverCertificate, authorityFile } = await import('../tests/e2e/lib/server_certificates.js');
const { publish, packagePath, releaseSecretKey } = await import('../tests/e2e/lib/releases.js');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// On the disk, not in memory: both write there. Removed at the end.
const work = mkdtempSync(join(top, 'build', 'stage-bench-'));
try {
  const tree = join(work, 'tree');
  mkdirSync(tree);
  // Random bytes, so no layer below can make the package cheaper than a real one.
  const pkg = join(work, 'package.deb');
  const file = openSync(pkg, 'w');
  for (let written = 0; written < bytes; written += 2 ** 20) writeSync(file, randomBytes(Math.min(2 ** 20, bytes - written)));
  closeSync(file);
  const old = join(work, 'old.deb');
  writeFileSync(old, randomBytes(4096));
  publish(tree, '1.0.4', { pkg: old });
  const release = publish(tree, '1.0.5', { pkg });
  const signature = join(work, 'package.minisig');
  writeFileSync(signature, Buffer.from(release.signature, 'base64'));
  const publicKey = releaseSecretKey.replace(/\.key$/, '.pub');

  const wevra = await startWevra({ tree, certificate: serverCertificate(work, ['wevra.test']) });
  const { env, wrap } = wevra.serverOptions();
  const out = join(work, 'curl.deb');
  const rssFile = join(work, 'rss');

  const run = timedRunner({ wrap, env, rssFile });

  // A state directory whose rollback package is cached, with a new transaction to stage.
  const seeded = join(work, 'seeded');
  const fresh = () => {
    const state = join(work, 'state');
    rmSync(state, { recursive: true, force: true });
    cpSync(seeded, state, { recursive: true });
    const id = randomUUID();
    writeFileSync(join(state, 'active.json'), JSON.stringify({
      id, previous_version: '1.0.4', version: '1.0.5', channel: 'stable', phase: 'downloading', error: null,
      bytes: 0, total: 0, created_at: 1, updated_at: 1, health_timeout_seconds: 120, install_started: false,
      rollback_attempted: false, rollback_installed: false, rollback_restored: false, worker_pid: null,
    }), { mode: 0o600 });
    return { state, id };
  };
  mkdirSync(seeded, { mode: 0o700 });
  {
    // The first staging caches 1.0.4; only its cache is kept for the rounds.
    const { state, id } = fresh();
    run([helper, 'stage', state, wevra.url, id]);
    mkdirSync(join(seeded, 'cache'), { mode: 0o700 });
    cpSync(join(state, 'cache', '1.0.4'), join(seeded, 'cache', '1.0.4'), { recursive: true });
  }

  const clients = {};
  for (const chunk of chunks) {
    clients[`stage_release, ${chunk / 1024} KiB chunks`] = () => {
      const { state, id } = fresh();
      const got = run([helper, 'stage', state, wevra.url, id, String(chunk)]);
      const [record, lag] = got.stdout.trim().split('\n');
      const staged = JSON.parse(record);
      if (staged.phase !== 'ready' || staged.bytes !== bytes) throw new Error(`the staging ended with ${record}`);
      return { ...got, lagMs: Number(lag.replace('lag_ms=', '')) };
    };
  }
  clients['curl + sha256sum + minisign -V'] = () => {
    rmSync(out, { force: true });
    return run(['sh', '-c', 'curl -sS --fail --http1.1 --cacert "$1" -o "$2" "$3" && sha256sum "$2" >/dev/null && ' +
      'minisign -Vq -p "$4" -m "$2" -x "$5"', 'sh', authorityFile, out, `${wevra.url}${packagePath('stable', '1.0.5')}`,
      publicKey, signature]);
  };
  const results = Object.fromEntries(Object.keys(clients).map((name) => [name, []]));
  for (let round = 0; round < rounds; round += 1)
    for (const [name, client] of Object.entries(clients)) results[name].push(client());
  await wevra.stop();

  console.log(`staging of a ${(bytes / 2 ** 20).toFixed(0)} MiB package from the stand-in, ${rounds} rounds (medians)`);
  console.log('client                                 seconds   peak RSS MiB   timer stall ms');
  const seconds = {};
  for (const [name, runs] of Object.entries(results)) {
    seconds[name] = median(runs.map((r) => r.seconds));
    const lag = runs[0].lagMs === undefined ? '' : median(runs.map((r) => r.lagMs)).toFixed(1);
    console.log(`${name.padEnd(36)} ${seconds[name].toFixed(2).padStart(9)} ${median(runs.map((r) => r.rssMiB)).toFixed(1).padStart(14)} ${lag.padStart(16)}`);
  }
  const baseline = 'curl + sha256sum + minisign -V';
  for (const name of Object.keys(clients).filter((n) => n !== baseline))
    console.log(`time ratio ${name} / ${baseline}: ${(seconds[name] / seconds[baseline]).toFixed(2)}`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
