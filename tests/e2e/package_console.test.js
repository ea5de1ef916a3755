// The console's updates page in a real browser against the installed system of the real
// programs (lib/update_road.js: the packages scripts/package makes, installed by real dpkg,
// the real updater as its unit): an update to the next version started from the page is
// followed through the server's restart to its end, and the history then shows it completed.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, openPage, screenshot } from './lib/browser.js';
import { dpkgVersion, nextVersion } from './lib/update_packages.js';
import { roadSystem } from './lib/update_road.js';

let browser;
let road;
before(async () => {
  browser = await openBrowser();
  road = await roadSystem();
});
after(async () => {
  await browser?.close();
  await road?.close();
});

test('an update started from the console against the installed updater is followed and then shown in the history', async (t) => {
  const p = await openPage(browser);
  t.after(() => p.closeAll());
  await p.goto(`${road.base}/updates`);
  const release = p.locator(`[data-release="${nextVersion}"]`);
  await release.getByRole('button', { name: `Update to ${nextVersion}` }).click();
  await p.waitForFunction(() => sessionStorage.getItem('korvel-update-pending') !== null);
  const started = await p.evaluate(() => sessionStorage.getItem('korvel-update-pending'));
  assert.match(started, /^[0-9a-f-]{36}$/);

  // The server goes away while the worker installs the package; the page waits it out.
  await p.waitForURL((url) => url.pathname === '/updates/history', { timeout: 240000 });
  await p.locator(`[data-transaction="${started}"][data-phase="completed"]`).waitFor({ timeout: 60000 });
  assert.equal(await p.evaluate(() => sessionStorage.getItem('korvel-update-pending')), null);
  await screenshot(p, 'flow-installed-update-history');
  assert.equal(await dpkgVersion(road.system), nextVersion);
  assert.equal((await road.call('GET', '/health')).body?.version, nextVersion);
  assert.deepEqual(p.faults, []);
});
