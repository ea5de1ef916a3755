// The chat program as a new user starts it: a virtual display and a D-Bus session with fresh
// HOME and XDG folders, driven through the test socket. The command line before any display,
// the window with its page (a screenshot, the page's own policy), the command round trip,
// page scripts, dropped files, the close button, one instance per session, a data directory
// held by another program, and navigation away from the page refused.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { ChatCore } from './lib/chat_core.js';
import { ChatWindow, chatInstallation, desktopSession, holdGate, runChat, tryLock } from './lib/chat_window.js';
import { tempDir, waitUntil } from './lib/server.js';

const snapshotKeys = ['version', 'preferences', 'connection', 'secret_status', 'discovery', 'chats', 'selected_chat', 'data_directory'];

async function readyWindow(t, options = {}) {
  const session = await desktopSession(t);
  const window = await ChatWindow.start(t, session, options);
  await window.pageReady();
  return { session, window };
}

test('the command line before any display: --version, and no display at all', async () => {
  const home = tempDir();
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const dataDir = join(home, 'given');
  const cases = [
    { args: ['--version'], code: 0, stdout: '1.0.4\n' },
    { args: ['--data-dir', dataDir, '--version'], code: 0, stdout: '1.0.4\n' },
    { args: ['--version', '--data-dir', dataDir], code: 0, stdout: '1.0.4\n' },
    { args: ['--data-dir', dataDir], code: 101, stderr: /AI_CHAT_STARTUP_FAILED/ },
    { args: [], code: 101, stderr: /AI_CHAT_STARTUP_FAILED/ },
  ];
  for (const { args, code, stdout, stderr } of cases) {
    const run = await runChat(args, { env });
    assert.equal(run.code, code, `${args.join(' ')}: ${run.stderr}`);
    if (stdout !== undefined) assert.equal(run.stdout, stdout, args.join(' '));
    if (stderr) assert.match(run.stderr, stderr, args.join(' '));
    // Neither the given nor the default data directory is made.
    assert.equal(existsSync(dataDir), false, args.join(' '));
    assert.equal(existsSync(join(home, 'data')), false, args.join(' '));
  }
});

test('the window shows the embedded page, which asked for its snapshot; commands and scripts round-trip', async (t) => {
  const { session, window } = await readyWindow(t);
  assert.equal(await window.evaluate('document.title'), 'Korvel AI Chat');
  assert.match(await window.evaluate('document.body.innerText'), /No chats yet/);
  assert.match(await window.evaluate('location.href'), /^korvel-chat:\/\/app\//);

  const shot = join(tempDir(), 'window.png');
  assert.deepEqual(await window.ok('screenshot', { path: shot }), { width: 1180, height: 820 });
  // A real picture: the PNG's own size, and more than one colour (the list and the page).
  const [width, height, colours] = execFileSync('identify', ['-format', '%w %h %k', shot], { encoding: 'utf8' }).split(' ').map(Number);
  assert.deepEqual([width, height], [1180, 820]);
  assert.ok(colours > 1, `${colours} colours`);

  // The page's policy: no inline script runs, nothing loads from elsewhere.
  const inline = await window.evaluate(
    "(() => { const s = document.createElement('script'); s.textContent = 'window.inlineRan = true'; document.head.append(s); return window.inlineRan ?? false; })()",
  );
  assert.equal(inline, false);

  // The default data directory of a new user, through the page's command path.
  const snapshot = await window.command({ op: 'snapshot' });
  assert.deepEqual(Object.keys(snapshot.result), snapshotKeys);
  assert.equal(snapshot.result.data_directory, join(session.env.XDG_DATA_HOME, 'korvel-ai-chat'));
  assert.ok(existsSync(join(session.env.XDG_DATA_HOME, 'korvel-ai-chat')));

  // The page itself reaches the bridge: its promise resolves with the answer or rejects with
  // the error's code.
  const cases = [
    { script: "fetch('/index.html').then((r) => r.headers.get('content-security-policy').split('; ')[0])", value: "default-src 'self'" },
    { script: "fetch('/no-such-file').then(() => 'found', () => 'refused')", value: 'refused' },
    { script: "window.webkit.messageHandlers.chat_command.postMessage(JSON.stringify({ op: 'snapshot' })).then((text) => Object.keys(JSON.parse(text).result))", value: snapshotKeys },
    { script: "window.webkit.messageHandlers.chat_command.postMessage(JSON.stringify({ op: 'no_such_op' })).then((text) => JSON.parse(text).error.code)", value: 'INVALID_ACTION' },
    { script: "window.webkit.messageHandlers.chat_command.postMessage('{').then((text) => JSON.parse(text).error.code)", value: 'INVALID_ACTION' },
  ];
  for (const { script, value } of cases) assert.deepEqual(await window.evaluate(script), value, script);

  // Refusals of the socket itself and of the bridge through it.
  assert.equal((await window.command({ op: 'no_such_op' })).error.code, 'INVALID_ACTION');
  assert.equal((await window.request('eval', { script: '(() => { throw new Error("no") })()' })).error.code, 'SCRIPT_FAILED');
  assert.equal((await window.request('no_such_type')).error.code, 'INVALID_REQUEST');
});

test('dropped files reach the page as paths; WebKit does not open them', async (t) => {
  const { window } = await readyWindow(t);
  const dir = tempDir();
  const paths = [join(dir, 'photo.PNG'), join(dir, 'notes with blanks ü.txt')];
  for (const path of paths) writeFileSync(path, 'x');
  await window.evaluate(
    '(window.seenEvents = [], window.__korvelChat.deliver = ((deliver) => (event) => { window.seenEvents.push(event); deliver(event); })(window.__korvelChat.deliver), true)',
  );
  await window.ok('drop', { paths });
  const echoed = await window.nextEvent((e) => e.event === 'chat:drop');
  assert.deepEqual(echoed.payload, { paths });
  assert.deepEqual(await window.evaluate('window.seenEvents'), [{ event: 'chat:drop', payload: { paths } }]);
  assert.match(await window.evaluate('location.href'), /^korvel-chat:\/\/app\//);

  // Only the paths of the last drag may be imported from the page.
  const importing = async (paths) => (await window.command({ op: 'import_files', chat_id: 'no-such-chat', paths })).error.code;
  assert.equal(await importing([join(dir, 'never-dropped.txt')]), 'INVALID_DATA');
  assert.notEqual(await importing(paths), 'INVALID_DATA');
  await window.ok('drop', { paths: [paths[1]] });
  assert.equal(await importing([paths[0]]), 'INVALID_DATA');
  assert.notEqual(await importing([paths[1]]), 'INVALID_DATA');
});

test('the page cannot be left: navigation elsewhere and new windows are refused', async (t) => {
  const { window } = await readyWindow(t);
  const dir = tempDir();
  writeFileSync(join(dir, 'page.html'), '<p>elsewhere</p>');
  const targets = ['http://127.0.0.1:9/', `file://${join(dir, 'page.html')}`, 'about:blank', 'data:text/html,<p>elsewhere</p>'];
  for (const target of targets) {
    await window.evaluate(`(location.href = ${JSON.stringify(target)}, true)`);
    assert.equal(await window.evaluate('window.open(' + JSON.stringify(target) + ')'), null, target);
  }
  // Still the page, still answering.
  assert.match(await window.evaluate('location.href'), /^korvel-chat:\/\/app\/index\.html$/);
  assert.match(await window.evaluate('document.body.innerText'), /No chats yet/);
  assert.equal((await window.command({ op: 'snapshot' })).result.version, '1.0.4');
});

// The processes below `pid`, by their command lines.
function descendants(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const below = (p) => [...parents].filter(([, parent]) => parent === p).flatMap(([child]) => [child, ...below(child)]);
  return below(pid).map((child) => {
    try {
      return { pid: child, command: readFileSync(`/proc/${child}/cmdline`, 'utf8') };
    } catch {
      return { pid: child, command: '' };
    }
  });
}

test('a web process that dies is replaced and the page loaded again; the program goes on', async (t) => {
  const { window } = await readyWindow(t);
  await window.evaluate('(window.beforeCrash = true)');
  const webProcesses = descendants(window.child.pid).filter((p) => p.command.split('\0')[0].endsWith('/WebKitWebProcess'));
  assert.ok(webProcesses.length > 0, JSON.stringify(descendants(window.child.pid)));
  for (const { pid } of webProcesses) process.kill(pid, 'SIGKILL');
  // A fresh page: the old one's state is gone, the new one asked for its snapshot again.
  await waitUntil(async () => (await window.request('eval', { script: 'window.beforeCrash !== true' })).result === true, () => 'the page loaded again', 60000);
  await window.pageReady();
  assert.equal((await window.command({ op: 'snapshot' })).result.version, '1.0.4');
});

test('the close button, once the page asked for its snapshot, asks the page; the page closes the program', async (t) => {
  const { window } = await readyWindow(t);
  await window.ok('close');
  const asked = await window.nextEvent((e) => e.event === 'chat:close-requested');
  assert.deepEqual(asked.payload, {});
  // This page has nothing to keep and answers with "close_app".
  const { code, signal } = await window.ended;
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
});

test('a second start brings the first window forward and ends at once, touching nothing', async (t) => {
  const session = await desktopSession(t);
  const first = await ChatWindow.start(t, session);
  await first.pageReady();
  const elsewhere = join(tempDir(), 'second');
  const second = await runChat(['--data-dir', elsewhere], { env: session.env });
  assert.equal(second.code, 0, second.stderr);
  assert.equal(existsSync(elsewhere), false);
  // The first goes on with its own directory.
  const snapshot = await first.command({ op: 'snapshot' });
  assert.equal(snapshot.result.data_directory, join(session.env.XDG_DATA_HOME, 'korvel-ai-chat'));
  assert.equal(await first.evaluate('document.hasFocus()'), true);
});

test('a data directory another program holds: CHAT_ALREADY_RUNNING and no window', async (t) => {
  const session = await desktopSession(t);
  const dataDir = join(tempDir(), 'held');
  mkdirSync(dataDir);
  const holder = new ChatCore({ env: session.env });
  t.after(() => holder.close());
  await holder.ok('open_store', { data_dir: dataDir });
  const socketDir = tempDir();
  const run = await runChat(['--data-dir', dataDir], {
    env: { ...session.env, KORVEL_CHAT_AUTOMATION_SOCKET: join(socketDir, 'automation.sock') },
  });
  assert.notEqual(run.code, 0);
  assert.match(run.stderr, /CHAT_ALREADY_RUNNING/);
  // Set-up stopped before the window and its socket.
  assert.equal(existsSync(join(socketDir, 'automation.sock')), false);
});

test('a managed installation: no start while the updater holds the gate; a running window hears of an update', async (t) => {
  const session = await desktopSession(t);
  const { folder, program } = chatInstallation();
  const socketDir = tempDir();
  const gate = await holdGate(t, folder);
  const refused = await runChat(['--data-dir', join(folder, 'never')], {
    program,
    env: { ...session.env, KORVEL_CHAT_AUTOMATION_SOCKET: join(socketDir, 'automation.sock') },
  });
  assert.notEqual(refused.code, 0);
  assert.equal(existsSync(join(folder, 'never')), false);
  assert.equal(existsSync(join(socketDir, 'automation.sock')), false);
  await gate.release();

  const window = await ChatWindow.start(t, session, { program, args: ['--data-dir', join(tempDir(), 'chat')] });
  await window.pageReady();
  // Running: the updater can tell (chat-running.lock is held shared).
  assert.notEqual(tryLock(folder, 'chat-running.lock'), 0);
  const held = await holdGate(t, folder);
  const requested = await window.nextEvent((e) => e.event === 'chat:update-requested');
  assert.deepEqual(requested.payload, {});
  await held.release();
  const finished = await window.nextEvent((e) => e.event === 'chat:update-finished');
  assert.deepEqual(finished.payload, {});
  assert.equal(window.events.filter((e) => e.event === 'chat:update-requested').length, 1);
});
