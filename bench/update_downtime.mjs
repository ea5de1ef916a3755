// Usage: scripts/netns node bench/update_downtime.mjs [build dir]   (default: build/bench-download,
// configured as an optimised build without sanitizers and built first; BENCH_ROUNDS the rounds,
// default 3).
//
// How long the server is unavailable during an update, against doing the same by hand. Not a
// test: prints one table. In the installed system of the real programs (tests/e2e/lib/
// update_road.js: the built version installed by real dpkg, the server and the updater as
// their units), a poller asks the server's /health every 10 ms; the window is from the first
// failed answer to the first good one after it. In the same system: the manual baseline of
// the next version's package, round by round (systemctl stop of the server and the updater,
// dpkg -i, systemctl start of the updater and the server, /health answering again; the built
// version put back by hand after each), then an update to the same package through POST
// /api/v1/updates until "completed". The target is the update's window at most the
// baseline's median plus 2 s.
import { optimisedBuild } from './optimised_build.mjs';

const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
const buildDir = optimisedBuild(process.argv[2], ['korvel-ai-updater', 'korvel-ai-updater-next', 'korvel-ai-server',
  'korvel-ai-server-next', 'standin_chat']);
process.env.KORVEL_BUILD_DIR = buildDir;
const { roadSystem } = await import('../tests/e2e/lib/update_road.js');
const { installPackage } = await import('../tests/e2e/lib/update_packages.js');
const { serverUnit, updaterUnit } = await import('../tests/e2e/lib/installed_system.js');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const pause = () => new Promise((resolve) => setTimeout(resolve, 10));

// Polls /health until stopped: the longest stretch from a failed answer to the next good one.
function unavailability(road) {
  let running = true;
  let downSince;
  let longest = 0;
  const loop = (async () => {
    while (running) {
      const began = performance.now();
      const good = await road.healthy();
      if (!good && downSince === undefined) downSince = began;
      if (good && downSince !== undefined) {
        longest = Math.max(longest, performance.now() - downSince);
        downSince = undefined;
      }
      await pause();
    }
  })();
  return async () => {
    running = false;
    await loop;
    return longest / 1000;
  };
}

const road = await roadSystem();
const { system } = road;
const systemctl = async (verb, unit) => {
  const result = await system.systemctl(verb, unit);
  if (result.code !== 0) throw new Error(`systemctl ${verb} ${unit}: ${result.stderr}`);
};
// The manual way: both units stopped, the package installed, both started, /health good.
async function byHand(pkg) {
  await systemctl('stop', serverUnit);
  await systemctl('stop', updaterUnit);
  const installed = await installPackage(system, pkg);
  if (installed.code !== 0) throw new Error(`dpkg: ${installed.stderr}`);
  await systemctl('start', updaterUnit);
  await systemctl('start', serverUnit);
  while (!(await road.healthy())) await pause();
}

// The baseline's rounds first, each put back by hand; then the one update the system takes
// (a second update after putting the first back by hand is refused while the server still
// counts the first as its own).
const results = { update: [], baseline: [] };
try {
  for (let round = 0; round < rounds; round += 1) {
    const stop = unavailability(road);
    const began = performance.now();
    await byHand(road.packages.next);
    results.baseline.push({ window: await stop(), total: (performance.now() - began) / 1000 });
    await byHand(road.packages.current);
  }
  const stop = unavailability(road);
  const began = performance.now();
  await road.updateTo('completed');
  results.update.push({ window: await stop(), total: (performance.now() - began) / 1000 });
} finally {
  await road.close();
}

const row = (name, list) => {
  const window = median(list.map((r) => r.window));
  const total = median(list.map((r) => r.total));
  return `${name.padEnd(10)} ${window.toFixed(3).padStart(10)} ${total.toFixed(3).padStart(10)}`;
};
console.log(`build ${buildDir}; ${rounds} baseline rounds, one update`);
console.log(`${'run'.padEnd(10)} ${'window s'.padStart(10)} ${'total s'.padStart(10)}`);
console.log(row('update', results.update));
console.log(row('baseline', results.baseline));
const extra = median(results.update.map((r) => r.window)) - median(results.baseline.map((r) => r.window));
console.log(`update window - baseline window: ${extra.toFixed(3)} s (target at most 2 s)`);
