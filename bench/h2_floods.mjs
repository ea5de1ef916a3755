// Each HTTP/2 flood against the server on 127.0.0.1:PORT, raw frames as tests/e2e sends them,
// while GET /health is timed on another HTTP/2 connection; prints the median and the most of
// those times per flood and how long the flood took to get its GOAWAY. Not a test.
import { connect } from 'node:http2';
import {
  frame, goawayCode, headerBlock, openH2, ping, preface, request, rst, settings, settingsAck, type,
} from '../tests/e2e/lib/h2_frames.js';

const port = Number(process.argv[2]);
const floods = {
  'rapid reset': () => Array.from({ length: 5000 }, (_, i) => Buffer.concat([request(2 * i + 1, port), rst(2 * i + 1)])),
  continuation: () => [
    frame(type.headers, 0, 1, request(1, port).subarray(9)),
    ...Array.from({ length: 2000 }, (_, i) => frame(type.continuation, 0, 1, headerBlock([[`x-${i}`, 'v']]))),
  ],
  settings: () => Array.from({ length: 5000 }, () => settings()),
  ping: () => Array.from({ length: 5000 }, () => ping()),
  'empty data': () => [
    request(1, port, { method: 'POST', path: '/api/v1/security/login', end: false, extra: [['content-type', 'application/json']] }),
    ...Array.from({ length: 5000 }, () => frame(type.data, 0, 1)),
  ],
};

const bystander = connect(`http://127.0.0.1:${port}`);
bystander.on('error', () => {});
const health = () => new Promise((resolve, reject) => {
  const started = process.hrtime.bigint();
  const stream = bystander.request({ ':path': '/health' });
  stream.on('data', () => {});
  stream.on('end', () => resolve(Number(process.hrtime.bigint() - started) / 1e6));
  stream.on('error', reject);
});
await health();

for (const [name, make] of Object.entries(floods)) {
  const conn = await openH2(port);
  await conn.write(Buffer.concat([preface, settings(), settingsAck()]));
  const started = Date.now();
  const flooding = (async () => {
    for (const bytes of make()) if (!(await conn.write(bytes))) break;
  })();
  const times = [];
  while (times.length < 20) times.push(await health());
  await flooding;
  await conn.closed;
  const away = goawayCode(conn.received);
  times.sort((a, b) => a - b);
  console.log(`    ${name.padEnd(12)} GOAWAY ${away ?? 'none'} after ${Date.now() - started} ms; ` +
    `/health median ${times[10].toFixed(2)} ms, most ${times.at(-1).toFixed(2)} ms`);
}
bystander.close();
