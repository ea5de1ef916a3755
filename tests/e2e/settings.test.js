// The settings routes on the running server: reading, a stale revision, and a port change
// that the server applies after answering by moving its listener.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import { holdPort, moveToFreePort, startServer, tempDir, waitUntil } from './lib/server.js';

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
    const response = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(30000) });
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

test('a memory limit below 32 MiB cannot be set, but a stored one still loads', async (t) => {
  const dir = tempDir();
  const first = await startServer({ dataDir: dir });
  const settings = await (await fetch(`${first.base}/api/v1/settings`)).json();
  const tooSmall = await putSettings(first.base, { ...settings, max_memory_bytes: 33554431 });
  assert.equal(tooSmall.status, 400);
  assert.equal((await tooSmall.json()).error.code, 'INVALID_SETTINGS');
  const smallest = await putSettings(first.base, { ...settings, max_memory_bytes: 33554432 });
  assert.equal(smallest.status, 200);
  await first.stop();

  // A file holding the record's own lower bound, as an older server could write it.
  const file = join(dir, 'settings.json');
  const stored = JSON.parse(readFileSync(file, 'utf8'));
  writeFileSync(file, JSON.stringify({ ...stored, max_memory_bytes: 1048576 }, null, 2), { mode: 0o600 });
  const second = await startServer({ dataDir: dir });
  // The folder goes once the server writing into it has stopped.
  t.after(async () => {
    await second.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  const loaded = await (await fetch(`${second.base}/api/v1/settings`)).json();
  assert.equal(loaded.max_memory_bytes, 1048576);
  // Saving it back unchanged is a change through the route, so the floor applies.
  const unchanged = await putSettings(second.base, loaded);
  assert.equal(unchanged.status, 400);
  assert.equal((await unchanged.json()).error.code, 'INVALID_SETTINGS');
  const raised = await putSettings(second.base, { ...loaded, max_memory_bytes: 134217728 });
  assert.equal(raised.status, 200);
});

test('a port change moves the listener after the answer', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const oldPort = server.port;
  const newPort = await moveToFreePort(server);

  assert.equal(await answers(newPort), true);
  const moved = await (await fetch(`http://127.0.0.1:${newPort}/api/v1/settings`)).json();
  assert.equal(moved.port, newPort);
  server.port = newPort;

  // The old listener stops accepting once the new one serves.
  await waitUntil(async () => !(await listening(oldPort)), () => `port ${oldPort} to close\n${server.output()}`);
});

test('a port another process holds is refused and nothing is stored', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const taken = await holdPort();
  t.after(() => taken.close());

  const fileBefore = readFileSync(join(server.dataDir, 'settings.json'), 'utf8');
  const settings = await (await fetch(`${server.base}/api/v1/settings`)).json();
  const refused = await putSettings(server.base, { ...settings, port: taken.port });
  assert.equal(refused.status, 409);
  assert.equal((await refused.json()).error.code, 'PORT_UNAVAILABLE');
  assert.equal(readFileSync(join(server.dataDir, 'settings.json'), 'utf8'), fileBefore);
  const status = await (await fetch(`${server.base}/api/v1/status`)).json();
  assert.equal(status.port, server.port);
  assert.equal(server.stderr, '');
  assert.equal(server.child.exitCode, null);
});

// The server lets its own sockets go before it binds every address on the same port; when
// that bind fails it must take the old addresses back, serve on them again and say so in
// the settings.
test('a failed access change on the same port binds the old listeners again', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  // A listener on another loopback address and the same port keeps the wildcard bind out.
  const blocker = await holdPort('127.0.0.2', server.port);
  t.after(() => blocker.close());

  let settings = await (await fetch(`${server.base}/api/v1/settings`)).json();
  const logged = await putSettings(server.base, { ...settings, diagnostic_logs: true });
  assert.equal(logged.status, 200);
  settings = (await logged.json()).settings;
  const saved = await putSettings(server.base, { ...settings, access: 'network' });
  assert.equal(saved.status, 200);
  await server.waitForError('PORT_UNAVAILABLE\n');
  await server.waitForLine(`SERVER_READY port=${server.port} transport=http`, { count: 2 });
  assert.equal(server.stderr, 'PORT_UNAVAILABLE\n');
  assert.equal(await answers(server.port), true);

  // The settings name what is served again, under a new revision.
  let after;
  await waitUntil(
    async () => {
      after = await (await fetch(`${server.base}/api/v1/settings`)).json();
      return after.revision === settings.revision + 2;
    },
    () => `the served configuration written back\n${server.output()}`,
  );
  assert.equal(after.access, 'local');
  assert.equal(after.port, server.port);
  const stored = JSON.parse(readFileSync(join(server.dataDir, 'settings.json'), 'utf8'));
  assert.equal(stored.access, 'local');
  assert.equal(stored.revision, after.revision);
  const log = readFileSync(join(server.dataDir, 'diagnostics', 'server.jsonl'), 'utf8');
  assert.match(log, /"event":"listener_change_failed","model":null,"engine":null,"code":"PORT_UNAVAILABLE"/);
  assert.equal(server.child.exitCode, null);
});

test('an access change on the same port moves the listeners to every address', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const settings = await (await fetch(`${server.base}/api/v1/settings`)).json();
  const saved = await putSettings(server.base, { ...settings, access: 'network' });
  assert.equal(saved.status, 200);
  await server.waitForLine(`SERVER_READY port=${server.port} transport=http`, { count: 2 });
  assert.equal(await answers(server.port), true);
  const status = await (await fetch(`${server.base}/api/v1/status`)).json();
  assert.equal(status.access, 'network');
});
