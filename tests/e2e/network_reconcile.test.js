// The installed server asks the updater every 10 s to reconcile the firewall; a server
// started from the build tree, or without the service manager's INVOCATION_ID, never does.
// The stand-in updater counts the calls; once, the real updater service answers them and
// acts on the firewall state. Runs inside the test network namespace (scripts/netns).
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writePlan } from './lib/firewall_plan.js';
import { installedProgram, installedSystem, serverUnit, updaterUnit } from './lib/installed_system.js';
import { startServer, waitUntil } from './lib/server.js';
import { serverOptions, socketFolder, startUpdater } from './lib/updater.js';

// The start-up's update check speaks to the updater too; only these calls count here.
const reconciles = async (u) => (await u.commands()).filter((c) => c === 'reconcile_network').length;

let updater;
let buildTreeUpdater;
let system;
const servers = [];
before(async () => {
  updater = await startUpdater();
  buildTreeUpdater = await startUpdater();
  system = await installedSystem({ updater });
});
after(async () => {
  for (const server of servers) await server.stop();
  await system?.close();
  await updater?.stop();
  await buildTreeUpdater?.stop();
});

test('the installed service asks about every 10 s, the first time 10 s after start; others never', async () => {
  const options = serverOptions({ updater: buildTreeUpdater });
  const [installed, buildTree] = await Promise.all([
    system.startServer(),
    startServer({ ...options, env: { ...options.env, INVOCATION_ID: 'e2e' } }),
  ]);
  servers.push(installed, buildTree);
  const started = Date.now();
  await waitUntil(async () => (await reconciles(updater)) >= 1, () => 'the first reconcile_network', 20000);
  const first = Date.now() - started;
  await waitUntil(async () => (await reconciles(updater)) >= 2, () => 'the second reconcile_network', 20000);
  const second = Date.now() - started;
  assert.ok(first >= 9000 && first <= 14000, `first call after ${first} ms`);
  assert.ok(second - first >= 9000 && second - first <= 14000, `second call ${second - first} ms later`);
  assert.equal(await reconciles(updater), 2);
  assert.equal(await reconciles(buildTreeUpdater), 0);
});

test('the installed path without INVOCATION_ID asks nothing', async () => {
  for (const server of servers.splice(0)) await server.stop();
  await updater.clearLog();
  const env = { ...process.env };
  delete env.INVOCATION_ID;
  const wrap = () => [...system.enter(), 'sh', '-c', 'shift; exec /usr/lib/korvel-ai-server/korvel-ai-server "$@"', 'sh'];
  servers.push(await startServer({ dataDir: system.dataDir, env, wrap }));
  await new Promise((resolve) => setTimeout(resolve, 12000));
  assert.equal(await reconciles(updater), 0);
});

describe('with the real updater service and the real ufw', () => {
  let real;
  after(async () => {
    await real?.close();
  });

  test('the server\'s own request ends the fresh grant of --apply-network-plan', async () => {
    real = await installedSystem({ service: true, realServer: true, ufw: 'real' });
    const port = 20000 + Math.floor(Math.random() * 20000);
    writeFileSync(join(real.tools, 'system', serverUnit),
      `[Service]\nExecStart=${installedProgram} --data-dir ${real.dataDir} --port ${port}\nUser=korvel-ai-server\nRestart=on-failure\n`);
    assert.equal((await real.systemctl('start', updaterUnit)).code, 0);
    await waitUntil(async () => (await real.run(['test', '-S', `${socketFolder}/control.sock`])).code === 0,
      () => `the control socket\n${real.unitOutput(updaterUnit)}`);
    assert.equal((await real.systemctl('start', serverUnit)).code, 0);
    await waitUntil(() => /SERVER_READY port=/.test(real.unitOutput(serverUnit)), () => real.unitOutput(serverUnit), 15000);
    const added = await real.run(['/usr/sbin/ufw', 'allow', '22/tcp']);
    assert.equal(added.code, 0, added.stderr);
    const rules = await real.ufwRules();
    // Local access: no port to open, the inactive ufw's rules stay as they are.
    const plan = writePlan(real.dataDir);
    // The lock file as the server's plan route leaves it.
    writeFileSync(join(real.dataDir, 'firewall-plans', 'configuration.lock'), '', { mode: 0o600 });
    const applied = await real.firewall(['--apply-network-plan', plan.id]);
    assert.equal(applied.code, 0, applied.stderr);
    const granted = await real.journal();
    assert.ok(granted.pending_until > Date.now() / 1000, JSON.stringify(granted));
    let journal;
    await waitUntil(async () => (journal = await real.journal()).pending_until === 0, () => JSON.stringify(journal), 25000);
    assert.deepEqual(journal, { ...granted, pending_until: 0 });
    assert.equal(await real.ufwRules(), rules);
  });
});
