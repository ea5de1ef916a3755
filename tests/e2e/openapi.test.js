// The server's OpenAPI document: served from the program as the build wrote it, a valid
// OpenAPI 3.1 document, and each of its paths routed with exactly its documented methods.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { Validator } from '@seriousme/openapi-schema-validator';
import { checkAnswer, documentPath, openapi } from './lib/openapi.js';
import { assertSecurityHeaders } from './lib/security_headers.js';
import { buildDir, startServer } from './lib/server.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.stop());

test('the served document is the build’s, byte for byte, with the fixed headers; HEAD has no body', async () => {
  const built = readFileSync(documentPath(buildDir));
  const answer = await fetch(`${server.base}/api/v1/openapi.json`);
  assert.equal(answer.status, 200);
  assert.equal(answer.headers.get('content-type'), 'application/json');
  assertSecurityHeaders(answer.headers, 'the document');
  assert.deepEqual(Buffer.from(await answer.arrayBuffer()), built);
  assert.equal(built.subarray(0, 24).toString(), '{\n  "openapi": "3.1.0",\n');

  const head = await fetch(`${server.base}/api/v1/openapi.json`, { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.headers.get('content-length'), String(built.length));
  assert.equal((await head.arrayBuffer()).byteLength, 0);

  // Only GET (and HEAD) is routed there.
  const post = await fetch(`${server.base}/api/v1/openapi.json`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
  assert.equal(post.status, 405);
});

test('the document is valid OpenAPI 3.1', async () => {
  const document = await (await fetch(`${server.base}/api/v1/openapi.json`)).json();
  const validator = new Validator();
  const result = await validator.validate(document);
  assert.equal(validator.version, '3.1');
  assert.deepEqual(result.errors ?? [], []);
  assert.equal(result.valid, true);
  assert.equal(document.info.title, 'Korvel AI Server');
  assert.equal(document.info.version, '1.0.4');
  assert.deepEqual(document.servers, [{ url: '/' }]);
  // It describes the API only: not itself, the console or its assets.
  for (const path of ['/api/v1/openapi.json', '/', '/overview', '/assets/{*path}']) assert.equal(document.paths[path], undefined);
});

test('every documented path is routed with exactly its documented methods', async () => {
  const document = await (await fetch(`${server.base}/api/v1/openapi.json`)).json();
  let operations = 0;
  for (const [path, item] of Object.entries(document.paths)) {
    const documented = Object.keys(item).map((m) => m.toUpperCase());
    operations += documented.length;
    // OPTIONS is routed nowhere, so a known path answers the router's 405 with its methods.
    const answer = await fetch(server.base + path.replaceAll('{id}', 'some-id'), { method: 'OPTIONS' });
    assert.equal(answer.status, 405, path);
    const allowed = answer.headers.get('allow').split(',').map((m) => m.trim()).sort();
    const expected = documented.includes('GET') ? [...documented, 'HEAD'] : documented;
    assert.deepEqual(allowed, expected.sort(), path);
  }
  assert.equal(operations, 55);
});

test('the answer check refuses what the document does not describe, and only that', () => {
  const doc = openapi(buildDir);
  const url = (path) => `http://127.0.0.1:1${path}`;
  checkAnswer(doc, 'GET', url('/health'), 200, '{"status":"ok","version":"1.0.4"}');
  checkAnswer(doc, 'DELETE', url('/api/v1/jobs/x'), 400, '{"error":{"code":"UNKNOWN_JOB","message":"UNKNOWN_JOB","type":"invalid_request_error"}}');
  const refused = [
    ['GET', '/health', 200, '{"status":1,"version":"1.0.4"}'],
    ['GET', '/health', 200, '{"status":"ok"}'],
    ['GET', '/api/v1/security', 200, '{"revision":1,"admin_password_enabled":false,"administrator_authenticated":false,"admin_username":null,"require_client_keys":false,"extra":1}'],
    ['PUT', '/api/v1/settings', 200, '{"listener_change":"none"}'],
    ['GET', '/v1/models', 404, '{"error":{"code":"NOT_FOUND","detail":"x"}}'],
    ['GET', '/api/v1/status', 500, 'not json'],
  ];
  for (const [method, path, status, body] of refused) {
    assert.throws(() => checkAnswer(doc, method, url(path), status, body), /answered/, `${method} ${path} ${body}`);
  }
  // Paths and statuses the document does not describe are not checked.
  checkAnswer(doc, 'GET', url('/api/v1/nothing'), 200, 'not json');
  checkAnswer(doc, 'GET', url('/health'), 426, '{"error":{}}');
});
