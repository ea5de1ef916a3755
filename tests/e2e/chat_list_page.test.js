// The chat window's list with ten thousand chats, in chromium with a scripted bridge: only the
// rows in view are in the DOM, yet the search finds a chat far down and opens it, scrolling
// shows later rows, a focused row keeps the focus when it scrolls away, a row's menu works far
// down, and the list stays one screen readers can count. Every page must end without an
// uncaught error or a policy refusal.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { accessibilityFindings, checkedPage } from './lib/browser.js';
import {
  calls,
  chatDetail as detail,
  chatSnapshot as snapshot,
  chatSummary as summary,
  deliver,
  openChatPage,
  pageSession,
  script,
} from './lib/chat_page.js';

const session = pageSession();

const total = 10_000;
// Every 1000th chat pinned; titles made unique by their number.
const chats = Array.from({ length: total }, (_, i) => summary(`c${i}`, { title: `Topic ${i}`, pinned: i % 1000 === 0 }));
const pinnedCount = total / 1000;
const discovery = { connection_id: 'conn-1', connected: true, models: [{ id: 'medium-3', can_submit: true }] };

async function bigList(t, options) {
  const p = await checkedPage(t, session.browser, options);
  await openChatPage(p, session.served, {
    snapshot: { result: snapshot({ chats, selected_chat: 'c1', discovery }) },
    discover: { result: discovery },
    select_chat: { result: null },
    detail: [{ result: detail(chats[1]) }],
  });
  await p.getByRole('heading', { level: 1, name: 'Topic 1', exact: true }).waitFor();
  return p;
}

const list = (p) => p.getByRole('navigation', { name: 'Chats' });
const rowCount = (p) => p.locator('.chat-list li').count();
const row = (p, title) => list(p).getByRole('button', { name: title, exact: true });
const scrollListTo = (p, where) => p.locator('.chat-list').evaluate((e, where) => (e.scrollTop = where === 'end' ? e.scrollHeight : where), where);

test('ten thousand chats: few rows in the DOM, each telling its place, later rows on scrolling', async (t) => {
  const p = await bigList(t);
  const drawn = await rowCount(p);
  assert.ok(drawn > 0 && drawn < 200, `rows in the DOM: ${drawn}`);
  // Each group says how many chats it holds, and each drawn row its place among them.
  const places = await p.locator('.chat-list section').evaluateAll((sections) =>
    sections.map((s) => {
      const first = s.querySelector('[role="list"] > li');
      return [s.getAttribute('aria-label'), s.querySelector('[role="list"]').dataset.count, first?.getAttribute('aria-setsize'), first?.getAttribute('aria-posinset')];
    }),
  );
  assert.deepEqual(places, [
    ['Pinned', String(pinnedCount), String(pinnedCount), '1'],
    ['Recent', String(total - pinnedCount), String(total - pinnedCount), '1'],
  ]);
  assert.equal(await row(p, 'Topic 1').getAttribute('aria-current'), 'page');

  // The end of the list: the last chat is drawn and visible, the first ones are gone.
  await scrollListTo(p, 'end');
  await row(p, `Topic ${total - 1}`).waitFor();
  assert.equal(await row(p, 'Topic 1').count(), 0);
  assert.ok((await rowCount(p)) < 200);
  const last = p.locator('.chat-list li').last();
  assert.equal(await last.getAttribute('aria-posinset'), String(total - pinnedCount));
  const [rowBox, listBox] = [await last.boundingBox(), await list(p).boundingBox()];
  assert.ok(rowBox.y >= listBox.y && rowBox.y + rowBox.height <= listBox.y + listBox.height + 1, 'the last row is in view');

  // Halfway: the rows there, in order and without gaps.
  await scrollListTo(p, 36 * 5000);
  await p.waitForFunction(() => [...document.querySelectorAll('.chat-list .chat')].some((b) => /^Topic 5\d\d\d$/.test(b.textContent)));
  const titles = await p.locator('.chat-list section').last().locator('.chat').allInnerTexts();
  const numbers = titles.map((s) => Number(s.slice('Topic '.length)));
  assert.ok(numbers.every((n, i) => i === 0 || n === numbers[i - 1] + 1 + (numbers[i - 1] % 1000 === 999 ? 1 : 0)), `in order: ${titles.join()}`);
  assert.deepEqual(await accessibilityFindings(p), []);
});

test('the search finds a chat far down, and choosing it opens it', async (t) => {
  const p = await bigList(t);
  await script(p, 'detail', { result: detail(chats[9876]) });
  const search = p.getByRole('searchbox', { name: 'Search' });
  // A wide match first (over a thousand chats), then the one.
  await search.fill('topic 9');
  await row(p, 'Topic 9').waitFor();
  assert.ok((await rowCount(p)) < 200);
  await search.fill('topic 9876');
  assert.deepEqual(await list(p).locator('.chat').allInnerTexts(), ['Topic 9876']);
  await row(p, 'Topic 9876').click();
  await p.getByRole('heading', { level: 1, name: 'Topic 9876', exact: true }).waitFor();
  assert.deepEqual((await calls(p, 'select_chat')).at(-1), { op: 'select_chat', chat_id: 'c9876' });
  assert.equal(await row(p, 'Topic 9876').getAttribute('aria-current'), 'page');

  // Emptying the search brings the whole list back, still drawn in part.
  await search.fill('');
  await row(p, 'Topic 1').waitFor();
  assert.deepEqual(await p.locator('.chat-list [data-count]').evaluateAll((lists) => lists.map((l) => l.dataset.count)), [String(pinnedCount), String(total - pinnedCount)]);
  assert.ok((await rowCount(p)) < 200);
});

test('a focused row keeps the focus when it scrolls away, and Tab goes on to the next chat', async (t) => {
  const p = await bigList(t);
  await row(p, 'Topic 2').focus();
  await scrollListTo(p, 'end');
  await row(p, `Topic ${total - 1}`).waitFor();
  assert.equal(await row(p, 'Topic 2').evaluate((b) => b === document.activeElement && b.isConnected), true);
  await p.keyboard.press('Tab');
  assert.equal(await p.evaluate(() => document.activeElement?.textContent), 'Topic 3');
  await p.keyboard.press('Shift+Tab');
  await p.keyboard.press('Shift+Tab');
  assert.equal(await p.evaluate(() => document.activeElement?.textContent), 'Topic 1');

  // Tab from the last drawn row at the top reaches the rows after it, drawn as they come.
  await scrollListTo(p, 0);
  await row(p, 'Topic 1').focus();
  for (let i = 0; i < 60; i++) await p.keyboard.press('Tab');
  assert.equal(await p.evaluate(() => document.activeElement?.textContent), 'Topic 61');
});

test('far down: the busy dot of a streamed reply and the row menu at every width', async (t) => {
  for (const width of [1280, 800, 600, 500]) {
    const p = await bigList(t, { viewport: { width, height: 700 } });
    await scrollListTo(p, 'end');
    const far = `Topic ${total - 2}`;
    await row(p, far).waitFor();
    await deliver(p, 'chat:event', { message: { id: 'x1', chat_id: `c${total - 2}`, ordinal: 1, role: 'assistant', text: '', model: 'medium-3', status: 'responding', error: null, attachments: [] } });
    await row(p, far).locator('.busy-dot').waitFor();

    await row(p, far).click({ button: 'right' });
    const menu = p.getByRole('menu', { name: 'Chat actions' });
    await menu.waitFor();
    assert.equal(await menu.getByRole('menuitem', { name: 'Delete chat', exact: true }).isDisabled(), true, `${width}: busy chats are not deleted`);
    await script(p, 'edit_chat', { result: chats.map((c) => (c.id === `c${total - 2}` ? { ...c, pinned: true, busy: true } : c)) });
    await menu.getByRole('menuitem', { name: 'Pin', exact: true }).click();
    assert.deepEqual((await calls(p, 'edit_chat')).at(-1), { op: 'edit_chat', chat_id: `c${total - 2}`, action: 'pin', value: 'true' });
    await p.getByRole('searchbox', { name: 'Search' }).fill(far);
    await p.getByRole('region', { name: 'Pinned' }).getByRole('button', { name: far, exact: true }).locator('.busy-dot').waitFor();
  }
});
