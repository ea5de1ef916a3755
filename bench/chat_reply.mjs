// Usage: scripts/netns node bench/chat_reply.mjs [build dir]   (default: build/bench-download,
// configured as an optimised build without sanitizers and built first; a given build dir
// needs -DKORVEL_BENCH=ON; BENCH_ROUNDS sets the rounds, default 3).
//
// What the chat program's reply task costs against reading the same stream with curl. Not a
// test: prints one table. The real server runs the stand-in engine at full speed with replies
// of 64 KiB and 1 MiB (256-byte word tokens); a replay of a stream of deltas and its terminal
// event gives 1 MiB and the largest reply (below). chat-reply-probe (the reply task with no
// window, events to a recording sink, the store on disk) and `curl -N` ask for the same
// streamed reply, one at a time and 8 at once, alternating round by round. Per case, medians
// of: the time from the generation request to the end (the probe: its "waiting" event, written
// just before that request, to the terminal event; curl: its whole run), the delay of the
// first "responding" event against curl's first byte, the ratio of curl's time to the probe's
// (its share of curl's throughput), the probe's CPU time and the bytes it wrote to the disk.
// Replies the server refused are counted apart.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { optimisedBuild } from './optimised_build.mjs';

const top = new URL('..', import.meta.url).pathname;
const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
const buildDir = optimisedBuild(process.argv[2], ['korvel-ai-server', 'standin_llama_server', 'chat_reply_probe']);
process.env.KORVEL_BUILD_DIR = buildDir;
const probe = join(buildDir, 'bench', 'chat-reply-probe');
const { startServer } = await import('../tests/e2e/lib/server.js');
const { installModel } = await import('../tests/e2e/lib/installed.js');
const { securedDataDir, token } = await import('../tests/e2e/lib/security.js');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
// A median in ms, or '-' when every reply of that side was refused.
const ms = (values) => (values.length ? median(values).toFixed(1) : '-');
const counts = [1, 8];
// The server keeps every event of a streamed reply within 8 MiB, the text counted once per
// delta and again in each of the four closing events: 1 MiB of 256-byte tokens fits, 8 MiB
// cannot. Nor could the chat take it: the four closing copies alone fill its 32 MiB for a
// whole stream. The 8 MiB reply comes from a replay of the least a stream holds: the deltas
// and the terminal event.
// The closing event carries the whole text too, and one event may be 8 MiB at most: the
// largest reply is 4 KiB short of 8 MiB.
const word = `${'w'.repeat(255)} `;
// The 1 MiB replay shows the chat's own cost without the server's pace.
const sizes = [['64 KiB', 64 * 1024, 'server'], ['1 MiB', 1024 * 1024, 'server'], ['1 MiB', 1024 * 1024, 'replay'],
  ['8 MiB - 4 KiB', 8 * 1024 * 1024 - 4096, 'replay']];

const key = token();
const dataDir = securedDataDir([{ key, scopes: ['inference', 'read'] }]);
const installed = installModel(dataDir, { context: 1 << 20 });
const server = await startServer({ dataDir });
// Responses events for `text` as one body: 256-byte deltas and the terminal event.
function responsesStream(text) {
  const item = 'msg_bench';
  const response = (status, output) => ({ id: 'resp_bench', object: 'response', status, model: 'standin-model', output });
  const message = { type: 'message', id: item, role: 'assistant', status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] };
  const events = [{ type: 'response.created', response: response('in_progress', []) }];
  for (let at = 0; at < text.length; at += word.length)
    events.push({ type: 'response.output_text.delta', item_id: item, output_index: 0, content_index: 0, delta: text.slice(at, at + word.length) });
  events.push({ type: 'response.completed', response: response('completed', [message]) });
  return Buffer.from(events.map((e, i) => `event: ${e.type}\ndata: ${JSON.stringify({ ...e, sequence_number: i })}\n\n`).join(''));
}

let replayBody = Buffer.alloc(0);
const replay = createServer((request, response) => {
  request.resume();
  request.on('end', () => {
    const json = (value) => { response.writeHead(200, { 'content-type': 'application/json' }); response.end(JSON.stringify(value)); };
    if (request.url === '/api/v1/capabilities') return json({ responses: { streaming: 'incremental_output_events' } });
    if (request.url === '/v1/models') return json({ object: 'list', data: [{ id: 'standin-model' }] });
    if (request.url === '/v1/responses/input_tokens') return json({ object: 'response.input_tokens', input_tokens: 5 });
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    response.end(replayBody);
  });
});
await new Promise((resolve) => replay.listen(0, '127.0.0.1', resolve));
const replayBase = `http://127.0.0.1:${replay.address().port}`;

// The chat store on the disk, as the program keeps it. Removed at the end.
const work = mkdtempSync(join(top, 'build', 'chat-reply-bench-'));

// Not spawnSync: the server's output pipes are read by this process meanwhile.
function runProbe(base, count, round) {
  const child = spawn(probe, [base, key, join(work, `chat-${count}-${round}`), String(count)]);
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => child.on('close', (code) => {
    if (code !== 0) reject(new Error(`chat-reply-probe failed: ${err}`));
    else resolve(JSON.parse(out));
  }));
}

// One streamed reply read by curl: [first byte, whole] in ms, and whether it ended with
// "response.completed" (the server's refusals come inside a 200 stream).
function runCurl(base) {
  const body = JSON.stringify({
    model: 'standin-model', input: [{ role: 'user', content: [{ type: 'input_text', text: 'go' }] }],
    store: false, max_output_tokens: 131072, stream: true,
  });
  return new Promise((resolve, reject) => {
    const curl = spawn('curl', ['-sS', '-N', '--fail', '-w', '%{stderr}%{time_starttransfer} %{time_total}',
      '-H', `authorization: Bearer ${key}`, '-H', 'content-type: application/json', '--data-binary', body, `${base}/v1/responses`]);
    const mark = '"type":"response.completed"';
    let tail = '';
    let completed = false;
    let stats = '';
    curl.stdout.on('data', (d) => {
      const text = tail + d;
      completed ||= text.includes(mark);
      tail = text.slice(-mark.length);
    });
    curl.stderr.on('data', (d) => (stats += d));
    curl.on('close', (code) => {
      if (code !== 0) return reject(new Error(`curl ended ${code}: ${stats}`));
      const [first, total] = stats.trim().split(' ').map(Number);
      resolve({ first: first * 1e3, total: total * 1e3, completed });
    });
  });
}

const rows = [];
try {
  // The engine starts with the first request: not measured.
  await runCurl(server.base);
  for (const [label, bytes, source] of sizes) {
    const text = word.repeat(bytes / word.length);
    installed.setKnobs({ reply_text: text });
    replayBody = responsesStream(text);
    const base = source === 'server' ? server.base : replayBase;
    for (const count of counts) {
      console.error(`${label} x${count}`);
      const chat = { total: [], first: [], cpu: [], disk: [], flushes: [] };
      const curl = { total: [], first: [] };
      const refused = [];
      for (let round = 0; round < rounds; round++) {
        const measured = await runProbe(base, count, round);
        for (const reply of measured.replies) {
          // The server may refuse some of 8 large replies at once (its memory for results):
          // counted, left out of the medians.
          if (reply.status !== 'completed' || reply.bytes !== bytes) {
            refused.push(reply.error);
            continue;
          }
          chat.total.push(reply.generation_to_terminal_ms);
          chat.first.push(reply.first_responding_ms);
          chat.flushes.push(reply.flushes);
        }
        chat.cpu.push(measured.cpu_ms);
        chat.disk.push(measured.disk_write_bytes);
        const read = await Promise.all(Array.from({ length: count }, () => runCurl(base)));
        for (const r of read) {
          if (!r.completed) {
            refused.push('curl');
            continue;
          }
          curl.total.push(r.total);
          curl.first.push(r.first);
        }
      }
      if (chat.total.length === 0) throw new Error(`${label} x${count}: every reply refused (${refused})`);
      rows.push({
        reply: label,
        from: source,
        chats: count,
        'chat ms': ms(chat.total),
        'curl ms': ms(curl.total),
        'of curl throughput': curl.total.length ? (median(curl.total) / median(chat.total)).toFixed(2) : '-',
        'first responding ms': ms(chat.first),
        'curl first byte ms': ms(curl.first),
        flushes: median(chat.flushes),
        'refused by the server': refused.length ? `${refused.length} (${[...new Set(refused)].join(', ')})` : 0,
        'CPU ms': median(chat.cpu).toFixed(0),
        'disk MiB written': (median(chat.disk) / 2 ** 20).toFixed(1),
      });
    }
  }
  console.table(rows);
} finally {
  await server.stop();
  replay.close();
  rmSync(work, { recursive: true, force: true });
}
