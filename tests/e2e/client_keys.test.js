// Client keys against the real server with an administrator password set: a key is shown
// once, stored only as its digest, grants exactly its scopes, and stops working when revoked.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { securedDataDir, sha256, token } from './lib/security.js';
import { startServer } from './lib/server.js';

test('a read key reads, is refused administration, and is refused once revoked', async (t) => {
  const adminKey = token();
  const server = await startServer({ dataDir: securedDataDir([{ key: adminKey, scopes: ['admin'] }]) });
  t.after(() => server.stop());
  const call = (method, path, key, body) =>
    fetch(`${server.base}${path}`, {
      method,
      headers: {
        ...(key ? { authorization: `Bearer ${key}` } : {}),
        ...(method === 'GET' ? {} : { 'content-type': 'application/json' }),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  const errorCode = async (response) => (await response.json()).error.code;

  const anonymous = await call('GET', '/api/v1/status');
  assert.equal(anonymous.status, 401);
  assert.equal(await errorCode(anonymous), 'ACCESS_DENIED');

  const created = await call('POST', '/api/v1/clients', adminKey, { name: 'reader', scopes: ['read'] });
  assert.equal(created.status, 200);
  assert.equal(created.headers.get('content-type'), 'application/json');
  const { id, key, ...rest } = await created.json();
  assert.deepEqual(rest, {});
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(key, /^[A-Za-z0-9_-]{43}$/);

  // Only the digest is kept, and no answer shows the key or its digest again.
  const stored = readFileSync(join(server.dataDir, 'security.json'), 'utf8');
  assert.equal(JSON.parse(stored).clients[id].hash, sha256(key));
  assert.ok(!stored.includes(key));
  assert.ok(!stored.includes(adminKey));
  const listed = await call('GET', '/api/v1/clients', adminKey);
  assert.equal(listed.status, 200);
  const listText = await listed.text();
  assert.ok(!listText.includes(key) && !listText.includes(sha256(key)));
  const entry = JSON.parse(listText).data.find((client) => client.id === id);
  assert.deepEqual(Object.keys(entry), ['id', 'name', 'scopes', 'created_at', 'revoked', 'preferred_model']);
  assert.equal(entry.revoked, false);

  const status = await call('GET', '/api/v1/status', key);
  assert.equal(status.status, 200);
  assert.equal((await status.json()).admin_password_enabled, true);
  const clients = await call('GET', '/api/v1/clients', key);
  assert.equal(clients.status, 403);
  assert.equal(await errorCode(clients), 'ACCESS_DENIED');

  const revoked = await call('DELETE', `/api/v1/clients/${id}`, adminKey);
  assert.equal(revoked.status, 200);
  assert.equal(await revoked.text(), '{"revoked":true}');
  assert.equal(JSON.parse(readFileSync(join(server.dataDir, 'security.json'), 'utf8')).clients[id].revoked, true);

  const after = await call('GET', '/api/v1/status', key);
  assert.equal(after.status, 401);
  assert.equal(await errorCode(after), 'ACCESS_DENIED');
});

test('the capabilities document is served byte for byte', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const golden = readFileSync(
    new URL('../../ai-server/tests/golden/capabilities.json', import.meta.url),
    'utf8',
  );
  const first = await fetch(`${server.base}/api/v1/capabilities`);
  assert.equal(first.status, 200);
  assert.equal(await first.text(), golden);
  assert.equal(JSON.parse(golden).max_body_bytes, 33554432);
});
