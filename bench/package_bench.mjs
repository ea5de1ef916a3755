// Usage: scripts/netns node bench/package_bench.mjs [build dir]   (default: build/bench-download,
// configured as an optimised build without sanitizers and built first).
//
// The Debian package's figures, one run, one table. Not a test. The package scripts/package
// makes of the build: its size and its programs' stripped sizes; in a packaged system
// (tests/e2e/lib/packaged_system.js: real dpkg, the package's own units and scripts) the
// time from `dpkg -i` to /health answering, and the upgrade by hand's downtime (the next
// version's package: from the old server's last good answer to the new version's first);
// then in the installed system of the update road (tests/e2e/lib/update_road.js) the same
// window for an update through the updater (POST /api/v1/updates until "completed"). A
// poller inside the namespace asks /health every 20 ms. Target: a downtime of at most 5 s
// plus the programs' own start.
import { execFileSync } from 'node:child_process';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { optimisedBuild } from './optimised_build.mjs';

const buildDir = optimisedBuild(process.argv[2], ['korvel-ai-updater', 'korvel-ai-updater-next', 'korvel-ai-server',
  'korvel-ai-server-next', 'korvel-ai-chat', 'standin_chat', 'standin_server_peer']);
process.env.KORVEL_BUILD_DIR = buildDir;
const { packagedSystem, dpkg } = await import('../tests/e2e/lib/packaged_system.js');
const { testPackage, installFolder } = await import('../tests/e2e/lib/update_packages.js');
const { roadSystem } = await import('../tests/e2e/lib/update_road.js');
const { tempDir } = await import('../tests/e2e/lib/server.js');

const seconds = (ns) => (Number(ns) / 1e9).toFixed(3);
const now = () => BigInt(Date.now()) * 1000000n;

// A /health poller in the system's namespace: its lines "<ns since the epoch> <version or ->".
function poller(system, url) {
  const started = system.start(['sh', '-c', `echo "$$"; while :; do
    v=$(curl -s -m 1 ${url} | sed -n 's/.*"version":"\\([^"]*\\)".*/\\1/p')
    echo "$(date +%s%N) \${v:--}"; sleep 0.02; done`]);
  let output = '';
  started.child.stdout.on('data', (d) => (output += d));
  const samples = () => output.trim().split('\n').slice(1).map((line) => {
    const [at, version] = line.split(' ');
    return { at: BigInt(at), version };
  });
  return {
    samples,
    async stop() {
      await system.run(['kill', output.split('\n')[0]]);
      await started.done;
    },
  };
}

// The window from the last answer of `from` before the change to the first of `to` after it.
function downtime(samples, from, to) {
  const first = samples.findIndex((s) => s.version === to);
  if (first < 0) throw new Error(`never healthy as ${to}`);
  let last = first;
  while (last > 0 && samples[last - 1].version !== from) last -= 1;
  if (last === 0) throw new Error(`never healthy as ${from} before`);
  return samples[first].at - samples[last - 1].at;
}

const pkg = testPackage();
const next = testPackage({ next: true });
const version = (p) => execFileSync('dpkg-deb', ['-f', p, 'Version'], { encoding: 'utf8' }).trim();
const [current, upcoming] = [version(pkg), version(next)];
const unpacked = tempDir('korvel-bench-unpacked-');
execFileSync('dpkg-deb', ['--extract', pkg, unpacked]);
const programs = ['korvel-ai-server', 'korvel-ai-updater', 'korvel-ai-chat']
  .map((name) => `${name} ${(statSync(join(unpacked, installFolder, name)).size / 1048576).toFixed(1)} MiB`);

const figures = {};
const system = await packagedSystem();
try {
  const watch = poller(system, 'http://127.0.0.1:32180/health');
  const began = now();
  const install = await dpkg(system, ['--install', pkg], { timeoutMs: 300000 });
  if (install.code !== 0) throw new Error(`dpkg -i: ${install.stderr}`);
  const installed = now();
  while (!watch.samples().some((s) => s.version === current && s.at > began)) await new Promise((r) => setTimeout(r, 20));
  figures.install = [installed - began, watch.samples().find((s) => s.version === current && s.at > began).at - began];

  const upgradeBegan = now();
  const upgrade = await dpkg(system, ['--install', next], { timeoutMs: 300000 });
  if (upgrade.code !== 0) throw new Error(`dpkg -i of the next version: ${upgrade.stderr}`);
  figures.upgrade = [now() - upgradeBegan];
  while (!watch.samples().some((s) => s.version === upcoming)) await new Promise((r) => setTimeout(r, 20));
  await watch.stop();
  figures.upgrade.push(downtime(watch.samples(), current, upcoming));
} finally {
  await system.close();
}

const road = await roadSystem();
try {
  const watch = poller(road.system, `${road.base}/health`);
  const began = now();
  await road.updateTo('completed');
  figures.update = [now() - began];
  await watch.stop();
  figures.update.push(downtime(watch.samples(), current, upcoming));
} finally {
  await road.close();
}

console.log(`build ${buildDir}; ${current} -> ${upcoming}`);
console.log(`package ${(statSync(pkg).size / 1048576).toFixed(1)} MiB (${programs.join(', ')}, stripped)`);
console.log(`${'step'.padEnd(34)} ${'total s'.padStart(9)} ${'window s'.padStart(9)}`);
console.log(`${'dpkg -i to /health'.padEnd(34)} ${seconds(figures.install[0]).padStart(9)} ${seconds(figures.install[1]).padStart(9)}`);
console.log(`${'upgrade by hand (dpkg -i)'.padEnd(34)} ${seconds(figures.upgrade[0]).padStart(9)} ${seconds(figures.upgrade[1]).padStart(9)}`);
console.log(`${'update through the updater'.padEnd(34)} ${seconds(figures.update[0]).padStart(9)} ${seconds(figures.update[1]).padStart(9)}`);
console.log('window: for the install from dpkg -i to the first answer; for the upgrades from the old version\'s last');
console.log('answer to the new version\'s first. Target: at most 5 s plus the programs\' own start.');
