// The updater's chat coordination against the real chat program: the window, run on a virtual
// display from the installed system's installation folder, hears the guard's request, and
// what its page answers (closing, or refusing) decides how the updater's coordination ends;
// while the guard holds the gate no window starts, and once it lets go one starts again.
import { strict as assert } from 'node:assert';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ChatWindow, chatProgram, desktopSession, runChat } from './lib/chat_window.js';
import {
  chatLockFree, chatLocks, installationFolder, installedChat, installedSystem, installedUpdater,
  startInstaller as startInstallerIn,
} from './lib/installed_system.js';
import { tempDir, waitUntil } from './lib/server.js';

describe('the updater hands over with the real chat program', () => {
  let system;

  // The program started inside the installed system (its own mount and process ids), so that
  // its folder is the installation folder; it shares the session's display and bus.
  const inSystem = (args) => {
    const [program, ...prefix] = system.enter();
    return { program, args: [...prefix, installedChat, '--data-dir', join(tempDir('korvel-chat-data-'), 'chat'), ...args] };
  };
  async function startWindow(t, session) {
    const window = await ChatWindow.start(t, session, inSystem([]));
    await window.pageReady();
    return window;
  }
  const startInstaller = () => startInstallerIn(system);
  const lockFree = (lock) => chatLockFree(system, lock);
  // The updater's run, with whether it has ended yet.
  function updater(args) {
    const run = { ended: false };
    run.done = system.run([installedUpdater, ...args], { timeoutMs: 180000 }).finally(() => (run.ended = true));
    return run;
  }

  before(async () => {
    system = await installedSystem({ service: true });
    // The real program in place of the stand-in, beside the lock files the package ships.
    await system.installChat();
    const made = await system.run(['sh', '-c', ': >"$2" && mount --bind "$1" "$2"', 'sh', chatProgram, installedChat]);
    assert.equal(made.code, 0, made.stderr);
  });
  after(async () => {
    await system?.close();
  });

  test('the window hears the request and closes; the guard holds the gate until the installer ends', async (t) => {
    const session = await desktopSession(t);
    const window = await startWindow(t, session);
    assert.equal(await lockFree('chat-running.lock'), true);
    assert.equal((await system.run(['flock', '-n', '-x', `${installationFolder}/chat-running.lock`, 'true'])).code, 1);
    const installer = await startInstaller();
    const prepare = updater(['--prepare-chat-update', installationFolder, String(installer.pid)]);

    const requested = await window.nextEvent((e) => e.event === 'chat:update-requested');
    assert.deepEqual(requested.payload, {});
    // The page has not answered: the updater still waits for the window.
    assert.equal(prepare.ended, false);
    assert.equal((await window.command({ op: 'update_requested' })).result, true);
    // The page's answer after saving its draft; the reply may be lost with the program.
    window.command({ op: 'close_app' }).catch(() => {});
    const ended = await window.ended;
    assert.deepEqual([ended.code, ended.signal], [0, null], ended.stderr);
    const prepared = await prepare.done;
    assert.deepEqual([prepared.code, prepared.stdout, prepared.stderr], [0, '', '']);
    for (const lock of chatLocks.slice(0, 2)) assert.equal(await lockFree(lock), false, lock);

    // A start now: set-up stops before the window and its socket, nothing made.
    const socket = join(tempDir('korvel-chat-socket-'), 'automation.sock');
    const { program, args } = inSystem([]);
    const refused = await runChat(args, { program, env: { ...session.env, KORVEL_CHAT_AUTOMATION_SOCKET: socket } });
    assert.notEqual(refused.code, 0, refused.stderr);
    // The gate's lock would block.
    assert.match(refused.stderr, /Resource temporarily unavailable/);
    assert.equal(existsSync(socket), false);
    assert.equal(existsSync(args.at(-1)), false);

    await installer.end();
    await waitUntil(() => lockFree('chat-entry.lock'), () => 'the guard to let go', 10000);
    const again = await startWindow(t, session);
    assert.equal(again.events.some((e) => e.event === 'chat:update-requested'), false);
  });

  test("the window's refusal fails the coordination with its code; the window runs on and closes for the next one", async (t) => {
    const session = await desktopSession(t);
    const window = await startWindow(t, session);
    const installer = await startInstaller();
    const start = await system.processStartTime(installer.pid);
    const guardArgs = ['--chat-guard-child', installationFolder, String(installer.pid), String(start)];

    const refusing = updater(guardArgs);
    await window.nextEvent((e) => e.event === 'chat:update-requested');
    assert.ok('result' in (await window.command({ op: 'refuse_update' })));
    const refused = await refusing.done;
    assert.deepEqual([refused.code, refused.stdout, refused.stderr], [1, '', 'UPDATE_CHAT_REFUSED\n']);
    // Nothing held by the updater; the window sees the gate free and drops its refusal.
    await window.nextEvent((e) => e.event === 'chat:update-finished');
    for (const lock of ['chat-entry.lock', 'chat-refused.lock']) {
      await waitUntil(() => lockFree(lock), () => `${lock} free`, 5000);
    }
    assert.equal(window.exited, null);

    // The next request finds no refusal left: the window is asked again and closing lets it pass.
    const seen = window.events.length;
    const guard = updater(guardArgs);
    await window.nextEvent((e) => e.event === 'chat:update-requested' && window.events.indexOf(e) >= seen);
    window.command({ op: 'close_app' }).catch(() => {});
    await window.ended;
    await waitUntil(() => guard.ended || system.run(['flock', '-n', '-s', `${installationFolder}/chat-running.lock`, 'true']).then((r) => r.code !== 0),
      () => 'the guard to hold the running lock', 30000);
    assert.equal(guard.ended, false);
    await installer.end();
    const ended = await guard.done;
    assert.deepEqual([ended.code, ended.stdout, ended.stderr], [0, 'ready\n', '']);
  });
});
