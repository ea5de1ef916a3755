// The whole road of an update with the real programs (lib/update_road.js): POST
// /api/v1/updates stages the next version, the server applies it, and the updater's worker
// closes the running chat program (the chat stand-in, as another user), installs the package
// scripts/package made with real dpkg (its scripts leaving the units to the worker), restarts
// the units and proves the new server on /health; a package whose preinst fails is rolled
// back with real dpkg to the installed version; --restore-common puts the backup an upgrade
// by hand's preinst took back.
import { strict as assert } from 'node:assert';
import { after, before, describe, test } from 'node:test';
import { waitUntil } from './lib/server.js';
import {
  currentVersion, derivedPackage, dpkgVersion, installedPrograms, installFolder, installPackage, nextVersion, packageBackup,
} from './lib/update_packages.js';
import { roadSystem } from './lib/update_road.js';

describe('an update over the real programs', () => {
  let road;
  let system;

  before(async () => {
    road = await roadSystem();
    ({ system } = road);
  });
  after(async () => {
    await road?.close();
  });

  test('a package script that fails: real dpkg puts the installed version back, "recovered"', async () => {
    const before = await installedPrograms(system);
    const settings = await road.settingsFiles();
    await road.publishNext(derivedPackage(road.packages.next.path, { preinstFails: true }));
    const seen = await road.updateTo('recovered');
    await road.publishNext(road.packages.next);
    assert.equal(seen.transaction.error, 'UPDATE_INSTALL_FAILED');
    assert.equal(await dpkgVersion(system), currentVersion);
    assert.deepEqual(await installedPrograms(system), before);
    assert.equal(await road.settingsFiles(), settings);
    assert.equal((await road.call('GET', '/health')).body?.version, currentVersion);
  });

  test('POST /api/v1/updates for the next version ends "completed" with the next version installed and running', async () => {
    const settings = await road.settingsFiles();
    // The lock files as the package's postinst made them, then a chat program of another user.
    const locks = await system.run(['sh', '-c', `cd ${installFolder} && stat -c '%n %U %a' chat-entry.lock chat-running.lock chat-refused.lock`]);
    assert.equal(locks.stdout, 'chat-entry.lock root 644\nchat-running.lock root 644\nchat-refused.lock root 644\n', locks.stderr);
    const chat = system.run([`${installFolder}/korvel-ai-chat`, 'exit:0'], { user: 1000, timeoutMs: 240000 });
    const chatRunning = async () => (await system.run(['flock', '-n', '-x', `${installFolder}/chat-running.lock`, 'true'])).code !== 0;
    await waitUntil(chatRunning, () => 'the chat program running');

    const seen = await road.updateTo('completed');
    assert.equal(seen.transaction.version, nextVersion);
    assert.equal(seen.transaction.error, null);
    assert.equal(await dpkgVersion(system), nextVersion);
    assert.equal((await road.call('GET', '/health')).body?.version, nextVersion);
    const programs = await installedPrograms(system);
    for (const [name, hash] of Object.entries(road.packages.next.programs)) {
      assert.equal(programs[name].split(' ')[0], hash, name);
    }
    assert.equal(await road.settingsFiles(), settings);
    // The package's scripts saw the worker's dpkg and left the backup to it.
    assert.equal(await system.readFile(`${packageBackup}/chat.json`), undefined);
    const closed = await chat;
    assert.equal(closed.code, 0, 'the chat program closed on the request');
    assert.match(closed.stdout, /CHAT_REQUESTED/);
  });

  test('--restore-common puts back the programs that the scripts\' --snapshot-common saved and proves their version', async () => {
    // A manual dpkg -i of the built version over the next one: its preinst backs the next
    // version's programs up with --snapshot-common.
    const before = await installedPrograms(system);
    const downgraded = await installPackage(system, road.packages.current);
    assert.equal(downgraded.code, 0, downgraded.stderr);
    assert.equal(await system.readFile(`${packageBackup}/previous-version.json`), `"${nextVersion}"`);
    assert.notDeepEqual(await installedPrograms(system), before);

    const updater = `${installFolder}/korvel-ai-updater`;
    const refused = await system.run([updater, '--restore-common-guarded', installFolder, packageBackup], { user: 1234 });
    assert.deepEqual([refused.code, refused.stderr], [1, 'UPDATE_ADMIN_REQUIRED\n']);
    const restored = await system.run([updater, '--restore-common', installFolder, packageBackup], { timeoutMs: 180000 });
    assert.deepEqual([restored.code, restored.stderr], [0, '']);
    assert.deepEqual(await installedPrograms(system), before);
    assert.equal((await road.call('GET', '/health')).body?.version, nextVersion);
  });
});
