// The packages scripts/package makes, through real dpkg in the installed system: the built
// programs of this version installed from nothing, then the next version over them. An
// upgrade by hand's preinst backs the programs up with the installed version
// (--snapshot-common); the worker's dpkg (KORVEL_COMMON_UPDATE=1) leaves that to the worker.
// Without a running service manager the by-hand postinst stops after enabling the units, so
// the installed bundle check is run here as the worker and the by-hand postinst run it: a
// tampered bundle is what it tells apart; a failing script ends the install, dpkg keeping the
// old version.
import { strict as assert } from 'node:assert';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { installedSystem } from './lib/installed_system.js';
import { packagePath } from './lib/releases.js';
import { tempDir } from './lib/server.js';
import {
  currentVersion, derivedPackage, dpkgVersion, installedPrograms, installFolder, installPackage,
  leaveInstallationToDpkg, nextVersion, packageBackup, packagePrograms, publishUpdatePackage, sha256, testPackage,
} from './lib/update_packages.js';

const updater = `${installFolder}/korvel-ai-updater`;

describe('update packages through real dpkg', () => {
  let system;
  let current;
  let next;

  // A set-up failure is named by its step and shown by every test, not only by the suite.
  let setUpFailure;
  before(async () => {
    const step = async (what, work) => {
      try {
        return await work();
      } catch (error) {
        throw new Error(`the set-up failed ${what}: ${error?.stack ?? error}`);
      }
    };
    try {
      await step('finding the next version', () => assert.notEqual(nextVersion, '', 'the test build links a next version'));
      current = await step(`packing ${currentVersion} with scripts/package`, () => testPackage());
      next = await step(`packing ${nextVersion} with scripts/package`, () => testPackage({ next: true }));
      system = await step('starting the installed system', () => installedSystem({ service: true }));
      await step('handing the installation folder to dpkg', () => leaveInstallationToDpkg(system));
    } catch (error) {
      setUpFailure = error;
      console.error(error.message);
    }
  });
  beforeEach(() => {
    if (setUpFailure) throw setUpFailure;
  });
  after(async () => system?.close());

  test('the built version installs from nothing, its bundle proved by its own updater', async () => {
    const run = await installPackage(system, current);
    assert.equal(run.code, 0, run.stderr);
    assert.equal(await dpkgVersion(system), currentVersion);
    const programs = await installedPrograms(system);
    for (const [name, hash] of Object.entries(packagePrograms(current))) {
      assert.equal(programs[name], `${hash} 0:0 ${name === 'bundle.json' ? 644 : 755}`, name);
    }
    assert.equal((await system.run([updater, '--version'])).stdout, `${currentVersion}\n`);
    assert.deepEqual(await system.run([updater, '--verify-installed-bundle']), { code: 0, signal: null, stdout: '', stderr: '' });
    const other = await system.run([updater, '--verify-installed-bundle'], { user: 1234 });
    assert.deepEqual([other.code, other.stderr], [1, 'UPDATE_ADMIN_REQUIRED\n']);
  });

  test('a manual upgrade backs the programs up with the installed version; the new bundle passes the new updater\'s check', async () => {
    const before = await installedPrograms(system);
    const run = await installPackage(system, next);
    assert.equal(run.code, 0, run.stderr);
    assert.equal(await dpkgVersion(system), nextVersion);
    assert.equal((await system.run([updater, '--version'])).stdout, `${nextVersion}\n`);
    assert.equal((await system.run([updater, '--verify-installed-bundle'])).code, 0);
    // The backup holds the programs as they were, with owner and mode, and the version.
    assert.equal(await system.readFile(`${packageBackup}/previous-version.json`), `"${currentVersion}"`);
    const index = JSON.parse(await system.readFile(`${packageBackup}/chat.json`));
    const names = ['korvel-ai-chat', 'bundle.json', 'korvel-ai-server', 'korvel-ai-updater'];
    assert.deepEqual(index.map((entry, at) => `${entry.sha256} ${entry.uid}:${entry.gid} ${entry.mode.toString(8)}`),
      names.map((name) => before[name]));
    const listing = await system.run(['stat', '-c', '%n %a %u', packageBackup, `${packageBackup}/chat-2`, `${packageBackup}/chat.json`]);
    assert.equal(listing.stdout, `${packageBackup} 700 0\n${packageBackup}/chat-2 600 0\n${packageBackup}/chat.json 600 0\n`);
    const copy = await system.run(['sha256sum', `${packageBackup}/chat-2`]);
    assert.equal(copy.stdout.split(' ')[0], packagePrograms(current)['korvel-ai-server']);

    // A second backup into the same folder is refused and changes nothing there.
    const again = await system.run([updater, '--snapshot-common', installFolder, packageBackup]);
    assert.deepEqual([again.code, again.stderr], [1, 'UPDATE_BACKUP_EXISTS\n']);
    assert.equal(await system.readFile(`${packageBackup}/previous-version.json`), `"${currentVersion}"`);
  });

  test('the worker\'s dpkg leaves the scripts\' work to the worker', async () => {
    await system.run(['rm', '-rf', packageBackup]);
    const run = await installPackage(system, current, { commonUpdate: true });
    assert.equal(run.code, 0, run.stderr);
    assert.equal(await dpkgVersion(system), currentVersion);
    assert.equal(await system.readFile(`${packageBackup}/chat.json`), undefined);
  });

  test('the next version is published as a signed release of that very package', () => {
    const root = tempDir('korvel-releases-');
    const manifest = publishUpdatePackage(root, nextVersion, next);
    const bytes = readFileSync(next);
    assert.deepEqual([manifest.version, manifest.channel, manifest.size, manifest.sha256],
      [nextVersion, 'stable', statSync(next).size, sha256(bytes)]);
    assert.ok(readFileSync(join(root, packagePath('stable', nextVersion))).equals(bytes));
    assert.ok(manifest.size <= 262144000, 'within the release size limit');
  });

  test('a tampered bundle is caught by the installed bundle check; a failing script ends the install with the old version kept', async () => {
    const tampered = [
      ['a program that is not the one listed', (m) => ({ ...m, components: m.components.map((c) => (
        c.name === 'korvel-ai-chat' ? { ...c, sha256: sha256('another chat program') } : c)) }), 'UPDATE_BUNDLE_INVALID'],
      ['a fourth component', (m) => ({ ...m, components: [...m.components, m.components[0]] }), 'UPDATE_BUNDLE_INCOMPATIBLE'],
      ['the chat program twice', (m) => ({ ...m, components: [m.components[0], m.components[1], m.components[1]] }),
        'UPDATE_BUNDLE_INCOMPLETE'],
      ['a filename that is not the name', (m) => ({ ...m, components: m.components.map((c) => (
        c.name === 'korvel-ai-updater' ? { ...c, filename: 'korvel-ai-chat', sha256: m.components[1].sha256 } : c)) }),
      'UPDATE_BUNDLE_INVALID'],
      ['over 16 KiB', (m) => ({ ...m, pad: 'x'.repeat(16384) }), 'UPDATE_BUNDLE_INVALID'],
    ];
    for (const [name, change, code] of tampered) {
      const pkg = derivedPackage(next, { bundle: change });
      const run = await installPackage(system, pkg.path, { commonUpdate: true });
      assert.equal(run.code, 0, `${name}: ${run.stderr}`);
      const check = await system.run([updater, '--verify-installed-bundle']);
      assert.deepEqual([check.code, check.stderr], [1, `${code}\n`], name);
      assert.equal((await installPackage(system, current)).code, 0, name);
    }

    const programs = await installedPrograms(system);
    const failed = await installPackage(system, derivedPackage(next, { preinstFails: true }).path);
    assert.notEqual(failed.code, 0);
    assert.match(failed.stderr, /preinst fails as asked/);
    assert.equal(await dpkgVersion(system), currentVersion);
    assert.deepEqual(await installedPrograms(system), programs);
  });

  test('the installed bundle check catches a program changed after the install', async () => {
    assert.equal((await system.run([updater, '--verify-installed-bundle'])).code, 0);
    // The check's code, and what the next manual upgrade's backup then says.
    const cases = [
      ['the chat program altered', `echo >>${installFolder}/korvel-ai-chat`, 'UPDATE_BUNDLE_INVALID', ''],
      ['the chat program hard-linked', `ln ${installFolder}/korvel-ai-chat /usr/lib/chat-link`, 'UPDATE_BUNDLE_INCOMPLETE',
        'UPDATE_BACKUP_UNSAFE'],
      ['the chat program a link', `mv ${installFolder}/korvel-ai-chat /usr/lib/chat && ln -s /usr/lib/chat ${installFolder}/korvel-ai-chat`,
        'UPDATE_BUNDLE_INCOMPLETE', 'UPDATE_BACKUP_UNSAFE'],
      ['no bundle', `rm ${installFolder}/bundle.json`, 'UPDATE_BUNDLE_MISSING', ''],
    ];
    for (const [name, change, code, backup] of cases) {
      assert.equal((await system.run(['sh', '-c', change])).code, 0, name);
      const check = await system.run([updater, '--verify-installed-bundle']);
      assert.deepEqual([check.code, check.stderr], [1, `${code}\n`], name);
      const upgrade = await installPackage(system, current);
      if (backup) {
        assert.notEqual(upgrade.code, 0, name);
        assert.match(upgrade.stderr, new RegExp(`^${backup}$`, 'm'), name);
        await system.run(['sh', '-c', `rm -f /usr/lib/chat-link ${installFolder}/korvel-ai-chat; ` +
          `[ ! -f /usr/lib/chat ] || mv /usr/lib/chat ${installFolder}/korvel-ai-chat`]);
        assert.equal((await installPackage(system, current)).code, 0, name);
      } else {
        assert.equal(upgrade.code, 0, `${name}: ${upgrade.stderr}`);
      }
      assert.equal((await system.run([updater, '--verify-installed-bundle'])).code, 0, name);
    }
  });
});
