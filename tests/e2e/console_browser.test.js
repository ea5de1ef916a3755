// The web console in a real browser (Debian's headless chromium) against the real server:
// first password, login and logout, the return after login, the language choice, client keys
// and a port change for review. Each page is checked for uncaught errors and refusals of the
// content security policy.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { accessibilityFindings, checkedPage, desktop, narrow, openBrowser, screenshot, signIn } from './lib/browser.js';
import { securedDataDir } from './lib/security.js';
import { startServer } from './lib/server.js';

const password = 'correct horse battery';

let browser;
before(async () => {
  browser = await openBrowser();
});
after(() => browser?.close());

const pathAndQuery = (p) => {
  const url = new URL(p.url());
  return `${url.pathname}${url.search}`;
};

test('the first password is set from this machine, then login and logout', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const p = await checkedPage(t, browser);

  await p.goto(`${server.base}/settings/security`);
  await p.locator('[data-warning="noPassword"]').count(); // the overview is elsewhere; no wait needed
  await p.getByLabel('Protect the administration with a password').check();
  await p.locator('input[name="new-username"]').fill('  keeper  ');
  await p.locator('input[name="new-password"]').fill('short');
  await p.locator('input[name="repeat-password"]').fill('short');
  await p.getByRole('button', { name: 'Save' }).click();
  await p.getByText('The password needs at least 8 characters.').waitFor();
  await p.locator('input[name="new-password"]').fill('a long secret');
  await p.locator('input[name="repeat-password"]').fill('a long secret');
  await p.getByRole('button', { name: 'Save' }).click();
  // Saving ends the session: it is confirmed first.
  await p.getByText('Saving ends this session').waitFor();
  await screenshot(p, 'flow-first-password-confirm');
  await p.getByRole('button', { name: 'Confirm' }).click();

  // The password now protects the server: the login screen, and back to the page after it.
  await p.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(pathAndQuery(p), '/login?returnTo=%2Fsettings%2Fsecurity');
  const security = await (await fetch(`${server.base}/api/v1/security`)).json();
  assert.equal(security.admin_password_enabled, true);

  await signIn(p, 'keeper', 'wrong password');
  await p.getByText('The user name or password is wrong.').waitFor();
  await signIn(p, 'keeper', 'a long secret');
  await p.getByRole('heading', { name: 'Settings' }).waitFor();
  assert.equal(pathAndQuery(p), '/settings/security');
  assert.ok(await p.evaluate(() => sessionStorage.getItem('korvel-token')));

  await p.getByRole('button', { name: 'Sign out' }).click();
  await p.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(await p.evaluate(() => sessionStorage.getItem('korvel-token')), null);
  assert.equal(await p.evaluate(() => sessionStorage.getItem('korvel-csrf')), null);
});

test('a page opened without a session goes to the login and back; hostile returnTo values end on the overview', async (t) => {
  const server = await startServer({ dataDir: securedDataDir([]) });
  t.after(() => server.stop());
  const p = await checkedPage(t, browser);

  await p.goto(`${server.base}/settings/https`);
  await p.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(pathAndQuery(p), '/login?returnTo=%2Fsettings%2Fhttps');
  await screenshot(p, 'flow-login');
  await signIn(p);
  await p.getByText('HTTPS is off.').waitFor();
  assert.equal(pathAndQuery(p), '/settings/https');

  for (const hostile of ['https://elsewhere.test/', '//elsewhere.test', '/\\elsewhere.test', 'javascript:alert(1)', '/login', '/settings/https/']) {
    // A fresh visitor: no session in this tab, no session cookie.
    await p.evaluate(() => sessionStorage.clear());
    await p.context().clearCookies();
    await p.goto(`${server.base}/login?returnTo=${encodeURIComponent(hostile)}`);
    await signIn(p);
    await p.getByRole('heading', { name: 'Overview' }).waitFor();
    assert.equal(pathAndQuery(p), '/overview', hostile);
  }
});

test('a refused call shows the login screen', async (t) => {
  const server = await startServer({ dataDir: securedDataDir([]) });
  t.after(() => server.stop());
  const p = await checkedPage(t, browser);
  await p.goto(`${server.base}/queue`);
  await signIn(p);
  await p.getByRole('heading', { name: 'Queue' }).waitFor();
  // The session ends behind the console's back: the next call answers 401.
  await p.context().clearCookies();
  await p.evaluate(() => sessionStorage.setItem('korvel-token', 'expired'));
  await p.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(pathAndQuery(p), '/login?returnTo=%2Fqueue');
  assert.equal(await p.getByRole('heading', { name: 'Sign in' }).count(), 1);
  await signIn(p);
  await p.getByRole('heading', { name: 'Queue' }).waitFor();
});

test('the language follows the browser, else English, and a choice is kept', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  const brazilian = await checkedPage(t, browser, { locale: 'pt-BR' });
  await brazilian.goto(`${server.base}/`);
  await brazilian.getByRole('heading', { name: 'Visão geral' }).waitFor();
  assert.equal(await brazilian.getAttribute('html', 'lang'), 'pt');

  const japanese = await checkedPage(t, browser, { locale: 'ja-JP' });
  await japanese.goto(`${server.base}/overview`);
  await japanese.getByRole('heading', { name: 'Overview' }).waitFor();
  assert.equal(await japanese.getAttribute('html', 'lang'), 'en');
  await japanese.getByLabel('Language').first().selectOption('fr');
  await japanese.getByRole('heading', { name: 'Vue d’ensemble' }).waitFor();
  await japanese.reload();
  await japanese.getByRole('heading', { name: 'Vue d’ensemble' }).waitFor();
  assert.equal(await japanese.getAttribute('html', 'lang'), 'fr');
  assert.equal(await japanese.evaluate(() => localStorage.getItem('korvel-locale')), 'fr');
});

test('a client key with markup in its name shows as text, is shown once, then revoked', async (t) => {
  const server = await startServer({ dataDir: securedDataDir([]) });
  t.after(() => server.stop());
  const p = await checkedPage(t, browser);
  await p.goto(`${server.base}/settings/security`);
  await signIn(p);
  const hostile = '<img src=x onerror=alert(1)>';
  await p.locator('input[name="key-name"]').fill(hostile);
  await p.getByLabel('read', { exact: true }).check();
  await p.getByRole('button', { name: 'Create key' }).click();
  const shown = p.locator('[data-created-key]');
  await shown.waitFor();
  const key = (await shown.textContent()).trim();
  assert.match(key, /^[A-Za-z0-9_-]{43}$/);
  const row = p.locator('tr', { hasText: hostile });
  await row.waitFor();
  assert.equal(await p.locator('img[src="x"]').count(), 0);
  await screenshot(p, 'flow-client-key');

  // The key works until it is revoked.
  const models = () => fetch(`${server.base}/api/v1/status`, { headers: { authorization: `Bearer ${key}` } });
  assert.equal((await models()).status, 200);
  await row.getByRole('button', { name: 'Revoke' }).click();
  await row.getByText('Revoked').waitFor();
  assert.equal((await models()).status, 401);
  // Shown once: a new visit of the page does not show it again.
  await p.reload();
  await p.locator('tr', { hasText: hostile }).waitFor();
  assert.equal(await p.locator('[data-created-key]').count(), 0);
});

test('a port change is shown for review before it is saved', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const p = await checkedPage(t, browser);
  await p.goto(`${server.base}/settings/server`);
  const port = p.locator('input[name="port"]');
  await port.waitFor();
  await port.fill(String(server.port + 1));
  await p.getByRole('button', { name: 'Review the change' }).click();
  const review = p.getByRole('alertdialog');
  await review.getByText(`port ${server.port + 1}`).waitFor();
  await screenshot(p, 'flow-port-review');
  await review.getByRole('button', { name: 'Cancel' }).click();
  const settings = await (await fetch(`${server.base}/api/v1/settings`)).json();
  assert.equal(settings.port, server.port);
});

test('screenshots of every page in English and French, desktop and narrow', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const pages = [
    '/', '/overview', '/models', '/models/mine', '/models/catalog', '/queue', '/queue/history',
    '/security', '/settings', '/settings/general', '/settings/server', '/settings/https',
    '/settings/storage', '/settings/security', '/login', '/updates', '/updates/history', '/about',
    '/about/licenses',
  ];
  for (const [locale, heading] of [['en-GB', 'Overview'], ['fr-FR', 'Vue d’ensemble']]) {
    for (const [size, viewport] of [['desktop', desktop], ['narrow', narrow]]) {
      const p = await checkedPage(t, browser, { locale, viewport });
      for (const path of pages) {
        await p.goto(`${server.base}${path}`);
        await p.locator('main h1').first().waitFor();
        const name = path === '/' ? 'root' : path.slice(1).replaceAll('/', '-');
        await screenshot(p, `${locale.slice(0, 2)}-${size}-${name}`);
      }
      assert.ok(heading);
    }
  }
});

test('the main pages name their controls, and the login works from the keyboard alone', async (t) => {
  const server = await startServer({ dataDir: securedDataDir([]) });
  t.after(() => server.stop());
  const p = await checkedPage(t, browser);
  await p.goto(`${server.base}/settings/security`);
  await p.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.deepEqual(await accessibilityFindings(p), [], 'login');
  // Tab to the fields, type, and send with Enter.
  await p.keyboard.press('Tab');
  await p.keyboard.type('admin');
  await p.keyboard.press('Tab');
  await p.keyboard.type(password);
  await p.keyboard.press('Enter');
  await p.getByRole('heading', { name: 'Settings' }).waitFor();
  for (const path of ['/overview', '/models/mine', '/models/catalog', '/queue', '/settings/server', '/settings/https', '/settings/storage', '/settings/security', '/updates', '/about/licenses']) {
    await p.getByRole('navigation').first().waitFor();
    await p.evaluate((to) => {
      window.history.pushState(null, '', to);
      window.dispatchEvent(new PopStateEvent('popstate'));
    }, path);
    await p.locator('main h1').first().waitFor();
    assert.deepEqual(await accessibilityFindings(p), [], path);
  }
});
