// Usage: scripts/netns node bench/chat_page_bench.mjs [BUILD]
// BUILD: a build folder with the chat page's bundle (ai-chat/chat_page-embedded/dist; default
// build/test; `KORVEL_OUT_DIR=BUILD/ai-chat/chat_page-embedded/dist npm run build` in chat/
// makes one without the C++ build). BENCH_EVENTS sets the reply's events (default 200),
// BENCH_LOADS the page loads per list size (default 5), BENCH_KEYS_ROUNDS the search words
// typed and erased per list size (default 6).
//
// The chat window's page in headless chromium with the scripted bridge, as the browser tests
// drive it. Not a test: prints figures and ratios against baselines measured in the same run.
//
// (a) A 256 KiB Markdown reply grows in a conversation with a few earlier turns, one
// "chat:event" every 80 ms carrying the whole message, as the program sends it. The same
// stream runs twice: with the Markdown renderer, and with the renderer's chunk held back so
// the page shows every reply through its own plain-text fallback. Main-thread time per event
// (the renderer's task, script and layout time from the debugging protocol), over the whole
// stream and over its last quarter, and whether each event reached the page's DOM before the
// next one was due.
//
// (b) A snapshot of 10,000 chats against one of 100: the first render (navigation to the
// whole list shown) and search keystrokes (real key presses typing words into the search
// field and erasing them; time from the key event to the end of the next frame).
import { join, resolve } from 'node:path';

const top = new URL('..', import.meta.url).pathname;
process.env.KORVEL_BUILD_DIR = resolve(process.argv[2] ?? join(top, 'build/test'));
const events = Number(process.env.BENCH_EVENTS ?? 200);
const loads = Number(process.env.BENCH_LOADS ?? 5);
const keyRounds = Number(process.env.BENCH_KEYS_ROUNDS ?? 6);
const { openBrowser, openPage } = await import('../tests/e2e/lib/browser.js');
const { openChatPage, servePage } = await import('../tests/e2e/lib/chat_page.js');

const replyBytes = 256 * 1024;
const periodMs = 80;

const connection = { id: 'conn-1', url: 'http://127.0.0.1:32180', has_key: true, remembered: true };
const discovery = { connection_id: 'conn-1', connected: true, models: [{ id: 'medium-3', can_submit: true }] };
const summary = (id, extra = {}) => ({ id, title: `Chat ${id}`, model: 'medium-3', connection_id: 'conn-1', pinned: false, busy: false, ...extra });
const message = (id, ordinal, extra = {}) => ({
  id,
  ordinal,
  chat_id: 'a',
  role: 'assistant',
  text: '',
  model: 'medium-3',
  status: 'completed',
  error: null,
  attachments: [],
  ...extra,
});
const snapshot = (chats) => ({
  version: '1.0.4',
  preferences: { locale: 'en', theme: 'light', output_budget: 1024, preferred_model: null },
  connection,
  secret_status: 'vault',
  discovery,
  chats,
  selected_chat: chats[0]?.id ?? null,
  data_directory: '/data',
});

// Markdown as a model writes it: headings, paragraphs with emphasis, inline code and links,
// lists, task lists, tables, quotes and fenced code, section after section.
function markdownSection(n) {
  return [
    `## Part ${n}: configuring the service`,
    '',
    `The **service** reads its settings at start-up; a change made through the *console* takes effect at once. See [the guide](https://example.com/guide/${n}) and \`settings.json\` for details, ~~not the old file~~.`,
    '',
    `1. Open the settings for worker ${n}.`,
    '2. Choose the *model* and the context size.',
    '3. Save, then watch the `status` line.',
    '',
    '- [x] engine installed',
    '- [ ] profile calibrated',
    '',
    '| setting | default | range |',
    '|---|---:|---|',
    `| context | ${4096 + n} | 512 to 262,144 |`,
    '| threads | 0 | 0 to 512 |',
    '| batch | 512 | 32 to 8,192 |',
    '',
    '> Active requests are not interrupted when the model unloads.',
    '',
    '```cpp',
    `int worker_${n}(const Settings& settings) {`,
    '  for (const auto& model : settings.models) {',
    '    if (!model.enabled) continue;',
    '    start(model.id, settings.context);',
    '  }',
    '  return 0;',
    '}',
    '```',
    '',
    `That covers step ${n}; the next part builds on it with a longer explanation of why the defaults are what they are, and what changes when the machine has a graphics card with enough memory for every layer.`,
    '',
  ].join('\n');
}

function markdownReply(bytes) {
  let text = '';
  for (let n = 1; text.length < bytes; n++) text += markdownSection(n);
  return text.slice(0, bytes);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(q * xs.length) - 1)];
const ms = (x) => `${x.toFixed(2)} ms`;

// The renderer's main-thread totals (seconds) from the debugging protocol.
async function mainThread(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const of = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
  return { task: of('TaskDuration'), script: of('ScriptDuration'), layout: of('LayoutDuration') + of('RecalcStyleDuration') };
}
const minus = (a, b) => ({ task: a.task - b.task, script: a.script - b.script, layout: a.layout - b.layout });

// In the page: delivers events [from, to) on the 80 ms schedule that started at `start`, each
// as the window does (a script with the JSON text). An event counts as applied when the
// conversation changed after it and before the next one was due.
function runEvents({ from, to, periodMs, base }) {
  const state = window.__stream;
  const view = document.querySelector('.conversation');
  if (!state.observer) {
    state.observer = new MutationObserver(() => {
      if (state.pending !== null) {
        state.applied.push(state.pending);
        state.latency.push(performance.now() - state.sentAt);
        state.pending = null;
      }
    });
    state.observer.observe(view, { childList: true, subtree: true, characterData: true });
  }
  return new Promise((done) => {
    const start = performance.now();
    const step = (i) => {
      if (state.pending !== null) state.missed.push(state.pending);
      if (i === to) {
        state.pending = null;
        done();
        return;
      }
      state.lag.push(performance.now() - (start + (i - from) * periodMs));
      state.pending = i;
      state.sentAt = performance.now();
      const text = state.reply.slice(0, Math.round(((i + 1) * state.reply.length) / state.count));
      const last = i + 1 === state.count;
      const payload = { type: 'message', message: { ...base, text, status: last ? 'completed' : 'responding' }, ...(last ? { terminal: true } : {}) };
      window.__korvelChat.deliver(JSON.parse(JSON.stringify({ event: 'chat:event', payload })));
      setTimeout(() => step(i + 1), Math.max(0, start + (i + 1 - from) * periodMs - performance.now()));
    };
    step(from);
  });
}

async function streamReply(browser, served, reply, withMarkdown) {
  const page = await openPage(browser);
  if (!withMarkdown) await page.route('**/assets/Markdown-*.js', () => {}); // never answered
  const chat = summary('a', { title: 'Service set-up' });
  // Earlier turns: a question and a reply of a few KiB each.
  const earlier = [];
  for (let turn = 0; turn < 4; turn++) {
    earlier.push(message(`u${turn}`, 2 * turn + 1, { role: 'user', text: `Question ${turn} about the service?`, model: '' }));
    earlier.push(message(`r${turn}`, 2 * turn + 2, { text: markdownReply(3000 + turn) }));
  }
  earlier.push(message('u4', 9, { role: 'user', text: 'And the whole guide, please.', model: '' }));
  const base = message('r4', 10, { status: 'responding' });
  await openChatPage(page, served, {
    snapshot: { result: snapshot([chat]) },
    discover: { result: discovery },
    select_chat: { result: null },
    detail: { result: { chat: { ...chat, draft: '' }, messages: earlier, has_older: false, attachments: [] } },
  });
  await page.waitForSelector(withMarkdown ? 'article[data-id="r3"] .markdown' : 'article[data-id="r3"] .text');
  await page.evaluate(
    ([reply, count]) => (window.__stream = { reply, count, applied: [], missed: [], latency: [], lag: [], pending: null }),
    [reply, events],
  );
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const segments = [];
  const lastQuarter = Math.floor((3 * events) / 4);
  for (const [from, to] of [
    [0, lastQuarter],
    [lastQuarter, events],
  ]) {
    const before = await mainThread(cdp);
    await page.evaluate(runEvents, { from, to, periodMs, base });
    // Let the last event's frame finish before the totals are read.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    segments.push(minus(await mainThread(cdp), before));
  }
  const markdownShown = await page.evaluate(() => !!document.querySelector('article[data-id="r4"] .markdown'));
  if (markdownShown !== withMarkdown) throw new Error('the reply was not rendered the way this run asked for');
  const stream = await page.evaluate(() => {
    const { applied, missed, latency, lag } = window.__stream;
    return { applied: applied.length, missed: missed.length, latency, lag };
  });
  await page.closeAll();
  const whole = { task: segments[0].task + segments[1].task, script: segments[0].script + segments[1].script, layout: segments[0].layout + segments[1].layout };
  const per = (m, n) => ({ task: (1000 * m.task) / n, script: (1000 * m.script) / n, layout: (1000 * m.layout) / n });
  return { whole: per(whole, events), last: per(segments[1], events - lastQuarter), ...stream };
}

// Chat titles as people give them, some pinned, a few busy.
const words = ['Trip', 'Lisbon', 'recipes', 'Tax', 'notes', 'Kernel', 'build', 'garden', 'plan', 'Letter', 'landlord', 'Python', 'error', 'budget', 'Éclair', 'résumé', 'holiday', 'meeting', 'summary', 'invoice'];
function manyChats(n) {
  const chats = [];
  for (let i = 0; i < n; i++) {
    const title = `${words[i % words.length]} ${words[(i * 7 + 3) % words.length]} ${i}`;
    chats.push(summary(`c${i}`, { title, pinned: i % 97 === 0, busy: i % 1009 === 5 }));
  }
  return chats;
}

// The chats the list holds: a list that draws only the rows in view says its groups' sizes;
// one that draws them all is counted.
function listedChats() {
  const groups = [...document.querySelectorAll('.chat-list [data-count]')];
  return groups.length > 0 ? groups.reduce((n, g) => n + Number(g.dataset.count), 0) : document.querySelectorAll('.chat-list .chat').length;
}

async function openList(browser, served, chats) {
  const page = await openPage(browser);
  const first = chats[0];
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.addInitScript(`window.__listed = ${listedChats}`);
  await openChatPage(page, served, {
    snapshot: { result: snapshot(chats) },
    discover: { result: discovery },
    select_chat: { result: null },
    detail: { result: { chat: { ...first, draft: '' }, messages: [message('m1', 1, { text: 'Hello.' })], has_older: false, attachments: [] } },
  });
  const shownAt = await page.waitForFunction(
    ([n, title]) => document.querySelector('h1')?.textContent === title && window.__listed() === n && performance.now(),
    [chats.length, first.title],
    { polling: 'raf', timeout: 120000 },
  );
  const firstRender = await shownAt.jsonValue();
  const { task } = await mainThread(cdp);
  return { page, firstRender, task: 1000 * task };
}

// Types each word into the search field and erases it again, one real key press at a time.
async function searchKeys(page, rounds) {
  await page.evaluate(() => {
    window.__keys = [];
    window.__rows = [window.__listed()];
    addEventListener(
      'keydown',
      (event) => {
        const pressed = event.timeStamp;
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => {
            window.__keys.push(performance.now() - pressed);
            window.__rows.push(window.__listed());
          };
          channel.port2.postMessage(null);
        });
      },
      true,
    );
  });
  await page.locator('.search').focus();
  const typed = ['lisbon', 'tax 12', 'clair', 'notes 9', 'garden plan', 'xyz'];
  let count = 0;
  for (let round = 0; round < rounds; round++) {
    const word = typed[round % typed.length];
    const keys = [...word, ...[...word].map(() => 'Backspace')];
    for (const key of keys) {
      await page.keyboard.press(key === ' ' ? 'Space' : key);
      count++;
      await page.waitForFunction((n) => window.__keys.length >= n, count, { polling: 'raf' });
    }
    const value = await page.locator('.search').inputValue();
    if (value !== '') throw new Error(`the search field kept "${value}"`);
  }
  // Each keystroke's time, and how many rows it added or removed.
  return page.evaluate(() => window.__keys.map((time, i) => ({ time, rows: Math.abs(window.__rows[i + 1] - window.__rows[i]) })));
}

const browser = await openBrowser();
const served = await servePage();
try {
  // (a) The streamed reply, plain text first, then Markdown.
  const reply = markdownReply(replyBytes);
  const plain = await streamReply(browser, served, reply, false);
  const markdown = await streamReply(browser, served, reply, true);
  console.log(`(a) a ${reply.length}-byte Markdown reply in ${events} events every ${periodMs} ms, after 4 earlier turns`);
  for (const [name, r] of [
    ['plain text', plain],
    ['Markdown', markdown],
  ]) {
    console.log(
      `  ${name.padEnd(10)} main thread per event ${ms(r.whole.task)} (script ${ms(r.whole.script)}, style and layout ${ms(r.whole.layout)}); last quarter ${ms(r.last.task)};` +
        ` applied before the next ${r.applied}/${events}, not applied in time ${r.missed}; to the DOM median ${ms(median(r.latency))}, max ${ms(Math.max(...r.latency))}; delivery lag max ${ms(Math.max(...r.lag))}`,
    );
  }
  console.log(
    `  ratio Markdown/plain: ${(markdown.whole.task / plain.whole.task).toFixed(2)}x over the stream, ${(markdown.last.task / plain.last.task).toFixed(2)}x over its last quarter (target at most 3x, every event applied before the next)`,
  );

  // (b) The chat list: loads alternate between the two sizes.
  const sizes = [100, 10000];
  const lists = Object.fromEntries(sizes.map((n) => [n, manyChats(n)]));
  const renders = Object.fromEntries(sizes.map((n) => [n, { firstRender: [], task: [] }]));
  const keys = Object.fromEntries(sizes.map((n) => [n, []]));
  for (let load = 0; load < loads; load++) {
    for (const n of sizes) {
      const { page, firstRender, task } = await openList(browser, served, lists[n]);
      renders[n].firstRender.push(firstRender);
      renders[n].task.push(task);
      // Keystrokes on the first load only: every load sees the same page.
      if (load === 0) keys[n] = await searchKeys(page, keyRounds);
      await page.closeAll();
    }
  }
  console.log(`(b) a snapshot of N chats, ${loads} loads each; search keystrokes typing and erasing ${keyRounds} words`);
  for (const n of sizes) {
    const k = keys[n].map((key) => key.time);
    const wide = keys[n].filter((key) => key.rows >= 1000).map((key) => key.time);
    console.log(
      `  ${String(n).padStart(6)} chats: first render median ${ms(median(renders[n].firstRender))} (main thread ${ms(median(renders[n].task))});` +
        ` ${k.length} keystrokes median ${ms(median(k))}, p95 ${ms(quantile(k, 0.95))}, max ${ms(Math.max(...k))}` +
        (wide.length > 0 ? `; the ${wide.length} that add or remove 1,000 rows or more: median ${ms(median(wide))}` : ''),
    );
  }
  const [small, large] = sizes;
  const p95 = (n) => quantile(keys[n].map((key) => key.time), 0.95);
  console.log(
    `  ratio ${large}/${small}: first render ${(median(renders[large].firstRender) / median(renders[small].firstRender)).toFixed(2)}x, keystroke p95 ${(p95(large) / p95(small)).toFixed(2)}x (target p95 under 50 ms at ${large})`,
  );
} finally {
  await browser.close();
  await served.close();
}
