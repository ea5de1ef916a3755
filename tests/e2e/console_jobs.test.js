// The console's model cards and queue in a real browser against the real server with the
// stand-in engine: a test job followed to its answer (markdown shown as text), a queued job
// cancelled from the queue page, and a profile calibrated against the stand-in's GPU and saved.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { checkedPage, openBrowser, screenshot } from './lib/browser.js';
import { installModel } from './lib/installed.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';

let browser;
before(async () => {
  browser = await openBrowser();
});
after(() => browser?.close());

// The real server with the stand-in model installed (`install`: installModel's options), and a
// page that must end the test without an uncaught error or a CSP refusal.
async function setUp(t, install) {
  const dataDir = tempDir();
  installModel(dataDir, install);
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  return { server, p: await checkedPage(t, browser) };
}

test('a test request from a model card is followed to its answer, shown as text', async (t) => {
  const { server, p } = await setUp(t, {
    knobs: { token_delay_ms: 20, reply_text: '**bold** <script>window.hit=1</script> [go](javascript:alert(1)) [ok](https://example.test/)' },
  });

  await p.goto(`${server.base}/models/mine`);
  const card = p.locator('[data-component="standin-model"]');
  await card.getByRole('button', { name: 'Test request' }).click();
  await card.getByLabel('Message').fill('Say something');
  await card.getByRole('button', { name: 'Send' }).click();
  await card.locator('[data-job-status="completed"]').waitFor();
  const answer = card.locator('.answer');
  await answer.locator('strong', { hasText: 'bold' }).waitFor();
  assert.equal(await answer.locator('script').count(), 0);
  assert.equal(await p.evaluate(() => window.hit), undefined);
  assert.equal(await answer.locator('a[href^="javascript"]').count(), 0);
  assert.equal(await answer.locator('a[href="https://example.test/"]').count(), 1);
  await screenshot(p, 'flow-test-request');
  assert.deepEqual(p.faults, []);
});

test('a job is cancelled from the queue page', async (t) => {
  // Slow enough that the job is still under way when it is cancelled.
  const { server, p } = await setUp(t, { knobs: { token_delay_ms: 500 } });
  const submitted = await fetch(`${server.base}/api/v1/jobs`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      kind: 'inference',
      priority: 'background',
      request: { model: 'standin-model', messages: [{ role: 'user', content: 'Hello' }], max_tokens: 200 },
    }),
  });
  assert.equal(submitted.status, 202, await submitted.clone().text());
  const { id } = await submitted.json();

  await p.goto(`${server.base}/queue`);
  const row = p.locator(`[data-job="${id}"]`);
  await row.waitFor();
  await screenshot(p, 'flow-queue');
  await row.getByRole('button', { name: 'Cancel' }).click();
  await waitUntil(
    async () => {
      const listed = await (await fetch(`${server.base}/api/v1/jobs`)).json();
      return listed.data.find((job) => job.id === id)?.status === 'cancelled';
    },
    () => `job ${id} cancelled`,
  );
  await p.getByRole('link', { name: 'History' }).click();
  await p.locator(`[data-job="${id}"]`).getByText('cancelled').waitFor();
  assert.deepEqual(p.faults, []);
});

test('a profile is calibrated against the stand-in GPU and saved', async (t) => {
  const profile = { revision: 1, engine: 'standin-engine', backend: 'cpu', device: null, gpu_layers: 0, context: 4096, threads: 1, batch: 512 };
  const { server, p } = await setUp(t, {
    profile,
    knobs: { layers: 999, devices: [{ name: 'CUDA0', pci: '0000:01:00.0' }], layer_limit: 300, load_ms: 50 },
    engineBackend: 'cuda',
    context: 65536,
  });

  await p.goto(`${server.base}/models/mine`);
  const card = p.locator('[data-component="standin-model"]');
  await card.getByRole('button', { name: 'Profile' }).click();
  const backend = card.locator('input[name="backend"]');
  await backend.waitFor();
  await backend.fill('cuda');
  await card.getByRole('button', { name: 'Calibrate' }).click();
  await card.locator('[data-calibration]').waitFor();
  await screenshot(p, 'flow-calibration');
  await card.locator('[data-calibrated="300"]').waitFor({ timeout: 120000 });
  assert.equal(await card.locator('input[name="gpu_layers"]').inputValue(), '300');
  // The calibration works on a draft: nothing is stored until the profile is saved.
  const before = await (await fetch(`${server.base}/api/v1/models/standin-model/profile`)).json();
  assert.equal(before.profile.gpu_layers, 0);
  await card.getByRole('button', { name: 'Save' }).click();
  await card.getByText('Saved.').waitFor();
  const stored = await (await fetch(`${server.base}/api/v1/models/standin-model/profile`)).json();
  assert.equal(stored.profile.gpu_layers, 300);
  assert.equal(stored.profile.backend, 'cuda');
  assert.equal(stored.profile.revision, 2);
  assert.deepEqual(p.faults, []);
});
