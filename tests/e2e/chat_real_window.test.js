// The real chat program in its window with the real server, driven only through the page's
// own controls (clicks and typing through the automation socket's "eval"): a connection
// typed into the settings, tested, used and saved; a turn whose reply streams in and renders
// as Markdown; a dropped file's chip; the dark theme; the administrator's sign-in, the idle
// time-out, a calibration on the stand-in engine's GPU and an installation from the stand-in
// catalog service, each followed to its end in the page; and the close button during a
// reply. Screenshots go to a temporary folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { sqlite3 } from './lib/chat_core.js';
import { ChatWindow, desktopSession } from './lib/chat_window.js';
import { installModel } from './lib/installed.js';
import { catalogSetUp } from './lib/installations.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';

const password = 'correct horse battery';
const profile = { revision: 1, engine: 'standin-engine', backend: 'cpu', device: null, gpu_layers: 0, context: 4096, threads: 1, batch: 512 };
// One simulated GPU on which 300 of the model's 999 layers fit.
const gpuKnobs = { layers: 999, layer_limit: 300, devices: [{ name: 'CUDA0', pci: '0000:01:00.0' }] };
const reply = '## Result\n\nThe answer is **bold** and `inline code`.\n\n- first point\n- second point\n';

// Runs in the page: finds dialogs by their accessible name and controls by theirs, and acts
// on them as a user would (a click, typing that React hears). Only controls of the named
// dialog count, or of the window itself when the name is null.
function driver() {
  const labelOf = (d) =>
    d.getAttribute('aria-label') ?? document.getElementById(d.getAttribute('aria-labelledby') ?? '')?.textContent?.trim() ?? '';
  const dialogs = () => [...document.querySelectorAll('[role="dialog"]')];
  const scope = (label) => {
    if (label === null) return document.body;
    const found = dialogs().filter((d) => labelOf(d) === label);
    if (found.length === 0) throw new Error(`no dialog "${label}"; open: ${JSON.stringify(dialogs().map(labelOf))}`);
    return found.at(-1);
  };
  const own = (root, el) => (root === document.body ? !el.closest('[role="dialog"]') : el.closest('[role="dialog"]') === root);
  const nameOf = (el) => el.getAttribute('aria-label') ?? el.textContent.trim();
  const within = (label, selector) => {
    const root = scope(label);
    const place = selector ? root.querySelector(selector) : root;
    if (!place) throw new Error(`no ${selector} in "${label}"`);
    return { root, place };
  };
  const control = (label, selector, match, what) => {
    const { root, place } = within(label, null);
    const found = [...place.querySelectorAll(selector)].filter((el) => own(root, el) && match(el));
    if (found.length === 0) throw new Error(`no ${what} in "${label}"`);
    return found[0];
  };
  const type = (el, value) => {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set;
    setter.call(el, value);
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
  };
  return {
    open: (label) => dialogs().some((d) => labelOf(d) === label),
    dialogs: () => dialogs().map(labelOf),
    // Clicks the enabled button (or tab) called `name`, inside the element `inside` when
    // given; false while there is none yet.
    click(label, name, inside) {
      const root = scope(label);
      const place = inside ? root.querySelector(inside) : root;
      if (!place) return false;
      const button = [...place.querySelectorAll('button')].find((b) => own(root, b) && nameOf(b) === name && !b.disabled);
      if (!button) return false;
      button.click();
      return true;
    },
    // The radio button or check box whose label reads `name`, set to `on`.
    check(label, name, on = true) {
      const box = control(label, 'label', (l) => l.textContent.trim() === name && l.querySelector('input'), `"${name}"`).querySelector('input');
      if (box.checked !== on) box.click();
      return box.checked === on;
    },
    fill(label, field, value) {
      const el = control(label, '[aria-label]', (e) => e.getAttribute('aria-label') === field && /^(INPUT|TEXTAREA|SELECT)$/.test(e.tagName), `field "${field}"`);
      type(el, value);
      return el.value;
    },
    // A list's choices: [value, text, disabled]; none while there is no such list yet.
    options(label, field) {
      try {
        return [...control(label, 'select', (e) => e.getAttribute('aria-label') === field, 'list').options].map((o) => [o.value, o.textContent, o.disabled]);
      } catch {
        return [];
      }
    },
    value: (label, field) => control(label, '[aria-label]', (e) => e.getAttribute('aria-label') === field && 'value' in e, `field "${field}"`).value,
    text: (label, selector) => {
      try {
        return within(label, selector).place.innerText;
      } catch {
        return null;
      }
    },
  };
}

// The page's controls through the socket.
class Controls {
  constructor(window) {
    this.window = window;
  }

  async run(method, ...args) {
    const script = `(() => { try { return { ok: (${driver})().${method}(...${JSON.stringify(args)}) ?? null }; } catch (e) { return { error: String(e) }; } })()`;
    const answer = await this.window.evaluate(script);
    if ('error' in answer) throw new Error(`${method}(${args.map((a) => JSON.stringify(a)).join(', ')}): ${answer.error}`);
    return answer.ok;
  }

  // What the open dialogs say, for a failure's message.
  async scene() {
    const names = await this.run('dialogs');
    const texts = [];
    for (const name of names) texts.push(`[${name}] ${await this.run('text', name)}`);
    return `${texts.join('\n') || '(no dialog)'}\n[window] ${await this.run('text', null, 'main')}`;
  }

  async until(condition, describe, timeoutMs = 60000) {
    let scene = '';
    try {
      await waitUntil(condition, describe, timeoutMs);
    } catch (error) {
      scene = await this.scene().catch(() => '');
      throw new Error(`${error.message}\n${scene}\n${this.window.stderr.slice(-4000)}`);
    }
  }

  // Clicks once the button is there and enabled.
  async click(dialog, name, inside) {
    await this.until(() => this.run('click', dialog, name, inside), () => `the button "${name}" in "${dialog}"${inside ? ` ${inside}` : ''}`);
  }

  async dialog(name, open = true) {
    await this.until(async () => (await this.run('open', name)) === open, () => `the dialog "${name}" ${open ? 'open' : 'closed'}`);
  }

  fill(dialog, field, value) {
    return this.run('fill', dialog, field, value);
  }

  // Resolves with the text once `match` finds it in the dialog (or the window's `selector`).
  async textUntil(dialog, selector, match, timeoutMs) {
    let text = null;
    await this.until(async () => {
      text = await this.run('text', dialog, selector);
      return text !== null && match.test(text);
    }, () => `${match} in "${dialog}" ${selector ?? ''}: ${text}`, timeoutMs);
    return text;
  }
}

// A PNG of the window: its size, colour count and mean brightness (0 to 1).
async function screenshot(window, name) {
  const path = join(tempDir('korvel-chat-shots-'), `${name}.png`);
  assert.deepEqual(await window.ok('screenshot', { path }), { width: 1180, height: 820 });
  const [width, height, colours, mean] = execFileSync('identify', ['-format', '%w %h %k %[fx:mean]', path], { encoding: 'utf8' }).split(' ').map(Number);
  if (process.env.KORVEL_KEEP_SHOTS) writeFileSync(join(process.env.KORVEL_KEEP_SHOTS, `${name}.png`), readFileSync(path));
  return { path, width, height, colours, mean };
}

// The window of a new user in a desktop session with an unlocked keyring.
async function freshWindow(t) {
  const session = await desktopSession(t, { keyring: true });
  const window = await ChatWindow.start(t, session);
  await window.pageReady();
  return { session, window, ui: new Controls(window) };
}

// Types the server's address and key into the connection dialog, tests it, uses it and saves
// the settings, as a user does; the window then opens a new chat on the server's model.
async function connectThroughPage(ui, url, key) {
  await ui.click(null, 'Settings');
  await ui.dialog('Settings');
  await ui.click('Settings', 'Local AI');
  await ui.click('Settings', 'New connection');
  await ui.dialog('Change connection');
  assert.equal(await ui.run('check', 'Change connection', 'On another computer'), true);
  assert.equal(await ui.fill('Change connection', 'Server address', url), url);
  await ui.fill('Change connection', 'Client key', key);
  await ui.click('Change connection', 'Test connection');
  await ui.textUntil('Change connection', null, /The connection works\./);
  await ui.click('Change connection', 'Use this connection');
  await ui.dialog('Change connection', false);
  await ui.textUntil('Settings', null, /Connection chosen\./);
  await ui.click('Settings', 'Save');
  await ui.dialog('Settings', false);
  // A new chat on the server's model, ready to send.
  await ui.textUntil(null, '.composer', /standin-model/i);
}

// Types a turn into the composer and sends it with the Send button.
async function sendTurn(ui, text) {
  assert.equal(await ui.fill(null, 'Write a message…', text), text);
  await ui.click(null, 'Send');
}

const assistantEvents = (window) => window.events.filter((e) => e.event === 'chat:event' && e.payload?.message?.role === 'assistant');

test('connect by typing the address and key, a streamed Markdown reply, a dropped file, the dark theme', { timeout: 300000 }, async (t) => {
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference', 'read'] }]);
  // 60 ms between the reply's words: it arrives in several pieces.
  installModel(dataDir, { profile, knobs: { reply_text: reply, token_delay_ms: 60 } });
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const { window, ui } = await freshWindow(t);

  await connectThroughPage(ui, server.base, key);
  const snapshot = (await window.command({ op: 'snapshot' })).result;
  assert.equal(snapshot.connection.url, server.base);
  assert.equal(snapshot.connection.has_key, true);
  // The key went to the keyring, not into the program's own files.
  assert.equal(snapshot.secret_status, 'vault');
  const files = readdirSync(snapshot.data_directory, { recursive: true }).map((name) => join(snapshot.data_directory, name)).filter((path) => statSync(path).isFile());
  assert.ok(files.length > 0);
  for (const path of files) assert.equal(readFileSync(path).includes(key), false, path);
  assert.equal((await ui.run('text', null, '.connection-label')).trim(), 'AI Server · 127.0.0.1');

  await sendTurn(ui, 'Tell me in Markdown');
  // The page shows the reply growing before it is whole.
  let partial = null;
  await ui.until(async () => {
    const state = await window.evaluate(
      "(() => { const m = [...document.querySelectorAll('article.message.assistant')].at(-1); return m ? [m.dataset.status, m.innerText] : null; })()",
    );
    if (state?.[0] === 'responding' && state[1].includes('Result') && !state[1].includes('second point')) partial = state[1];
    return state?.[0] === 'completed';
  }, () => 'the reply completed');
  const pieces = assistantEvents(window).filter((e) => e.payload.message.status === 'responding').map((e) => e.payload.message.text);
  assert.ok(pieces.length >= 2, `${pieces.length} pieces`);
  for (let i = 1; i < pieces.length; i++) assert.ok(pieces[i].startsWith(pieces[i - 1]), 'each piece extends the one before');
  assert.ok(partial !== null, 'a part of the reply was shown before its end');

  // Rendered as Markdown: a heading, strong text, inline code and a list; no markup symbols.
  const rendered = await window.evaluate(`(() => {
    const m = [...document.querySelectorAll('article.message.assistant')].at(-1);
    return {
      heading: m.querySelector('h2')?.textContent,
      strong: m.querySelector('strong')?.textContent,
      code: m.querySelector('code')?.textContent,
      items: [...m.querySelectorAll('li')].map((li) => li.textContent),
      text: m.innerText,
    };
  })()`);
  assert.deepEqual([rendered.heading, rendered.strong, rendered.code, rendered.items], ['Result', 'bold', 'inline code', ['first point', 'second point']]);
  assert.doesNotMatch(rendered.text, /##|\*\*|`/);
  const light = await screenshot(window, 'reply');
  assert.ok(light.colours > 16, `${light.colours} colours`);

  // A dropped file becomes a chip in the composer with its name and size.
  const file = join(tempDir(), 'notes.txt');
  writeFileSync(file, 'n'.repeat(3000));
  await window.ok('drop', { paths: [file] });
  const chip = await ui.textUntil(null, '.composer .chips', /notes\.txt/);
  assert.match(chip, /3 KiB/);

  // The dark theme, chosen in the settings' General tab and saved.
  await ui.click(null, 'Settings');
  await ui.dialog('Settings');
  assert.equal(await ui.fill('Settings', 'Appearance', 'dark'), 'dark');
  await ui.click('Settings', 'Save');
  await ui.dialog('Settings', false);
  await ui.until(async () => (await window.evaluate('document.documentElement.dataset.theme')) === 'dark', () => 'the dark theme');
  assert.equal((await window.command({ op: 'snapshot' })).result.preferences.theme, 'dark');
  // The chip is still in the composer.
  assert.match(await ui.run('text', null, '.composer .chips'), /notes\.txt/);
  const dark = await screenshot(window, 'dark');
  assert.ok(dark.mean < light.mean - 0.3, `dark ${dark.mean} against light ${light.mean}`);
});

test('the administrator signs in, sets the idle time-out, calibrates on the GPU and installs from the catalog', { timeout: 300000 }, async (t) => {
  const setup = await catalogSetUp(t, { scopes: ['inference', 'read'] });
  installModel(setup.dataDir, { profile, knobs: gpuKnobs, engineBackend: 'cuda', context: 65536 });
  const server = await setup.start();
  const settingsFile = () => JSON.parse(readFileSync(join(setup.dataDir, 'settings.json'), 'utf8'));
  const { window, ui } = await freshWindow(t);
  await connectThroughPage(ui, server.base, setup.key);

  await ui.click(null, 'AI Server · 127.0.0.1');
  await ui.dialog('Settings');
  await ui.textUntil('Settings', '.server-states', /API · Connected/);

  // Sign in.
  await ui.click('Settings', 'Sign in');
  await ui.dialog('Sign in');
  await ui.fill('Sign in', 'User name', 'admin');
  await ui.fill('Sign in', 'Password', password);
  await ui.click('Sign in', 'Sign in');
  await ui.dialog('Sign in', false);
  await ui.until(async () => (await ui.run('text', 'Settings', '.server-actions'))?.includes('Sign out'), () => 'signed in');

  // The idle time-out, applied and read back from the server's own file.
  await ui.click('Settings', 'Advanced');
  await ui.dialog('Advanced');
  const before = settingsFile().revision;
  await ui.until(async () => (await ui.run('text', 'Advanced', null))?.includes('Unload after idle time'), () => 'the server settings');
  await ui.fill('Advanced', 'Unload after idle time (seconds)', '9');
  assert.equal(await ui.run('click', 'Advanced', 'Apply'), false, '9 s is out of range');
  await ui.fill('Advanced', 'Unload after idle time (seconds)', '900');
  await ui.click('Advanced', 'Apply');
  await ui.textUntil('Advanced', '[role="status"]', /Saved/);
  const stored = settingsFile();
  assert.equal(stored.idle_timeout_seconds, 900);
  assert.equal(stored.revision, before + 1);
  await ui.click('Advanced', 'Close');
  await ui.dialog('Advanced', false);

  // A calibration on the stand-in's GPU, followed to its result, taken into the draft and
  // applied to the server's profile.
  await ui.click('Settings', 'Configure', 'li[data-model="standin-model"]');
  await ui.dialog('Configure');
  await ui.until(
    async () => (await ui.run('options', 'Configure', 'Backend')).some(([value, text, off]) => value === 'cuda' && text === 'CUDA · Ready' && !off),
    () => 'CUDA available',
  );
  assert.equal(await ui.fill('Configure', 'Backend', 'cuda'), 'cuda');
  await ui.click('Configure', 'Determine automatically');
  await ui.dialog('Progress');
  await ui.until(
    async () => (await window.evaluate("document.querySelector('[role=dialog][aria-label=\"Progress\"] [data-status]')?.dataset.status")) === 'completed',
    () => 'the calibration completed',
    180000,
  );
  assert.match(await ui.run('text', 'Progress', '.calibration-result'), /GPU layers 300/);
  await ui.click('Progress', 'Use result');
  await ui.dialog('Progress', false);
  assert.equal(await ui.run('value', 'Configure', 'GPU layers'), '300');
  await ui.click('Configure', 'Apply');
  await ui.textUntil('Configure', '[role="status"]', /Saved/);
  const profiles = JSON.parse(readFileSync(join(setup.dataDir, 'profiles.json'), 'utf8'));
  assert.deepEqual([profiles['standin-model'].backend, profiles['standin-model'].gpu_layers], ['cuda', 300]);
  await ui.click('Configure', 'Close');
  await ui.dialog('Configure', false);

  // An installation from the catalog, followed to its end; the model then is among the
  // installed ones.
  await ui.click('Settings', 'Add a model');
  await ui.dialog('Catalog');
  const offer = `li[data-offer="${setup.model.id}"]`;
  await ui.click('Catalog', 'Download', offer);
  await ui.dialog('Install model');
  await ui.until(
    async () => (await ui.run('text', 'Install model', '.plan')) !== null,
    () => 'the installation plan',
  );
  await ui.click('Install model', 'Download');
  await ui.dialog('Progress');
  await ui.until(
    async () => (await window.evaluate("document.querySelector('[role=dialog][aria-label=\"Progress\"] [data-status]')?.dataset.status")) === 'completed',
    () => 'the installation completed',
    180000,
  );
  await ui.click('Progress', 'Close');
  await ui.dialog('Progress', false);
  assert.ok(existsSync(join(setup.dataDir, 'models', setup.model.id)));
  await ui.textUntil('Settings', `.models li[data-model]:not([data-model="standin-model"])`, /./);
  // Both long operations are in the journal, finished.
  const journal = await ui.textUntil('Settings', '.journal', /standin-model/);
  assert.equal((journal.match(/Completed/g) ?? []).length, 2, journal);
  await screenshot(window, 'server');
});

test('closing the window during a reply asks first: stay keeps it running, quit ends the program', { timeout: 300000 }, async (t) => {
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference', 'read'] }]);
  // The reply stops after three words and never ends.
  installModel(dataDir, { profile, knobs: { reply_text: 'one two three four five', stream: { hang_after: 3 } } });
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const { session, window, ui } = await freshWindow(t);
  await connectThroughPage(ui, server.base, key);

  await sendTurn(ui, 'Hello');
  await ui.until(async () => (await window.evaluate("[...document.querySelectorAll('article.message.assistant')].at(-1)?.dataset.status")) === 'responding', () => 'the reply running');

  const quit = 'Quit while answers are running?';
  await window.ok('close');
  await window.nextEvent((e) => e.event === 'chat:close-requested');
  await ui.dialog(quit);
  await ui.click(quit, 'Stay');
  await ui.dialog(quit, false);
  assert.equal(window.exited, null);
  assert.equal(await window.evaluate("[...document.querySelectorAll('article.message.assistant')].at(-1)?.dataset.status"), 'responding');

  await window.ok('close');
  await ui.dialog(quit);
  await ui.click(quit, 'Quit');
  const { code, signal } = await window.ended;
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  // The partial reply stays in the history, ended as interrupted.
  const history = join(session.env.XDG_DATA_HOME, 'korvel-ai-chat', 'history.sqlite3');
  assert.equal(sqlite3(history, "SELECT status || ' ' || text FROM messages WHERE role = 'assistant'"), 'interrupted one two three');
});
