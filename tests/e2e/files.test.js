// User files against the real server: the official client uploads, retrieves and deletes;
// raw sockets upload too slowly, stop half-way, stall or send too much; a full disk, an
// expiring file and a stray entry in `user-files`. Whatever fails leaves nothing behind in `user-files`.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import OpenAI, { toFile } from 'openai';
import { securedDataDir, token } from './lib/security.js';
import { candidatePort, runProgram, startServer, tempDir, waitUntil } from './lib/server.js';

const boundary = '----korvel-e2e-boundary';

// A multipart body: [{ name, value }] text parts and { name, filename, type, bytes } files.
function formBody(parts, close = true) {
  let body = '';
  for (const part of parts) {
    body += `--${boundary}\r\nContent-Disposition: form-data; name="${part.name}"`;
    if (part.filename !== undefined) body += `; filename="${part.filename}"`;
    body += '\r\n';
    if (part.type) body += `Content-Type: ${part.type}\r\n`;
    body += `\r\n${part.value ?? part.bytes}\r\n`;
  }
  return close ? `${body}--${boundary}--\r\n` : body;
}

// A raw connection that sends `head` and whatever the test writes, and keeps what comes back.
// A `length` of null sends the body chunked.
function rawUpload(port, key, length) {
  const socket = connect(port, '127.0.0.1');
  let received = '';
  socket.on('data', (d) => (received += d));
  socket.on('error', () => {});
  const closed = new Promise((resolve) => socket.on('close', resolve));
  const framing = length === null ? 'Transfer-Encoding: chunked' : `Content-Length: ${length}`;
  socket.write(
    `POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${key}\r\n` +
      `Content-Type: multipart/form-data; boundary=${boundary}\r\n${framing}\r\n\r\n`,
  );
  return { socket, closed, received: () => received };
}

// "<status> <code>" of a raw upload's answer once it has come; the client leaves then.
async function refusalOf(upload) {
  const pattern = /^HTTP\/1\.1 (\d+) [^]*"code":"([A-Z_]+)"/;
  await waitUntil(() => pattern.test(upload.received()) || upload.socket.destroyed, () => 'an answer');
  upload.socket.destroy();
  const found = pattern.exec(upload.received());
  return found ? `${found[1]} ${found[2]}` : upload.received();
}

const userFiles = (server) => readdirSync(join(server.dataDir, 'user-files'));

test('the official client uploads, retrieves and deletes, each key only its own files', async (t) => {
  const [key, other] = [token(), token()];
  const server = await startServer({
    dataDir: securedDataDir([
      { key, scopes: ['inference'] },
      { key: other, scopes: ['inference'] },
    ]),
  });
  t.after(() => server.stop());
  const client = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
  const stranger = new OpenAI({ apiKey: other, baseURL: `${server.base}/v1`, maxRetries: 0 });

  const content = '# Notes\n\nA line with é and \r\n--a near boundary\n';
  const created = await client.files.create({
    file: await toFile(Buffer.from(content), 'notes.md', { type: 'text/markdown' }),
    purpose: 'user_data',
    expires_after: { anchor: 'created_at', seconds: 3600 },
  });
  assert.deepEqual(Object.keys(created), [
    'id', 'object', 'filename', 'bytes', 'created_at', 'expires_at', 'purpose', 'status',
  ]);
  assert.match(created.id, /^file-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(created.filename, 'notes.md');
  assert.equal(created.bytes, Buffer.byteLength(content));
  assert.equal(created.expires_at - created.created_at, 3600);
  assert.equal(created.status, 'processed');

  const folder = join(server.dataDir, 'user-files', created.id);
  assert.equal(readFileSync(join(folder, 'content'), 'utf8'), content);
  assert.equal(statSync(join(folder, 'content')).mode & 0o777, 0o600);
  const record = JSON.parse(readFileSync(join(folder, 'record.json'), 'utf8'));
  assert.equal(record.owner, 'key:00000000-0000-4000-8000-000000000001');
  assert.equal(record.deleted, false);

  assert.deepEqual(await client.files.retrieve(created.id), created);
  await assert.rejects(stranger.files.retrieve(created.id), { status: 404, code: 'FILE_NOT_FOUND' });
  await assert.rejects(stranger.files.delete(created.id), { status: 404, code: 'FILE_NOT_FOUND' });

  // Without a lifetime a file lives a day.
  const plain = await client.files.create({
    file: await toFile(Buffer.from('a,b\n1,2\n'), 'table.csv'),
    purpose: 'user_data',
  });
  assert.equal(plain.expires_at - plain.created_at, 86400);

  await assert.rejects(
    client.files.create({ file: await toFile(Buffer.from('x'), 'tool.exe'), purpose: 'user_data' }),
    { status: 400, code: 'UNSUPPORTED_FILE_TYPE' },
  );
  await assert.rejects(
    client.files.create({ file: await toFile(Buffer.from('x'), 'a.txt'), purpose: 'assistants' }),
    { status: 400, code: 'UNSUPPORTED_FILE_PURPOSE' },
  );

  assert.deepEqual(await client.files.delete(created.id), { id: created.id, object: 'file', deleted: true });
  await assert.rejects(client.files.retrieve(created.id), { status: 404, code: 'FILE_NOT_FOUND' });
  await assert.rejects(client.files.delete(created.id), { status: 404, code: 'FILE_NOT_FOUND' });
  assert.deepEqual(userFiles(server), [plain.id]);
});

test('uploads too slow, cut off or one too many leave nothing behind', async (t) => {
  const key = token();
  const server = await startServer({
    dataDir: securedDataDir([{ key, scopes: ['inference'] }]),
    env: { ...process.env, KORVEL_TEST_UPLOAD_TIMEOUT_MS: '1500' },
  });
  t.after(() => server.stop());
  const body = formBody([{ name: 'purpose', value: 'user_data' }, { name: 'file', filename: 'a.txt', bytes: 'x'.repeat(4000) }]);

  // A client that trickles its body is stopped at the time limit, though it never stalls.
  const slow = rawUpload(server.port, key, body.length);
  let sent = 0;
  const trickle = setInterval(() => {
    if (sent < body.length && !slow.socket.destroyed) slow.socket.write(body[sent++]);
  }, 20);
  await slow.closed;
  clearInterval(trickle);
  assert.match(slow.received(), /^HTTP\/1\.1 408 /);
  assert.match(slow.received(), /"code":"FILE_UPLOAD_TIMEOUT"/);
  assert.ok(sent < body.length);
  assert.deepEqual(userFiles(server), []);

  // Four uploads hold every slot; a fifth is refused at once.
  const held = [];
  for (let k = 0; k < 4; k += 1) {
    const upload = rawUpload(server.port, key, body.length);
    upload.socket.write(body.slice(0, 200));
    held.push(upload);
  }
  await waitUntil(() => userFiles(server).length === 4, () => 'four uploads under way');
  const client = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
  const file = async () => toFile(Buffer.from('fifth'), 'a.txt');
  await assert.rejects(client.files.create({ file: await file(), purpose: 'user_data' }), {
    status: 429,
    code: 'FILE_UPLOAD_BUSY',
  });

  // Clients that go away half-way leave no folder and free their slots.
  for (const upload of held) upload.socket.destroy();
  await waitUntil(() => userFiles(server).length === 0, () => 'the folders of the cut uploads to go');
  const stored = await client.files.create({ file: await file(), purpose: 'user_data' });
  assert.deepEqual(userFiles(server), [stored.id]);
});

test('a body that fails on its way gets the code it gets on every route; a stalled one is answered', async (t) => {
  const key = token();
  const server = await startServer({
    dataDir: securedDataDir([{ key, scopes: ['inference'] }]),
    env: { ...process.env, KORVEL_TEST_BODY_TIMEOUT_MS: '500' },
  });
  t.after(() => server.stop());
  const body = formBody([{ name: 'purpose', value: 'user_data' }, { name: 'file', filename: 'a.txt', bytes: 'x'.repeat(4000) }]);

  // One byte past the body limit, declared: refused before the body is asked for.
  assert.equal(await refusalOf(rawUpload(server.port, key, 33554433)), '413 BODY_TOO_LARGE');
  assert.deepEqual(userFiles(server), []);

  // Past the limit as it comes, chunked: a preamble that never reaches a delimiter.
  const chunked = rawUpload(server.port, key, null);
  const piece = 'p'.repeat(1 << 20);
  for (let sent = 0; sent <= 32 && !chunked.socket.destroyed && chunked.received() === ''; sent += 1)
    await new Promise((resolve) => chunked.socket.write(`${piece.length.toString(16)}\r\n${piece}\r\n`, resolve));
  assert.equal(await refusalOf(chunked), '413 BODY_TOO_LARGE');
  assert.deepEqual(userFiles(server), []);

  // One chunk announced past the limit: refused at its size line.
  const huge = rawUpload(server.port, key, null);
  huge.socket.write(`${(33554433).toString(16)}\r\n${'p'.repeat(1000)}`);
  assert.equal(await refusalOf(huge), '413 BODY_TOO_LARGE');
  assert.deepEqual(userFiles(server), []);

  // Cut off half-way: the client ends its side, and still reads the answer.
  const cut = rawUpload(server.port, key, body.length);
  cut.socket.end(body.slice(0, 2000));
  assert.equal(await refusalOf(cut), '400 INVALID_REQUEST');
  assert.deepEqual(userFiles(server), []);

  // Stalled past the body deadline: answered, then the connection goes.
  const stalled = rawUpload(server.port, key, body.length);
  stalled.socket.write(body.slice(0, 2000));
  await stalled.closed;
  assert.match(stalled.received(), /^HTTP\/1\.1 408 [^]*"code":"FILE_UPLOAD_TIMEOUT"/);
  await waitUntil(() => userFiles(server).length === 0, () => 'the stalled upload\'s folder to go');

  // The same upload whole is fine, so none of them kept a slot.
  const whole = rawUpload(server.port, key, body.length);
  whole.socket.write(body);
  await waitUntil(() => / 200 /.test(whole.received()), () => 'the whole upload stored');
  whole.socket.destroy();

  // A server that cannot hold a body's read buffer says so as itself busy.
  const tight = await startServer({
    dataDir: securedDataDir([{ key, scopes: ['inference'] }]),
    env: { ...process.env, KORVEL_TEST_BODY_MEMORY_BYTES: '1' },
  });
  t.after(() => tight.stop());
  const busy = rawUpload(tight.port, key, body.length);
  busy.socket.write(body);
  assert.equal(await refusalOf(busy), '503 SERVER_BUSY');
  assert.deepEqual(userFiles(tight), []);
});

test('a full disk answers 507 and leaves no partial file or folder', async (t) => {
  try {
    execFileSync('unshare', ['-m', 'true']);
  } catch {
    t.skip('no private mount namespace here');
    return;
  }
  const key = token();
  const security = join(securedDataDir([{ key, scopes: ['inference'] }]), 'security.json');
  // A private mount namespace with a small memory file system as the data directory, which
  // gets the security record first.
  const server = await startServer({
    dataDir: tempDir(),
    wrap: (dir) => [
      'unshare', '-m', 'sh', '-c',
      'mount -t tmpfs -o size=256k,mode=0700 tmpfs "$0" && cp "$1" "$0/security.json" && shift && exec "$@"',
      dir, security,
    ],
  });
  t.after(() => server.stop());
  const inside = (...args) => execFileSync('nsenter', ['-t', String(server.child.pid), '-m', ...args]).toString();

  const client = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
  await assert.rejects(
    client.files.create({ file: await toFile(Buffer.from('y'.repeat(1024 * 1024)), 'big.txt'), purpose: 'user_data' }),
    { status: 507, code: 'STORAGE_SPACE_EXHAUSTED' },
  );
  assert.equal(inside('ls', '-A', join(server.dataDir, 'user-files')), '');
  const small = await client.files.create({ file: await toFile(Buffer.from('fits'), 'a.txt'), purpose: 'user_data' });
  assert.equal(inside('ls', '-A', join(server.dataDir, 'user-files')), `${small.id}\n`);
});

test('an expired file is swept by the cleanup task', { timeout: 180000 }, async (t) => {
  const dataDir = tempDir();
  const id = 'file-0f0f0f0f-0000-4000-8000-000000000001';
  const folder = join(dataDir, 'user-files', id);
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  writeFileSync(join(folder, 'content'), 'soon gone', { mode: 0o600 });
  const now = Math.floor(Date.now() / 1000);
  writeFileSync(
    join(folder, 'record.json'),
    JSON.stringify({
      id, owner: 'key:k', filename: 'a.txt', bytes: 9, sha256: 'a'.repeat(64),
      created_at: now - 10, expires_at: now + 30, deleted: false,
    }),
  );
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  assert.deepEqual(userFiles(server), [id]);
  // Not yet expired while the server starts, however slowly; the first round starts 60
  // seconds after the task did, by when it has.
  await waitUntil(() => userFiles(server).length === 0, () => 'the sweep of the expired file', 120000);
});

test('start-up refuses a stray entry in user-files', async () => {
  const dataDir = tempDir();
  mkdirSync(join(dataDir, 'user-files', 'stray'), { recursive: true });
  const ended = await runProgram(['--data-dir', dataDir, '--port', String(candidatePort())]);
  assert.notEqual(ended.code, 0);
  assert.equal(ended.stderr, 'FILE_STORAGE_CORRUPT\n');
});
