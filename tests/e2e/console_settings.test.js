// The console's settings in a real browser against the real server: the network check with a
// firewall plan (the firewall tools are the stand-ins), a storage change picked in the
// server's folder browser and followed to its end, and an HTTPS change where the tab follows
// the 426 to the HTTPS origin and the progress dialog goes on there.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { withFirewallStandins } from './lib/firewall_standins.js';
import { checkedPage, openBrowser, screenshot, spkiDigest } from './lib/browser.js';
import { domain, freePort, roundEnv } from './lib/https.js';
import { installModel, standinEngine } from './lib/installed.js';
import { authorityFile, serverCertificate } from './lib/server_certificates.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';

const certificateDir = tempDir('korvel-console-tls-');
const certificate = serverCertificate(certificateDir, [domain]);

let browser;
before(async () => {
  // Chromium trusts the build's test authority, which the server presents as the chain.
  browser = await openBrowser({ trust: [spkiDigest(authorityFile)], hosts: [domain] });
});
after(() => browser?.close());

const api = async (server, path) => (await fetch(`${server.base}/api/v1${path}`)).json();

test('a network check of the settings under review, then a firewall plan to run, stale after its time', async (t) => {
  const work = tempDir('korvel-console-net-');
  const server = await startServer({ wrap: withFirewallStandins(work, { ufwEnv: 'STANDIN_INACTIVE=1\n' }) });
  t.after(() => server.stop());
  const p = await checkedPage(t, browser);
  await p.clock.install();
  await p.goto(`${server.base}/settings/server`);
  await p.getByLabel('Access').selectOption('network');
  const check = p.getByRole('region', { name: 'Network check' });
  await check.getByText('Checks the settings under review.').waitFor();
  await check.getByRole('button', { name: 'Run the network check' }).click();

  const firewall = check.locator('[data-check="firewall"]');
  await firewall.waitFor({ timeout: 30000 });
  assert.equal(await firewall.getAttribute('data-state'), 'unknown');
  assert.match(await firewall.innerText(), /manager: ufw.*reason: FIREWALL_INACTIVE/s);
  assert.equal(await check.locator('[data-check="configuration"]').getAttribute('data-state'), 'verified_local');
  assert.match(await check.locator('[data-check="configuration"]').innerText(), /access: network/);
  // Nothing was saved: the check looked at the proposal.
  assert.equal((await api(server, '/settings')).access, 'local');

  await check.getByLabel('Domain', { exact: true }).uncheck();
  await check.getByLabel('Public', { exact: true }).check();
  await check.getByRole('button', { name: 'Make a firewall plan' }).click();
  const plan = check.locator('[data-plan]');
  await plan.waitFor();
  const id = await plan.getAttribute('data-plan');
  assert.match(id, /^[0-9a-f]{32}$/);
  const stored = JSON.parse(readFileSync(join(server.dataDir, 'firewall-plans', `${id}.json`), 'utf8'));
  assert.deepEqual(stored.profiles, ['Public']);
  assert.equal(stored.target.network, true);
  const command = (await plan.locator('[data-command]').textContent()).trim();
  assert.match(command, new RegExp(` --apply-network-plan ${id}$`));
  assert.ok(existsSync(command.split(' ')[0]), command);
  await screenshot(p, 'flow-network-plan');
  assert.equal(await plan.getAttribute('data-stale'), 'false');

  // Past the plan's lifetime it is marked stale.
  await p.clock.fastForward('05:10');
  await check.locator('[data-plan][data-stale="true"]').waitFor();
  await check.getByText('The plan has expired').waitFor();
});

test('a network check where firewalld runs shows what the inspection found, as text', async (t) => {
  const work = tempDir('korvel-console-net-');
  const zones = 'public <b>zone</b>\\n  interfaces: eth0\\n';
  const server = await startServer({
    wrap: withFirewallStandins(work, { ufwEnv: 'STANDIN_INACTIVE=1\n', firewallCmdEnv: `STANDIN_ZONES='${zones}'\n` }),
  });
  t.after(() => server.stop());
  const p = await checkedPage(t, browser);
  await p.goto(`${server.base}/settings/server`);
  const check = p.getByRole('region', { name: 'Network check' });
  await check.getByText('Checks the current settings.').waitFor();
  await check.getByRole('button', { name: 'Run the network check' }).click();
  const firewall = check.locator('[data-check="firewall"]');
  await firewall.waitFor({ timeout: 30000 });
  const answer = await (await fetch(`${server.base}/api/v1/network/diagnostics`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}',
  })).json();
  const details = answer.checks.find((c) => c.code === 'firewall').details;
  assert.equal(details.manager, 'firewalld', JSON.stringify(details));
  assert.match(await firewall.innerText(), /manager: firewalld/);
  assert.equal(await firewall.locator('b').count(), 0);
  for (const profile of answer.profile_choices) await check.getByLabel(profile, { exact: true }).waitFor();
  await screenshot(p, 'flow-network-firewalld');
});

test('the storage folder is picked in the server\'s folders, made there, and the installed files move to it', async (t) => {
  const dataDir = tempDir();
  // Without knobs the stand-in's folder holds only what its manifest lists.
  installModel(dataDir, { program: standinEngine });
  const volume = tempDir('korvel-console-volume-');
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64m', 'tmpfs', volume]);
  t.after(() => execFileSync('umount', ['-l', volume]));
  // Each phase held a while, so the progress is seen.
  const server = await startServer({ dataDir, env: { ...process.env, KORVEL_TEST_STORAGE_PHASE_DELAY_MS: '400' } });
  t.after(() => server.stop());
  const p = await checkedPage(t, browser);
  await p.goto(`${server.base}/settings/storage`);
  await p.locator('[data-location="standin-model"]').waitFor();

  await p.getByRole('button', { name: 'Browse the server\'s folders' }).click();
  await p.locator(`[data-folder="${volume}"]`).click();
  await p.locator(`[data-current-folder="${volume}"]`).waitFor();
  // A folder name is server text like any other: shown as text.
  const name = 'models <img src=x onerror=alert(1)>';
  await p.getByLabel('New folder').fill(name);
  await p.getByRole('button', { name: 'Create folder' }).click();
  const target = join(volume, name);
  await p.locator(`[data-current-folder="${target}"]`).waitFor();
  assert.equal(await p.locator('img[src="x"]').count(), 0);
  await screenshot(p, 'flow-storage-browse');
  await p.getByRole('button', { name: 'Use this folder' }).click();
  assert.equal(await p.locator('input[name="storage-root"]').inputValue(), target);

  await p.getByRole('button', { name: 'Preview the change' }).click();
  const review = p.locator(`[data-plan="${target}"]`);
  await review.getByText('2 installed components').waitFor();
  await screenshot(p, 'flow-storage-plan');
  await review.getByRole('button', { name: 'Move the files' }).click();
  await p.locator('[data-storage-operation][data-status="running"]').waitFor();
  await screenshot(p, 'flow-storage-progress');
  await p.locator('[data-storage-operation][data-status="completed"]').waitFor({ timeout: 60000 });
  await p.getByText('the installed files were moved.').waitFor();

  const storage = await api(server, '/component-storage');
  assert.equal(storage.root, target);
  assert.equal(storage.migrating, false);
  for (const location of storage.locations) assert.ok(location.directory.startsWith(`${target}/`), location.directory);
  await p.locator('[data-location="standin-model"]', { hasText: target }).waitFor();
  assert.ok(existsSync(join(target, 'models', 'standin-model')));
});

test('an HTTPS change: the tab follows the 426 to the HTTPS origin and the progress dialog goes on there', async (t) => {
  const server = await startServer({ env: roundEnv });
  t.after(() => server.stop());
  const httpsPort = await freePort(server.port);
  const files = { certFile: join(certificateDir, 'served.pem'), keyFile: join(certificateDir, 'served.key') };
  copyFileSync(certificate.certFile, files.certFile);
  copyFileSync(certificate.keyFile, files.keyFile);

  const p = await checkedPage(t, browser);
  await p.goto(`${server.base}/settings/https`);
  await p.getByText('HTTPS is off.').waitFor();
  await p.getByLabel('Mode').selectOption('external');
  await p.locator('input[name="domain"]').fill(domain);
  await p.getByLabel('HTTPS port', { exact: true }).fill(String(httpsPort));
  await p.locator('input[name="certificate_file"]').fill(files.certFile);
  await p.locator('input[name="chain_file"]').fill(authorityFile);
  await p.locator('input[name="key_file"]').fill(files.keyFile);
  await p.getByRole('button', { name: 'Review and turn HTTPS on' }).click();
  const review = p.getByRole('alertdialog');
  await review.getByText(`"https_port": ${httpsPort}`).waitFor();
  await review.getByRole('button', { name: 'Confirm' }).click();
  await p.waitForFunction(() => sessionStorage.getItem('korvel-tls-operation') !== null);
  const id = await p.evaluate(() => sessionStorage.getItem('korvel-tls-operation'));
  assert.match(id, /^[0-9a-f-]{36}$/);

  // Plain HTTP answers 426 once HTTPS serves: the tab moves with the operation in its address.
  await p.waitForURL((url) => url.origin === `https://${domain}:${httpsPort}`, { timeout: 60000 });
  const dialog = p.locator(`[data-tls-operation="${id}"][data-status="completed"]`);
  await dialog.waitFor({ timeout: 30000 });
  await p.getByText('HTTPS is on.').waitFor();
  assert.equal(new URL(p.url()).pathname, '/settings/https');
  assert.equal(new URL(p.url()).searchParams.get('tls-operation'), null);
  assert.equal(await p.evaluate(() => sessionStorage.getItem('korvel-tls-operation')), null);
  await screenshot(p, 'flow-https-moved');
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
  await waitUntil(async () => (await fetch(`${server.base}/api/v1/status`)).status === 426, () => 'plain HTTP refused');
});
