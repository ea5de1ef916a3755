// A server killed while it writes records: after the next start no temporary copy is left and
// every key whose creation was answered is still there.
import assert from 'node:assert/strict';
import { readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { startServer, tempDir } from './lib/server.js';

// The temporaries of the record writer in the folders records are written into.
function temporaries(dir) {
  const found = [];
  for (const folder of ['', 'tls', 'updates', 'firewall-plans']) {
    let names = [];
    try {
      names = readdirSync(join(dir, folder));
    } catch {
      continue;
    }
    for (const name of names) if (name.startsWith('.tmp')) found.push(join(folder, name));
  }
  return found;
}

test('a kill during key creations leaves no temporaries and loses no answered key', async (t) => {
  const dir = tempDir();
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const first = await startServer({ dataDir: dir });
  const create = (i) =>
    fetch(`${first.base}/api/v1/clients`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: `key ${i}`, scopes: ['read'] }),
    });

  // Four writers at a time until enough keys were answered, then the kill while more are on
  // their way.
  const answered = [];
  let next = 0;
  const writer = async () => {
    while (first.child.exitCode === null && first.child.signalCode === null) {
      try {
        const response = await create(next++);
        if (response.status === 200) answered.push((await response.json()).id);
      } catch {
        return; // the server is gone
      }
    }
  };
  const writers = [writer(), writer(), writer(), writer()];
  while (answered.length < 20) await new Promise((r) => setTimeout(r, 5));
  first.child.kill('SIGKILL');
  await first.exited;
  await Promise.all(writers);

  // Copies a kill can leave, in case this kill fell between writes.
  writeFileSync(join(dir, '.tmpAb12Cd'), '{}', { mode: 0o600 });
  writeFileSync(join(dir, 'tls', '.tmpZz9Yy8'), '{}', { mode: 0o600 });
  // A name outside the writer's pattern stays.
  writeFileSync(join(dir, '.tmp-notes'), 'mine', { mode: 0o600 });

  const second = await startServer({ dataDir: dir });
  t.after(() => second.stop());
  const listed = await (await fetch(`${second.base}/api/v1/clients`)).json();
  const ids = new Set(listed.data.map((client) => client.id));
  for (const id of answered) assert.ok(ids.has(id), `answered key ${id} is missing`);
  // Looked at once the server has stopped: while it runs, its job runner's own writes of
  // jobs.json have their copies in flight.
  assert.equal((await second.stop()).code, 0);
  assert.deepEqual(temporaries(dir), ['.tmp-notes']);
});
