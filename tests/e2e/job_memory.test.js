// Readers that never read, against the real server on the stand-in engine: 300 connections
// that ask for a finished job's 6 MB result, and 300 followers of a 4 MB job's event stream,
// all paused, so what the server sends them piles up in the server. Meanwhile /health from
// another address answers, a client that does read gets its whole answer, and (in a release
// build) the server's resident memory stays close to its idle size and falls back once the
// connections close. The server then stops with status 0: a sanitizer build fails there on a
// leak.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { connect } from 'node:net';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { cpuProfile } from './lib/inference.js';
import { installModel } from './lib/installed.js';
import { securedDataDir, token } from './lib/security.js';
import { buildDir, startServer, waitUntil } from './lib/server.js';

const MiB = 1048576;
const silentCount = 300;
const holdMs = 8000;
// Where /health and the reading client connect from: not the silent connections' address.
const otherPeer = '127.0.0.2';

// Memory figures mean something only without the sanitizers' shadow memory and quarantine.
function buildFacts() {
  const cache = join(buildDir, 'CMakeCache.txt');
  const text = existsSync(cache) ? readFileSync(cache, 'utf8') : '';
  const value = (name) => text.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'))?.[1] ?? '';
  const type = value('CMAKE_BUILD_TYPE');
  const sanitized = /^(ON|TRUE|1|YES)$/i.test(value('KORVEL_SANITIZE'));
  return { type, release: type === 'Release' && !sanitized };
}
const build = buildFacts();
const healthBoundMs = build.release ? 100 : 2000;

const rssMiB = (pid) => {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) / 1024;
};
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// One request on a connection of its own from `otherPeer`: { status, body, ms }.
function call(server, method, path, { key, body, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : JSON.stringify(body);
    const started = performance.now();
    const sent = request(
      {
        host: '127.0.0.1',
        port: server.port,
        localAddress: otherPeer,
        agent: false,
        method,
        path,
        headers: {
          ...(key ? { authorization: `Bearer ${key}` } : {}),
          ...(text === undefined ? {} : { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) }),
        },
      },
      (answer) => {
        const pieces = [];
        answer.on('data', (d) => pieces.push(d));
        answer.on('end', () =>
          resolve({ status: answer.statusCode, body: Buffer.concat(pieces).toString(), ms: performance.now() - started }),
        );
        answer.on('error', reject);
      },
    );
    sent.on('error', reject);
    sent.setTimeout(timeoutMs, () => sent.destroy(new Error(`${method} ${path}: no answer within ${timeoutMs} ms`)));
    sent.end(text);
  });
}

// What is wrong with how the server ended: anything but status 0 (a sanitizer build ends
// otherwise on a leak).
const stopProblems = (status) => (status.code === 0 && status.signal === null ? [] : [`the server ended with ${JSON.stringify(status)}`]);

// A server whose stand-in engine answers `words` tokens of 6,000 bytes each.
async function serverWithLongReplies(t, words) {
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference'] }]);
  const reply = Array.from({ length: words }, () => 'x'.repeat(5999)).join(' ');
  installModel(dataDir, { profile: cpuProfile('standin-engine'), knobs: { reply_text: reply } });
  const server = await startServer({ dataDir });
  t.after(async () => {
    await server.stop();
    rmSync(dataDir, { recursive: true, force: true });
  });
  return { server, key };
}

// A job of `key` run to completion: its id.
async function finishedJob(server, key, fields) {
  const chat = { model: 'standin-model', messages: [{ role: 'user', content: 'Hello' }], max_tokens: 2000, ...fields };
  const accepted = await call(server, 'POST', '/api/v1/jobs', { key, body: { request: chat } });
  assert.equal(accepted.status, 202, accepted.body);
  const { id } = JSON.parse(accepted.body);
  let status;
  await waitUntil(
    async () => {
      const read = await call(server, 'GET', `/api/v1/jobs/${id}`, { key });
      status = JSON.parse(read.body).job.status;
      return !['queued', 'loading', 'running'].includes(status);
    },
    () => `the job to end (${status})`,
    60000,
  );
  assert.equal(status, 'completed');
  return id;
}

// `count` connections from 127.0.0.1 that send `text` and never read: each is paused before
// it connects, so what the server sends stays in the kernel's buffers and then in the server.
async function openSilent(port, count, text) {
  const sockets = await Promise.all(
    Array.from(
      { length: count },
      () =>
        new Promise((resolve, reject) => {
          const socket = connect({ host: '127.0.0.1', port });
          socket.pause();
          socket.once('error', reject);
          socket.once('connect', () => {
            socket.removeListener('error', reject);
            socket.on('error', () => {});
            socket.write(text, () => resolve(socket));
          });
        }),
    ),
  );
  return sockets;
}

// Opens the silent connections on `path` and holds them for `holdMs` while /health is asked
// again and again and one reading client fetches `path` whole; then closes them. The figures,
// after `check(readerBody)` has judged what the reading client got.
async function unreadFlood(t, { server, key }, path, check) {
  const pid = server.child.pid;
  await pause(500);
  const idle = rssMiB(pid);
  let peak = idle;
  const sampler = setInterval(() => (peak = Math.max(peak, rssMiB(pid))), 50);
  t.after(() => clearInterval(sampler));

  const text = `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nAuthorization: Bearer ${key}\r\n\r\n`;
  const sockets = await openSilent(server.port, silentCount, text);
  t.after(() => sockets.forEach((s) => s.destroy()));

  const health = [];
  const started = Date.now();
  const reader = call(server, 'GET', path, { key, timeoutMs: 60000 });
  while (Date.now() - started < holdMs) {
    const answer = await call(server, 'GET', '/health', { timeoutMs: 10000 });
    assert.equal(answer.status, 200, answer.body);
    health.push(answer.ms);
    await pause(20);
  }
  const read = await reader;
  assert.equal(read.status, 200, read.body.slice(0, 200));
  check(read.body);

  for (const socket of sockets) socket.destroy();
  peak = Math.max(peak, rssMiB(pid));
  clearInterval(sampler);
  // The heap is given back a moment after the answers' memory drains: wait for it.
  let after = rssMiB(pid);
  const closed = Date.now();
  while (after > idle + 64 && Date.now() - closed < 10000) {
    await pause(100);
    after = rssMiB(pid);
  }
  const afterHealth = await call(server, 'GET', '/health');
  assert.equal(afterHealth.status, 200);

  const maxHealth = Math.max(...health);
  t.diagnostic(
    `${build.type || 'unknown'} build: RSS idle ${idle.toFixed(0)} MiB, peak ${peak.toFixed(0)} MiB, ` +
      `after close ${after.toFixed(0)} MiB; /health ${health.length} answers, max ${maxHealth.toFixed(1)} ms`,
  );
  // Every bound that failed, at once: one of them alone hides what the others say.
  const failed = [];
  if (maxHealth >= healthBoundMs) failed.push(`/health took ${maxHealth.toFixed(0)} ms`);
  if (build.release && peak > idle + 128) failed.push(`RSS rose from ${idle.toFixed(0)} to ${peak.toFixed(0)} MiB`);
  if (build.release && after > idle + 64) failed.push(`RSS was ${after.toFixed(0)} MiB after the close (idle ${idle.toFixed(0)})`);
  failed.push(...stopProblems(await server.stop()));
  assert.deepEqual(failed, []);
}

describe('readers that never read', { timeout: 120000 }, () => {
  test('300 of a finished job with a 6 MB result', async (t) => {
    const running = await serverWithLongReplies(t, 1000);
    const id = await finishedJob(running.server, running.key);
    await unreadFlood(t, running, `/api/v1/jobs/${id}`, (body) => {
      const { job, result } = JSON.parse(body);
      assert.equal(job.status, 'completed');
      const content = result.choices[0].message.content;
      assert.ok(content.length > 5.9e6, `a result of ${content.length} bytes`);
    });
  });

  test("300 followers of a finished 4 MB job's event stream", async (t) => {
    const running = await serverWithLongReplies(t, 680);
    const id = await finishedJob(running.server, running.key, { stream: true });
    await unreadFlood(t, running, `/api/v1/jobs/${id}/events`, (body) => {
      assert.ok(body.length > 4e6, `an event stream of ${body.length} bytes`);
      assert.ok(body.endsWith('event: end\ndata: {}\n\n'), body.slice(-200));
    });
  });
});
