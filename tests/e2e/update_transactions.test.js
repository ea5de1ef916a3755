// Update transactions run to their end in the installed system (lib/update_transactions.js):
// the broker stages 1.0.4 to 1.0.5 from the stand-in release service, apply starts the worker
// unit, and the worker stops the server stand-in and the updater, backs up settings and
// programs, installs with the dpkg stand-in, restarts the units and proves the version. Then
// each kind of failure, a worker killed at each step, --recover, and a restart of the machine
// in the middle of an update.
import { strict as assert } from 'node:assert';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { serverUnit, updaterUnit } from './lib/installed_system.js';
import { waitUntil } from './lib/server.js';
import {
  installation, installStep, stateDir, updateSystem, workerUnit,
} from './lib/update_transactions.js';

describe('update transactions', () => {
  let update;
  let system;

  const peerVersion = async () => (await system.run([`${installation}/korvel-ai-server`, '--version'])).stdout.trim();
  const serverRunning = async () => (await system.systemctl('is-active', '--quiet', serverUnit)).code === 0;
  const systemctlLog = () => readFileSync(join(system.tools, 'systemctl.log'), 'utf8');
  const recover = () => system.run([`${installation}/korvel-ai-updater`, '--recover'], { timeoutMs: 120000 });
  // The worker's main process once it runs.
  const workerPid = async (id) => {
    let pid = 0;
    await waitUntil(async () => (pid = Number((await system.systemctl('show', workerUnit(id), '--property=MainPID',
      '--value')).stdout)) > 0, () => 'the worker running');
    return pid;
  };
  // The worker and every process under it, as the service manager ends a unit.
  const killWorker = (pid) => update.sh(
    'tree() { for c in $(pgrep -P "$1"); do tree "$c"; done; echo "$1"; }; kill -KILL $(tree "$1")', String(pid));

  before(async () => {
    update = await updateSystem();
    ({ system } = update);
  });
  after(async () => {
    await update?.close();
  });
  beforeEach(() => update.reset());

  test('the road: 1.0.5 installed once, proven, "completed"; settings unchanged', async () => {
    const before = await update.installed();
    const id = await update.stage();
    await update.apply(id);
    const done = await update.settled(id);
    assert.equal(done.phase, 'completed', JSON.stringify(done));
    assert.equal(done.error, null);
    assert.equal(done.install_started, true);
    assert.deepEqual(system.dpkgCalls(),
      [`--force-confold --install ${stateDir}/cache/1.0.5/package.deb KORVEL_COMMON_UPDATE=1`]);
    assert.equal(await peerVersion(), '1.0.5');
    assert.ok(await serverRunning());
    const now = await update.installed();
    const settings = (text) => text.split('\n').filter((l) => /^(settings|security)\.json /.test(l));
    assert.deepEqual(settings(now), settings(before));
    assert.notEqual(now, before, 'the new programs are in place');
    assert.equal(update.toolExists(`units/${workerUnit(id)}.enabled`), false, 'the worker disabled its unit');
    let status;
    await waitUntil(async () => (status = await update.command({ command: 'status' })) !== undefined, () => 'the broker');
    assert.equal(status.transaction.phase, 'completed');
  });

  test('failure matrix: each ends with programs, settings and the old version as before', async (t) => {
    // Holds the chat program's refusal the way the chat program does while its user refuses.
    const refusal = () => system.run(['sh', '-c', `cd ${installation} && : >>chat-refused.lock && : >>chat-running.lock &&
      exec flock -s chat-running.lock flock -s chat-refused.lock sleep 61`]);
    const refusing = async () => (await system.run(['pgrep', '-f', '^flock -s chat-refused'])).code === 0;
    const cases = [
      {
        name: 'dpkg fails', prepare: () => system.setDpkgKnob('fail', ['1.0.5']),
        phase: 'recovered', error: 'UPDATE_INSTALL_FAILED', dpkg: ['1.0.5', '1.0.4'],
      },
      {
        name: 'the new version is never healthy',
        prepare: () => system.setDpkgKnob('install', `${installStep}
          [ "$version" = 1.0.5 ] && status=down || status=ok
          sed -i "s/^status=.*/status=$status/" /run/korvel-test/server-peer.env\n`),
        phase: 'recovered', error: 'UPDATE_HEALTH_TIMEOUT', dpkg: ['1.0.5', '1.0.4'],
      },
      {
        name: 'the previous release is missing from the cache',
        staged: () => update.sh(`rm -rf ${stateDir}/cache/1.0.4`),
        phase: 'failed', error: 'UPDATE_CACHE_MISSING', dpkg: [], neverStopped: true,
      },
      {
        name: 'a chat user refuses', refuse: true,
        phase: 'failed', error: 'UPDATE_CHAT_REFUSED', dpkg: [], neverStopped: true,
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await update.reset();
        await c.prepare?.();
        const before = await update.installed();
        const id = await update.stage();
        await c.staged?.();
        let holder;
        if (c.refuse) {
          holder = refusal();
          await waitUntil(refusing, () => 'the refusal held');
        }
        writeFileSync(join(system.tools, 'systemctl.log'), '');
        await update.apply(id);
        const done = await update.settled(id);
        if (holder) {
          // Its sleep ended, both flock processes end and let go.
          await system.run(['pkill', '-f', '^sleep 61$']);
          await holder;
        }
        assert.equal(done.phase, c.phase, JSON.stringify(done));
        assert.equal(done.error, c.error);
        assert.deepEqual(update.dpkgVersions(), c.dpkg);
        assert.equal(await update.installed(), before, 'programs and settings as before');
        assert.equal(await peerVersion(), '1.0.4');
        assert.ok(await serverRunning());
        if (c.neverStopped) assert.doesNotMatch(systemctlLog(), /^stop /m);
      });
    }
  });

  test('a failed rollback leaves "recovery_required" with the units started once more; --recover rolls back again', async () => {
    const before = await update.installed();
    system.setDpkgKnob('fail', ['1.0.5', '1.0.4']);
    const id = await update.stage();
    await update.apply(id);
    const failed = await update.settled(id);
    assert.equal(failed.phase, 'recovery_required', JSON.stringify(failed));
    assert.equal(failed.error, 'UPDATE_INSTALL_FAILED');
    assert.deepEqual([failed.rollback_attempted, failed.rollback_installed], [true, false]);
    assert.ok(await serverRunning(), 'the end step started the units once more');

    system.setDpkgKnob('fail');
    const recovered = await recover();
    assert.equal(recovered.code, 0, recovered.stderr);
    const done = await update.settled(id);
    assert.equal(done.phase, 'recovered', JSON.stringify(done));
    assert.equal(await update.installed(), before);
    assert.equal(await peerVersion(), '1.0.4');
    const again = await recover();
    assert.deepEqual([again.code, again.stderr], [1, 'UPDATE_RECOVERY_NOT_REQUIRED\n']);
  });

  test('a worker killed at each step: the next one resumes and ends terminal, the new version installed at most once', async (t) => {
    const cases = [
      // Killed by the test while its step waits; the unit starts the next worker.
      {
        name: 'before install_started, stopping the server',
        pause: () => system.setSystemctlKnob('pause', [`stop ${serverUnit}`]), paused: `stop.${serverUnit}`,
        unpause: () => system.setSystemctlKnob('pause'), phase: 'completed', installs: ['1.0.5'],
      },
      {
        name: 'during dpkg', pause: () => system.setDpkgKnob('pause', ['1.0.5']), paused: 'dpkg.1.0.5',
        unpause: () => system.setDpkgKnob('pause'), phase: 'recovered', installs: ['1.0.5', '1.0.4'],
      },
      // Killed at its crash point.
      { name: 'after "restarting"', crash: 'update-restarting', phase: 'recovered', installs: ['1.0.5', '1.0.4'] },
      {
        name: 'at rollback_attempted', crash: 'rollback-attempted', fail: true, phase: 'recovery_required',
        error: 'UPDATE_RECOVERY_INTERRUPTED', installs: ['1.0.5'],
      },
      {
        name: 'at rollback_installed', crash: 'rollback-installed', fail: true, phase: 'recovered',
        error: 'UPDATE_INSTALL_FAILED', installs: ['1.0.5', '1.0.4'],
      },
      {
        name: 'at rollback_restored', crash: 'rollback-restored', fail: true, phase: 'recovered',
        error: 'UPDATE_INSTALL_FAILED', installs: ['1.0.5', '1.0.4'],
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await update.reset();
        const before = await update.installed();
        if (c.crash) update.workerTemplate(`KORVEL_CRASH_AT=${c.crash}`);
        if (c.fail) system.setDpkgKnob('fail', ['1.0.5']);
        await c.pause?.();
        const id = await update.stage();
        await update.apply(id);
        if (c.paused) {
          await waitUntil(() => update.toolExists(`paused/${c.paused}`), () => `paused at ${c.paused}`);
          const pid = await workerPid(id);
          await killWorker(pid);
          await waitUntil(async () => (await workerPid(id)) !== pid, () => 'the next worker');
          await c.unpause();
        }
        const done = await update.settled(id);
        assert.equal(done.phase, c.phase, JSON.stringify(done));
        if (c.error) assert.equal(done.error, c.error);
        assert.ok(system.unitRuns(workerUnit(id)).some((l) => / 137$/.test(l)), 'a worker was killed');
        assert.deepEqual(update.dpkgVersions(), c.installs);
        if (c.phase === 'recovered') assert.equal(await update.installed(), before);
      });
    }
  });

  test('a restart of the machine mid-update: after boot the enabled worker resumes and rolls back', async () => {
    const before = await update.installed();
    for (const unit of [serverUnit, updaterUnit]) assert.equal((await system.systemctl('enable', unit)).code, 0);
    system.setDpkgKnob('pause', ['1.0.5']);
    const id = await update.stage();
    await update.apply(id);
    await waitUntil(() => update.toolExists('paused/dpkg.1.0.5'), () => 'dpkg under way');
    assert.equal((await update.readJournal()).install_started, true);
    await system.reboot();
    const done = await update.settled(id);
    assert.equal(done.phase, 'recovered', JSON.stringify(done));
    assert.deepEqual(update.dpkgVersions(), ['1.0.5', '1.0.4']);
    assert.equal(await update.installed(), before);
    assert.equal(await peerVersion(), '1.0.4');
    assert.ok(await serverRunning());
    for (const unit of [serverUnit, updaterUnit]) await system.systemctl('disable', unit);
  });
});
