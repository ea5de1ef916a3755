// Files attached to Responses jobs against the real server and the stand-in engine: a file
// uploaded with the official client and one sent inline reach the engine as framed text parts
// (read back from the engine's request log); another key's file, a deleted one, a ninth file
// and more than 16 MiB in one request are refused at submission and never reach the engine.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import OpenAI, { toFile } from 'openai';
import { installModel } from './lib/installed.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, waitUntil } from './lib/server.js';

const MiB = 1024 * 1024;

async function fileServer(t) {
  const [key, other] = [token(), token()];
  const dataDir = securedDataDir([
    { key, scopes: ['inference'] },
    { key: other, scopes: ['inference'] },
  ]);
  const installed = installModel(dataDir, {});
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const client = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
  const stranger = new OpenAI({ apiKey: other, baseURL: `${server.base}/v1`, maxRetries: 0 });
  const call = async (method, path, body) => {
    const response = await fetch(`${server.base}${path}`, {
      method,
      headers: { authorization: `Bearer ${key}`, ...(body ? { 'content-type': 'application/json' } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, text, body: text === '' ? null : JSON.parse(text) };
  };
  // Submits a Responses job whose one user message holds `content`.
  const submit = (content) =>
    call('POST', '/api/v1/jobs', {
      api: 'responses',
      request: { model: 'standin-model', store: false, input: [{ role: 'user', content }] },
    });
  const upload = async (who, name, bytes, type = 'text/plain') =>
    (await who.files.create({ file: await toFile(Buffer.from(bytes), name, { type }), purpose: 'user_data' })).id;
  // What the engine was asked, start-up and health checks left out.
  const engine = () => installed.requests().filter((r) => r.body?.messages !== undefined);
  const engineChats = () => engine().filter((r) => r.path === '/v1/chat/completions');
  return { client, stranger, call, submit, upload, engine, engineChats };
}

// The job and its result once it has ended.
async function finished(call, id) {
  let job;
  await waitUntil(
    async () => {
      job = (await call('GET', `/api/v1/jobs/${id}`)).body;
      return ['completed', 'failed', 'cancelled'].includes(job.job.status);
    },
    () => 'the job to finish',
  );
  return job;
}

const framed = (quotedName, text) => `[Attached file ${quotedName}]\n${text}\n[End attached file]`;

test('an uploaded file and an inline file reach the engine framed as text', async (t) => {
  const { client, call, submit, upload, engineChats } = await fileServer(t);
  const notes = '\ufeff# Notes\n\nLine with é and "quotes"\n';
  const id = await upload(client, 'my "notes".md', notes, 'text/markdown');
  const inline = 'a,b\n1,2\n';

  const accepted = await submit([
    { type: 'input_file', file_id: id },
    { type: 'input_file', filename: 'a "table".csv', file_data: `data:text/csv;base64,${Buffer.from(inline).toString('base64')}` },
    { type: 'input_text', text: 'Sum these up' },
  ]);
  assert.equal(accepted.status, 202, accepted.text);
  const job = await finished(call, accepted.body.id);
  assert.equal(job.job.status, 'completed', JSON.stringify(job.job));
  assert.equal(job.result.object, 'response');

  const sent = engineChats();
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].body.messages, [
    {
      role: 'user',
      content: [
        // The byte-order mark is left out; the name is a JSON string literal. The client sent
        // each quote of the uploaded name as %22, and the name is stored as it was sent.
        { type: 'text', text: framed('"my %22notes%22.md"', '# Notes\n\nLine with é and "quotes"\n') },
        { type: 'text', text: framed('"a \\"table\\".csv"', inline) },
        { type: 'text', text: 'Sum these up' },
      ],
    },
  ]);
  // The server's private context never reaches the engine.
  assert.equal(sent[0].body._korvel_responses, undefined);
});

test('files the caller may not use, or too many of them, are refused before any job', async (t) => {
  const { client, stranger, submit, upload, engine } = await fileServer(t);
  const theirs = await upload(stranger, 'theirs.txt', 'not yours');
  const gone = await upload(client, 'gone.txt', 'deleted soon');
  await client.files.delete(gone);
  const small = await upload(client, 'small.txt', 'x');
  const full = 'f'.repeat(4 * MiB);
  const fullIds = [];
  for (let k = 0; k < 4; k += 1) fullIds.push(await upload(client, `full-${k}.txt`, full));

  const stored = (id) => ({ type: 'input_file', file_id: id });
  const inline = (name, bytes) => ({ type: 'input_file', filename: name, file_data: Buffer.from(bytes).toString('base64') });
  const cases = [
    ['another key\'s file', [stored(theirs)], 404, 'FILE_NOT_FOUND'],
    ['a deleted file', [stored(gone)], 404, 'FILE_NOT_FOUND'],
    ['an unknown id', [stored('file-01234567-89ab-4def-8123-0123456789ab')], 404, 'FILE_NOT_FOUND'],
    ['nine files', Array(9).fill(stored(small)), 400, 'INPUT_FILE_LIMIT'],
    ['16 MiB and one byte', [...fullIds.map(stored), inline('one.txt', 'x')], 400, 'INPUT_FILE_LIMIT'],
    ['inline bytes that are not UTF-8', [inline('latin.txt', Buffer.from([0x63, 0x61, 0x66, 0xe9]))], 400, 'INVALID_FILE_ENCODING'],
    ['inline Base64 with a line break', [{ type: 'input_file', filename: 'a.txt', file_data: 'SGVs\nbG8K' }], 400, 'INVALID_FILE_DATA'],
    ['a file name with a file id', [{ ...stored(small), filename: 'small.txt' }], 400, 'INVALID_INPUT_FILE'],
  ];
  for (const [what, content, status, code] of cases) {
    const answer = await submit(content);
    assert.equal(answer.status, status, `${what}: ${answer.text}`);
    assert.equal(answer.body.error.code, code, what);
  }
  assert.deepEqual(engine(), []);

  // Eight files, 16 MiB in all, are accepted, and reach the engine whole when it lays out the
  // prompt. (No context window holds a prompt this long, so the job itself does not complete.)
  const eight = await submit([...fullIds.map(stored), ...Array(4).fill(inline('empty.txt', ''))]);
  assert.equal(eight.status, 202, eight.text);
  let laidOut;
  await waitUntil(
    () => {
      try {
        laidOut = engine().filter((r) => r.path === '/apply-template');
      } catch {
        return false; // the stand-in is still writing the entry
      }
      return laidOut.length > 0;
    },
    () => 'the engine to lay out the prompt',
    120000,
  );
  assert.equal(laidOut.length, 1);
  const parts = laidOut[0].body.messages[0].content;
  assert.deepEqual(
    parts.map((p) => p.text.length),
    [...fullIds.map((_, k) => framed(`"full-${k}.txt"`, full).length), ...Array(4).fill(framed('"empty.txt"', '').length)],
  );
  assert.equal(parts[3].text, framed('"full-3.txt"', full));
});
