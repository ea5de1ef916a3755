// The chat page's licence notices and icons in chromium with a scripted bridge: the notices
// come in a chunk of their own, fetched only when the user opens them, and list the packages
// the bundle holds with their licence files word for word, as text; the two icons are served
// from the page's own origin and the page names its icon.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { get } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';
import { accessibilityFindings, checkedPage } from './lib/browser.js';
import { chatSnapshot, openChatPage, pageDir, pageSession } from './lib/chat_page.js';

const chatProject = new URL('../../chat/', import.meta.url).pathname;
const installed = (name) => JSON.parse(readFileSync(join(chatProject, 'node_modules', name, 'package.json'), 'utf8'));

const session = pageSession();

// The welcome view: no connection, no chats.
async function welcomePage(t) {
  const p = await checkedPage(t, session.browser);
  await openChatPage(p, session.served, { snapshot: { result: chatSnapshot({ connection: null, secret_status: 'none' }) }, discover: { result: null } });
  await p.getByRole('heading', { name: 'Welcome to AI Chat' }).waitFor();
  return p;
}

const licenceChunk = /^\/assets\/Licenses-[\w-]{8}\.js$/;

test('the notices load with their own chunk only when opened and list the bundle\'s packages with their licence texts', async (t) => {
  const chunks = readdirSync(join(pageDir, 'assets'));
  assert.equal(chunks.filter((name) => /^Licenses-.*\.js$/.test(name)).length, 1, 'one notices chunk');
  // The main chunk carries the button, not the notices.
  const main = chunks.find((name) => /^index-.*\.js$/.test(name));
  const reactLicence = readFileSync(join(chatProject, 'node_modules/react/LICENSE'), 'utf8');
  assert.equal(readFileSync(join(pageDir, 'assets', main), 'utf8').includes('Permission is hereby granted'), false);

  const p = await welcomePage(t);
  const from = session.served.requests.length;
  await p.getByRole('button', { name: 'Settings', exact: true }).click();
  const button = p.getByRole('button', { name: 'Third-party licenses' });
  await button.waitFor();
  assert.equal(session.served.requests.slice(from).some((path) => licenceChunk.test(path)), false, 'not fetched before the notices open');

  await button.click();
  const notices = p.getByRole('dialog', { name: 'Third-party licenses' });
  await notices.getByRole('region', { name: 'react', exact: true }).waitFor();
  assert.equal(session.served.requests.slice(from).filter((path) => licenceChunk.test(path)).length, 1, 'fetched once on opening');

  // Every package the page depends on, and what they bring (react-dom's scheduler), at the
  // version installed, with the licence its package.json names.
  const { dependencies } = JSON.parse(readFileSync(join(chatProject, 'package.json'), 'utf8'));
  for (const name of [...Object.keys(dependencies), 'scheduler']) {
    const section = notices.getByRole('region', { name, exact: true });
    const { version, license } = installed(name);
    assert.equal(await section.locator('.licenses-version').textContent(), version, name);
    assert.match(await section.textContent(), new RegExp(`License: ${license.replace(/[()]/g, '\\$&')}`), name);
  }
  // A licence file shows as it is written, markup included, never as markup.
  assert.equal(await notices.getByRole('region', { name: 'react', exact: true }).locator('pre').first().textContent(), reactLicence);
  assert.equal(await notices.locator('pre a, pre script, pre img').count(), 0);
  assert.deepEqual(await accessibilityFindings(p), []);
  // Packages of our own are not listed; every listed one says under which terms.
  const listed = await notices.locator('section h3').evaluateAll((heads) => heads.map((h) => h.firstChild.textContent.trim()));
  assert.equal(listed.includes('korvel-ai-chat-page'), false);
  assert.deepEqual([...listed].sort((a, b) => a.localeCompare(b)), listed, 'sorted by name');
  for (const name of ['react-dom', 'react-markdown', 'remark-gfm', 'lucide-react', 'micromark']) assert.ok(listed.includes(name), name);

  // Escape closes the notices and gives the focus back to their button.
  await p.keyboard.press('Escape');
  await notices.waitFor({ state: 'detached' });
  assert.equal(await button.evaluate((b) => b === document.activeElement), true);
  await button.click();
  await notices.getByRole('region', { name: 'react', exact: true }).waitFor();
  await notices.getByRole('button', { name: 'Close' }).click();
  await notices.waitFor({ state: 'detached' });
});

function fetchFile(path) {
  return new Promise((resolve, reject) => {
    get(new URL(path, session.served.url), (response) => {
      const parts = [];
      response.on('data', (part) => parts.push(part));
      response.on('end', () => resolve({ status: response.statusCode, type: response.headers['content-type'], body: Buffer.concat(parts) }));
    }).on('error', reject);
  });
}

test('the application and server icons are PNG files of the page, the page names its icon and the brand shows it', async (t) => {
  for (const path of ['/icon.png', '/server-icon.png']) {
    const { status, type, body } = await fetchFile(path);
    assert.equal(status, 200, path);
    assert.equal(type, 'image/png', path);
    assert.deepEqual([...body.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], path);
    assert.equal(body.toString('latin1', 12, 16), 'IHDR', path);
    assert.deepEqual([body.readUInt32BE(16), body.readUInt32BE(20)], [256, 256], path);
  }
  const p = await welcomePage(t);
  assert.equal(await p.locator('link[rel="icon"]').getAttribute('href'), '/icon.png');
  // Loaded under the window's policy, and decorative: the brand's text names it.
  const mark = p.locator('.brand img');
  await p.waitForFunction(() => document.querySelector('.brand img')?.complete);
  assert.deepEqual(await mark.evaluate((img) => [img.getAttribute('src'), img.naturalWidth, img.alt]), ['/icon.png', 256, '']);
});
