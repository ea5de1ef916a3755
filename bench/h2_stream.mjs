// Usage: node bench/h2_stream.mjs BUILD_DIR   (BENCH_ROUNDS rounds per protocol, default 5;
// BENCH_ENGINES "standin", "real" or both, default both)
//
// A streamed chat completion over HTTP/2 against HTTP/1.1, same server, same run, rounds
// alternating: the streaming rate, (tokens - 1) / (last token - first token), per protocol
// and their ratio (target >= 0.99). Not a test: prints a table per engine.
import { connect } from 'node:http2';
import { join, resolve } from 'node:path';
import { engineCases as cases, quantile, streamChat } from './engine_stream.mjs';

const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
const engines = (process.env.BENCH_ENGINES ?? 'standin,real').split(',');
process.env.KORVEL_BUILD_DIR = resolve(process.argv[2] ?? join(new URL('..', import.meta.url).pathname, 'build/bench'));
const { startServer } = await import('../tests/e2e/lib/server.js');
const { installModel } = await import('../tests/e2e/lib/installed.js');
const { securedDataDir, token } = await import('../tests/e2e/lib/security.js');

// The same stream over one HTTP/2 session.
function streamChatH2(session, key, body) {
  return new Promise((resolvePromise, reject) => {
    const start = process.hrtime.bigint();
    const since = () => Number(process.hrtime.bigint() - start) / 1e6;
    const out = { first: null, last: null, tokens: 0 };
    const stream = session.request({
      ':method': 'POST', ':path': '/v1/chat/completions', authorization: `Bearer ${key}`,
      'content-type': 'application/json',
    });
    let buffered = '';
    stream.setEncoding('utf8');
    stream.on('data', (piece) => {
      const now = since();
      buffered += piece;
      const lines = buffered.split('\n');
      buffered = lines.pop();
      for (const line of lines) {
        if (!line.startsWith('data: ') || line === 'data: [DONE]') continue;
        const delta = JSON.parse(line.slice(6)).choices?.[0]?.delta;
        if (delta && (delta.content || delta.reasoning_content)) {
          out.tokens += 1;
          out.first ??= now;
          out.last = now;
        }
      }
    });
    stream.on('end', () => (out.tokens > 1 ? resolvePromise(out) : reject(new Error('no tokens'))));
    stream.on('error', reject);
    stream.end(JSON.stringify(body));
  });
}

const rate = (s) => (s.tokens - 1) / ((s.last - s.first) / 1000);

for (const name of engines) {
  const chosen = cases[name];
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference'] }]);
  installModel(dataDir, {
    profile: {
      revision: 1, engine: chosen.install.engineId ?? 'standin-engine', backend: 'cpu', device: null,
      gpu_layers: 0, context: 4096, threads: 2, batch: 512,
    },
    ...chosen.install,
  });
  const server = await startServer({ dataDir });
  const session = connect(server.base);
  session.on('error', () => {});
  try {
    const body = { ...chosen.body, stream: true, messages: [{ role: 'user', content: 'Tell me a long story.' }] };
    await streamChat(server.port, key, body); // the engine starts
    const one = [];
    const two = [];
    for (let round = 0; round < rounds; round += 1) {
      one.push(rate(await streamChat(server.port, key, body)));
      two.push(rate(await streamChatH2(session, key, body)));
    }
    const m1 = quantile(one, 0.5);
    const m2 = quantile(two, 0.5);
    console.log(`${chosen.label}: HTTP/1.1 ${m1.toFixed(0)} tokens/s, HTTP/2 ${m2.toFixed(0)} tokens/s, ` +
      `h2/h1 ${(m2 / m1).toFixed(3)} (medians of ${rounds})`);
  } finally {
    session.close();
    await server.stop();
  }
}
