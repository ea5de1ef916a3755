// Usage: scripts/netns node bench/update_downtime.mjs [build dir]   (default: build/bench-download,
// configured as an optimised build without sanitizers and built first; BENCH_ROUNDS the rounds,
// default 3, BENCH_BYTES the new package's size, default 64 MiB).
//
// How long the server is unavailable during an update, against doing the same by hand. Not a
// test: prints one table. In the update transactions' system (tests/e2e/lib/
// update_transactions.js: the server stand-in as the installed server, the dpkg stand-in's
// install step), a poller asks /health every 10 ms; the window is from the first failed
// answer to the first good one after it. Round by round in the same system: an update of
// 1.0.4 to 1.0.5 (stage, then apply until "completed"), and the manual baseline of the same
// package: systemctl stop of the server and the updater, dpkg of the cached package,
// systemctl start of the updater and the server, /health answering again. The target is the
// update's median window at most the baseline's plus 2 s.
import { optimisedBuild } from './optimised_build.mjs';

const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
const bytes = Number(process.env.BENCH_BYTES ?? 64 * 2 ** 20);
const buildDir = optimisedBuild(process.argv[2], ['korvel-ai-updater', 'korvel-ai-server', 'standin_server_peer']);
process.env.KORVEL_BUILD_DIR = buildDir;
const { updateSystem, stateDir } = await import('../tests/e2e/lib/update_transactions.js');
const { serverUnit, updaterUnit } = await import('../tests/e2e/lib/installed_system.js');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Polls /health until stopped: the longest stretch from a failed answer to the next good one.
function unavailability(port) {
  let running = true;
  let downSince;
  let longest = 0;
  const loop = (async () => {
    while (running) {
      const began = performance.now();
      const good = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(1000) })
        .then((r) => r.ok).catch(() => false);
      if (!good && downSince === undefined) downSince = began;
      if (good && downSince !== undefined) {
        longest = Math.max(longest, performance.now() - downSince);
        downSince = undefined;
      }
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  })();
  return async () => {
    running = false;
    await loop;
    return longest / 1000;
  };
}

const update = await updateSystem({ packageBytes: { '1.0.4': 4096, '1.0.5': bytes } });
const { system } = update;
const run = async (...command) => {
  const result = await system.run(command, { timeoutMs: 300000 });
  if (result.code !== 0) throw new Error(`${command.join(' ')}: ${result.stderr}`);
};
const results = { update: [], baseline: [] };
try {
  for (let round = 0; round < rounds; round += 1) {
    await update.reset();
    const id = await update.stage();
    let stop = unavailability(update.peerPort);
    const began = performance.now();
    await update.apply(id);
    const done = await update.settled(id, 300000);
    if (done.phase !== 'completed') throw new Error(`the update ended ${JSON.stringify(done)}`);
    const total = (performance.now() - began) / 1000;
    results.update.push({ window: await stop(), total });

    await update.reset();
    stop = unavailability(update.peerPort);
    const manual = performance.now();
    await run('/usr/bin/systemctl', 'stop', serverUnit);
    await run('/usr/bin/systemctl', 'stop', updaterUnit);
    await run('/usr/bin/dpkg', '--force-confold', '--install', `${stateDir}/cache/1.0.5/package.deb`);
    await run('/usr/bin/systemctl', 'start', updaterUnit);
    await run('/usr/bin/systemctl', 'start', serverUnit);
    while (!(await fetch(`http://127.0.0.1:${update.peerPort}/health`).then((r) => r.ok).catch(() => false))) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    results.baseline.push({ window: await stop(), total: (performance.now() - manual) / 1000 });
  }
} finally {
  await update.close();
}

const row = (name, list) => {
  const window = median(list.map((r) => r.window));
  const total = median(list.map((r) => r.total));
  return `${name.padEnd(10)} ${window.toFixed(3).padStart(10)} ${total.toFixed(3).padStart(10)}`;
};
console.log(`build ${buildDir}; ${rounds} rounds; new package ${bytes} bytes`);
console.log(`${'run'.padEnd(10)} ${'window s'.padStart(10)} ${'total s'.padStart(10)}`);
console.log(row('update', results.update));
console.log(row('baseline', results.baseline));
const extra = median(results.update.map((r) => r.window)) - median(results.baseline.map((r) => r.window));
console.log(`update window - baseline window: ${extra.toFixed(3)} s (target at most 2 s)`);
