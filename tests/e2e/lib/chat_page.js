// The chat window's page in chromium without the program: the built bundle served on loopback
// with the window's own content security policy, and a scripted bridge in place of the native
// one. The bridge records every call, answers each "op" from a script (a value, an error, or
// a list used in turn) and can hold an answer until the test lets it go; events are delivered
// as the program delivers them.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { after, before } from 'node:test';
import { openBrowser } from './browser.js';
import { buildDir } from './server.js';

export const pageDir = join(buildDir, 'ai-chat', 'chat_page-embedded', 'dist');

// The policy the window sends with every page file, read from the window's source so the two
// cannot drift apart.
export function windowPolicy() {
  const source = readFileSync(new URL('../../../ai-chat/src/shell/window.cpp', import.meta.url), 'utf8');
  const declaration = /kContentSecurityPolicy\s*=\s*((?:\s*"[^"]*")+)\s*;/.exec(source);
  if (!declaration) throw new Error('the window policy was not found in window.cpp');
  return [...declaration[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

// One browser and the served bundle for a test file: opened before its tests, closed after
// them. Its `browser` and `served` are there once the tests run.
export function pageSession() {
  const session = { browser: undefined, served: undefined };
  before(async () => {
    session.browser = await openBrowser();
    session.served = await servePage();
  });
  after(async () => {
    await session.browser?.close();
    await session.served?.close();
  });
  return session;
}

// Serves the bundle at http://127.0.0.1:PORT/ until `close()`; every request is recorded.
export async function servePage() {
  const policy = windowPolicy();
  const requests = [];
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://page').pathname;
    requests.push(path);
    const file = normalize(join(pageDir, path === '/' ? 'index.html' : path));
    let body;
    try {
      if (!file.startsWith(pageDir)) throw new Error('outside');
      body = readFileSync(file);
    } catch {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': policy });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Runs in the page before its own scripts. `script` maps an op to {result}, {error: {code,
// status}}, {reject: value} (a rejection that is not the bridge's error), {hold: true} (kept
// until `release`) or a list of those used one per call (the last one stays).
function installBridge(script) {
  const bridge = { calls: [], script, held: [] };
  window.__bridge = bridge;
  const answerOf = (op) => {
    const entry = bridge.script[op];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry ?? { error: { code: 'UNSCRIPTED', status: 0 } };
  };
  const reply = (answer) => {
    if ('reject' in answer) return Promise.reject(answer.reject);
    return Promise.resolve(JSON.stringify('error' in answer ? { error: answer.error } : { result: answer.result ?? null }));
  };
  window.webkit = {
    messageHandlers: {
      chat_command: {
        postMessage(text) {
          const request = JSON.parse(text);
          bridge.calls.push(request);
          const answer = answerOf(request.op);
          if (answer.hold) return new Promise((resolve) => bridge.held.push({ request, resolve }));
          return reply(answer);
        },
      },
    },
  };
  // Lets the first held call of `op` go with `answer`.
  bridge.release = (op, answer) => {
    const at = bridge.held.findIndex((h) => h.request.op === op);
    if (at < 0) throw new Error(`no held ${op}`);
    const [held] = bridge.held.splice(at, 1);
    reply(answer).then(held.resolve, () => held.resolve(JSON.stringify({ error: { code: 'REJECTED', status: 0 } })));
  };
}

// Opens the page on `page` with the bridge answering from `script`.
export async function openChatPage(page, served, script) {
  await page.addInitScript(installBridge, script);
  await page.goto(served.url);
}

export const calls = (page, op) => page.evaluate((op) => window.__bridge.calls.filter((c) => !op || c.op === op), op);
export const script = (page, op, answer) => page.evaluate(([op, answer]) => (window.__bridge.script[op] = answer), [op, answer]);
export const release = (page, op, answer) => page.evaluate(([op, answer]) => window.__bridge.release(op, answer), [op, answer]);
export const deliver = (page, event, payload) =>
  page.evaluate(([event, payload]) => window.__korvelChat.deliver({ event, payload }), [event, payload]);

// Records as the program answers them, with the fields a test does not care about filled in.
export const chatConnection = { id: 'conn-1', url: 'http://127.0.0.1:32180', has_key: true, remembered: true };
export const chatSummary = (id, extra = {}) => ({
  id, title: `Chat ${id}`, model: 'medium-3', connection_id: 'conn-1', pinned: false, busy: false, updated_at: 1, ...extra,
});
export const chatMessage = (id, chatId, ordinal, extra = {}) => ({
  id, ordinal, chat_id: chatId, role: 'assistant', text: `text of ${id}`, model: 'medium-3', status: 'completed', error: null, attachments: [], ...extra,
});
export const chatDetail = (chat, messages = [], extra = {}) => ({ chat: { draft: '', ...chat }, messages, has_older: false, attachments: [], ...extra });
export const chatSnapshot = (extra = {}) => ({
  version: '1.0.4',
  preferences: { locale: 'en', theme: 'light', output_budget: 1024, preferred_model: null },
  connection: chatConnection,
  secret_status: 'vault',
  discovery: null,
  chats: [],
  selected_chat: null,
  data_directory: '/data',
  ...extra,
});
