// The chat window's page while a reply streams in: each "chat:event" changes only the reply it
// carries, so what the user is on elsewhere (a focused button in an earlier reply, a finished
// code block of the growing reply) stays in place from event to event.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { checkedPage } from './lib/browser.js';
import { deliver, openChatPage, pageSession } from './lib/chat_page.js';

const session = pageSession();

const chat = { id: 'a', title: 'Streaming', model: 'medium-3', connection_id: 'conn-1', pinned: false, busy: false };
const message = (id, ordinal, extra) => ({ id, ordinal, chat_id: 'a', role: 'assistant', text: '', model: 'medium-3', status: 'completed', error: null, attachments: [], ...extra });

test('a streaming reply leaves earlier replies and its own finished blocks in place', async (t) => {
  const p = await checkedPage(t, session.browser);
  const earlier = message('r1', 2, { text: 'Use this:\n\n```sh\nls -l\n```\n\nSee [the guide](https://example.com/guide).' });
  await openChatPage(p, session.served, {
    snapshot: {
      result: {
        version: '1.0.4',
        preferences: { locale: 'en', theme: 'light', output_budget: 1024, preferred_model: null },
        connection: { id: 'conn-1', url: 'http://127.0.0.1:32180', has_key: true, remembered: true },
        secret_status: 'vault',
        discovery: { connection_id: 'conn-1', connected: true, models: [{ id: 'medium-3', can_submit: true }] },
        chats: [chat],
        selected_chat: 'a',
        data_directory: '/data',
      },
    },
    discover: { result: { connection_id: 'conn-1', connected: true, models: [{ id: 'medium-3', can_submit: true }] } },
    select_chat: { result: null },
    detail: { result: { chat: { ...chat, draft: '' }, messages: [message('u1', 1, { role: 'user', text: 'How?', model: '' }), earlier], has_older: false, attachments: [] } },
  });
  const earlierCopy = p.locator('article[data-id="r1"] .code-block button');
  await earlierCopy.focus();
  await p.evaluate(() => {
    window.__kept = {
      link: document.querySelector('article[data-id="r1"] .link'),
      copy: document.querySelector('article[data-id="r1"] .code-block button'),
    };
  });

  // Each part of the reply and how the rendered reply ends once it arrived.
  const parts = [
    ['Step one:\n\n```js\nrun();\n```\n\n', 'run();'],
    ['Then a [link](https://example.com/next) ', 'link'],
    ['and more text', 'link and more text'],
    [' to the end.', 'more text to the end.'],
  ];
  let text = '';
  for (const [i, [part, shown]] of parts.entries()) {
    text += part;
    const status = i + 1 === parts.length ? 'completed' : 'responding';
    await deliver(p, 'chat:event', { type: 'message', message: message('r2', 3, { text, status }) });
    await p.waitForFunction((end) => document.querySelector('article[data-id="r2"] .markdown')?.textContent.trimEnd().endsWith(end), shown);
    if (i === 0) await p.evaluate(() => (window.__kept.block = document.querySelector('article[data-id="r2"] .code-block')));
    const kept = await p.evaluate(() => ({
      focus: document.activeElement === window.__kept.copy,
      link: document.querySelector('article[data-id="r1"] .link') === window.__kept.link,
      block: document.querySelector('article[data-id="r2"] .code-block') === window.__kept.block,
    }));
    assert.deepEqual(kept, { focus: true, link: true, block: true }, `after event ${i + 1}`);
  }
  // The finished reply: one code block, one link, and Copy.
  assert.equal(await p.locator('article[data-id="r2"] .code-block').count(), 1);
  assert.equal(await p.locator('article[data-id="r2"] .link').count(), 1);
  assert.equal(await p.locator('article[data-id="r2"] .copy').count(), 1);
});
