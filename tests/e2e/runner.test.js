// The job runner in the real server: a stop while a job streams (the stream ends with the
// job's error and "[DONE]", the server exits in its grace, no engine is left), a kill in the
// middle of a stream (the next start fails the job and serves new ones), and the unload of
// an engine idle for the smallest legal time.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import OpenAI from 'openai';
import { dataDirWith } from './lib/inference.js';
import { alive } from './lib/processes.js';
import { openChatStream } from './lib/raw.js';
import { startServer, waitUntil } from './lib/server.js';

const messages = [{ role: 'user', content: 'one two three four five six seven eight nine ten' }];
const setup = (knobs) => dataDirWith({ knobs });

const openStream = (server, key) => openChatStream(server, key, { model: 'standin-model', messages });
const enginePids = (installed) => installed.requests().filter((r) => r.argv).map((r) => r.pid);
const storedJobs = (dataDir) => JSON.parse(readFileSync(join(dataDir, 'jobs.json'), 'utf8'));

test('a stop while a job streams fails it, ends the stream and leaves no engine', async (t) => {
  const { key, dataDir, installed } = setup({ token_delay_ms: 200 });
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const stream = openStream(server, key);
  await waitUntil(() => stream.received().includes('data: {'), () => 'the first chunk');
  const started = Date.now();
  const status = await server.stop();
  assert.equal(status.code, 0);
  assert.ok(Date.now() - started < 2500, `stopped in ${Date.now() - started} ms`);
  await stream.closed;
  assert.match(stream.received(), /data: \{"error":\{"code":"SERVER_STOPPING"\}\}\n\n/);
  assert.match(stream.received(), /data: \[DONE\]\n\n/);
  const [pid] = enginePids(installed);
  await waitUntil(() => !alive(pid), () => 'the engine gone');
  const [job] = storedJobs(dataDir);
  assert.equal(job.status, 'failed');
  assert.equal(job.error, 'SERVER_STOPPING');
});

test('after a kill in the middle of a stream the next start fails the job and serves new ones', async (t) => {
  const { key, dataDir, installed } = setup({ token_delay_ms: 200 });
  const first = await startServer({ dataDir });
  const stream = openStream(first, key);
  await waitUntil(() => stream.received().includes('data: {'), () => 'the first chunk');
  // The job table is written off the stream's path: the kill comes once it says "running".
  const stored = () => {
    try {
      return storedJobs(dataDir)[0]?.status;
    } catch {
      return undefined; // not written yet
    }
  };
  await waitUntil(() => stored() === 'running', () => 'the running job stored');
  first.child.kill('SIGKILL');
  await first.exited;
  // The kernel ends the engine with its server.
  const [pid] = enginePids(installed);
  await waitUntil(() => !alive(pid), () => 'the engine gone with its server');

  installed.setKnobs({});
  const second = await startServer({ dataDir });
  t.after(() => second.stop());
  const [job] = storedJobs(dataDir);
  assert.equal(job.status, 'failed');
  assert.equal(job.error, 'SERVER_RESTARTED');
  const client = new OpenAI({ apiKey: key, baseURL: `${second.base}/v1`, maxRetries: 0 });
  const whole = await client.chat.completions.create({ model: 'standin-model', messages: [{ role: 'user', content: 'Hi' }] });
  assert.equal(whole.choices[0].message.content, 'Echo: Hi');
});

test('an engine idle for idle_timeout_seconds is unloaded', async (t) => {
  const { key, dataDir, installed } = setup({});
  // The first start writes the settings; the second reads the changed limit.
  const first = await startServer({ dataDir });
  await first.stop();
  const file = join(dataDir, 'settings.json');
  const settings = JSON.parse(readFileSync(file, 'utf8'));
  settings.idle_timeout_seconds = 10;
  writeFileSync(file, JSON.stringify(settings));
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const client = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
  await client.chat.completions.create({ model: 'standin-model', messages: [{ role: 'user', content: 'Hi' }] });
  const [pid] = enginePids(installed);
  assert.ok(alive(pid));
  const used = Date.now();
  await waitUntil(() => !alive(pid), () => 'the idle engine unloaded', 30000);
  assert.ok(Date.now() - used >= 9000, `unloaded after ${Date.now() - used} ms`);
});
