// The console against what it must survive: markup in catalog texts, a malformed operation
// id in the address, 426 answers that point elsewhere, answers that are not JSON or empty, a
// server restart under an open page, and long lists (500 jobs, 1000 client keys). None may
// give an uncaught error, a refusal of the content security policy or a page that no longer
// answers. The odd answers are made in the browser (page.route) where the real server never
// gives them; everything else is the real server.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { checkedPage, openBrowser, screenshot, signIn } from './lib/browser.js';
import { installModel } from './lib/installed.js';
import { catalogSetUp } from './lib/installations.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir } from './lib/server.js';

let browser;
before(async () => {
  browser = await openBrowser();
});
after(() => browser?.close());

// The page still answers: a frame is painted soon, and a click on the side bar shows its page.
async function stillAnswers(p, link = 'About', heading = 'About') {
  const started = Date.now();
  await p.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  assert.ok(Date.now() - started < 2000, `a frame after ${Date.now() - started} ms`);
  await p.getByRole('navigation').first().getByRole('link', { name: link }).click();
  await p.locator('main h1', { hasText: heading }).waitFor({ timeout: 5000 });
}

test('markup in a catalog offer\'s name and licence shows as text', async (t) => {
  const { start, model } = await catalogSetUp(t);
  const server = await start();
  const p = await checkedPage(t, browser);
  // The signed catalog carries the stand-in's own texts; the answer is given hostile ones on
  // its way into the page.
  const hostileName = '<img src=x onerror="window.hit=1">';
  const hostileLicence = 'MIT <script>window.hit=2</script> [terms](javascript:window.hit=3) [site](https://example.test/)';
  await p.route(/\/api\/v1\/catalog(\/refresh)?$/, async (route) => {
    let answer;
    try {
      answer = await route.fetch();
    } catch {
      return; // the page closed meanwhile
    }
    const body = await answer.json();
    for (const offer of body.catalog?.offers ?? []) {
      offer.name = hostileName;
      offer.license = hostileLicence;
    }
    await route.fulfill({ response: answer, json: body }).catch(() => {});
  });
  await p.goto(`${server.base}/models/catalog`);
  await signIn(p);
  const card = p.locator(`[data-offer="${model.id}"]`);
  await card.getByRole('heading', { name: hostileName }).waitFor();
  await card.getByRole('link', { name: 'site' }).waitFor();
  assert.equal(await p.locator('img[src="x"]').count(), 0);
  assert.equal(await card.locator('script').count(), 0);
  assert.equal(await card.locator('a[href^="javascript"]').count(), 0);
  // Markdown without raw HTML: the tags go, what they held stays as text.
  assert.match(await card.innerText(), /MIT window\.hit=2 terms site/);
  assert.equal(await p.evaluate(() => window.hit), undefined);
  await screenshot(p, 'flow-hostile-catalog');
  await stillAnswers(p);
});

test('a malformed tls-operation, 426 answers that point elsewhere, and answers that are not JSON', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const p = await checkedPage(t, browser);

  for (const carried of ['not-an-id', '0f8fad5b-d9cb-469f-a165-70867728950e-extra', '<script>']) {
    await p.goto(`${server.base}/settings/https?tls-operation=${encodeURIComponent(carried)}&x=1`);
    await p.getByText('HTTPS is off.').waitFor();
    assert.equal(new URL(p.url()).search, '?x=1', carried);
    assert.equal(await p.evaluate(() => sessionStorage.getItem('korvel-tls-operation')), null, carried);
    assert.equal(await p.locator('[data-tls-operation]').count(), 0, carried);
  }

  // Every status call answers as scripted; the page is watched for two more calls each time.
  let answer = null;
  let calls = 0;
  await p.route(/\/api\/v1\/status$/, (route) => {
    if (answer === null) return route.continue();
    calls += 1;
    return route.fulfill(answer);
  });
  const refusal = (canonical) => ({
    status: 426,
    contentType: 'application/json',
    body: JSON.stringify({ error: { code: 'HTTPS_REQUIRED', message: 'HTTPS_REQUIRED', canonical_url: canonical } }),
  });
  const cases = [
    ['a 426 to plain http', refusal(`http://127.0.0.1:${server.port}/`), 'disconnected'],
    ['a 426 with a user name', refusal('https://admin@elsewhere.test/'), 'disconnected'],
    ['a 426 with a password', refusal('https://a:b@elsewhere.test/'), 'disconnected'],
    ['a 426 to no address', refusal('javascript:alert(1)'), 'disconnected'],
    ['a 426 without canonical_url', refusal(undefined), 'disconnected'],
    ['an answer that is not JSON', { status: 502, contentType: 'text/html', body: '<html><script>window.hit=1</script>' }, 'disconnected'],
    ['an empty answer', { status: 500, body: '' }, 'disconnected'],
    ['a 200 that is not JSON', { status: 200, contentType: 'application/json', body: '{"name":' }, 'connected'],
    ['a 200 of the wrong shape', { status: 200, contentType: 'application/json', body: '{"name":7,"tls":"on","maintenance":{}}' }, 'connected'],
  ];
  await p.goto(`${server.base}/overview`);
  await p.getByRole('heading', { name: 'Overview' }).waitFor();
  for (const [what, scripted, state] of cases) {
    answer = scripted;
    const seen = calls;
    await p.locator(`.connection[data-state="${state}"]`).waitFor({ timeout: 15000 }).catch((error) => {
      throw new Error(`${what}: ${error.message}`);
    });
    while (calls < seen + 2) await p.waitForTimeout(200);
    assert.equal(new URL(p.url()).origin, server.base, what);
    assert.equal(await p.evaluate(() => window.hit), undefined, what);
    await stillAnswers(p, 'Overview', 'Overview');
  }
  answer = null;
  await p.unroute(/\/api\/v1\/status$/);
  await p.locator('.connection[data-state="connected"]').waitFor({ timeout: 15000 });
});

test('a server restart under an open page: disconnected, then connected again', async (t) => {
  const dataDir = tempDir();
  const first = await startServer({ dataDir });
  let second = null;
  t.after(async () => {
    await first.stop();
    await second?.stop();
  });
  const p = await checkedPage(t, browser);
  await p.goto(`${first.base}/overview`);
  await p.locator('.connection[data-state="connected"]').waitFor();
  await first.stop();
  await p.locator('.connection[data-state="disconnected"]').waitFor({ timeout: 15000 });
  await stillAnswers(p, 'Queue', 'Queue');
  second = await startServer({ dataDir, port: first.port });
  await p.locator('.connection[data-state="connected"]').waitFor({ timeout: 15000 });
  await stillAnswers(p, 'Overview', 'Overview');
});

test('500 jobs in the queue and 1000 client keys', async (t) => {
  const keys = Array.from({ length: 1000 }, (_, n) => ({ key: token(), scopes: n % 2 ? ['read'] : ['inference'] }));
  const admin = token();
  keys.push({ key: admin, scopes: ['admin', 'inference'] });
  const dataDir = securedDataDir(keys);
  const record = JSON.parse(readFileSync(join(dataDir, 'security.json'), 'utf8'));
  record.clients[Object.keys(record.clients)[0]].name = '<img src=x onerror=alert(1)>';
  writeFileSync(join(dataDir, 'security.json'), JSON.stringify(record, null, 2), { mode: 0o600 });
  // Slow enough that all 500 are still queued or running while the page shows them.
  installModel(dataDir, { knobs: { token_delay_ms: 2000 } });
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const call = (method, path, body) =>
    fetch(`${server.base}/api/v1${path}`, {
      method,
      headers: { authorization: `Bearer ${admin}`, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  const settings = await (await call('GET', '/settings')).json();
  assert.equal((await call('PUT', '/settings', { ...settings, max_queue: 600, max_per_client: 600 })).status, 200);
  for (let n = 0; n < 500; n += 50) {
    const batch = Array.from({ length: 50 }, () =>
      call('POST', '/jobs', {
        kind: 'inference',
        priority: 'background',
        request: { model: 'standin-model', messages: [{ role: 'user', content: 'Hello' }], max_tokens: 50 },
      }),
    );
    for (const submitted of await Promise.all(batch)) assert.equal(submitted.status, 202, await submitted.text());
  }

  const p = await checkedPage(t, browser);
  await p.goto(`${server.base}/queue`);
  await signIn(p);
  await p.getByRole('heading', { name: 'Queue' }).waitFor();
  await p.waitForFunction(() => document.querySelectorAll('tr[data-job]').length >= 499, null, { timeout: 20000 });
  await stillAnswers(p, 'Settings', 'Settings');

  await p.getByRole('link', { name: 'Security' }).click();
  await p.waitForFunction(() => document.querySelectorAll('tr[data-client]').length === 1001, null, { timeout: 20000 });
  await p.locator('tr', { hasText: '<img src=x onerror=alert(1)>' }).waitFor();
  assert.equal(await p.locator('img[src="x"]').count(), 0);
  // Past several rounds of polling, the page still answers at once.
  await p.waitForTimeout(9000);
  await stillAnswers(p, 'Queue', 'Queue');
  await p.locator('tr[data-job]').first().waitFor();
});
