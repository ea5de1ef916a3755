// The settings routes on the running server: reading, a stale revision, and a port change
// that the server applies after answering by moving its listener.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import { freePort, startServer } from './lib/server.js';

function putSettings(base, body) {
  return fetch(`${base}/api/v1/settings`, {
    method: 'PUT',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
}

// Whether a new TCP connection to the port is accepted.
function listening(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// Whether a GET of /health on the port gets any answer.
async function answers(port) {
  try {
    const response = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(2000) });
    return response.status === 200;
  } catch {
    return false;
  }
}

test('settings are read and a stale revision is refused', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  const read = await fetch(`${server.base}/api/v1/settings`);
  assert.equal(read.status, 200);
  assert.equal(read.headers.get('content-type'), 'application/json');
  const settings = await read.json();
  assert.equal(Object.keys(settings).length, 19);
  assert.equal(settings.port, server.port);
  assert.equal(settings.access, 'local');

  const stale = await putSettings(server.base, { ...settings, revision: settings.revision + 1 });
  assert.equal(stale.status, 409);
  assert.equal((await stale.json()).error.code, 'REVISION_CONFLICT');

  const saved = await putSettings(server.base, { ...settings, name: 'Renamed server' });
  assert.equal(saved.status, 200);
  const body = await saved.json();
  assert.deepEqual(Object.keys(body), ['settings', 'listener_change']);
  assert.equal(body.settings.revision, settings.revision + 1);
  assert.equal(body.listener_change, 'applied_after_response');

  const again = await putSettings(server.base, { ...settings, name: 'Renamed server' });
  assert.equal(again.status, 409);
  const after = await (await fetch(`${server.base}/api/v1/settings`)).json();
  assert.equal(after.name, 'Renamed server');
  assert.equal(after.revision, settings.revision + 1);
});

test('a port change moves the listener after the answer', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const oldPort = server.port;
  const newPort = await freePort();

  const settings = await (await fetch(`${server.base}/api/v1/settings`)).json();
  const saved = await putSettings(server.base, { ...settings, port: newPort });
  assert.equal(saved.status, 200);
  assert.equal((await saved.json()).settings.port, newPort);

  await server.waitForLine(`SERVER_READY port=${newPort} transport=http`, 5000);
  assert.equal(await answers(newPort), true);
  const moved = await (await fetch(`http://127.0.0.1:${newPort}/api/v1/settings`)).json();
  assert.equal(moved.port, newPort);

  // The old listener closes within its grace period.
  const deadline = Date.now() + 5000;
  while ((await listening(oldPort)) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.equal(await listening(oldPort), false);
  server.port = newPort;
});

// Waits until `text` appears on the server's standard error.
async function waitForError(server, text, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!server.stderr.includes(text)) {
    if (Date.now() > deadline) throw new Error(`no "${text}" on stderr\n${server.output()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('a port another process holds is refused and nothing is stored', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const holder = createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  t.after(() => holder.close());
  const taken = holder.address().port;

  const fileBefore = readFileSync(join(server.dataDir, 'settings.json'), 'utf8');
  const settings = await (await fetch(`${server.base}/api/v1/settings`)).json();
  const refused = await putSettings(server.base, { ...settings, port: taken });
  assert.equal(refused.status, 409);
  assert.equal((await refused.json()).error.code, 'PORT_UNAVAILABLE');
  assert.equal(readFileSync(join(server.dataDir, 'settings.json'), 'utf8'), fileBefore);
  const status = await (await fetch(`${server.base}/api/v1/status`)).json();
  assert.equal(status.port, server.port);
  assert.equal(server.stderr.includes('PORT_UNAVAILABLE'), false);
});

test('an access change that cannot be bound goes back to the served configuration', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  // Another address of the loopback network on the same port: the wildcard address cannot be
  // had, while the server's own loopback listener can be bound again.
  const holder = createServer();
  await new Promise((resolve) => holder.listen(server.port, '127.0.0.2', resolve));
  t.after(() => holder.close());

  let settings = await (await fetch(`${server.base}/api/v1/settings`)).json();
  const logged = await putSettings(server.base, { ...settings, diagnostic_logs: true });
  assert.equal(logged.status, 200);
  settings = (await logged.json()).settings;
  const saved = await putSettings(server.base, { ...settings, access: 'network' });
  assert.equal(saved.status, 200);
  await waitForError(server, 'PORT_UNAVAILABLE\n');

  // The settings name what is served again, under a new revision.
  const deadline = Date.now() + 5000;
  let after;
  do {
    assert.ok(Date.now() < deadline, server.output());
    await new Promise((r) => setTimeout(r, 20));
    after = await (await fetch(`${server.base}/api/v1/settings`)).json();
  } while (after.revision !== settings.revision + 2);
  assert.equal(after.access, 'local');
  assert.equal(after.port, server.port);
  const stored = JSON.parse(readFileSync(join(server.dataDir, 'settings.json'), 'utf8'));
  assert.equal(stored.access, 'local');
  assert.equal(stored.revision, after.revision);
  const log = readFileSync(join(server.dataDir, 'diagnostics', 'server.jsonl'), 'utf8');
  assert.match(log, /"event":"listener_change_failed","model":null,"engine":null,"code":"PORT_UNAVAILABLE"/);
  assert.equal(await answers(server.port), true);
  assert.equal(server.child.exitCode, null);
});

test('an access change on the same port moves the listeners to every address', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const settings = await (await fetch(`${server.base}/api/v1/settings`)).json();
  const saved = await putSettings(server.base, { ...settings, access: 'network' });
  assert.equal(saved.status, 200);
  const line = `SERVER_READY port=${server.port} transport=http`;
  const deadline = Date.now() + 5000;
  while (server.stdout.split('\n').filter((l) => l === line).length < 2) {
    assert.ok(Date.now() < deadline, server.output());
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(await answers(server.port), true);
  const status = await (await fetch(`${server.base}/api/v1/status`)).json();
  assert.equal(status.access, 'network');
});
