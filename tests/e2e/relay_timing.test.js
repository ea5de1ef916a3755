// How soon a relayed stream's first token reaches its client. An engine streaming as fast as
// it can sends a 512-token answer in a few milliseconds, within one read's room and over the
// one kept engine connection; stream after stream, the first token must reach the client
// when the engine sends it, not with the rest of the stream. Timed against the engine's own
// note of when its first token went out (the monotonic clock both processes read). The bound
// is the optimised program's: scripts/test runs this file against its optimised build, and the
// sanitizer build skips it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { request } from 'node:http';
import { test } from 'node:test';
import { serverWith } from './lib/inference.js';
import { buildDir } from './lib/server.js';

const rounds = 50;
const bound = 5; // ms
const reply = Array.from({ length: 512 }, (_, i) => `w${i}`).join(' ');

// A streamed chat over a connection of its own: the monotonic time at which the first text
// arrived, once the stream has ended.
function firstTokenAt(server, key) {
  const text = JSON.stringify({
    model: 'standin-model',
    stream: true,
    max_tokens: 600,
    messages: [{ role: 'user', content: 'Go' }],
  });
  return new Promise((resolve, reject) => {
    let first = null;
    let head = null;
    let buffered = '';
    const req = request(
      {
        host: '127.0.0.1',
        port: server.port,
        method: 'POST',
        path: '/v1/chat/completions',
        agent: false,
        headers: {
          authorization: `Bearer ${key}`,
          'content-type': 'application/json',
          'content-length': Buffer.byteLength(text),
        },
      },
      (res) => {
        head = process.hrtime.bigint();
        res.setEncoding('utf8');
        res.on('data', (piece) => {
          const now = process.hrtime.bigint();
          if (first !== null) return;
          buffered += piece;
          if (buffered.includes('"content":"w0"')) first = now;
        });
        res.on('end', () => (first === null ? reject(new Error(`no first token: ${buffered.slice(0, 300)}`)) : resolve({ first, head })));
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end(text);
  });
}

// The monotonic readings (ns) that the engine noted as its first tokens went out, in order.
const readings = (log) =>
  readFileSync(log, 'utf8')
    .split('\n')
    .filter((line) => line.includes('"first_token_ns"'))
    .map((line) => BigInt(JSON.parse(line).first_token_ns));

// The sanitizer build runs several times slower.
const sanitized = (() => {
  try {
    return /^KORVEL_SANITIZE:BOOL=ON$/m.test(readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8'));
  } catch {
    return false;
  }
})();

test(
  `the first token of ${rounds} fast streams in a row reaches the client within ${bound} ms of the engine sending it`,
  { skip: sanitized && 'a timing bound of the optimised build (scripts/test runs it there)' },
  async (t) => {
    const { key, server, installed } = await serverWith(t, {
      knobs: { reply_text: reply, stream: { log_first_token: true } },
    });
    // The engine started, and its connection kept, before the rounds are timed.
    await firstTokenAt(server, key);
    const late = [];
    for (let round = 0; round < rounds; round += 1) {
      // Back to back and after a pause: a kept connection idle for a while, and one that has
      // just carried a stream.
      if (round % 2 === 1) await new Promise((done) => setTimeout(done, 100));
      const { first, head } = await firstTokenAt(server, key);
      const sent = readings(installed.requestLog).at(-1);
      // From the engine's first token, or from the answer's start should the job's record
      // reach the disk only after it (the answer waits for that write).
      late.push(Number(first - (head > sent ? head : sent)) / 1e6);
    }
    assert.equal(readings(installed.requestLog).length, rounds + 1);
    const text = late.map((ms) => ms.toFixed(1)).join(' ');
    assert.ok(
      late.every((ms) => ms < bound),
      `milliseconds from the engine's first token to the client's: ${text}`,
    );
  },
);
