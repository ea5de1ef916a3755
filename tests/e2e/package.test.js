// The Debian package of the test build (scripts/package) installed, removed and purged by the
// real dpkg of a packaged system: what its scripts make, with owners and modes, the units as
// the service manager's stand-in runs them, and the server answering /health.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import {
  dataFolder, dpkg, fileStates, health, installFolder, packagedSystem, rebundle, repackage, stateFolder, testPackage, unitFolder,
} from './lib/packaged_system.js';
import { join } from 'node:path';
import { buildDir, serverUnit, updaterUnit } from './lib/installed_system.js';
import { currentVersion, dpkgVersion, installedPrograms, nextVersion } from './lib/update_packages.js';
import { waitUntil } from './lib/server.js';

const locks = ['chat-entry.lock', 'chat-running.lock', 'chat-refused.lock'].map((n) => `${installFolder}/${n}`);
const programs = ['korvel-ai-server', 'korvel-ai-updater', 'korvel-ai-chat'].map((n) => `${installFolder}/${n}`);
const units = [serverUnit, updaterUnit, 'korvel-ai-update-worker@.service'].map((n) => `${unitFolder}/${n}`);
const everything = [installFolder, ...programs, `${installFolder}/bundle.json`, ...locks, ...units,
  '/usr/share/applications/korvel-ai-chat.desktop', dataFolder, stateFolder, `${stateFolder}/config.json`];

const installed = {
  [installFolder]: 'directory root:root 755',
  ...Object.fromEntries(programs.map((p) => [p, 'regular file root:root 755'])),
  [`${installFolder}/bundle.json`]: 'regular file root:root 644',
  ...Object.fromEntries(locks.map((p) => [p, 'regular empty file root:root 644'])),
  ...Object.fromEntries(units.map((p) => [p, 'regular file root:root 644'])),
  '/usr/share/applications/korvel-ai-chat.desktop': 'regular file root:root 644',
  [dataFolder]: 'directory korvel-ai-server:korvel-ai-server 700',
  [stateFolder]: 'directory root:root 700',
  [`${stateFolder}/config.json`]: 'regular file root:root 600',
};

const enabled = (system) => system.run(['sh', '-c', `ls ${system.tools}/units | sed -n 's/\\.enabled$//p' | sort`])
  .then((r) => r.stdout.trim().split('\n').filter(Boolean));

test('the package checks clean: lintian without errors, and the units as systemd-analyze reads them', async () => {
  const pkg = testPackage();
  const lint = execFileSync('sh', ['-c', 'lintian --no-tag-display-limit "$1" 2>&1; true', 'sh', pkg], { encoding: 'utf8' });
  assert.deepEqual(lint.split('\n').filter((l) => l.startsWith('E:')), [], lint);

  const system = await packagedSystem();
  try {
    assert.equal((await dpkg(system, ['--install', pkg], { commonUpdate: true })).code, 0);
    // The worker template runs the transaction's own copy of the updater.
    const copy = await system.run(['sh', '-c', `mkdir -p ${stateFolder}/workers/t1 && ` +
      `cp ${installFolder}/korvel-ai-updater ${stateFolder}/workers/t1/`]);
    assert.equal(copy.code, 0, copy.stderr);
    const verify = await system.run(['systemd-analyze', 'verify', '--man=no', `${unitFolder}/${serverUnit}`,
      `${unitFolder}/${updaterUnit}`, `${unitFolder}/korvel-ai-update-worker@t1.service`],
    { env: { SYSTEMD_LOG_LEVEL: 'notice', PATH: '/usr/sbin:/usr/bin:/sbin:/bin' } });
    assert.equal(verify.code, 0, verify.stderr);
    // Only complaints about the machine's own units (the namespace has no running systemd).
    const ours = verify.stderr.split('\n').filter((l) => /korvel-ai-/.test(l) && !/sysinit\.target/.test(l));
    assert.deepEqual(ours, []);
  } finally {
    await system.close();
  }
});

test('an install under the worker makes the user, folders, lock files and state and enables the units; removal and purge take them away', async () => {
  const pkg = testPackage();
  const system = await packagedSystem();
  try {
    const install = await dpkg(system, ['--install', pkg], { commonUpdate: true });
    assert.equal(install.code, 0, install.stderr);
    assert.deepEqual(await fileStates(system, everything), installed);
    // The bundle names the stripped programs as installed, at the build's version.
    const bundle = JSON.parse(await system.readFile(`${installFolder}/bundle.json`));
    const version = execFileSync(join(buildDir, 'ai-updater', 'korvel-ai-updater'), ['--version'], { encoding: 'utf8' }).trim();
    const sums = await system.run(['sh', '-c', `cd ${installFolder} && sha256sum korvel-ai-server korvel-ai-chat korvel-ai-updater`]);
    assert.deepEqual(bundle, {
      schema_version: 1, version, history_schema: 1,
      components: sums.stdout.trim().split('\n').map((line) => {
        const [sha256, name] = line.split(/ +/);
        return { name, version, filename: name, sha256 };
      }),
    });
    const check = await system.run([`${installFolder}/korvel-ai-updater`, '--verify-installed-bundle']);
    assert.equal(check.code, 0, check.stdout + check.stderr);
    const stripped = await system.run(['sh', '-c', `readelf -S ${installFolder}/korvel-ai-server | grep -c debug_info || true`]);
    assert.equal(stripped.stdout.trim(), '0');
    const user = await system.run(['sh', '-c', 'getent passwd korvel-ai-server | cut -d: -f3,7']);
    const [uid, shell] = user.stdout.trim().split(':');
    assert.ok(Number(uid) < 1000, `a system user: ${uid}`);
    assert.equal(shell, '/usr/sbin/nologin');
    const config = JSON.parse(await system.readFile(`${stateFolder}/config.json`));
    assert.equal(config.server_executable, `${installFolder}/korvel-ai-server`);
    assert.equal(config.data_directory, dataFolder);
    assert.equal(config.server_uid, Number(uid));
    assert.deepEqual(await enabled(system), [serverUnit, updaterUnit]);
    // Under the worker nothing was started.
    assert.equal((await health(system)).code, 0);

    // Started as the worker does once dpkg is done: the server runs as its user and answers.
    const start = await system.run([`${installFolder}/korvel-ai-updater`, '--start-services']);
    assert.equal(start.code, 0, start.stderr);
    await waitUntil(async () => (await health(system)).code === 200, () => 'the installed server healthy', 60000);
    const owner = await system.run(['sh', '-c', `ps -o user= -p $(cat ${system.tools}/units/${serverUnit}.pid)`]);
    assert.equal(owner.stdout.trim(), 'korvel-ai-server');
    // A second configure leaves everything as it is.
    assert.equal((await dpkg(system, ['--install', pkg], { commonUpdate: true })).code, 0);
    assert.equal((await health(system)).code, 200);

    const remove = await dpkg(system, ['--remove', 'korvel-ai-server']);
    assert.equal(remove.code, 0, remove.stderr);
    assert.equal((await health(system)).code, 0);
    assert.deepEqual(await enabled(system), []);
    const kept = {
      [dataFolder]: installed[dataFolder],
      [stateFolder]: installed[stateFolder],
      [`${stateFolder}/config.json`]: installed[`${stateFolder}/config.json`],
    };
    assert.deepEqual(await fileStates(system, everything), kept);

    const purge = await dpkg(system, ['--purge', 'korvel-ai-server']);
    assert.equal(purge.code, 0, purge.stderr);
    assert.deepEqual(await fileStates(system, everything), {});
    assert.equal((await system.run(['getent', 'passwd', 'korvel-ai-server'])).code, 2);
    assert.equal((await system.run(['getent', 'group', 'korvel-ai-server'])).code, 2);
  } finally {
    await system.close();
  }
});

test('the configure stops at a data directory of another owner or a group-writable installation folder, and finishes once it is put right', async () => {
  const pkg = testPackage();
  const cases = [
    {
      name: 'a data directory of another owner',
      before: ['install', '-d', '-m', '0755', '-o', 'nobody', '-g', 'nogroup', dataFolder],
      refused: /belongs to nobody/,
      state: { [dataFolder]: 'directory nobody:nogroup 755' },
      repair: ['chown', 'korvel-ai-server:korvel-ai-server', dataFolder],
    },
    {
      name: 'a group-writable installation folder',
      unpackFirst: true,
      before: ['chmod', '0775', installFolder],
      refused: /UPDATE_INSTALLATION_UNSAFE/,
      state: { [installFolder]: 'directory root:root 775' },
      repair: ['chmod', '0755', installFolder],
    },
  ];
  for (const c of cases) {
    const system = await packagedSystem();
    try {
      if (c.unpackFirst) assert.equal((await dpkg(system, ['--unpack', pkg])).code, 0, c.name);
      assert.equal((await system.run(c.before)).code, 0, c.name);
      const first = await dpkg(system, c.unpackFirst ? ['--configure', '-a'] : ['--install', pkg], { commonUpdate: true });
      assert.notEqual(first.code, 0, c.name);
      assert.match(first.stdout + first.stderr, c.refused, c.name);
      assert.deepEqual(await fileStates(system, Object.keys(c.state)), c.state, c.name);
      assert.equal(await system.readFile(`${stateFolder}/config.json`), undefined, c.name);

      assert.equal((await system.run(c.repair)).code, 0, c.name);
      const configure = await dpkg(system, ['--configure', '-a'], { commonUpdate: true });
      assert.equal(configure.code, 0, `${c.name}: ${configure.stderr}`);
      assert.deepEqual(await fileStates(system, everything), installed, c.name);
    } finally {
      await system.close();
    }
  }
});

test('dpkg killed mid-unpack, then installed again, leaves a working installation', async () => {
  const pkg = testPackage();
  const system = await packagedSystem();
  try {
    // Killed once the first program is being written beside its final name.
    const killed = await system.run(['sh', '-c', [
      'dpkg --install "$1" >/dev/null 2>&1 & pid=$!',
      `until ls ${installFolder}/*.dpkg-new >/dev/null 2>&1; do kill -0 $pid 2>/dev/null || exit 3; sleep 0.01; done`,
      'kill -9 $pid',
    ].join('\n'), 'sh', pkg], { env: { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', KORVEL_COMMON_UPDATE: '1' } });
    assert.equal(killed.code, 0, 'dpkg was still unpacking');
    const again = await dpkg(system, ['--install', pkg], { commonUpdate: true });
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(await fileStates(system, everything), installed);
    const check = await system.run([`${installFolder}/korvel-ai-updater`, '--verify-installed-bundle']);
    assert.equal(check.code, 0, check.stdout + check.stderr);
    const start = await system.run([`${installFolder}/korvel-ai-updater`, '--start-services']);
    assert.equal(start.code, 0, start.stderr);
    await waitUntil(async () => (await health(system)).code === 200, () => 'the installed server healthy', 60000);
  } finally {
    await system.close();
  }
});

test('an install by hand proves the new programs and starts the services', async (t) => {
  const pkg = testPackage();
  const system = await packagedSystem();
  try {
    // Its postinst proves the new version with --verify-installed-common (an invalid version
    // is refused at once once the mode runs).
    const probe = await system.run([join(buildDir, 'ai-updater', 'korvel-ai-updater'), '--verify-installed-common', 'x']);
    if (/UPDATER_MODE_UNAVAILABLE/.test(probe.stdout + probe.stderr)) {
      t.skip('this updater has no --verify-installed-common yet');
      return;
    }
    const install = await dpkg(system, ['--install', pkg]);
    assert.equal(install.code, 0, install.stderr);
    assert.equal((await health(system)).code, 200);
    assert.deepEqual(await fileStates(system, everything), installed);
  } finally {
    await system.close();
  }
});

// Whether this updater has the modes an install by hand needs; the test is skipped otherwise.
async function byHandRuns(t, system) {
  const probe = await system.run([join(buildDir, 'ai-updater', 'korvel-ai-updater'), '--verify-installed-common', 'x']);
  if (/UPDATER_MODE_UNAVAILABLE/.test(probe.stdout + probe.stderr)) {
    t.skip('this updater has no --verify-installed-common yet');
    return false;
  }
  return true;
}

// The version /health names (undefined without an answer).
const healthyVersion = async (system) => {
  const answer = await health(system);
  return answer.code === 200 ? JSON.parse(answer.body).version : undefined;
};

const byHandEnv = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', LC_ALL: 'C.UTF-8', DEBIAN_FRONTEND: 'noninteractive' };

test('an upgrade by hand to the next version closes the running chat program, keeps new ones away until dpkg ends, and a downgrade and removal follow', async (t) => {
  const pkg = testPackage();
  const next = testPackage({ next: true });
  const system = await packagedSystem();
  try {
    if (!(await byHandRuns(t, system))) return;
    const install = await dpkg(system, ['--install', pkg]);
    assert.equal(install.code, 0, install.stderr);
    assert.equal(await healthyVersion(system), currentVersion);

    // A user's chat program (the stand-in keeping the lock protocol) runs through the upgrade;
    // a second copy under another name beside the same lock files tries to start mid-upgrade
    // (hard links of the lock files would not do: the updater refuses linked lock files).
    await system.installChat();
    const probe = `${installFolder}/chat-probe`;
    const made = await system.run(['cp', `${installFolder}/korvel-ai-chat`, probe]);
    assert.equal(made.code, 0, made.stderr);
    const chat = system.startChat('exit:0');
    await chat.waitFor('CHAT_READY');

    // The probe starts once the guard holds the gate (preinst) and again while postinst waits
    // for the new version's health: each must be turned away (status 3), not keep running.
    const upgrade = await system.run(['sh', '-c', [
      'dpkg --force-confold --install "$1" >/tmp/dpkg.out 2>&1 & pid=$!',
      `busy() { ! flock -n -s ${installFolder}/chat-entry.lock true; }`,
      'until busy; do kill -0 $pid 2>/dev/null || break; sleep 0.05; done',
      `timeout 10 ${probe} stay >/dev/null; echo "guarded $?"`,
      'until pgrep -f -- "--verify-installed-commo[n]" >/dev/null; do kill -0 $pid 2>/dev/null || break; sleep 0.05; done',
      `timeout 10 ${probe} stay >/dev/null; echo "proving $?"`,
      'wait $pid; echo "dpkg $?"; cat /tmp/dpkg.out >&2',
    ].join('\n'), 'sh', next], { env: byHandEnv, timeoutMs: 300000 });
    assert.deepEqual(upgrade.stdout.trim().split('\n'), ['guarded 3', 'proving 3', 'dpkg 0'], upgrade.stderr);
    const closed = await chat.done;
    assert.equal(closed.code, 0);
    assert.match(chat.output(), /^CHAT_REQUESTED$/m);

    assert.equal(await dpkgVersion(system), nextVersion);
    assert.equal(await healthyVersion(system), nextVersion);
    assert.deepEqual(await fileStates(system, everything), installed);
    assert.equal(JSON.parse(await system.readFile(`${installFolder}/bundle.json`)).version, nextVersion);
    // preinst's backup went once the new version was proven.
    assert.deepEqual(await fileStates(system, [`${stateFolder}/tmp/package-backup`]), {});

    const downgrade = await dpkg(system, ['--install', pkg]);
    assert.equal(downgrade.code, 0, downgrade.stderr);
    assert.equal(await dpkgVersion(system), currentVersion);
    assert.equal(await healthyVersion(system), currentVersion);
    assert.deepEqual(await fileStates(system, everything), installed);

    // The server's managed rule in the real ufw (enabled in the namespace's own network) goes
    // with the package.
    const enable = await system.run(['/usr/sbin/ufw', '--force', 'enable']);
    assert.equal(enable.code, 0, enable.stderr);
    const settings = `${dataFolder}/settings.json`;
    const opened = await system.run(['python3', '-c', 'import json,sys; p=sys.argv[1]; s=json.load(open(p)); s["access"]="network"; json.dump(s, open(p, "w"))', settings]);
    assert.equal(opened.code, 0, opened.stderr);
    const synced = await system.run([`${installFolder}/korvel-ai-server`, '--sync-network-firewall']);
    assert.equal(synced.code, 0, synced.stderr);
    assert.match((await system.run(['/usr/sbin/ufw', 'status'])).stdout, /KorvelAIServer/);
    const remove = await dpkg(system, ['--remove', 'korvel-ai-server']);
    assert.equal(remove.code, 0, remove.stderr);
    const rules = await system.run(['/usr/sbin/ufw', 'status']);
    assert.equal(rules.code, 0, rules.stderr);
    assert.doesNotMatch(rules.stdout, /KorvelAIServer/);
  } finally {
    await system.close();
  }
});

test('an upgrade by hand that does not come up puts the installed version back', async (t) => {
  const pkg = testPackage();
  const next = testPackage({ next: true });
  const folderOf = (root) => join(root, installFolder);
  const cases = [
    {
      // Its server is the installed version's: it starts but never answers as the new one.
      name: 'a next version that is never healthy',
      pkg: () => repackage(next, (root) => {
        execFileSync('dpkg-deb', ['--extract', pkg, join(root, '..', 'current')]);
        writeFileSync(join(folderOf(root), 'korvel-ai-server'), readFileSync(join(root, '..', 'current', installFolder, 'korvel-ai-server')));
        rebundle(root, 'korvel-ai-server');
      }),
      refused: /UPDATE_HEALTH_TIMEOUT/,
    },
    {
      name: 'a bundle.json that does not match the programs',
      pkg: () => repackage(next, (root) => writeFileSync(join(folderOf(root), 'korvel-ai-chat'), '#!/bin/sh\necho changed\n')),
      refused: /UPDATE_BUNDLE_INVALID/,
    },
  ];
  for (const c of cases) {
    const system = await packagedSystem();
    try {
      if (!(await byHandRuns(t, system))) return;
      assert.equal((await dpkg(system, ['--install', pkg])).code, 0, c.name);
      const before = await installedPrograms(system);
      const states = await fileStates(system, everything);

      const upgrade = await dpkg(system, ['--install', c.pkg()], { timeoutMs: 300000 });
      assert.notEqual(upgrade.code, 0, c.name);
      const said = upgrade.stdout + upgrade.stderr;
      assert.match(said, c.refused, c.name);
      assert.match(said, new RegExp(`${nextVersion.replaceAll('.', '\\.')} did not come up healthy; putting ${currentVersion.replaceAll('.', '\\.')} back`), c.name);
      assert.doesNotMatch(said, /putting .* back failed/, c.name);
      assert.deepEqual(await installedPrograms(system), before, c.name);
      assert.deepEqual(await fileStates(system, everything), states, c.name);
      assert.equal(await healthyVersion(system), currentVersion, c.name);

      // dpkg counts the next version as half-configured; installing the old package again
      // ends clean.
      const again = await dpkg(system, ['--install', pkg]);
      assert.equal(again.code, 0, `${c.name}: ${again.stderr}`);
      assert.equal(await dpkgVersion(system), currentVersion, c.name);
      assert.equal(await healthyVersion(system), currentVersion, c.name);
    } finally {
      await system.close();
    }
  }
});
