// The chat window's page in chromium with a scripted bridge: start-up, the chat list and its
// search, opening chats (the later click wins), live replies for the open and another chat,
// older pages, Markdown that stays inert, Copy with its toast, the composer (drafts after
// 300 ms, Enter, Shift+Enter and composition, the text area's heights, sending and
// stopping), error notes, the close flow, themes and widths. Every page must end without an
// uncaught error or a policy refusal.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { checkedPage, screenshot } from './lib/browser.js';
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

const discovery = { connection_id: 'conn-1', connected: true, models: [{ id: 'medium-3', can_submit: true }, { id: 'closed', can_submit: false }] };

const opened = (p, title) => p.getByRole('heading', { level: 1, name: title }).waitFor();
const composer = (p) => p.getByRole('textbox', { name: 'Write a message…' });

test('start-up opens the selected chat, the first one, a new one or the welcome view', async (t) => {
  const chats = [summary('a'), summary('b', { pinned: true })];
  const cases = [
    { name: 'selected', snap: snapshot({ chats, selected_chat: 'a' }), title: 'Chat a', selects: 'a' },
    { name: 'selected is gone: the first', snap: snapshot({ chats, selected_chat: 'gone' }), title: 'Chat a', selects: 'a' },
    { name: 'no chats, a connection: a new chat', snap: snapshot(), title: 'New chat', selects: 'new', newModel: 'medium-3' },
    // The preferred model is no longer listed: the new chat gets none.
    { name: 'preferred model gone', snap: snapshot({ preferences: { locale: 'en', theme: 'light', output_budget: 1024, preferred_model: 'gone' } }), title: 'New chat', selects: 'new', newModel: '' },
    { name: 'no connection: welcome', snap: snapshot({ connection: null }), welcome: true },
  ];
  for (const c of cases) {
    const p = await checkedPage(t, session.browser);
    await openChatPage(p, session.served, {
      snapshot: { result: c.snap },
      discover: { result: discovery },
      new_chat: { result: summary('new', { title: '' }) },
      select_chat: { result: null },
      detail: { result: detail(c.selects === 'new' ? summary('new', { title: '' }) : summary(c.selects ?? 'a')) },
    });
    if (c.welcome) {
      await p.getByRole('heading', { name: 'Welcome to AI Chat' }).waitFor();
      await p.getByText('No chats yet').waitFor();
      assert.equal(await p.getByText('Local only').count(), 1, c.name);
      assert.equal(await composer(p).isDisabled(), true, c.name);
    } else {
      await opened(p, c.title);
      assert.deepEqual((await calls(p, 'select_chat')).map((r) => r.chat_id), [c.selects], c.name);
      if (c.newModel !== undefined) assert.deepEqual((await calls(p, 'new_chat')).map((r) => r.model), [c.newModel], c.name);
      // The composer has the focus once the chat is shown.
      await p.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA');
    }
  }
});

test('the chat list: pinned and recent, untitled chats, busy dots and a search by title', async (t) => {
  const p = await checkedPage(t, session.browser);
  const chats = [summary('a', { title: 'Éclair recipes' }), summary('b', { title: 'Tax notes', pinned: true }), summary('c', { title: '', busy: true })];
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot({ chats, selected_chat: 'b' }) },
    discover: { result: discovery },
    select_chat: { result: null },
    detail: { result: detail(chats[1]) },
  });
  await opened(p, 'Tax notes');
  const group = (name) => p.getByRole('region', { name }).getByRole('button');
  assert.deepEqual(await group('Pinned').allInnerTexts(), ['Tax notes']);
  assert.deepEqual(await group('Recent').allInnerTexts(), ['Éclair recipes', 'New chat']);
  assert.equal(await p.locator('.busy-dot').count(), 1);

  // Ctrl+K reaches the search field; the filter ignores case; Escape empties it.
  await composer(p).focus();
  await p.keyboard.press('Control+k');
  const search = p.getByRole('searchbox', { name: 'Search' });
  assert.equal(await search.evaluate((e) => e === document.activeElement), true);
  const cases = [
    ['ÉCLAIR', ['Éclair recipes']],
    ['new', ['New chat']],
    ['es', ['Tax notes', 'Éclair recipes']],
  ];
  for (const [query, shown] of cases) {
    await search.fill(query);
    assert.deepEqual(await p.locator('.chat').allInnerTexts(), shown, query);
  }
  await search.fill('nothing like it');
  await p.getByText('No chat matches').waitFor();
  await p.keyboard.press('Escape');
  assert.equal(await search.inputValue(), '');
  assert.equal(await p.locator('.chat').count(), 3);
});

test('two quick clicks show the second chat even when the first answer comes last', async (t) => {
  const p = await checkedPage(t, session.browser);
  const chats = [summary('a'), summary('b'), summary('c')];
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot({ chats, selected_chat: 'a' }) },
    discover: { result: discovery },
    select_chat: { result: null },
    detail: [{ result: detail(chats[0]) }, { hold: true }, { result: detail(chats[2], [message('c1', 'c', 1)]) }],
  });
  await opened(p, 'Chat a');
  await p.getByRole('button', { name: 'Chat b' }).click();
  await p.getByRole('button', { name: 'Chat c' }).click();
  await opened(p, 'Chat c');
  await release(p, 'detail', { result: detail(chats[1], [message('b1', 'b', 1)]) });
  // Give the late answer its turn, then the second chat must still be shown.
  await p.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  await opened(p, 'Chat c');
  assert.equal(await p.getByText('text of b1').count(), 0);
  await p.getByText('text of c1').waitFor();
});

test('live replies: the open chat grows, another chat only gets its dot, and shows the newer text when opened', async (t) => {
  const p = await checkedPage(t, session.browser);
  const chats = [summary('a'), summary('b')];
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot({ chats, selected_chat: 'a' }) },
    discover: { result: discovery },
    select_chat: { result: null },
    detail: [
      { result: detail(chats[0], [message('a1', 'a', 1, { role: 'user', text: 'hello' })]) },
      // The stored page lags behind what the events already told.
      { result: detail(chats[1], [message('b1', 'b', 1, { text: 'Par', status: 'responding' })]) },
    ],
  });
  await opened(p, 'Chat a');
  const states = [
    [{ status: 'counting', text: '' }, 'Counting the conversation…'],
    [{ status: 'waiting', text: '' }, 'Waiting for the server…'],
    [{ status: 'responding', text: 'Hel' }, 'Responding…'],
  ];
  for (const [change, shown] of states) {
    await deliver(p, 'chat:event', { chat_id: 'a', message: message('a2', 'a', 2, change) });
    await p.getByRole('status').filter({ hasText: shown }).waitFor();
    // Busy: the send button became a stop button, the composer is closed.
    await p.getByRole('button', { name: 'Stop' }).waitFor();
    assert.equal(await composer(p).isDisabled(), true);
  }
  await script(p, 'stop', { result: null });
  await p.getByRole('button', { name: 'Stop' }).click();
  assert.deepEqual((await calls(p, 'stop')).map((c) => c.chat_id), ['a']);
  await deliver(p, 'chat:event', { chat_id: 'a', message: message('a2', 'a', 2, { text: 'Hello there', status: 'completed' }) });
  await p.getByText('Hello there').waitFor();
  await p.getByRole('button', { name: 'Send' }).waitFor();
  assert.equal(await p.locator('article.message').count(), 2, 'the reply was replaced, not appended twice');

  // Another chat's reply: only its dot.
  await deliver(p, 'chat:event', { chat_id: 'b', message: message('b1', 'b', 1, { text: 'Paris is the capital', status: 'responding' }) });
  await p.getByRole('button', { name: 'Chat b' }).locator('.busy-dot').waitFor();
  assert.equal(await p.getByText('Paris is the capital').count(), 0);
  await p.getByRole('button', { name: 'Chat b' }).click();
  await opened(p, 'Chat b');
  await p.getByText('Paris is the capital').waitFor();
});

test('final states: failures with their text and details, an empty completed reply', async (t) => {
  const p = await checkedPage(t, session.browser);
  const chat = summary('a');
  const messages = [
    message('m1', 'a', 1, { status: 'failed', error: 'SERVER_TIMEOUT', text: 'partial' }),
    message('m2', 'a', 2, { status: 'failed', text: '' }),
    message('m3', 'a', 3, { status: 'interrupted', text: 'cut' }),
    message('m4', 'a', 4, { status: 'incomplete', text: 'half' }),
    message('m5', 'a', 5, { status: 'completed', text: '' }),
  ];
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot({ chats: [chat], selected_chat: 'a' }) },
    discover: { result: discovery },
    select_chat: { result: null },
    detail: { result: detail(chat, messages) },
  });
  await opened(p, 'Chat a');
  const cases = [
    ['m1', /The answer failed\. The server could not be reached/, 'SERVER_TIMEOUT'],
    ['m2', /The answer failed\. The request failed\./, null],
    ['m3', /The answer was interrupted\./, null],
    ['m4', /The answer is incomplete\./, null],
    ['m5', /The model returned an empty answer\./, null],
  ];
  for (const [id, text, code] of cases) {
    const row = p.locator(`article[data-id="${id}"]`);
    assert.match(await row.innerText(), text, id);
    assert.equal(await row.locator('details code').count(), code ? 1 : 0, id);
    if (code) {
      await row.getByText('Details').click();
      assert.equal(await row.locator('details code').innerText(), code);
    }
  }
});

test('Copy puts a final reply on the clipboard and the toast goes after 1800 ms', async (t) => {
  const p = await checkedPage(t, session.browser);
  await p.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await p.clock.install();
  const chat = summary('a');
  const messages = [
    message('m1', 'a', 1, { role: 'user', text: 'question' }),
    message('m2', 'a', 2, { text: 'line one\nline two' }),
    message('m3', 'a', 3, { text: 'still going', status: 'responding' }),
  ];
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot({ chats: [chat], selected_chat: 'a' }) },
    discover: { result: discovery },
    select_chat: { result: null },
    detail: { result: detail(chat, messages) },
  });
  await opened(p, 'Chat a');
  await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
  // Only the final reply offers Copy.
  assert.deepEqual(await p.locator('article:has(button.copy)').evaluateAll((rows) => rows.map((r) => r.dataset.id)), ['m2']);
  await p.getByRole('button', { name: 'Copy' }).click();
  const toast = p.locator('.toast');
  await toast.waitFor();
  assert.equal(await toast.innerText(), 'Copied');
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), 'line one\nline two');
  await p.clock.runFor(1799);
  assert.equal(await toast.count(), 1);
  await p.clock.runFor(1);
  await toast.waitFor({ state: 'detached' });
});

test('replies render as Markdown that stays inert: no raw HTML, no image fetched, links only after confirmation', async (t) => {
  const p = await checkedPage(t, session.browser);
  await p.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  const outside = [];
  p.on('request', (request) => {
    if (!request.url().startsWith(session.served.url)) outside.push(request.url());
  });
  const reply = [
    '# Heading',
    '',
    'Some **bold** and ~~gone~~ text <script>window.ran = true</script> <b onclick="window.ran = true">raw</b>',
    '',
    '<img src="http://127.0.0.2:9/pixel.png" onerror="window.ran = true">',
    '',
    '![a cat](http://127.0.0.2:9/cat.png) [site](https://example.org/page?q=1) [bad](javascript:window.ran=true) [data](data:text/html,hi)',
    '',
    '| a | b |',
    '|---|---|',
    '| 1 | 2 |',
    '',
    '- [x] done',
    '',
    '```js',
    'const x = 1;',
    '```',
    '',
    '```',
    'plain block',
    '```',
  ].join('\n');
  const chat = summary('a');
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot({ chats: [chat], selected_chat: 'a' }) },
    discover: { result: discovery },
    select_chat: { result: null },
    detail: { result: detail(chat, [message('m1', 'a', 1, { text: reply })]) },
    open_link: { result: null },
  });
  await opened(p, 'Chat a');
  const row = p.locator('article[data-id="m1"]');
  await row.getByRole('heading', { name: 'Heading' }).waitFor();
  assert.equal(await row.locator('strong').innerText(), 'bold');
  assert.equal(await row.locator('del').innerText(), 'gone');
  assert.equal(await row.locator('table td').count(), 2);
  assert.equal(await row.locator('input[type="checkbox"]').isChecked(), true);
  // Nothing of the raw HTML is an element, and nothing ran or was fetched.
  assert.equal(await row.locator('script, img, b, iframe, a').count(), 0);
  assert.equal(await p.evaluate(() => window.ran ?? false), false);
  assert.match(await row.innerText(), /Remote image not loaded: a cat/);
  assert.deepEqual(outside, []);

  // Code blocks: the language or "Code", and a copy of the block's text.
  assert.deepEqual(await row.locator('.code-header span').allInnerTexts(), ['js', 'Code']);
  await row.getByRole('button', { name: 'Copy code' }).first().click();
  await p.locator('.toast').waitFor();
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), 'const x = 1;');

  // A link asks first; cancel opens nothing, confirming sends the address to the program.
  const dialog = p.getByRole('dialog', { name: 'Open this link in your browser?' });
  await row.getByRole('button', { name: 'site' }).click();
  assert.equal(await dialog.locator('.url').innerText(), 'https://example.org/page?q=1');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await calls(p, 'open_link'), []);
  await row.getByRole('button', { name: 'site' }).click();
  await dialog.getByRole('button', { name: 'Open link' }).click();
  // Script and data addresses are emptied by the renderer: their buttons open nothing.
  await row.getByRole('button', { name: 'bad' }).click();
  await row.getByRole('button', { name: 'data' }).click();
  assert.equal(await dialog.count(), 0);
  assert.deepEqual((await calls(p, 'open_link')).map((c) => c.url), ['https://example.org/page?q=1']);
  assert.deepEqual(outside, []);
});

test('older pages come before the first loaded message', async (t) => {
  const p = await checkedPage(t, session.browser);
  const chat = summary('a');
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot({ chats: [chat], selected_chat: 'a' }) },
    discover: { result: discovery },
    select_chat: { result: null },
    detail: [
      { result: detail(chat, [message('m7', 'a', 7), message('m8', 'a', 8)], { has_older: true }) },
      { result: detail(chat, [message('m4', 'a', 4), message('m5', 'a', 5)], { has_older: true }) },
      { result: detail(chat, [message('m1', 'a', 1)], { has_older: false }) },
    ],
  });
  await opened(p, 'Chat a');
  const older = p.getByRole('button', { name: 'Load older messages' });
  await older.click();
  await p.getByText('text of m4').waitFor();
  await older.click();
  await p.getByText('text of m1').waitFor();
  assert.equal(await older.count(), 0);
  assert.deepEqual((await calls(p, 'detail')).map((c) => c.before), [undefined, 7, 4]);
  assert.deepEqual(await p.locator('article.message').evaluateAll((rows) => rows.map((r) => r.dataset.id)), ['m1', 'm4', 'm5', 'm7', 'm8']);
});

test('the composer: drafts 300 ms after the last change, Enter sends, Shift+Enter and composition do not', async (t) => {
  const p = await checkedPage(t, session.browser);
  await p.clock.install();
  const chats = [summary('a'), summary('b')];
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot({ chats, selected_chat: 'a' }) },
    discover: { result: discovery },
    select_chat: { result: null },
    edit_chat: { result: chats },
    detail: [{ result: detail({ ...chats[0], draft: 'kept' }) }, { result: detail(chats[1]) }],
  });
  await opened(p, 'Chat a');
  // From here on the page's time moves only when the test moves it.
  await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
  const area = composer(p);
  assert.equal(await area.inputValue(), 'kept', 'the chat draft is put in the composer');
  const drafts = async () => (await calls(p, 'edit_chat')).filter((c) => c.action === 'draft').map((c) => [c.chat_id, c.value]);

  await area.fill('kept a');
  await p.clock.runFor(200);
  await area.fill('kept ab');
  await p.clock.runFor(299);
  assert.deepEqual(await drafts(), [], 'no save before 300 ms of quiet');
  await p.clock.runFor(1);
  await p.waitForFunction(() => window.__bridge.calls.some((c) => c.action === 'draft'));
  assert.deepEqual(await drafts(), [['a', 'kept ab']]);

  // Opening another chat saves a pending draft at once.
  await area.fill('switching');
  await p.getByRole('button', { name: 'Chat b' }).click();
  await opened(p, 'Chat b');
  assert.deepEqual(await drafts(), [['a', 'kept ab'], ['a', 'switching']]);
  await p.clock.runFor(1000);
  assert.equal((await drafts()).length, 2, 'the cancelled timer does not save again');

  // Shift+Enter adds a line; Enter during composition does nothing; the area grows and stops.
  await area.focus();
  const heights = [];
  heights.push(await area.evaluate((e) => e.offsetHeight));
  await p.keyboard.type('line');
  await p.keyboard.press('Shift+Enter');
  await p.keyboard.type('two');
  assert.equal(await area.inputValue(), 'line\ntwo');
  heights.push(await area.evaluate((e) => e.offsetHeight));
  await area.evaluate((e) => e.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true })));
  for (let n = 0; n < 12; n += 1) await p.keyboard.press('Shift+Enter');
  heights.push(await area.evaluate((e) => e.offsetHeight));
  assert.equal(heights[0], 46);
  assert.ok(heights[1] > 46, `grows: ${heights}`);
  assert.equal(heights[2], 180);
  assert.deepEqual(await calls(p, 'send'), []);

  // Enter sends the untrimmed text after saving the draft, then the composer is empty.
  const sent = detail(chats[1], [message('u1', 'b', 1, { role: 'user', text: '  hi  ' }), message('r1', 'b', 2, { text: '', status: 'waiting' })]);
  await script(p, 'send', { result: { detail: sent, chats } });
  await area.fill('  hi  ');
  await p.keyboard.press('Enter');
  await p.getByRole('status').filter({ hasText: 'Waiting for the server…' }).waitFor();
  assert.deepEqual((await calls(p, 'send')).map((c) => [c.chat_id, c.text]), [['b', '  hi  ']]);
  assert.deepEqual((await drafts()).at(-1), ['b', '  hi  '], 'the draft went first');
  assert.equal(await area.inputValue(), '');
  await p.getByRole('button', { name: 'Chat b' }).locator('.busy-dot').waitFor();
});

test('send stays off without text, for a model the server no longer lists or refuses, and for another connection', async (t) => {
  const cases = [
    { name: 'blank text', chat: summary('a'), text: '   ', enabled: false },
    { name: 'usable', chat: summary('a'), text: 'hi', enabled: true },
    { name: 'model not listed', chat: summary('a', { model: 'gone' }), text: 'hi', enabled: false },
    { name: 'model closed', chat: summary('a', { model: 'closed' }), text: 'hi', enabled: false },
    { name: 'another connection', chat: summary('a', { connection_id: 'old' }), text: null, enabled: false, notice: true },
  ];
  for (const c of cases) {
    const p = await checkedPage(t, session.browser);
    await openChatPage(p, session.served, {
      snapshot: { result: snapshot({ chats: [c.chat], selected_chat: 'a' }) },
      discover: { result: discovery },
      select_chat: { result: null },
      edit_chat: { result: [c.chat] },
      detail: { result: detail(c.chat) },
    });
    await opened(p, 'Chat a');
    if (c.text !== null) await composer(p).fill(c.text);
    else assert.equal(await composer(p).isDisabled(), true, c.name);
    assert.equal(await p.getByRole('button', { name: 'Send' }).isEnabled(), c.enabled, c.name);
    assert.equal(await p.getByText('This chat belongs to another server connection.').count(), c.notice ? 1 : 0, c.name);
  }
});

test('failed calls show the note for their code, with the raw code under details', async (t) => {
  const cases = [
    { answer: { error: { code: 'ACTIVE_CHAT_LIMIT', status: 0 } }, text: 'Eight conversations are already active', code: 'ACTIVE_CHAT_LIMIT' },
    { answer: { error: { code: 'NEVER_HEARD_OF', status: 500 } }, text: 'The request failed.', code: 'NEVER_HEARD_OF' },
    // A framework fault rejects with a plain message, not the bridge's error.
    { answer: { reject: 'the channel closed' }, text: 'The request failed.', code: 'LOCAL_OPERATION_FAILED' },
  ];
  for (const c of cases) {
    const p = await checkedPage(t, session.browser);
    const chat = summary('a');
    await openChatPage(p, session.served, {
      snapshot: { result: snapshot({ chats: [chat], selected_chat: 'a' }) },
      discover: { result: discovery },
      select_chat: { result: null },
      edit_chat: { result: [chat] },
      detail: { result: detail(chat) },
      send: c.answer,
    });
    await opened(p, 'Chat a');
    await composer(p).fill('keep me');
    await p.getByRole('button', { name: 'Send' }).click();
    const note = p.getByRole('alert');
    await note.waitFor();
    assert.match(await note.innerText(), new RegExp(c.text));
    await note.getByText('Details').click();
    assert.equal(await note.locator('code').innerText(), c.code);
    assert.equal(await composer(p).inputValue(), 'keep me', 'the text stays');
    await note.getByRole('button', { name: 'Close' }).click();
    assert.equal(await note.count(), 0);
  }
});

test('the close button: quits at once when nothing runs, asks when a fresh snapshot shows a busy chat', async (t) => {
  const chat = summary('a');
  for (const busy of [false, true]) {
    const p = await checkedPage(t, session.browser);
    await openChatPage(p, session.served, {
      // The page's own list says idle: only the fresh snapshot tells.
      snapshot: [{ result: snapshot({ chats: [chat], selected_chat: 'a' }) }, { result: snapshot({ chats: [{ ...chat, busy }], selected_chat: 'a' }) }],
      discover: { result: discovery },
      select_chat: { result: null },
      edit_chat: { result: [chat] },
      detail: { result: detail(chat) },
      close_app: { result: null },
    });
    await opened(p, 'Chat a');
    await composer(p).fill('unsaved');
    await deliver(p, 'chat:close-requested', null);
    if (busy) {
      const dialog = p.getByRole('dialog', { name: 'Quit while answers are running?' });
      await dialog.waitFor();
      assert.deepEqual(await calls(p, 'close_app'), []);
      await dialog.getByRole('button', { name: 'Stay' }).click();
      assert.equal(await dialog.count(), 0);
      await deliver(p, 'chat:close-requested', null);
      await dialog.getByRole('button', { name: 'Quit' }).click();
    }
    await p.waitForFunction(() => window.__bridge.calls.some((c) => c.op === 'close_app'));
    const ops = (await calls(p)).map((c) => c.op);
    assert.ok(ops.indexOf('edit_chat') < ops.indexOf('close_app'), `the draft is saved before closing: ${ops}`);
  }
});

test('French texts, both themes and the narrow widths', async (t) => {
  const chats = [summary('a', { title: 'Recettes', pinned: true }), summary('b', { title: '' })];
  const widths = [
    [1280, 'static', 272],
    [800, 'static', 232],
    [600, 'static', 196],
    [500, 'fixed', 196],
  ];
  for (const theme of ['light', 'dark']) {
    for (const [width, position, sidebar] of widths) {
      const p = await checkedPage(t, session.browser, { locale: 'fr-FR', viewport: { width, height: 700 } });
      await openChatPage(p, session.served, {
        snapshot: { result: snapshot({ chats, selected_chat: 'a', preferences: { locale: 'auto', theme, output_budget: 1024 } }) },
        discover: { result: discovery },
        select_chat: { result: null },
        detail: { result: detail(chats[0], [message('m1', 'a', 1)]) },
      });
      await opened(p, 'Recettes');
      assert.equal(await p.evaluate(() => document.documentElement.lang), 'fr');
      await p.getByRole('region', { name: 'Épinglées' }).waitFor();
      await p.getByRole('navigation').getByRole('button', { name: 'Nouvelle discussion' }).waitFor();
      const [shownTheme, scheme, background] = await p.evaluate(() => [
        document.documentElement.dataset.theme,
        document.documentElement.style.colorScheme,
        getComputedStyle(document.body).backgroundColor,
      ]);
      assert.deepEqual([shownTheme, scheme, background], [theme, theme, theme === 'dark' ? 'rgb(27, 28, 32)' : 'rgb(255, 255, 255)']);
      const box = await p.locator('.sidebar').evaluate((e) => [getComputedStyle(e).position, e.getBoundingClientRect().width]);
      assert.deepEqual(box, [position, sidebar], `${theme} ${width}`);
      await screenshot(p, `chat-page-${theme}-${width}`);
    }
  }
});
