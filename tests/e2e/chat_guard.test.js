// The package scripts' chat guard in the installed system: `--prepare-chat-update` for an
// installer process closes the running chat programs (the chat stand-in, run by another user,
// keeps the chat side of the lock protocol), leaves a guard child holding the locks while the
// installer lives and lets go shortly after it ends; a refusal, a program still ending after
// its lock, linked lock files and the mode's refusals.
import { strict as assert } from 'node:assert';
import { after, before, describe, test } from 'node:test';
import {
  chatLockFree, chatLocks, installationFolder, installedSystem, installedUpdater,
  startInstaller as startInstallerIn,
} from './lib/installed_system.js';
import { waitUntil } from './lib/server.js';

describe('the chat guard of the package scripts', () => {
  let system;

  const startInstaller = () => startInstallerIn(system);
  const lockFree = (lock) => chatLockFree(system, lock);
  const prepare = (pid, folder = installationFolder, options = {}) =>
    system.run([installedUpdater, '--prepare-chat-update', folder, String(pid)], options);

  before(async () => {
    system = await installedSystem({ service: true });
    await system.installChat();
  });
  after(async () => {
    await system?.close();
  });

  test('the running chat program closes; the guard holds the locks until the installer ends', async () => {
    const chat = system.startChat('exit:1');
    await chat.waitFor('CHAT_READY');
    const installer = await startInstaller();
    const started = Date.now();
    const prepared = await prepare(installer.pid);
    assert.equal(prepared.code, 0, prepared.stderr);
    assert.equal(prepared.stdout, '');
    assert.equal(prepared.stderr, '');
    // It came back once the chat program had gone, about a second after the request.
    assert.ok(chat.output().includes('CHAT_REQUESTED\n'));
    assert.equal((await chat.done).code, 0);
    assert.ok(Date.now() - started >= 1000);

    // No chat program starts while the guard holds the gate.
    const refused = await system.startChat('stay').done;
    assert.equal(refused.code, 3, refused.stderr);
    for (const lock of chatLocks.slice(0, 2)) assert.equal(await lockFree(lock), false, lock);

    await installer.end();
    const ended = Date.now();
    await waitUntil(() => lockFree('chat-entry.lock'), () => 'the guard to let go', 10000);
    // It looks every 250 ms; this machine may be busy.
    assert.ok(Date.now() - ended < 2000, `let go after ${Date.now() - ended} ms`);
    assert.ok(await lockFree('chat-running.lock'));
    const again = system.startChat('stay');
    await again.waitFor('CHAT_READY');
    await again.stop();
  });

  test('a refusal ends the preparation with nothing held; the chat program goes on', async () => {
    const chat = system.startChat('refuse');
    await chat.waitFor('CHAT_READY');
    const installer = await startInstaller();
    const prepared = await prepare(installer.pid);
    assert.deepEqual([prepared.code, prepared.stderr], [1, 'UPDATE_CHAT_NOT_READY\n']);
    // The gate free again: the stand-in drops its refusal and runs on.
    await chat.waitFor('CHAT_FREE');
    for (const lock of ['chat-entry.lock', 'chat-refused.lock']) {
      await waitUntil(() => lockFree(lock), () => `${lock} free`, 5000);
    }
    assert.equal(chat.child.exitCode, null);
    await chat.stop();
    await installer.end();
  });

  test('a chat program still ending after its lock is waited for', async () => {
    const chat = system.startChat('linger:2');
    await chat.waitFor('CHAT_READY');
    const installer = await startInstaller();
    let chatEnded;
    chat.done.then(() => (chatEnded = Date.now()));
    const prepared = await prepare(installer.pid);
    const preparedAt = Date.now();
    assert.equal(prepared.code, 0, prepared.stderr);
    await chat.done;
    assert.ok(chatEnded <= preparedAt, 'the preparation ended after the chat program');
    await installer.end();
    await waitUntil(() => lockFree('chat-entry.lock'), () => 'the guard to let go', 10000);
  });

  test('refusals of the modes, before any lock is taken', async () => {
    const installer = await startInstaller();
    const start = await system.processStartTime(installer.pid);
    await system.run(['ln', '-sfn', installationFolder, '/usr/lib/korvel-link']);
    const cases = [
      { name: 'another folder', args: ['--prepare-chat-update', '/usr/lib', String(installer.pid)],
        code: 'UPDATE_INSTALLATION_UNSAFE' },
      { name: 'a missing folder', args: ['--prepare-chat-update', '/usr/lib/none', String(installer.pid)],
        code: 'UPDATE_INSTALLATION_UNSAFE' },
      { name: 'a process that does not exist', args: ['--prepare-chat-update', installationFolder, '4000000'],
        code: 'UPDATE_INSTALLER_UNKNOWN' },
      { name: 'a pid that is no number', args: ['--prepare-chat-update', installationFolder, '12a'],
        code: 'UPDATE_INSTALLER_UNKNOWN' },
      { name: 'not as root', args: ['--prepare-chat-update', installationFolder, String(installer.pid)],
        user: 1000, code: 'UPDATE_ADMIN_REQUIRED' },
      { name: 'another start time',
        args: ['--chat-guard-child', installationFolder, String(installer.pid), String(start + 1)],
        code: 'UPDATE_INSTALLER_UNKNOWN' },
      { name: 'a start time past 64 bits',
        args: ['--chat-guard-child', installationFolder, String(installer.pid), '18446744073709551616'],
        code: 'UPDATE_INSTALLER_UNKNOWN' },
      { name: 'the child not as root',
        args: ['--chat-guard-child', installationFolder, String(installer.pid), String(start)],
        user: 1000, code: 'UPDATE_ADMIN_REQUIRED' },
    ];
    for (const c of cases) {
      const result = await system.run([installedUpdater, ...c.args], { user: c.user });
      assert.deepEqual([result.code, result.stderr, result.stdout], [1, `${c.code}\n`, ''], c.name);
      assert.ok(await lockFree('chat-entry.lock'), c.name);
    }
    // The folder through a link is the installation folder itself.
    const linked = await prepare(installer.pid, '/usr/lib/korvel-link');
    assert.equal(linked.code, 0, linked.stderr);
    assert.equal(await lockFree('chat-entry.lock'), false);
    await installer.end();
    await waitUntil(() => lockFree('chat-entry.lock'), () => 'the guard to let go', 10000);
  });

  test('linked lock files are refused and left as they are', async () => {
    const installer = await startInstaller();
    const start = String(await system.processStartTime(installer.pid));
    await system.run(['sh', '-c', 'umask 077 && : >/usr/lib/lock-target']);
    const cases = [
      { name: 'a symbolic link', arrange: 'ln -sf /usr/lib/lock-target chat-running.lock' },
      { name: 'a hard link', arrange: 'ln -f chat-refused.lock /usr/lib/chat-refused-copy' },
    ];
    for (const c of cases) {
      await system.installChat();
      assert.equal((await system.run(['sh', '-c', `cd ${installationFolder} && ${c.arrange}`])).code, 0);
      const child = await system.run([installedUpdater, '--chat-guard-child', installationFolder,
        String(installer.pid), start]);
      assert.deepEqual([child.code, child.stderr, child.stdout], [1, 'UPDATE_INSTALLATION_UNSAFE\n', ''], c.name);
      const prepared = await prepare(installer.pid);
      assert.deepEqual([prepared.code, prepared.stderr], [1, 'UPDATE_CHAT_NOT_READY\n'], c.name);
      assert.ok(await lockFree('chat-entry.lock'), c.name);
      await system.run(['sh', '-c', `cd ${installationFolder} && rm -f ${chatLocks.join(' ')} /usr/lib/chat-refused-copy`]);
    }
    await system.installChat();
    // Nothing was changed through the link.
    assert.equal((await system.run(['stat', '-c', '%a', '/usr/lib/lock-target'])).stdout, '600\n');
    await installer.end();
  });
});
