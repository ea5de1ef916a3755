// The console's catalog in a real browser against the real server and the stand-in catalog
// service: an installation followed with its progress and cancelled, then one that ends with
// the model among the installed components.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, openPage, screenshot, signIn } from './lib/browser.js';
import { catalogSetUp, operationEnded } from './lib/installations.js';
import { waitUntil } from './lib/server.js';

let browser;
before(async () => {
  browser = await openBrowser();
});
after(() => browser?.close());

test('a catalog installation shows its progress, is cancelled, and then installs', async (t) => {
  const { wevra, start, call, model } = await catalogSetUp(t);
  const server = await start();
  const p = await openPage(browser);
  t.after(() => p.closeAll());

  await p.goto(`${server.base}/models/catalog`);
  await signIn(p);
  const card = p.locator(`[data-offer="${model.id}"]`);
  await card.waitFor();

  // The weights trickle in, so the installation is still running when it is cancelled.
  const base = new URL(model.download_url).pathname;
  const weights = model.artifacts.at(-1);
  await wevra.setKnob(`${base}${weights.path}`, { bytesPerSecond: 16384 });
  await card.getByRole('button', { name: 'Install' }).click();
  const progress = p.locator('.operation');
  await progress.waitFor().catch(async (error) => {
    await screenshot(p, 'flow-catalog-failed');
    throw new Error(`${error.message}\n${await p.locator('main').innerText()}`);
  });
  await screenshot(p, 'flow-catalog-progress');
  const id = await progress.getAttribute('data-operation');
  await progress.getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await operationEnded(call, server, id)).status, 'cancelled');
  await progress.waitFor({ state: 'detached' });

  await wevra.clearKnobs();
  await card.getByRole('button', { name: 'Install' }).click();
  await waitUntil(
    async () => (await call(server, 'GET', '/api/v1/installed')).body.data.some((c) => c.id === model.id),
    () => `${model.id} installed`,
    60000,
  );
  await p.getByRole('link', { name: 'Installed' }).click();
  await p.locator(`[data-component="${model.id}"]`).waitFor();
  assert.deepEqual(p.faults, []);
});
