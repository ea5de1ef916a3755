// The installed server asks the updater every 10 s to reconcile the firewall; a server
// started from the build tree, or without the service manager's INVOCATION_ID, never does.
// The stand-in updater counts the calls. Runs inside the test network namespace
// (scripts/netns).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { installedSystem } from './lib/installed_system.js';
import { startServer, waitUntil } from './lib/server.js';
import { serverOptions, startUpdater } from './lib/updater.js';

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
