// The chat window's settings dialog in chromium with a scripted bridge: preferences and their
// save (the response limit's range, the keyring fallback, the question before losing a
// draft, clear history), the connection dialog (local mode, keeping the saved key, late test
// results, use and save), the server screen (six reads side by side, each failure blanking its
// part, sign-in and sign-out, server settings, removal, administration), the tracking of long
// operations on playwright's clock, the catalogue and installation plan, profiles with
// conflicts and calibration, and test generations. Management calls are recorded and scripted
// as "management:ACTION". Every page must end without an uncaught error or a policy refusal.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { accessibilityFindings, checkedPage, screenshot } from './lib/browser.js';
import { calls, openChatPage, pageSession, release, script } from './lib/chat_page.js';

const session = pageSession();

const connection = { id: 'conn-1', url: 'http://127.0.0.1:32180', has_key: true, remembered: true };
const discovery = { connection_id: 'conn-1', connected: true, models: [{ id: 'medium-3', can_submit: true }] };
const preferences = { locale: 'en', theme: 'light', output_budget: 1024, preferred_model: null };

function snapshot(extra = {}) {
  return { version: '1.0.4', preferences, connection, secret_status: 'vault', discovery, chats: [], selected_chat: null, data_directory: '/data', ...extra };
}

// Runs in the page before the bridge is installed: management calls go to the script under
// "management:ACTION", so each action has its own answer.
function routeManagement() {
  let installed;
  Object.defineProperty(window, 'webkit', {
    configurable: true,
    get: () => installed,
    set(value) {
      const handler = value.messageHandlers.chat_command;
      const post = handler.postMessage.bind(handler);
      handler.postMessage = (text) => {
        const request = JSON.parse(text);
        return post(request.op === 'management' ? JSON.stringify({ ...request, op: `management:${request.action}` }) : text);
      };
      installed = value;
    },
  });
}

const serverReads = {
  'management:admin_state': { result: { active: false } },
  'management:health': { result: { version: '2.4.0' } },
  'management:discovery': { result: discovery },
  'management:installed': {
    result: { data: [{ kind: 'model', id: 'medium-3-q4', name: 'Medium 3', version: '1.0', model_info: { llm_id: 'medium-3', quantization: 'Q4_K_M' } }, { kind: 'engine', id: 'llama', name: 'Engine' }] },
  },
  'management:status': { result: { engine_busy: true, resident: { model: 'medium-3' } } },
  'management:hardware': { result: { cpu: 'Test CPU 8 cores', memory_bytes: 17179869184 } },
  'management:journal': { result: [] },
};

async function openSettings(t, answers = {}, snap = snapshot()) {
  const p = await checkedPage(t, session.browser);
  const fetched = [];
  p.on('request', (request) => fetched.push(new URL(request.url()).pathname));
  await p.addInitScript(routeManagement);
  await openChatPage(p, session.served, { snapshot: { result: snap }, discover: { result: discovery }, new_chat: { error: { code: 'UNSCRIPTED', status: 0 } }, ...serverReads, ...answers });
  await p.getByText('No chats yet').waitFor();
  // The dialog is its own chunk, fetched when it first opens.
  assert.deepEqual(fetched.filter((path) => path.includes('SettingsDialog')), []);
  await p.getByRole('button', { name: 'Settings' }).click();
  const dialog = p.getByRole('dialog', { name: 'Settings' });
  await dialog.waitFor();
  assert.ok(fetched.some((path) => /\/SettingsDialog-[^/]*\.js$/.test(path)));
  return { p, dialog };
}

const saveButton = (dialog) => dialog.getByRole('button', { name: 'Save', exact: true });

test('the response limit takes 1 to 131,072; Save sends the draft, a new chat opens, then a fresh snapshot and discovery', async (t) => {
  const saved = snapshot({ preferences: { ...preferences, theme: 'dark', output_budget: 131072 } });
  const chat = { id: 'new', title: '', model: 'medium-3', connection_id: 'conn-1', pinned: false, busy: false, draft: '' };
  const { p, dialog } = await openSettings(t, {
    save_settings: { result: saved },
    snapshot: [{ result: snapshot() }, { result: saved }],
    // Start-up makes none (its call fails); the save makes one.
    new_chat: [{ error: { code: 'UNSCRIPTED', status: 0 } }, { result: chat }],
    select_chat: { result: null },
    detail: { result: { chat, messages: [], has_older: false, attachments: [] } },
  });
  const budget = dialog.getByRole('textbox', { name: 'Response limit (tokens)' });
  for (const [value, enabled] of [['0', false], ['131073', false], ['', false], ['12.5', false], ['-3', false], ['1', true], ['131072', true]]) {
    await budget.fill(value);
    assert.equal(await saveButton(dialog).isEnabled(), enabled, `budget ${JSON.stringify(value)}`);
  }
  await dialog.getByRole('combobox', { name: 'Appearance' }).selectOption('dark');
  const languages = await dialog.getByRole('combobox', { name: 'Language' }).locator('option').allInnerTexts();
  assert.equal(languages.length, 15);
  assert.equal(languages[0], 'Automatic');
  assert.ok(languages.includes('Lietuvių') && languages.includes('Svenska'));
  await dialog.getByText('Korvel AI Chat 1.0.4 · Korvel Software').waitFor();

  const before = (await calls(p)).length;
  await saveButton(dialog).click();
  await dialog.waitFor({ state: 'detached' });
  const [save] = await calls(p, 'save_settings');
  assert.deepEqual(save, { op: 'save_settings', preferences: { ...preferences, theme: 'dark', output_budget: 131072 }, ticket: null, remember: true });
  await p.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  // Without an open chat the saved connection gets a new one; then a fresh snapshot and the
  // discovery of its connection.
  await p.waitForFunction((n) => window.__bridge.calls.slice(n).some((c) => c.op === 'discover'), before);
  assert.deepEqual((await calls(p)).slice(before + 1).map((c) => c.op), ['new_chat', 'select_chat', 'detail', 'snapshot', 'discover']);
  await p.getByRole('heading', { level: 1, name: 'New chat' }).waitFor();
});

test('a keyring that cannot keep the key offers the session instead', async (t) => {
  const { p, dialog } = await openSettings(t, { save_settings: [{ error: { code: 'VAULT_UNAVAILABLE', status: 0 } }, { result: snapshot() }] });
  await dialog.getByRole('combobox', { name: 'Appearance' }).selectOption('dark');
  await saveButton(dialog).click();
  const note = dialog.getByRole('alert');
  await note.getByText('Key kept for this session only.', { exact: false }).waitFor();
  await note.getByText('Details').click();
  await note.getByText('VAULT_UNAVAILABLE', { exact: true }).waitFor();
  await note.getByRole('button', { name: 'Keep the key for this session only' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual((await calls(p, 'save_settings')).map((c) => c.remember), [true, false]);
});

test('closing with changes asks first; discarding lets the tested ticket go', async (t) => {
  const tested = { ticket: 'ticket-1', connection: { id: 'conn-2', url: 'http://127.0.0.1:32180', has_key: false, remembered: false }, discovery };
  const { p, dialog } = await openSettings(t, { test_connection: { result: tested }, drop_test: { result: null } });
  // Untouched: Cancel closes at once.
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });

  await p.getByRole('button', { name: 'Settings' }).click();
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  await dialog.getByRole('button', { name: 'Change connection' }).click();
  const connectionDialog = p.getByRole('dialog', { name: 'Change connection' });
  await connectionDialog.getByRole('checkbox', { name: 'Keep the saved key' }).uncheck();
  await connectionDialog.getByRole('button', { name: 'Test connection' }).click();
  await connectionDialog.getByText('The connection works.').waitFor();
  await connectionDialog.getByRole('button', { name: 'Use this connection' }).click();
  await dialog.getByText('Connection chosen. Save the settings to make it active.').waitFor();
  assert.deepEqual(await calls(p, 'drop_test'), [], 'the adopted ticket is kept');

  await p.keyboard.press('Escape');
  const question = p.getByRole('dialog', { name: 'Discard unsaved changes?' });
  await question.getByRole('button', { name: 'Keep editing' }).click();
  await question.waitFor({ state: 'detached' });
  assert.equal(await dialog.isVisible(), true);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await question.getByRole('button', { name: 'Discard' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(await calls(p, 'drop_test'), [{ op: 'drop_test', ticket: 'ticket-1' }]);
  assert.deepEqual(await calls(p, 'save_settings'), []);
});

test('the connection dialog: local mode, keeping the saved key, late results dropped, use and save', async (t) => {
  const tested = (ticket, extra = {}) => ({ ticket, connection: { id: 'conn-1', url: 'http://127.0.0.1:32180', has_key: true, remembered: false, ...extra }, discovery });
  const { p, dialog } = await openSettings(t, {
    test_connection: { hold: true },
    drop_test: { result: null },
    save_settings: { result: snapshot() },
  });
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  await dialog.getByRole('button', { name: 'Change connection' }).click();
  const c = p.getByRole('dialog', { name: 'Change connection' });
  const address = c.getByRole('textbox', { name: 'Server address' });
  const key = c.getByLabel('Client key');
  const keep = c.getByRole('checkbox', { name: 'Keep the saved key' });
  assert.equal(await c.getByRole('radio', { name: 'On this computer' }).isChecked(), true, 'a loopback address starts in local mode');
  assert.equal(await keep.isChecked(), true);

  // Keeping the key: a null key and keep_key true.
  await c.getByRole('button', { name: 'Test connection' }).click();
  await p.waitForFunction(() => window.__bridge.held.length === 1);
  assert.deepEqual((await calls(p, 'test_connection'))[0], { op: 'test_connection', url: 'http://127.0.0.1:32180', key: null, keep_key: true, base_ticket: null });

  // The address changes while the test runs: its late result is dropped and released.
  await address.fill('https://ai.example.com');
  assert.equal(await keep.isDisabled(), true, 'keep-key needs the saved address');
  await release(p, 'test_connection', { result: tested('late') });
  await p.waitForFunction(() => window.__bridge.calls.some((c) => c.op === 'drop_test' && c.ticket === 'late'));
  assert.equal(await c.getByText('The connection works.').count(), 0);
  assert.equal(await c.getByRole('button', { name: 'Use this connection' }).isDisabled(), true);

  // Another origin empties the key; local mode sets the loopback address and clears both.
  await key.fill('secret-key');
  await address.fill('https://other.example.com');
  assert.equal(await key.inputValue(), '');
  await key.fill('secret-key');
  await c.getByRole('radio', { name: 'On another computer' }).check();
  await c.getByRole('radio', { name: 'On this computer' }).check();
  assert.equal(await address.inputValue(), 'http://127.0.0.1:32180');
  assert.equal(await key.inputValue(), '');
  assert.equal(await keep.isChecked(), false);

  // A new key, not remembered: tested, used and saved with its ticket.
  await key.fill('new-key');
  await c.getByRole('checkbox', { name: 'Keep the key in the system vault' }).uncheck();
  await c.getByRole('button', { name: 'Test connection' }).click();
  await p.waitForFunction(() => window.__bridge.held.length === 1);
  assert.deepEqual((await calls(p, 'test_connection'))[1], { op: 'test_connection', url: 'http://127.0.0.1:32180', key: 'new-key', keep_key: false, base_ticket: null });
  await release(p, 'test_connection', { result: tested('fresh', { id: 'conn-9' }) });
  await c.getByText('The connection works.').waitFor();
  await c.getByRole('button', { name: 'Use this connection' }).click();
  await c.waitFor({ state: 'detached' });
  // Server calls now go through the tested connection's ticket.
  await p.waitForFunction(() => window.__bridge.calls.some((c) => c.op === 'management:health' && c.ticket === 'fresh'));
  await saveButton(dialog).click();
  await dialog.waitFor({ state: 'detached' });
  const [save] = await calls(p, 'save_settings');
  assert.equal(save.ticket, 'fresh');
  assert.equal(save.remember, false);
  assert.deepEqual((await calls(p, 'drop_test')).map((d) => d.ticket), ['late'], 'the saved ticket is not dropped');
});

test('the server screen reads six parts side by side, and a failure blanks only its own part', async (t) => {
  const failing = { error: { code: 'SERVER_UNREACHABLE', status: 0 } };
  const cases = [
    { name: 'all answer', answers: {}, shows: ['2.4.0', 'API · Connected', 'Inference · Ready', 'Engine busy', 'Medium 3', 'Test CPU 8 cores', '16.0 GiB'], note: false },
    { name: 'health fails', answers: { 'management:health': failing }, shows: ['API · Disconnected', 'Medium 3', 'Test CPU 8 cores'], hides: ['2.4.0'], note: false },
    { name: 'status fails', answers: { 'management:status': failing }, shows: ['2.4.0', 'Medium 3'], hides: ['Engine busy', 'Loaded'], note: false },
    { name: 'hardware fails', answers: { 'management:hardware': failing }, shows: ['2.4.0', 'Medium 3'], hides: ['Test CPU 8 cores', '16.0 GiB'], note: false },
    { name: 'discovery fails', answers: { 'management:discovery': failing }, shows: ['Inference · Unavailable', 'Medium 3', 'Test CPU 8 cores'], note: true },
    { name: 'installed fails', answers: { 'management:installed': failing }, shows: ['2.4.0', 'Inference · Ready'], hides: ['Medium 3'], note: true },
    { name: 'journal fails', answers: { 'management:journal': failing }, shows: ['2.4.0', 'Medium 3'], note: true },
  ];
  for (const c of cases) {
    const { p, dialog } = await openSettings(t, c.answers);
    await dialog.getByRole('tab', { name: 'Local AI' }).click();
    await p.waitForFunction(() => ['health', 'discovery', 'installed', 'status', 'hardware', 'journal'].every((a) => window.__bridge.calls.some((c) => c.op === `management:${a}`)));
    await dialog.getByText('API ·', { exact: false }).waitFor();
    await dialog.getByText('Inference ·', { exact: false }).waitFor();
    await dialog.locator('details.resources summary').click();
    for (const text of c.shows) await dialog.getByText(text, { exact: false }).first().waitFor({ timeout: 5000 });
    for (const text of c.hides ?? []) assert.equal(await dialog.getByText(text, { exact: true }).count(), 0, `${c.name}: ${text}`);
    assert.equal(await dialog.getByRole('alert').count(), c.note ? 1 : 0, c.name);
    const reads = (await calls(p)).filter((r) => r.op.startsWith('management:') && r.op !== 'management:admin_state');
    assert.deepEqual(reads.map((r) => r.op).sort(), ['discovery', 'hardware', 'health', 'installed', 'journal', 'status'].map((a) => `management:${a}`));
    for (const r of reads) assert.deepEqual([r.connection_id, r.use_admin, r.args], ['conn-1', false, {}], c.name);
    await p.closeAll();
  }
});

test('the six reads are asked together, before any answers', async (t) => {
  const held = Object.fromEntries(['health', 'discovery', 'installed', 'status', 'hardware', 'journal'].map((a) => [`management:${a}`, { hold: true }]));
  const { p, dialog } = await openSettings(t, held);
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  await p.waitForFunction(() => window.__bridge.held.length === 6);
  await release(p, 'management:installed', serverReads['management:installed']);
  await dialog.getByText('Medium 3').waitFor();
  assert.equal(await dialog.getByText('2.4.0').count(), 0);
});

test('server values are shown as text, never as markup', async (t) => {
  const hostile = '<img src=x onerror="window.__owned=1"><b>bold</b>';
  const { p, dialog } = await openSettings(t, {
    'management:health': { result: { version: hostile } },
    'management:installed': { result: { data: [{ kind: 'model', id: 'evil', name: hostile, version: '<script>window.__owned=2</script>' }] } },
    'management:journal': { result: [{ reference: 'r1', target: hostile, status: 'running' }] },
  });
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  await dialog.locator('.models li').getByText(hostile).waitFor();
  assert.equal(await dialog.getByText(hostile).count(), 3);
  assert.equal(await dialog.locator('img:not(.server-icon), b, script').count(), 0);
  assert.equal(await p.evaluate(() => window.__owned), undefined);
});

test('sign-in sets the administrator flag for later calls; sign-out clears it, also when it fails', async (t) => {
  for (const logout of [{ result: null }, { error: { code: 'SERVER_UNREACHABLE', status: 0 } }]) {
    const { p, dialog } = await openSettings(t, {
      'management:login': [{ error: { code: 'INVALID_CREDENTIALS', status: 401 } }, { result: null }],
      'management:logout': logout,
    });
    await dialog.getByRole('tab', { name: 'Local AI' }).click();
    await dialog.getByRole('button', { name: 'Sign in' }).click();
    const login = p.getByRole('dialog', { name: 'Sign in' });
    await login.getByText('The administrator session is temporary. Sign in again when it has ended.').waitFor();
    await login.getByRole('textbox', { name: 'User name' }).fill('admin');
    const password = login.getByLabel('Password');
    await password.fill('wrong');
    await login.getByRole('button', { name: 'Sign in' }).click();
    await login.getByText('The user name or password is wrong.').waitFor();
    assert.equal(await password.inputValue(), '', 'the password is not kept');
    await login.getByText('Details').click();
    await login.getByText('INVALID_CREDENTIALS · HTTP 401').waitFor();
    await password.fill('right');
    await login.getByRole('button', { name: 'Sign in' }).click();
    await login.waitFor({ state: 'detached' });
    assert.deepEqual((await calls(p, 'management:login')).map((c) => [c.args, c.use_admin]), [
      [{ username: 'admin', password: 'wrong' }, false],
      [{ username: 'admin', password: 'right' }, false],
    ]);
    // The screen is read again with the session.
    await p.waitForFunction(() => window.__bridge.calls.some((c) => c.op === 'management:journal' && c.use_admin === true));
    const before = (await calls(p)).length;
    await dialog.getByRole('button', { name: 'Sign out' }).click();
    await dialog.getByRole('button', { name: 'Sign in' }).waitFor();
    await p.waitForFunction((n) => window.__bridge.calls.slice(n).some((c) => c.op === 'management:health'), before);
    const afterwards = (await calls(p)).slice(before);
    assert.equal(afterwards[0].op, 'management:logout');
    assert.equal(afterwards[0].use_admin, true);
    assert.ok(afterwards.slice(1).every((c) => c.use_admin === false));
    if ('error' in logout) await dialog.getByRole('alert').getByText('The server could not be reached.', { exact: false }).waitFor();
    await p.closeAll();
  }
});

test('an active session on the server starts the screen signed in', async (t) => {
  const { p, dialog } = await openSettings(t, { 'management:admin_state': { result: { active: true } } });
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  await dialog.getByRole('button', { name: 'Sign out' }).waitFor();
  const [state] = await calls(p, 'management:admin_state');
  assert.equal('use_admin' in state, false, 'the session question is asked without it');
  await p.waitForFunction(() => window.__bridge.calls.some((c) => c.op === 'management:health' && c.use_admin === true));
});

test('server settings: the idle time-out is 0 or 10 to 86,400; Apply sends the revision; a failure offers the server settings again', async (t) => {
  const loaded = { revision: 7, idle_timeout_seconds: 300, diagnostic_logs: false };
  const { p, dialog } = await openSettings(t, {
    'management:settings': [{ result: loaded }, { result: { ...loaded, revision: 8, idle_timeout_seconds: 86400 } }, { result: { ...loaded, revision: 9, idle_timeout_seconds: 60 } }],
    'management:save_server_settings': [{ result: null }, { error: { code: 'REVISION_CONFLICT', status: 409 } }],
  });
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  await dialog.getByText('Medium 3').waitFor();
  await dialog.getByRole('button', { name: 'Advanced' }).click();
  const s = p.getByRole('dialog', { name: 'Advanced' });
  const idle = s.getByRole('textbox', { name: 'Unload after idle time (seconds)' });
  await s.getByText('These settings belong to the server: a change affects every application that uses it.').waitFor();
  assert.equal(await idle.inputValue(), '300');
  const apply = s.getByRole('button', { name: 'Apply' });
  for (const [value, enabled] of [['5', false], ['9', false], ['86401', false], ['', false], ['0', true], ['10', true], ['86400', true]]) {
    await idle.fill(value);
    assert.equal(await apply.isEnabled(), enabled, `idle ${value}`);
  }
  await s.getByRole('checkbox', { name: 'Record diagnostic logs' }).check();
  await apply.click();
  await s.getByText('Saved').waitFor();
  assert.deepEqual((await calls(p, 'management:save_server_settings'))[0].args, { revision: 7, idle_timeout_seconds: 86400, diagnostic_logs: true });
  // The reloaded revision goes with the next change; the server refuses it.
  await idle.fill('0');
  await apply.click();
  await s.getByRole('alert').waitFor();
  assert.equal((await calls(p, 'management:save_server_settings'))[1].args.revision, 8);
  await s.getByRole('button', { name: 'Load from server' }).click();
  await p.waitForFunction(() => document.querySelector('[role=dialog][aria-label="Advanced"] input')?.value === '60');
  assert.equal(await s.getByRole('alert').count(), 0);
});

// Polls the page's recorded calls from here (the page's own timers may be paused).
async function callsReach(p, op, count) {
  for (let i = 0; i < 250; i++) {
    const made = await calls(p, op);
    if (made.length >= count) return made;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.fail(`${op} was called fewer than ${count} times`);
}

const operation = (status, extra = {}) => ({ result: { record: {}, operation: { status, phase: null, bytes: null, total: null, result: null, error: null, ...extra } } });

test('tracking asks at once and every 1200 ms until a final status; resume, cancel and dismiss', async (t) => {
  const record = { reference: 'r1', target: 'Medium 3', origin: 'http://127.0.0.1:32180', kind: 'installation', operation_id: 'op-1', status: 'running', error: null };
  const p = await checkedPage(t, session.browser);
  await p.clock.install();
  await p.addInitScript(routeManagement);
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot() },
    discover: { result: discovery },
    new_chat: { error: { code: 'UNSCRIPTED', status: 0 } },
    ...serverReads,
    'management:journal': [{ result: [record] }, { result: [] }],
    'management:track': [
      operation('running', { phase: 'downloading', bytes: 50, total: 200 }),
      { error: { code: 'OPERATION_CONNECTION_REQUIRED', status: 0 } },
      operation('running', { phase: 'verifying', bytes: 200, total: 200 }),
      operation('running', { phase: 'verifying', bytes: 200, total: 200 }),
      operation('cancelled'),
    ],
    'management:resume_operation': { result: record },
    'management:cancel_operation': [{ result: { accepted: false } }, { result: { accepted: true } }],
    'management:forget_operation': { result: null },
  });
  await p.getByText('No chats yet').waitFor();
  await p.getByRole('button', { name: 'Settings' }).click();
  const dialog = p.getByRole('dialog', { name: 'Settings' });
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  const row = dialog.getByRole('button', { name: /Medium 3.*Running.*Follow/ });
  await row.waitFor();
  await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
  await row.click();
  const d = p.getByRole('dialog', { name: 'Progress' });
  await d.getByText('Downloading').waitFor();
  await d.getByText('25 %').waitFor();
  await d.getByText('The operation continues on the server, even when this window is closed.').waitFor();
  assert.deepEqual((await calls(p, 'management:track'))[0].reference, 'r1');

  // The next question comes 1200 ms after the answer; its failure offers resuming.
  await p.clock.runFor(1199);
  assert.equal((await calls(p, 'management:track')).length, 1);
  await p.clock.runFor(1);
  await d.getByRole('button', { name: 'Resume tracking' }).click();
  const [resume] = await callsReach(p, 'management:resume_operation', 1);
  assert.equal(resume.reference, 'r1');
  await callsReach(p, 'management:track', 3);
  await d.getByText('Verifying').first().waitFor();

  // An unconfirmed cancel is an error; a confirmed one shows the cancelling state until the end.
  await d.getByRole('button', { name: 'Cancel' }).click();
  await d.getByRole('alert').getByText('Details').click();
  await d.getByText('CANCELLATION_NOT_CONFIRMED').waitFor();
  await d.getByRole('button', { name: 'Cancel' }).click();
  await d.getByText('Cancelling…').waitFor();
  await d.getByText('Cancellation requested. The server has not confirmed it yet.').waitFor();
  assert.equal(await d.getByRole('button', { name: 'Cancel' }).count(), 0);
  await p.clock.runFor(1200);
  await callsReach(p, 'management:track', 4);
  await p.clock.runFor(1200);
  await d.getByText('Cancelled').waitFor();
  await p.clock.runFor(6000);
  assert.equal((await calls(p, 'management:track')).length, 5, 'a final status ends the tracking');

  await d.getByRole('button', { name: 'Dismiss' }).click();
  const question = p.getByRole('dialog', { name: 'Local only' });
  await question.getByText('The operation continues on the server, even when this window is closed.').waitFor();
  await question.getByRole('button', { name: 'Dismiss' }).click();
  await d.waitFor({ state: 'detached' });
  assert.equal((await calls(p, 'management:forget_operation'))[0].reference, 'r1');
  await callsReach(p, 'management:journal', 2);
  assert.equal(await dialog.getByRole('button', { name: /Medium 3.*Cancelled/ }).count(), 0);
});

test('the catalogue lists models not installed; the plan says why it cannot install; Download starts the tracked installation', async (t) => {
  const offers = [
    { kind: 'model', id: 'medium-3-q4', name: 'Medium 3', version: '1.0' },
    { kind: 'model', id: 'advanced-2', name: 'Advanced 2', version: '2.1', model_info: { llm_id: 'advanced-2', quantization: 'Q8_0' }, memory: { minimum_ram_bytes: 8589934592 }, download_bytes: 5368709120, license: 'Apache-2.0' },
    { kind: 'model', id: 'mini-1', name: 'Mini 1' },
    { kind: 'engine', id: 'llama-b2', name: 'Engine' },
  ];
  const plan = (extra) => ({
    offer: { id: 'advanced-2' },
    engine: { id: 'llama-b1' },
    engines: [{ id: 'llama-b1', name: 'Engine', version: 'b1' }, { id: 'llama-b2', name: 'Engine', version: 'b2' }],
    model_download_bytes: 5368709120,
    engine_reused: false,
    engine_download_bytes: 104857600,
    total_download_bytes: 5473566720,
    plan_token: 'plan-1',
    capacity: { state: 'sufficient', volumes: [{ id: 'v1', display_name: 'Data', available_bytes: 107374182400, required_peak_additional_bytes: 10737418240, locations: [{ path: '/var/lib/korvel/models', exists: true }, { path: '/var/lib/korvel/engines/llama-b2', exists: false }] }] },
    ...extra,
  });
  const started = { reference: 'r9', target: 'Advanced 2', origin: 'http://127.0.0.1:32180', kind: 'installation', operation_id: 'op-9', status: 'running' };
  const { p, dialog } = await openSettings(t, {
    'management:catalog': { result: { catalog: { offers } } },
    'management:refresh_catalog': { result: { catalog: { offers: [...offers, { kind: 'model', id: 'basic-5', name: 'Basic 5' }] } } },
    'management:preview': [
      { result: plan({ can_install: false, reason: 'INSTALLATION_SPACE_REQUIRED' }) },
      { result: plan({ can_install: false, reason: 'ENGINE_OFFER_MISSING' }) },
      { result: plan({ engine: { id: 'llama-b2' }, engine_reused: true, can_install: true, reason: null, plan_token: 'plan-2' }) },
    ],
    'management:install': { result: started },
    'management:track': operation('running', { phase: 'downloading', bytes: 1, total: 4 }),
  });
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  await dialog.getByRole('button', { name: 'Add a model' }).click();
  const c = p.getByRole('dialog', { name: 'Catalog' });
  const shown = () => c.locator('li[data-offer]').evaluateAll((rows) => rows.map((r) => r.dataset.offer));
  await c.locator('li[data-offer="advanced-2"]').waitFor();
  assert.deepEqual(await shown(), ['advanced-2', 'mini-1'], 'installed models and engines are not offered');
  await c.getByRole('button', { name: 'Refresh' }).click();
  await c.locator('li[data-offer="basic-5"]').waitFor();
  assert.equal((await calls(p, 'management:refresh_catalog')).length, 1);
  await c.locator('li[data-offer="advanced-2"]').getByText('Download: 5 GiB · Minimum RAM: 8 GiB · License: Apache-2.0').waitFor();
  await c.getByRole('searchbox', { name: 'Search' }).fill('ADVANCED');
  assert.deepEqual(await shown(), ['advanced-2']);

  await c.getByRole('button', { name: 'Download' }).click();
  const plan1 = p.getByRole('dialog', { name: 'Install model' });
  await plan1.getByText('The server does not have enough free disk space for this installation.').waitFor();
  await plan1.getByText('INSTALLATION_SPACE_REQUIRED', { exact: false }).waitFor();
  assert.equal(await plan1.getByRole('button', { name: 'Download' }).isDisabled(), true);
  assert.deepEqual((await calls(p, 'management:preview'))[0].args, { offer: 'advanced-2' });
  await plan1.getByRole('button', { name: 'Cancel' }).click();

  await c.getByRole('button', { name: 'Download' }).click();
  await plan1.getByText('The installation cannot start as planned.').waitFor();
  // Choosing the other engine asks for its plan.
  await plan1.getByRole('combobox', { name: 'Engine' }).selectOption('llama-b2');
  await plan1.getByText('The installed engine is reused').waitFor();
  assert.deepEqual((await calls(p, 'management:preview'))[2].args, { offer: 'advanced-2', engine: 'llama-b2' });
  await plan1.getByText('Available: 100 GiB · Needed at most: 10 GiB').waitFor();
  await plan1.getByText('Server path: /var/lib/korvel/models').waitFor();
  await plan1.getByText('Planned path: /var/lib/korvel/engines/llama-b2').waitFor();
  await plan1.getByRole('button', { name: 'Download' }).click();
  const tracking = p.getByRole('dialog', { name: 'Progress' });
  await tracking.getByText('Advanced 2').waitFor();
  await tracking.getByText('25 %').waitFor();
  assert.deepEqual((await calls(p, 'management:install'))[0].args, { offer: 'advanced-2', engine: 'llama-b2', plan_token: 'plan-2' });
  assert.equal((await calls(p, 'management:track'))[0].reference, 'r9');
});

test('the profile dialog: ranges, derived GPU settings, revision conflicts and calibration results', async (t) => {
  const profile = (extra = {}) => ({ result: { profile: { revision: 3, engine: 'llama-b1', backend: 'cuda', device: null, context: 4096, threads: 0, batch: 512, gpu_layers: 20, ...extra } } });
  const conflict = { error: { code: 'REVISION_CONFLICT', status: 409 } };
  const calibration = { reference: 'c1', target: 'Medium 3', origin: 'http://127.0.0.1:32180', kind: 'calibration', operation_id: 'op-c', status: 'running' };
  const { p, dialog } = await openSettings(t, {
    'management:profile': [profile(), profile({ revision: 4, context: 2048 }), profile({ revision: 5, context: 1024, threads: 6 }), profile({ revision: 6, context: 8192 })],
    'management:backends': {
      result: { backends: [{ backend: 'cpu', availability: 'available', devices: [] }, { backend: 'cuda', availability: 'available', devices: ['GPU0'] }, { backend: 'vulkan', availability: 'unavailable', devices: [], reason: 'no driver' }] },
    },
    'management:save_profile': [conflict, conflict, { result: null }],
    'management:calibrate': { result: calibration },
    'management:track': [
      operation('running', { result: { candidate: 12, backend: 'vulkan', device: null, context: 8192 } }),
      operation('completed', { result: { gpu_layers: 33, backend: 'vulkan', context: 8192 } }),
      operation('completed', { result: { gpu_layers: 33, backend: 'cuda', context: 8192, applies_to: 'draft_only' } }),
    ],
  });
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  await dialog.getByRole('button', { name: 'Configure' }).click();
  const d = p.getByRole('dialog', { name: 'Configure' });
  const layers = d.getByRole('textbox', { name: 'GPU layers' });
  await layers.waitFor();
  // No gpu_settings: CUDA below 999 layers is custom with the profile's 20.
  assert.equal(await layers.inputValue(), '20');
  assert.equal(await d.getByRole('radio', { name: 'Custom' }).isChecked(), true);
  await p.waitForFunction(() => [...document.querySelectorAll('option')].some((o) => o.value === 'vulkan' && o.disabled));
  assert.deepEqual((await calls(p, 'management:backends'))[0].args, { model: 'medium-3-q4', engine: 'llama-b1' });

  await d.getByText('Advanced').click();
  const apply = d.getByRole('button', { name: 'Apply' });
  const fields = {
    context: d.getByRole('textbox', { name: 'Default context' }),
    batch: d.getByRole('textbox', { name: 'Batch size' }),
    layers,
  };
  await d.getByRole('checkbox', { name: 'Automatic' }).uncheck();
  fields.threads = d.getByRole('textbox', { name: 'Threads' });
  // Custom threads need a number.
  assert.equal(await apply.isEnabled(), false);
  await fields.threads.fill('8');
  const table = [
    ['context', '511', false, '4096'],
    ['context', '262144', true, '4096'],
    ['threads', '513', false, '8'],
    ['threads', '0', false, '8'],
    ['threads', '512', true, '8'],
    ['batch', '31', false, '512'],
    ['batch', '8192', true, '512'],
    ['layers', '1000', false, '20'],
    ['layers', '0', true, '20'],
  ];
  for (const [field, value, enabled, valid] of table) {
    await fields[field].fill(value);
    assert.equal(await apply.isEnabled(), enabled, `${field} ${value}`);
    await fields[field].fill(valid);
  }
  assert.equal(await apply.isEnabled(), true);

  // A conflict shows the server's profile; taking it replaces the draft.
  await apply.click();
  const view = d.getByRole('group', { name: 'Load from server' });
  await view.waitFor();
  assert.deepEqual((await calls(p, 'management:save_profile'))[0].args.profile.revision, 3);
  await view.getByRole('cell', { name: '2048' }).waitFor();
  await view.getByRole('button', { name: 'Load from server' }).click();
  assert.equal(await fields.context.inputValue(), '2048');
  await fields.context.fill('8192');
  await apply.click();
  await view.getByRole('cell', { name: '1024' }).waitFor();
  // Reconciling keeps the draft's fields on the server's revision.
  await view.getByRole('button', { name: 'Apply my changes to the server version' }).click();
  assert.equal(await fields.context.inputValue(), '8192');
  await apply.click();
  await d.getByText('It applies to requests started from now on.', { exact: false }).waitFor();
  const saves = (await calls(p, 'management:save_profile')).map((c) => c.args.profile);
  assert.deepEqual(saves.map((s) => [s.revision, s.context, s.threads, s.backend, s.gpu_layers]), [
    [3, 4096, 8, 'cuda', 20],
    [4, 8192, 0, 'cuda', 20],
    [5, 8192, 0, 'cuda', 20],
  ]);
  assert.deepEqual(saves[2].gpu_settings, { cuda: { mode: 'custom', layers: 20 }, vulkan: { mode: 'maximum', layers: 999 } });

  // A result for another backend is inconclusive and changes nothing.
  await d.getByRole('button', { name: 'Determine automatically' }).click();
  const tracking = p.getByRole('dialog', { name: 'Progress' });
  await tracking.getByText('Currently testing ngl = 12').waitFor();
  await tracking.getByText('Completed').waitFor();
  await tracking.getByText('Result: GPU layers 33 · Context 8192').waitFor();
  assert.deepEqual((await calls(p, 'management:calibrate'))[0].args.backend, 'cuda');
  await tracking.getByRole('button', { name: 'Use result' }).click();
  await d.getByRole('alert').getByText('Details').click();
  await d.getByText('CALIBRATION_INCONCLUSIVE').waitFor();
  assert.equal(await layers.inputValue(), '20');
  await d.getByRole('button', { name: 'Determine automatically' }).click();
  await tracking.getByRole('button', { name: 'Use result' }).click();
  await d.getByText('The result was put into the draft.', { exact: false }).waitFor();
  assert.equal(await layers.inputValue(), '33');

  // Unsaved: closing asks.
  await d.getByRole('button', { name: 'Close' }).click();
  await p.getByRole('dialog', { name: 'Discard unsaved changes?' }).getByRole('button', { name: 'Discard' }).click();
  await d.waitFor({ state: 'detached' });
});

test('a test generation keeps one request id, stops on request and when closed', async (t) => {
  const { p, dialog } = await openSettings(t, { 'management:probe': { hold: true }, 'management:stop_probe': { result: null } });
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  await dialog.getByRole('button', { name: 'Test', exact: true }).click();
  const d = p.getByRole('dialog', { name: 'Test' });
  const prompt = d.getByRole('textbox', { name: 'Prompt' });
  assert.equal(await prompt.inputValue(), 'OK');
  await prompt.fill('  ');
  assert.equal(await d.getByRole('button', { name: 'Test' }).isDisabled(), true);
  await prompt.fill('Hello');
  await d.getByRole('button', { name: 'Test' }).click();
  await d.getByRole('button', { name: 'Stop' }).click();
  await release(p, 'management:probe', { result: { text: '', status: 'completed' } });
  await d.getByText('The model returned an empty answer.').waitFor();
  await d.getByRole('button', { name: 'Close' }).click();
  await d.waitFor({ state: 'detached' });
  const [probe] = await calls(p, 'management:probe');
  assert.deepEqual({ ...probe.args, request_id: 'x' }, { model: 'medium-3', text: 'Hello', request_id: 'x' });
  assert.match(probe.args.request_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const stops = await callsReach(p, 'management:stop_probe', 2);
  assert.deepEqual(stops.map((s) => s.args), [{ request_id: probe.args.request_id }, { request_id: probe.args.request_id }]);
});

test('a preferred model the server no longer lists stays chosen and is marked absent', async (t) => {
  const { dialog } = await openSettings(t, {}, snapshot({ preferences: { ...preferences, preferred_model: 'gone-1' } }));
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  const choice = dialog.getByRole('combobox', { name: 'Preferred model' });
  await dialog.getByText('The chosen model cannot take this request. Choose another model.').waitFor();
  assert.equal(await choice.inputValue(), 'gone-1');
  assert.equal(await choice.locator('option:checked').innerText(), 'gone-1 · Not available');
});

test('removing a model asks first and needs the server to say it was removed; administration opens after a confirmation', async (t) => {
  const { p, dialog } = await openSettings(t, {
    'management:remove_model': [{ result: { removed: false } }, { result: { removed: true } }],
    open_link: { result: null },
  });
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  for (const shown of ['The request failed.', null]) {
    await dialog.getByRole('button', { name: 'Remove' }).click();
    const question = p.getByRole('dialog', { name: 'Remove this model from the server?' });
    await question.getByText('Medium 3').waitFor();
    await question.getByRole('button', { name: 'Remove' }).click();
    await question.waitFor({ state: 'detached' });
    if (shown) {
      await dialog.getByRole('alert').getByText(shown).waitFor();
      await dialog.getByRole('alert').getByText('Details').click();
      await dialog.getByText('INVALID_SERVER_RESPONSE').waitFor();
    }
  }
  assert.deepEqual((await calls(p, 'management:remove_model')).map((c) => c.args), [{ model: 'medium-3-q4' }, { model: 'medium-3-q4' }]);

  await dialog.getByRole('button', { name: 'Open link' }).click();
  const confirm = p.getByRole('dialog', { name: 'Open this link in your browser?' });
  await confirm.getByText('http://127.0.0.1:32180/').waitFor();
  assert.deepEqual(await calls(p, 'open_link'), []);
  await confirm.getByRole('button', { name: 'Open link' }).click();
  await callsReach(p, 'open_link', 1);
  assert.deepEqual(await calls(p, 'open_link'), [{ op: 'open_link', url: 'http://127.0.0.1:32180/' }]);
});

test('the dialog and its server screen are usable without sight or a mouse, in both themes', async (t) => {
  for (const theme of ['light', 'dark']) {
    const { p, dialog } = await openSettings(t, {}, snapshot({ preferences: { ...preferences, theme } }));
    assert.deepEqual(await accessibilityFindings(p), [], `${theme} general`);
    await screenshot(p, `chat-settings-general-${theme}`);
    await dialog.getByRole('tab', { name: 'Local AI' }).click();
    await dialog.getByText('Medium 3').waitFor();
    assert.deepEqual(await accessibilityFindings(p), [], `${theme} server`);
    await screenshot(p, `chat-settings-server-${theme}`);
    await p.closeAll();
  }
});

test('clear history waits for running replies, then closes the dialog and asks the window’s own question', async (t) => {
  const busyChat = { id: 'a', title: 'Chat a', model: 'medium-3', connection_id: 'conn-1', pinned: false, busy: true, draft: '' };
  for (const busy of [true, false]) {
    const chat = { ...busyChat, busy };
    const p = await checkedPage(t, session.browser);
    await p.addInitScript(routeManagement);
    await openChatPage(p, session.served, {
      snapshot: { result: snapshot({ chats: [chat], selected_chat: 'a' }) },
      discover: { result: discovery },
      select_chat: { result: null },
      detail: { result: { chat, messages: [], has_older: false, attachments: [] } },
      ...serverReads,
    });
    await p.getByRole('heading', { level: 1, name: 'Chat a' }).waitFor();
    await p.getByRole('button', { name: 'Settings' }).click();
    const dialog = p.getByRole('dialog', { name: 'Settings' });
    const clear = dialog.getByRole('button', { name: 'Clear history' });
    assert.equal(await clear.isDisabled(), busy);
    if (!busy) {
      await clear.click();
      await dialog.waitFor({ state: 'detached' });
      await p.getByRole('dialog').getByText('Clear the whole history?').waitFor();
      assert.deepEqual(await calls(p, 'clear_history'), [], 'nothing is cleared before the answer');
    }
    await p.closeAll();
  }
});

test('a test result that arrives after the connection dialog closed is let go', async (t) => {
  const { p, dialog } = await openSettings(t, { test_connection: { hold: true }, drop_test: { result: null } });
  await dialog.getByRole('tab', { name: 'Local AI' }).click();
  await dialog.getByRole('button', { name: 'Change connection' }).click();
  const c = p.getByRole('dialog', { name: 'Change connection' });
  await c.getByRole('button', { name: 'Test connection' }).click();
  await p.waitForFunction(() => window.__bridge.held.length === 1);
  await c.getByRole('button', { name: 'Close' }).click();
  await c.waitFor({ state: 'detached' });
  await release(p, 'test_connection', { result: { ticket: 'after-close', connection, discovery } });
  await callsReach(p, 'drop_test', 1);
  assert.deepEqual(await calls(p, 'drop_test'), [{ op: 'drop_test', ticket: 'after-close' }]);
  assert.equal(await dialog.getByText('Connection chosen.', { exact: false }).count(), 0);
});
