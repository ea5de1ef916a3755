// The chat program's server client through chat_core_helper: discovery and a conversation
// with a file against the real server on loopback, and, from a scripted server, the replies
// the real one never sends (redirects, empty and oversized bodies, deep JSON, a missing
// capabilities route, too many models, slow answers), the credentials each client sends, and
// the TLS and connection failures.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { ChatCore } from './lib/chat_core.js';
import { cpuProfile } from './lib/inference.js';
import { installModel } from './lib/installed.js';
import { securedDataDir, token } from './lib/security.js';
import { holdPort, startServer, tempDir } from './lib/server.js';
import { certificateFor } from './lib/test_ca.js';

async function connected(url, key = '', env) {
  const core = new ChatCore({ env });
  await core.ok('build_http_client', { connection: { id: 'conn-1', url, has_key: key !== '', remembered: false }, key });
  return core;
}

test('the real server: discovery, a conversation with a text file counted, a whole reply', async (t) => {
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference', 'read'] }]);
  installModel(dataDir, {});
  const server = await startServer({ dataDir });
  t.after(() => server.stop());

  const core = new ChatCore();
  t.after(() => core.close());
  const url = await core.ok('check_server_url', { text: `  HTTP://127.0.0.1:${server.port}/ ` });
  assert.equal(url, server.base);
  await core.ok('build_http_client', { connection: { id: 'conn-1', url, has_key: true, remembered: false }, key });
  const record = await core.ok('discover_server');
  const direct = await (await fetch(`${server.base}/api/v1/inference/models`, { headers: { authorization: `Bearer ${key}` } })).json();
  assert.deepEqual(Object.keys(record), ['capabilities', 'models', 'connected', 'connection_id']);
  assert.equal(record.capabilities.inference_models.path, '/api/v1/inference/models');
  assert.deepEqual(record.models, direct.data.filter((m) => m.id === 'standin-model'));
  assert.equal(record.connected, true);
  assert.equal(record.connection_id, 'conn-1');
  const model = await core.ok('check_model_ready', { record, model: 'standin-model' });
  assert.deepEqual(await core.call('check_model_ready', { record, model: 'other' }), { error: { code: 'MODEL_NOT_AVAILABLE', status: null } });

  // A stored turn with a text file becomes the request's input, counted by the server.
  const top = tempDir();
  await core.ok('open_store', { data_dir: join(top, 'data') });
  await core.ok('store_connection_settings', { connection: { id: 'conn-1', url, has_key: true, remembered: false } });
  const chat = await core.ok('create_chat', { connection_id: 'conn-1', model: 'standin-model' });
  const file = join(top, 'notes.txt');
  const notes = 'The meeting moved to Thursday at nine. Bring the quarterly figures.\n'.repeat(20);
  writeFileSync(file, notes);
  await core.ok('import_attachment', { chat_id: chat.id, path: file, kind: 'text', mime: 'text/plain', limit: 1 << 20 });
  const placeholder = await core.ok('append_exchange', { chat_id: chat.id, text: 'When is the meeting?', model: 'standin-model' });
  const input = await core.ok('build_responses_input', {
    chat_id: chat.id, leave_out: placeholder.id, model_record: model, capabilities: record.capabilities,
  });
  assert.deepEqual(input, [{
    role: 'user',
    content: [
      { type: 'input_text', text: 'When is the meeting?' },
      { type: 'input_file', filename: 'notes.txt', file_data: Buffer.from(notes).toString('base64') },
    ],
  }]);
  const count = async (items) =>
    core.ok('send_bounded_request', { method: 'POST', path: '/v1/responses/input_tokens', body: { model: 'standin-model', input: items } });
  const withFile = await count(input);
  const withoutFile = await count([{ role: 'user', content: [input[0].content[0]] }]);
  assert.equal(withFile.object, 'response.input_tokens');
  assert.ok(withoutFile.input_tokens >= 1);
  assert.ok(withFile.input_tokens > withoutFile.input_tokens, `${withFile.input_tokens} > ${withoutFile.input_tokens}`);

  const reply = await core.ok('send_bounded_request', {
    method: 'POST', path: '/v1/responses',
    body: { model: 'standin-model', input, store: false, max_output_tokens: 16, stream: false },
  });
  assert.equal(typeof (await core.ok('read_response_output', { reply })), 'string');
  assert.ok(['completed', 'incomplete'].includes(reply.status));

  // The server's own refusal comes back with its code and status.
  const refused = await core.call('send_bounded_request', {
    method: 'POST', path: '/v1/responses/input_tokens', body: { model: 'no-such-model', input: 'hello' },
  });
  assert.ok(refused.error.status >= 400 && refused.error.status < 500, JSON.stringify(refused));
  assert.match(refused.error.code, /^[A-Z_]+$/);
});

test('the real engine and its tiny model: a stored turn answered, the reply read whole and stored', async (t) => {
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference', 'read'] }]);
  installModel(dataDir, { engine: 'real', engineId: 'real-engine', modelId: 'tiny', profile: cpuProfile('real-engine') });
  const server = await startServer({ dataDir });
  t.after(() => server.stop());

  const core = new ChatCore();
  t.after(() => core.close());
  await core.ok('build_http_client', { connection: { id: 'conn-1', url: server.base, has_key: true, remembered: false }, key });
  const record = await core.ok('discover_server');
  const model = await core.ok('check_model_ready', { record, model: 'tiny' });

  const top = tempDir();
  await core.ok('open_store', { data_dir: join(top, 'data') });
  await core.ok('store_connection_settings', { connection: { id: 'conn-1', url: server.base, has_key: true, remembered: false } });
  const chat = await core.ok('create_chat', { connection_id: 'conn-1', model: 'tiny' });
  const placeholder = await core.ok('append_exchange', { chat_id: chat.id, text: 'Hello there', model: 'tiny' });
  const input = await core.ok('build_responses_input', {
    chat_id: chat.id, leave_out: placeholder.id, model_record: model, capabilities: record.capabilities,
  });
  assert.deepEqual(input, [{ role: 'user', content: [{ type: 'input_text', text: 'Hello there' }] }]);
  const counted = await core.ok('send_bounded_request', { method: 'POST', path: '/v1/responses/input_tokens', body: { model: 'tiny', input } });
  assert.ok(counted.input_tokens >= 1);

  const reply = await core.ok('send_bounded_request', {
    method: 'POST', path: '/v1/responses',
    body: { model: 'tiny', input, store: false, max_output_tokens: 8, stream: false },
  });
  assert.equal(reply.status, 'incomplete');
  assert.deepEqual(reply.incomplete_details, { reason: 'max_output_tokens' });
  const text = await core.ok('read_response_output', { reply });
  const parts = reply.output.filter((item) => item.type === 'message').flatMap((item) => item.content)
    .filter((part) => part.type === 'output_text').map((part) => part.text);
  assert.ok(text.length > 0);
  assert.equal(text, parts.join(''));

  // The reply stored as the turn's answer comes back whole.
  await core.ok('update_assistant_message', {
    message: { ...placeholder, text, status: 'incomplete', input_tokens: counted.input_tokens },
  });
  const page = await core.ok('read_history_page', { chat_id: chat.id });
  assert.deepEqual(page.messages.map((m) => [m.role, m.text, m.status]), [
    ['user', 'Hello there', 'completed'],
    ['assistant', text, 'incomplete'],
  ]);
  assert.equal(page.messages[1].input_tokens, counted.input_tokens);
});

// A scripted server: `routes[path](request, response, body)`; every request logged with its
// method, path, headers in order, body and the client's port.
async function scripted(t, routes, { tls } = {}) {
  const log = [];
  const handler = (request, response) => {
    let body = '';
    request.on('data', (d) => (body += d));
    request.on('end', () => {
      const headers = [];
      for (let i = 0; i < request.rawHeaders.length; i += 2) headers.push([request.rawHeaders[i], request.rawHeaders[i + 1]]);
      log.push({ method: request.method, path: request.url, headers, body, port: request.socket.remotePort });
      const route = routes[request.url];
      if (route) route(request, response, body);
      else {
        response.writeHead(404, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ error: { code: 'NOT_FOUND', message: 'no', type: 'invalid_request_error' } }));
      }
    });
  };
  const server = tls ? createTlsServer({ cert: readFileSync(tls.certFile), key: readFileSync(tls.keyFile) }, handler) : createServer(handler);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }));
  return { log, port: server.address().port, server };
}

const json = (status, value) => (request, response) => {
  response.writeHead(status, { 'content-type': 'application/json' });
  response.end(typeof value === 'string' ? value : JSON.stringify(value));
};

const models = (count) => ({ object: 'list', data: Array.from({ length: count }, (_, i) => ({ id: `m${i}`, object: 'model', created: 1, owned_by: 'local' })) });

test('replies the real server never sends: the failure table with statuses', async (t) => {
  const eight = 8 * 1024 * 1024;
  const exact = JSON.stringify('a'.repeat(eight - 2));
  const deep = (n) => '['.repeat(n) + ']'.repeat(n);
  const fault = await scripted(t, {
    '/redirect-html': (q, r) => { r.writeHead(302, { location: '/elsewhere', 'content-type': 'text/html' }); r.end('<html>moved</html>'); },
    '/redirect-json': json(302, { error: { code: 'MOVED_AWAY' } }),
    '/empty': (q, r) => { r.writeHead(204); r.end(); },
    '/exact': json(200, exact),
    '/over': json(200, `${exact} `),
    '/huge': (q, r) => {
      r.writeHead(200, { 'content-type': 'application/json' });
      const chunk = 'x'.repeat(1 << 20);
      let sent = 0;
      const more = () => { while (sent < 64 && r.write(chunk)) sent++; if (sent < 64) r.once('drain', () => { sent++; more(); }); else r.end(); };
      r.on('close', () => (sent = 64));
      more();
    },
    '/deep128': json(200, deep(128)),
    '/deep129': json(200, deep(129)),
    '/number-code': json(409, { error: { code: 7 } }),
    '/empty-code': json(409, { error: { code: '' } }),
    '/coded': json(409, { error: { code: 'REVISION_CONFLICT', message: 'stale', type: 'invalid_request_error' } }),
    '/html-error': (q, r) => { r.writeHead(502, { 'content-type': 'text/html' }); r.end('<h1>Bad gateway</h1>'); },
  });
  const core = await connected(`http://127.0.0.1:${fault.port}`);
  t.after(() => core.close());
  const outcome = async (path) => {
    const answer = await core.call('send_bounded_request', { method: 'GET', path });
    return 'ok' in answer ? 'ok' : `${answer.error.code} ${answer.error.status}`;
  };
  const table = {
    '/redirect-html': 'SERVER_REDIRECT_REFUSED 302',
    '/redirect-json': 'MOVED_AWAY 302',
    '/empty': 'INVALID_SERVER_RESPONSE 204',
    '/exact': 'ok',
    '/over': 'SERVER_RESPONSE_TOO_LARGE null',
    '/huge': 'SERVER_RESPONSE_TOO_LARGE null',
    '/deep128': 'ok',
    '/deep129': 'INVALID_SERVER_RESPONSE 200',
    '/number-code': 'SERVER_REQUEST_FAILED 409',
    '/empty-code': 'SERVER_REQUEST_FAILED 409',
    '/coded': 'REVISION_CONFLICT 409',
    '/html-error': 'INVALID_SERVER_RESPONSE 502',
  };
  for (const [path, expected] of Object.entries(table)) assert.equal(await outcome(path), expected, path);
  // Redirects are never followed.
  assert.equal(fault.log.filter((r) => r.path === '/elsewhere').length, 0);
});

test('discovery against a scripted server: no capabilities route, minimal records, 10,000 models', async (t) => {
  let count = 3;
  const fault = await scripted(t, {
    '/v1/models': (q, r) => json(200, models(count))(q, r),
  });
  const core = await connected(`http://127.0.0.1:${fault.port}`);
  t.after(() => core.close());
  const record = await core.ok('discover_server');
  assert.equal(record.capabilities, null);
  assert.deepEqual(record.models[0], { id: 'm0', can_submit: true, capabilities: {}, attachments: {} });
  assert.deepEqual(fault.log.map((r) => r.path), ['/api/v1/capabilities', '/v1/models']);
  count = 10000;
  assert.equal((await core.ok('discover_server')).models.length, 10000);
  count = 10001;
  assert.deepEqual(await core.call('discover_server'), { error: { code: 'DISCOVERY_TOO_LARGE', status: null } });

  // Per-model items copied whole, matched by id; an unnamed one dropped.
  const capabilities = { inference_models: { path: '/api/v1/inference/models' } };
  const rich = { id: 'm1', can_submit: false, attachments: { images: 'supported', text: 'unknown' }, extra: [1, { a: 2 }] };
  const detailed = await scripted(t, {
    '/api/v1/capabilities': json(200, capabilities),
    '/api/v1/inference/models': json(200, { data: [rich, { id: 'not-listed' }], discovery_loads_model: false }),
    '/v1/models': json(200, models(2)),
  });
  const second = await connected(`http://127.0.0.1:${detailed.port}`);
  t.after(() => second.close());
  const found = await second.ok('discover_server');
  assert.deepEqual(found.capabilities, capabilities);
  assert.deepEqual(found.models, [{ id: 'm0', can_submit: true, capabilities: {}, attachments: {} }, rich]);
  assert.deepEqual(await second.call('check_model_ready', { record: found, model: 'm1' }), { error: { code: 'MODEL_NOT_READY', status: null } });

  const incompatible = await scripted(t, { '/v1/models': json(200, { data: [{ id: 5 }] }) });
  const third = await connected(`http://127.0.0.1:${incompatible.port}`);
  t.after(() => third.close());
  assert.deepEqual(await third.call('discover_server'), { error: { code: 'SERVER_INCOMPATIBLE', status: null } });
});

test('credentials: the key on the API client only, the session on the admin client while it lasts', async (t) => {
  const ok = json(200, {});
  const fault = await scripted(t, { '/api/v1/status': ok, '/api/v1/settings': ok, '/v1/models': ok });
  const core = await connected(`http://127.0.0.1:${fault.port}`, 'the-client-key');
  t.after(() => core.close());
  const now = Math.floor(Date.now() / 1000);
  await core.ok('set_session', { token: 'session-token', csrf: 'csrf-token', expires_at: now + 3600 });
  const send = (method, path, admin, body) => core.ok('send_bounded_request', { method, path, admin, body });
  await send('GET', '/v1/models', false);
  await send('GET', '/api/v1/status', true);
  await send('PUT', '/api/v1/settings', true, { revision: 3 });
  await send('GET', '/v1/models', false);
  await core.ok('set_session', { token: 'session-token', csrf: 'csrf-token', expires_at: now - 1 });
  await send('POST', '/api/v1/settings', true, {});
  const headers = fault.log.map((r) => r.headers.filter(([name]) => !['Host', 'Content-Length'].includes(name)));
  const agent = ['User-Agent', 'Korvel-AI-Chat/1.0.4'];
  assert.deepEqual(headers, [
    [agent, ['Authorization', 'Bearer the-client-key']],
    [agent, ['Cookie', 'korvel_session=session-token']],
    [agent, ['Cookie', 'korvel_session=session-token'], ['X-CSRF-Token', 'csrf-token'], ['Content-Type', 'application/json']],
    [agent, ['Authorization', 'Bearer the-client-key']],
    [agent, ['Content-Type', 'application/json']],
  ]);
  assert.equal(fault.log[2].body, '{"revision":3}');
  // The two clients never share a connection.
  const apiPorts = new Set(fault.log.filter((r) => r.path === '/v1/models').map((r) => r.port));
  const adminPorts = new Set(fault.log.filter((r) => r.path !== '/v1/models').map((r) => r.port));
  assert.deepEqual([...apiPorts].filter((p) => adminPorts.has(p)), []);
});

test('a 16 s answer: SERVER_TIMEOUT for the capabilities, awaited for a token count', async (t) => {
  const slow = (q, r) => setTimeout(() => json(200, { object: 'response.input_tokens', input_tokens: 3 })(q, r), 16000);
  const fault = await scripted(t, { '/api/v1/capabilities': slow, '/v1/responses/input_tokens': slow });
  const [first, second] = await Promise.all([connected(`http://127.0.0.1:${fault.port}`), connected(`http://127.0.0.1:${fault.port}`)]);
  t.after(() => Promise.all([first.close(), second.close()]));
  const [capabilities, counted] = await Promise.all([
    first.call('send_bounded_request', { method: 'GET', path: '/api/v1/capabilities' }),
    second.call('send_bounded_request', { method: 'POST', path: '/v1/responses/input_tokens', body: { model: 'm', input: 'x' } }),
  ]);
  assert.deepEqual(capabilities, { error: { code: 'SERVER_TIMEOUT', status: null } });
  assert.equal(counted.ok.input_tokens, 3);
});

test('TLS refused without the authority, accepted with it; a closed port is unreachable', async (t) => {
  const certificate = certificateFor('localhost');
  const secure = await scripted(t, { '/v1/models': json(200, models(1)) }, { tls: certificate });
  const url = `https://localhost:${secure.port}`;
  const untrusting = await connected(url);
  t.after(() => untrusting.close());
  assert.deepEqual(await untrusting.call('send_bounded_request', { method: 'GET', path: '/v1/models' }), {
    error: { code: 'SERVER_TLS_REJECTED', status: null },
  });
  const trusting = await connected(url, '', { ...process.env, SSL_CERT_FILE: certificate.caFile });
  t.after(() => trusting.close());
  assert.equal((await trusting.ok('send_bounded_request', { method: 'GET', path: '/v1/models' })).data.length, 1);
  // The certificate names localhost, not the address.
  const byAddress = await connected(`https://127.0.0.1:${secure.port}`, '', { ...process.env, SSL_CERT_FILE: certificate.caFile });
  t.after(() => byAddress.close());
  assert.deepEqual(await byAddress.call('send_bounded_request', { method: 'GET', path: '/v1/models' }), {
    error: { code: 'SERVER_TLS_REJECTED', status: null },
  });

  const held = await holdPort();
  const port = held.port;
  await held.close();
  const closed = await connected(`http://127.0.0.1:${port}`);
  t.after(() => closed.close());
  assert.deepEqual(await closed.call('discover_server'), { error: { code: 'SERVER_UNREACHABLE', status: null } });
});
