// The server program as a whole: readiness, the fixed answers of the front, stopping.
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { test } from 'node:test';
import { candidatePort, holdPort, runProgram, startServer, tempDir } from './lib/server.js';
import { assertSecurityHeaders } from './lib/security_headers.js';

test('the front answers health, unknown paths and wrong methods', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  const health = await fetch(`${server.base}/health`);
  assert.equal(health.status, 200);
  assert.equal(health.headers.get('content-type'), 'application/json');
  assert.equal(await health.text(), '{"status":"ok","version":"1.0.4"}');
  assertSecurityHeaders(health.headers, 'health');

  const missing = await fetch(`${server.base}/api/v1/nothing`);
  assert.equal(missing.status, 404);
  assert.equal(await missing.text(), '{"error":{"code":"NOT_FOUND"}}');
  assertSecurityHeaders(missing.headers, 'missing');

  const wrong = await fetch(`${server.base}/health`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: '{}',
  });
  assert.equal(wrong.status, 405);
  assert.match(wrong.headers.get('allow'), /GET/);
  assert.deepEqual(await wrong.json(), {
    error: { code: 'METHOD_NOT_ALLOWED', message: 'METHOD_NOT_ALLOWED', type: 'invalid_request_error' },
  });
  assertSecurityHeaders(wrong.headers, 'wrong');

  const status = await fetch(`${server.base}/api/v1/status`);
  assert.equal(status.status, 200);
  const body = await status.json();
  assert.deepEqual(Object.keys(body), [
    'name', 'version', 'platform', 'architecture', 'access', 'port', 'default_model', 'resident',
    'engine_busy', 'maintenance', 'component_storage_busy', 'queue', 'queued_requests',
    'inference_ready', 'restart_required', 'tls', 'admin_password_enabled', 'require_client_keys',
  ]);
  assert.equal(body.port, server.port);
  assert.equal(body.access, 'local');
  assert.equal(body.admin_password_enabled, false);
});

test('a taken port stops the start with PORT_UNAVAILABLE', async (t) => {
  const taken = await holdPort();
  t.after(() => taken.close());
  const dir = tempDir();
  const result = await runProgram(['--data-dir', dir, '--port', String(taken.port)]);
  assert.equal(result.code, 1);
  assert.equal(result.stderr, 'PORT_UNAVAILABLE\n');
  assert.equal(result.stdout, '');
});

test('a second server on the same data directory is refused', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  // Refused before any bind, so the port plays no part.
  const result = await runProgram(['--data-dir', server.dataDir, '--port', String(candidatePort())]);
  assert.equal(result.code, 1);
  assert.equal(result.stderr, 'DATA_DIRECTORY_LOCKED_OR_UNAVAILABLE\n');
});

test('SIGTERM stops the server with status 0 after the grace, slow client or not', async () => {
  const server = await startServer();
  // A client that sends half a request and then nothing.
  const slow = connect(server.port, '127.0.0.1');
  await new Promise((resolve) => slow.on('connect', resolve));
  slow.write('GET /health HTTP/1.1\r\nHost: localhost\r\n');
  slow.on('error', () => {});
  // An idle keep-alive connection too.
  const idle = await fetch(`${server.base}/health`);
  await idle.text();

  // The limit before SIGKILL only ends a server that hangs; the grace is the server's own.
  const status = await server.stop(60000);
  slow.destroy();
  assert.deepEqual(status, { code: 0, signal: null }, server.output());
});
