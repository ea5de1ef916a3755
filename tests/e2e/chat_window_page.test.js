// The chat window's menus, dialogs, shortcuts and themes in chromium with a scripted bridge:
// the chat actions (rename, pin, delete, clear history), the copy for another connection and
// the key notice, the files menu by model support with its chips and preview, dropped files,
// the model menu by keyboard, the update dialog, the shortcuts, the discovery refresh, error
// details, and both themes at the three narrow widths (screenshots in a temporary folder).
// Every page must end without an uncaught error or a policy refusal.
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { accessibilityFindings, checkedPage } from './lib/browser.js';
import {
  calls,
  chatDetail as detail,
  chatMessage as message,
  chatSnapshot as snapshot,
  chatSummary as summary,
  deliver,
  openChatPage,
  pageSession,
  release,
  script,
} from './lib/chat_page.js';

const session = pageSession();

const formats = [
  { category: 'text', extensions: ['txt', 'log'] },
  { category: 'code', extensions: ['py'] },
];
const models = [
  { id: 'medium-3', can_submit: true, attachments: { images: 'supported', text: 'supported' }, identity: { llm: 'Medium', quantization: 'Q4_K_M' } },
  { id: 'closed', can_submit: false, attachments: {}, reason: 'loading' },
  { id: 'basic-1', can_submit: true, attachments: { images: 'unsupported', text: 'supported' }, identity: { version: '1' } },
  { id: 'vision', attachments: { images: 'supported', text: 'unknown' } },
  { id: 'plain', can_submit: true, capabilities: {}, attachments: {} },
];
const discovery = { capabilities: { attachments: { text: { state: 'supported', formats } } }, models, connected: true, connection_id: 'conn-1' };
const pixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

// The page showing `chats[0]` (or `open`), with the usual answers and `extra` on top.
async function windowWith(t, { chats = [summary('a')], open = chats[0], messages = [], snap = {}, extra = {}, options } = {}) {
  const p = await checkedPage(t, session.browser, options);
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot({ chats, selected_chat: open?.id ?? null, discovery, ...snap }) },
    discover: { result: snap.discovery === undefined ? discovery : snap.discovery },
    select_chat: { result: null },
    detail: { result: open ? detail(open, messages) : null },
    edit_chat: { result: chats },
    ...extra,
  });
  if (open) await heading(p, open.title || 'New chat');
  else await p.getByRole('heading', { name: 'Welcome to AI Chat' }).waitFor();
  return p;
}

const heading = (p, title) => p.getByRole('heading', { level: 1, name: title, exact: true }).waitFor();
const composer = (p) => p.getByRole('textbox', { name: 'Write a message…' });
const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const item = (scope, name) => scope.getByRole('menuitem', { name, exact: true });
const lastCall = async (p, op) => (await calls(p, op)).at(-1);
const focused = (p) => p.evaluate(() => document.activeElement?.textContent ?? '');
const settingsTab = (p) => p.locator('.window').getAttribute('data-settings');

async function waitForCall(p, op, count = 1) {
  await p.waitForFunction(([op, count]) => window.__bridge.calls.filter((c) => c.op === op).length >= count, [op, count]);
  return lastCall(p, op);
}

async function actionsOf(p) {
  await button(p, 'Chat actions').click();
  const menu = p.getByRole('menu', { name: 'Chat actions' });
  await menu.waitFor();
  return menu;
}

test('the chat actions: rename, pin and unpin, delete (not while busy) and clear history', async (t) => {
  const a = summary('a', { title: 'Alpha' });
  const b = summary('b', { title: 'Beta' });
  const p = await windowWith(t, { chats: [a, b], extra: { new_chat: { result: summary('n', { title: '' }) } } });

  // Rename: a blank title cannot be saved, at most 100 characters, saved through edit_chat.
  await item(await actionsOf(p), 'Rename').click();
  const rename = p.getByRole('dialog', { name: 'Rename' });
  const field = rename.getByRole('textbox');
  assert.equal(await field.inputValue(), 'Alpha');
  await field.fill('   ');
  assert.equal(await button(rename, 'Save').isDisabled(), true);
  await field.fill('x'.repeat(150));
  assert.equal((await field.inputValue()).length, 100);
  await script(p, 'edit_chat', { result: [{ ...a, title: 'Gamma' }, b] });
  await field.fill('Gamma');
  await field.press('Enter');
  assert.deepEqual(await waitForCall(p, 'edit_chat'), { op: 'edit_chat', chat_id: 'a', action: 'rename', value: 'Gamma' });
  await heading(p, 'Gamma');
  assert.equal(await rename.count(), 0);

  // Pin, then unpin: the list moves the chat between its groups.
  await script(p, 'edit_chat', { result: [{ ...a, title: 'Gamma', pinned: true }, b] });
  await item(await actionsOf(p), 'Pin').click();
  assert.deepEqual(await waitForCall(p, 'edit_chat', 2), { op: 'edit_chat', chat_id: 'a', action: 'pin', value: 'true' });
  await p.getByRole('region', { name: 'Pinned' }).getByRole('button', { name: 'Gamma' }).waitFor();
  await script(p, 'edit_chat', { result: [{ ...a, title: 'Gamma' }, b] });
  await item(await actionsOf(p), 'Unpin').click();
  assert.deepEqual(await waitForCall(p, 'edit_chat', 3), { op: 'edit_chat', chat_id: 'a', action: 'pin', value: 'false' });
  await p.getByRole('region', { name: 'Pinned' }).waitFor({ state: 'detached' });

  // Delete from a row's context menu: cancelled first, then confirmed; the open chat stays.
  const deleteOf = async (title) => {
    await button(p.getByRole('navigation'), title).click({ button: 'right' });
    await item(p.getByRole('menu', { name: 'Chat actions' }), 'Delete chat').click();
    const dialog = p.getByRole('dialog', { name: 'Delete this chat?' });
    await dialog.waitFor();
    assert.match(await dialog.innerText(), new RegExp(title));
    return dialog;
  };
  await button(await deleteOf('Beta'), 'Cancel').click();
  assert.deepEqual(await calls(p, 'delete_chat'), []);
  await script(p, 'delete_chat', { result: [{ ...a, title: 'Gamma' }] });
  await button(await deleteOf('Beta'), 'Delete').click();
  assert.deepEqual(await waitForCall(p, 'delete_chat'), { op: 'delete_chat', chat_id: 'b' });
  await button(p.getByRole('navigation'), 'Beta').waitFor({ state: 'detached' });
  await heading(p, 'Gamma');

  // Deleting the open chat with none left makes a new one.
  await script(p, 'delete_chat', { result: [] });
  await script(p, 'detail', { result: detail(summary('n', { title: '' })) });
  await button(await deleteOf('Gamma'), 'Delete').click();
  assert.deepEqual(await waitForCall(p, 'new_chat'), { op: 'new_chat', model: 'medium-3' });
  await heading(p, 'New chat');

  // Clear history: everything goes, then a new chat.
  await item(await actionsOf(p), 'Clear history').click();
  const clear = p.getByRole('dialog', { name: 'Clear the whole history?' });
  await script(p, 'clear_history', { result: [] });
  await button(clear, 'Clear history').click();
  await waitForCall(p, 'clear_history');
  await waitForCall(p, 'new_chat', 2);
  const ops = (await calls(p)).map((c) => c.op);
  assert.ok(ops.lastIndexOf('clear_history') < ops.lastIndexOf('new_chat'), ops.join());
  await heading(p, 'New chat');

  // A busy chat cannot be deleted.
  const busy = await windowWith(t, { chats: [summary('a', { busy: true })] });
  const menu = await actionsOf(busy);
  assert.equal(await item(menu, 'Delete chat').isDisabled(), true);
  assert.equal(await item(menu, 'Rename').isDisabled(), false);
  // Escape closes the menu.
  await busy.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
});

test('a draft still waiting is not saved for a chat being deleted, and is saved when the deletion fails', async (t) => {
  const cases = [
    { name: 'deleted', answer: { result: [summary('b')] }, saved: false },
    { name: 'busy', answer: { error: { code: 'CHAT_BUSY', status: 409 } }, saved: true },
  ];
  for (const c of cases) {
    const p = await checkedPage(t, session.browser);
    await p.clock.install();
    const chats = [summary('a'), summary('b')];
    await openChatPage(p, session.served, {
      snapshot: { result: snapshot({ chats, selected_chat: 'a' }) },
      discover: { result: discovery },
      select_chat: { result: null },
      detail: [{ result: detail(chats[0]) }, { result: detail(chats[1]) }],
      edit_chat: { result: chats },
      delete_chat: c.answer,
    });
    await heading(p, 'Chat a');
    await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
    await composer(p).fill('unsent words');
    await item(await actionsOf(p), 'Delete chat').click();
    await button(p.getByRole('dialog', { name: 'Delete this chat?' }), 'Delete').click();
    await waitForCall(p, 'delete_chat');
    const drafts = async () => (await calls(p, 'edit_chat')).filter((r) => r.action === 'draft').map((r) => [r.chat_id, r.value]);
    if (c.saved) {
      await p.getByRole('alert').waitFor();
      await p.waitForFunction(() => window.__bridge.calls.some((r) => r.op === 'edit_chat'));
      assert.deepEqual(await drafts(), [['a', 'unsent words']], c.name);
      await heading(p, 'Chat a');
    } else {
      await heading(p, 'Chat b');
      await p.clock.runFor(1000);
      assert.deepEqual(await drafts(), [], c.name);
    }
  }
});

test('a chat of another connection offers a copy; a required key offers the connection settings', async (t) => {
  const old = summary('a', { connection_id: 'conn-old' });
  const copy = summary('copy', { title: 'Chat a' });
  const p = await windowWith(t, { chats: [old], extra: { clone_chat: { result: copy } } });
  assert.equal(await composer(p).isDisabled(), true);
  assert.equal(await button(p, 'Attach files').isDisabled(), true);
  const notice = p.locator('.notice', { hasText: 'This chat belongs to another server connection.' });
  await button(notice, 'Make a copy').click();
  const dialog = p.getByRole('dialog', { name: 'Copy this chat to the active server?' });
  assert.match(await dialog.innerText(), /A new local copy will be linked to the active server/);
  await script(p, 'detail', { result: detail(copy) });
  await button(dialog, 'Make a copy').click();
  assert.deepEqual(await waitForCall(p, 'clone_chat'), { op: 'clone_chat', chat_id: 'a' });
  await p.waitForFunction(() => window.__bridge.calls.some((c) => c.op === 'select_chat' && c.chat_id === 'copy'));
  await composer(p).and(p.locator(':enabled')).waitFor();
  assert.equal(await notice.count(), 0);
  assert.deepEqual(await p.locator('.chat').allInnerTexts(), ['Chat a', 'Chat a'], 'the copy comes first');

  const keyless = await windowWith(t, { snap: { secret_status: 'required' } });
  const keyNotice = keyless.locator('.notice', { hasText: 'The key for this server has to be entered again.' });
  assert.equal(await settingsTab(keyless), null);
  await button(keyNotice, 'Change connection').click();
  assert.equal(await settingsTab(keyless), 'ai');
});

test('the files menu by model support, chips with their sizes, removal and the image preview', async (t) => {
  const entries = (p) => p.getByRole('menu', { name: 'Attach files' }).getByRole('menuitem');
  const cases = [
    { model: 'medium-3', entries: [['Image PNG, JPEG', true], ['Text TXT, LOG', true], ['Code PY', true]] },
    { model: 'basic-1', entries: [['Image PNG, JPEG', false], ['Text TXT, LOG', true], ['Code PY', true]] },
    { model: 'vision', entries: [['Image PNG, JPEG', true], ['Text TXT, LOG', false], ['Code PY', false]] },
    { model: 'plain', entries: [['Image PNG, JPEG', false], ['Text TXT, LOG', false], ['Code PY', false]] },
  ];
  for (const c of cases) {
    const p = await windowWith(t, { chats: [summary('a', { model: c.model })] });
    await button(p, 'Attach files').click();
    await entries(p).first().waitFor();
    const shown = [];
    for (const entry of await entries(p).all()) shown.push([(await entry.innerText()).replace(/\s+/g, ' '), await entry.isEnabled()]);
    assert.deepEqual(shown, c.entries, c.model);
  }

  // A model the server no longer lists takes no files; a server without text formats says so.
  const gone = await windowWith(t, { chats: [summary('a', { model: 'gone' })] });
  assert.equal(await button(gone, 'Attach files').isDisabled(), true);
  const noFormats = { ...discovery, capabilities: null };
  const bare = await windowWith(t, { snap: { discovery: noFormats } });
  await button(bare, 'Attach files').click();
  await bare.getByText('This server offers no file types to attach.').waitFor();
  assert.equal(await entries(bare).count(), 1);

  // Picking: the chosen category and label go to the program; the chips show name and size.
  const photo = { id: 'f1', name: 'photo.png', kind: 'image', mime: 'image/png', bytes: 2048 };
  const notes = { id: 'f2', name: 'notes.txt', kind: 'text', mime: 'text/plain', bytes: 500 };
  const p = await windowWith(t, {
    extra: {
      pick_files: { result: [photo, notes] },
      remove_attachment: { result: [photo] },
      preview: { result: { name: 'photo.png', url: pixel } },
    },
  });
  assert.equal(await button(p, 'Send').isDisabled(), true);
  await button(p, 'Attach files').click();
  await item(p, 'Code PY').click();
  assert.deepEqual(await waitForCall(p, 'pick_files'), { op: 'pick_files', chat_id: 'a', category: 'code', label: 'Code' });
  const chips = p.locator('.composer .chip');
  await chips.nth(1).waitFor();
  assert.deepEqual((await chips.allInnerTexts()).map((s) => s.replace(/\s+/g, ' ').trim()), ['photo.png 2 KiB', 'notes.txt 500 B']);
  assert.equal(await p.getByRole('menu').count(), 0, 'the menu closed');
  assert.equal(await button(p, 'Send').isEnabled(), true, 'attachments alone can be sent');
  assert.equal(await chips.nth(1).locator('button.open').count(), 0, 'a file chip does not open');

  await button(chips.nth(0), 'photo.png 2 KiB').click();
  assert.deepEqual(await waitForCall(p, 'preview'), { op: 'preview', chat_id: 'a', message_id: null, file_id: 'f1' });
  const preview = p.getByRole('dialog', { name: 'photo.png' });
  assert.equal(await preview.locator('img').getAttribute('src'), pixel);
  await p.keyboard.press('Escape');
  await preview.waitFor({ state: 'detached' });

  await button(p, 'Remove attachment: notes.txt').click();
  assert.deepEqual(await waitForCall(p, 'remove_attachment'), { op: 'remove_attachment', chat_id: 'a', file_id: 'f2' });
  await p.getByText('notes.txt').waitFor({ state: 'detached' });
  assert.equal(await chips.count(), 1);

  // Attachments of a sent message open with their message's id.
  const sent = await windowWith(t, {
    messages: [message('m1', 'a', 1, { role: 'user', text: 'look', attachments: [photo] })],
    extra: { preview: { result: { name: 'photo.png', url: pixel } } },
  });
  await sent.locator('article[data-id="m1"]').getByRole('button', { name: /^photo\.png/ }).click();
  assert.deepEqual(await waitForCall(sent, 'preview'), { op: 'preview', chat_id: 'a', message_id: 'm1', file_id: 'f1' });
  assert.equal(await sent.locator('article .chip .remove').count(), 0, 'sent attachments cannot be removed');
});

test('dropped files: the overlay while dragging, the import on a drop, nothing under a dialog', async (t) => {
  const dropped = { id: 'f1', name: 'a.txt', kind: 'text', mime: 'text/plain', bytes: 3000 };
  const p = await windowWith(t, { extra: { import_files: { result: [dropped] } } });
  const overlay = p.getByText('Drop files here to attach them');
  await deliver(p, 'chat:drag-over', { position: { x: 10, y: 10 } });
  await overlay.waitFor();
  await deliver(p, 'chat:drag-leave', {});
  await overlay.waitFor({ state: 'detached' });
  await deliver(p, 'chat:drag-over', { position: { x: 10, y: 10 } });
  await deliver(p, 'chat:drop', { paths: ['/home/u/a.txt'] });
  await overlay.waitFor({ state: 'detached' });
  assert.deepEqual(await waitForCall(p, 'import_files'), { op: 'import_files', chat_id: 'a', paths: ['/home/u/a.txt'] });
  await p.locator('.composer .chip', { hasText: 'a.txt' }).waitFor();
  assert.match(await p.locator('.composer .chip').innerText(), /3 KiB/);

  // Under the rename dialog and under the settings, the three events do nothing.
  const underDialog = [
    ['rename', async () => item(await actionsOf(p), 'Rename').click()],
    ['settings', async () => p.keyboard.press('Control+,')],
  ];
  for (const [name, openDialog] of underDialog) {
    await openDialog();
    await deliver(p, 'chat:drag-over', { position: { x: 10, y: 10 } });
    assert.equal(await overlay.count(), 0, name);
    await deliver(p, 'chat:drop', { paths: ['/home/u/b.txt'] });
    assert.equal((await calls(p, 'import_files')).length, 1, name);
    if (name === 'rename') await button(p.getByRole('dialog'), 'Cancel').click();
  }
  assert.equal(await settingsTab(p), 'general');
});

test('the model menu: arrow keys move between enabled entries and wrap; the choice is saved', async (t) => {
  const p = await windowWith(t, { chats: [summary('a', { model: 'basic-1' })] });
  const modelButton = p.getByRole('button', { name: 'Model: Basic/1' });
  await modelButton.click();
  const menu = p.getByRole('menu', { name: 'Model' });
  await menu.waitFor();
  const rows = (await menu.getByRole('menuitemradio').allInnerTexts()).map((s) => s.replace(/\s+/g, ' ').trim());
  assert.deepEqual(rows, ['Medium/3 Medium · Q4_K_M', 'closed loading', 'Basic/1 1', 'vision AI Server', 'plain AI Server']);
  assert.equal(await menu.getByRole('menuitemradio', { name: /closed/ }).isDisabled(), true);
  assert.equal(await menu.getByRole('menuitemradio', { checked: true }).innerText().then((s) => s.split('\n')[0]), 'Basic/1');

  // The checked entry has the focus; down and up skip the closed model and wrap around.
  const moves = [
    [null, 'Basic/1'],
    ['ArrowDown', 'vision'],
    ['ArrowDown', 'plain'],
    ['ArrowDown', 'Settings'],
    ['ArrowDown', 'Medium/3'],
    ['ArrowDown', 'Basic/1'],
    ['ArrowUp', 'Medium/3'],
    ['ArrowUp', 'Settings'],
  ];
  for (const [key, entry] of moves) {
    if (key) await p.keyboard.press(key);
    assert.ok((await focused(p)).startsWith(entry), `${key}: ${await focused(p)}`);
  }
  await p.keyboard.press('ArrowDown');
  await script(p, 'edit_chat', { result: [summary('a', { model: 'medium-3' })] });
  await p.keyboard.press('Enter');
  assert.deepEqual(await waitForCall(p, 'edit_chat'), { op: 'edit_chat', chat_id: 'a', action: 'model', value: 'medium-3' });
  await p.getByRole('button', { name: 'Model: Medium/3' }).waitFor();
  assert.equal(await menu.count(), 0);

  // Escape and a click outside the composer close it; the last entry opens the server settings.
  for (const close of [() => p.keyboard.press('Escape'), () => p.locator('.conversation').click()]) {
    await p.getByRole('button', { name: /^Model:/ }).click();
    await menu.waitFor();
    await close();
    await menu.waitFor({ state: 'detached' });
  }
  await p.getByRole('button', { name: /^Model:/ }).click();
  await item(menu, 'Settings').click();
  assert.equal(await settingsTab(p), 'ai');
});

test('the update dialog: stay refuses, quit closes only when the program agrees', async (t) => {
  // Draft saves may come at any time (300 ms after typing); the other calls are checked here.
  const cases = [
    { name: 'stay', press: 'Stay', calls: ['refuse_update'] },
    { name: 'quit refused', press: 'Quit', granted: false, calls: ['update_requested'] },
    { name: 'quit granted', press: 'Quit', granted: true, calls: ['update_requested', 'close_app'] },
  ];
  for (const c of cases) {
    const p = await windowWith(t, {
      extra: { refuse_update: { result: null }, update_requested: { result: c.granted ?? false }, close_app: { result: null } },
    });
    await composer(p).fill('half written');
    const before = (await calls(p)).length;
    await deliver(p, 'chat:update-requested', null);
    const dialog = p.getByRole('dialog', { name: 'Quit AI Chat to install the update?' });
    await dialog.waitFor();
    await button(dialog, c.press).click();
    await dialog.waitFor({ state: 'detached' });
    await p.waitForFunction((op) => window.__bridge.calls.some((c) => c.op === op), c.calls.at(-1));
    const made = (await calls(p)).slice(before).map((r) => r.op);
    assert.deepEqual(made.filter((op) => op !== 'edit_chat'), c.calls, c.name);
    if (c.granted) {
      assert.equal((await lastCall(p, 'edit_chat')).value, 'half written', 'the draft is saved');
      assert.ok(made.lastIndexOf('edit_chat') < made.indexOf('close_app'), `the draft is saved before closing: ${made}`);
    }
  }

  // The program's "finished" hides the dialog.
  const p = await windowWith(t);
  await deliver(p, 'chat:update-requested', null);
  const dialog = p.getByRole('dialog', { name: 'Quit AI Chat to install the update?' });
  await dialog.waitFor();
  await deliver(p, 'chat:update-finished', null);
  await dialog.waitFor({ state: 'detached' });
});

test('shortcuts: Ctrl+N makes or keeps a new chat, Ctrl+, opens the settings, none under a dialog', async (t) => {
  const fresh = summary('n', { title: '' });
  const cases = [
    { name: 'a chat with messages: a new chat with its model', messages: [message('m1', 'a', 1)], newModel: 'medium-3' },
    { name: 'an untouched chat is kept, with the preferred model', preferred: 'basic-1', keeps: 'basic-1' },
    { name: 'an untouched chat with text: a new chat with the preferred model', preferred: 'basic-1', text: 'hi', newModel: 'basic-1' },
    { name: 'a preferred model the server dropped: a new chat without model', preferred: 'gone', messages: [message('m1', 'a', 1)], newModel: '' },
    { name: 'the button does the same', messages: [message('m1', 'a', 1)], newModel: 'medium-3', button: true },
  ];
  for (const c of cases) {
    const p = await windowWith(t, {
      messages: c.messages,
      snap: { preferences: { locale: 'en', theme: 'light', output_budget: 1024, preferred_model: c.preferred ?? null } },
      extra: { new_chat: { result: fresh } },
    });
    if (c.text) await composer(p).fill(c.text);
    await script(p, 'detail', { result: detail(fresh) });
    if (c.button) await button(p, 'New chat').click();
    else await p.keyboard.press('Control+n');
    if (c.keeps) {
      assert.deepEqual(await waitForCall(p, 'edit_chat'), { op: 'edit_chat', chat_id: 'a', action: 'model', value: c.keeps }, c.name);
      await p.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA');
      assert.deepEqual(await calls(p, 'new_chat'), [], c.name);
    } else {
      assert.deepEqual(await waitForCall(p, 'new_chat'), { op: 'new_chat', model: c.newModel }, c.name);
      await heading(p, 'New chat');
    }
  }

  // Without a connection: the server settings instead.
  const offline = await windowWith(t, { chats: [], snap: { connection: null, discovery: null } });
  await offline.keyboard.press('Control+n');
  assert.equal(await settingsTab(offline), 'ai');
  assert.deepEqual(await calls(offline, 'new_chat'), []);

  // Ctrl+, opens the general settings; under a dialog neither shortcut does anything.
  const p = await windowWith(t, { extra: { new_chat: { result: fresh } } });
  await item(await actionsOf(p), 'Rename').click();
  const rename = p.getByRole('dialog', { name: 'Rename' });
  await p.keyboard.press('Control+n');
  await p.keyboard.press('Control+,');
  assert.equal(await settingsTab(p), null);
  await p.keyboard.press('Escape');
  await rename.waitFor({ state: 'detached' });
  await p.keyboard.press('Control+,');
  assert.equal(await settingsTab(p), 'general');
  assert.deepEqual(await calls(p, 'new_chat'), []);
});

test('discovery again every 30 s and on focus, one at a time; a failure greys the dot, another connection is dropped', async (t) => {
  const p = await checkedPage(t, session.browser);
  await p.clock.install();
  const chat = summary('a');
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot({ chats: [chat], selected_chat: 'a', discovery }) },
    discover: { result: discovery },
    select_chat: { result: null },
    detail: { result: detail(chat) },
  });
  await heading(p, 'Chat a');
  await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
  const dot = p.locator('.connection-label .dot');
  const discovers = async () => (await calls(p, 'discover')).length;
  const focus = () => p.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(await dot.getAttribute('data-connected'), 'true');
  assert.equal(await discovers(), 1);

  await script(p, 'discover', { hold: true });
  await p.clock.runFor(30_000);
  await waitForCall(p, 'discover', 2);
  // While that one runs, neither the focus nor the next period starts another.
  await focus();
  await p.clock.runFor(30_000);
  assert.equal(await discovers(), 2);

  await release(p, 'discover', { error: { code: 'SERVER_UNREACHABLE', status: 0 } });
  await p.waitForFunction(() => document.querySelector('.connection-label .dot')?.getAttribute('data-connected') === 'false');
  assert.equal(await p.getByRole('alert').count(), 0, 'a background failure shows no note');
  assert.equal(await button(p, 'Attach files').isEnabled(), true, 'the models stay known');

  // A record of another connection is dropped: the next one (held) starts only after it.
  await script(p, 'discover', [{ result: { ...discovery, connection_id: 'conn-2', models: [] } }, { hold: true }]);
  await focus();
  await waitForCall(p, 'discover', 3);
  // The focus starts another as soon as that one has ended.
  await p.waitForFunction(() => {
    window.dispatchEvent(new Event('focus'));
    return window.__bridge.calls.filter((c) => c.op === 'discover').length >= 4;
  }, null, { polling: 20 });
  assert.equal(await dot.getAttribute('data-connected'), 'false');
  assert.equal(await button(p, 'Attach files').isEnabled(), true);
  await release(p, 'discover', { result: discovery });
  await p.waitForFunction(() => document.querySelector('.connection-label .dot')?.getAttribute('data-connected') === 'true');
});

test('menus, notices, chips and dialogs keep the page usable without sight or a mouse', async (t) => {
  const photo = { id: 'f1', name: 'photo.png', kind: 'image', mime: 'image/png', bytes: 2048 };
  const chats = [summary('a'), summary('b', { connection_id: 'conn-old', pinned: true })];
  const p = await windowWith(t, { chats, snap: { secret_status: 'required' }, extra: { pick_files: { result: [photo] } } });
  await button(p, 'Attach files').click();
  await item(p, 'Image PNG, JPEG').click();
  await p.locator('.composer .chip').waitFor();
  const steps = [
    ['the window', async () => {}],
    ['the files menu', () => button(p, 'Attach files').click()],
    ['the model menu', () => p.getByRole('button', { name: /^Model:/ }).click()],
    ['the actions menu', () => button(p, 'Chat actions').click()],
    ['the rename dialog', () => item(p, 'Rename').click()],
  ];
  for (const [name, step] of steps) {
    await step();
    assert.deepEqual(await accessibilityFindings(p), [], name);
  }
});

test('error details show the raw code and the HTTP status when there is one', async (t) => {
  const cases = [
    [{ error: { code: 'SERVER_BUSY', status: 503 } }, 'SERVER_BUSY · HTTP 503'],
    [{ error: { code: 'ACTIVE_CHAT_LIMIT', status: 0 } }, 'ACTIVE_CHAT_LIMIT'],
    [{ reject: { code: 'not a code', status: 500 } }, 'LOCAL_OPERATION_FAILED'],
  ];
  for (const [answer, shown] of cases) {
    const p = await windowWith(t, { extra: { send: answer } });
    await composer(p).fill('hello');
    await button(p, 'Send').click();
    const note = p.getByRole('alert');
    await note.getByText('Details').click();
    assert.equal((await note.locator('details').innerText()).replace(/\s+/g, ' ').replace(/^Details /, ''), shown);
  }
});

test('both themes and "system" by the preferred scheme, at the three narrow widths', async (t) => {
  const palette = {
    '--bg': ['#fff', '#1b1c20'],
    '--rail': ['#f5f6f8', '#151619'],
    '--fg': ['#252831', '#e9eaf0'],
    '--muted': ['#717987', '#9ba2b0'],
    '--line': ['#e4e7ed', '#34363e'],
    '--hover': ['#e9ecf2', '#2a2d35'],
    '--bubble': ['#edf1f7', '#2b303b'],
    '--accent': ['#2168c8', '#77acff'],
    '--notice': ['#f3f6fb', '#262e3b'],
    '--red': ['#a33636', '#f29a9a'],
    '--green': ['#267657', '#81c2a3'],
  };
  const variables = (p) =>
    p.evaluate((names) => Object.fromEntries(names.map((n) => [n, getComputedStyle(document.documentElement).getPropertyValue(n).trim()])), Object.keys(palette));
  const column = (dark) => Object.fromEntries(Object.entries(palette).map(([n, v]) => [n, v[dark ? 1 : 0]]));
  const preferences = (theme) => ({ preferences: { locale: 'en', theme, output_budget: 1024, preferred_model: null } });

  // "system" follows the operating system's scheme, and the page says both are fine.
  for (const scheme of ['light', 'dark']) {
    const p = await windowWith(t, { snap: preferences('system') });
    await p.emulateMedia({ colorScheme: scheme });
    assert.deepEqual(await variables(p), column(scheme === 'dark'), `system, ${scheme}`);
    assert.equal(await p.evaluate(() => document.documentElement.style.colorScheme), 'light dark');
  }

  const folder = mkdtempSync(join(tmpdir(), 'chat-window-'));
  // Below each breakpoint, not at it.
  const widths = [
    [850, 'static', 272],
    [849, 'static', 232],
    [650, 'static', 232],
    [649, 'static', 196],
    [520, 'static', 196],
    [519, 'fixed', 196],
  ];
  const photo = { id: 'f1', name: 'photo.png', kind: 'image', mime: 'image/png', bytes: 2048 };
  const messages = [message('m1', 'a', 1, { role: 'user', text: 'A question with a picture', attachments: [photo] }), message('m2', 'a', 2, { text: '**Bold** and `code`' })];
  for (const theme of ['light', 'dark']) {
    for (const [width, position, sidebar] of widths) {
      const p = await windowWith(t, {
        chats: [summary('a', { title: 'Layout check', pinned: true }), summary('b', { busy: true })],
        messages,
        snap: preferences(theme),
        extra: { pick_files: { result: [photo] } },
        options: { viewport: { width, height: 640 } },
      });
      // The scheme of the machine must not matter to a chosen theme.
      await p.emulateMedia({ colorScheme: theme === 'dark' ? 'light' : 'dark' });
      assert.deepEqual(await variables(p), column(theme === 'dark'), `${theme} ${width}`);
      const box = await p.locator('.sidebar').evaluate((e) => [getComputedStyle(e).position, e.getBoundingClientRect().width]);
      assert.deepEqual(box, [position, sidebar], `${theme} ${width}`);
      // The composer stays whole beside (or under) the sidebar.
      const composerBox = await p.locator('.composer').boundingBox();
      assert.ok(composerBox.x + composerBox.width <= width, `${theme} ${width}: the composer fits`);
      if (position === 'fixed') {
        // Floating over the workspace: shown, then collapsed to reach what it covers.
        await p.screenshot({ path: join(folder, `chat-window-${theme}-${width}-sidebar.png`) });
        await button(p.locator('.sidebar'), 'Close').click();
        assert.equal(await p.locator('.sidebar').isVisible(), false);
      }
      await button(p, 'Attach files').click();
      await item(p, 'Image PNG, JPEG').click();
      await p.locator('.composer .chip').waitFor();
      await button(p, 'Attach files').click();
      await p.screenshot({ path: join(folder, `chat-window-${theme}-${width}.png`) });
      if (position === 'fixed') {
        await button(p, 'AI Chat').click();
        await p.locator('.sidebar').waitFor();
      }
    }
  }
  t.diagnostic(`screenshots in ${folder}`);
});
