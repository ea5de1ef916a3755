// The console's updates page in a real browser against the real server, the stand-in
// release service and the stand-in updater: an update started from the page is followed to
// its end, and the tab then shows it in the history.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, openPage, screenshot } from './lib/browser.js';
import { publish } from './lib/releases.js';
import { startServer, tempDir } from './lib/server.js';
import { serverOptions, startUpdater } from './lib/updater.js';
import { startWevra } from './lib/wevra.js';

let browser;
before(async () => {
  browser = await openBrowser();
});
after(() => browser?.close());

test('an update started from the console is followed and then shown in the history', async (t) => {
  const root = tempDir('korvel-releases-');
  const wevra = await startWevra({ tree: root });
  t.after(() => wevra.stop());
  publish(root, '1.0.5');
  const updater = await startUpdater();
  t.after(() => updater.stop());
  // The package does not take: the updater rolls back, which ends the update without a restart.
  await updater.set({ transaction: null, config: { stagePhase: 'ready', afterApply: ['applying', 'recovered'] } });
  const since = (await updater.log()).length;
  const server = await startServer(serverOptions({ wevra, updater }));
  t.after(() => server.stop());
  await updater.probeAnswered(since);

  const p = await openPage(browser);
  t.after(() => p.closeAll());
  await p.goto(`${server.base}/updates`);
  const release = p.locator('[data-release="1.0.5"]');
  await release.getByRole('button', { name: 'Update to 1.0.5' }).click();
  await p.waitForFunction(() => sessionStorage.getItem('korvel-update-pending') !== null);
  const started = await p.evaluate(() => sessionStorage.getItem('korvel-update-pending'));
  assert.match(started, /^[0-9a-f-]{36}$/);

  await p.waitForURL((url) => url.pathname === '/updates/history', { timeout: 60000 });
  await p.locator(`[data-transaction="${started}"][data-phase="recovered"]`).waitFor();
  assert.equal(await p.evaluate(() => sessionStorage.getItem('korvel-update-pending')), null);
  await screenshot(p, 'flow-update-history');
  assert.ok((await updater.commands()).includes('apply'));
  assert.deepEqual(p.faults, []);
});
