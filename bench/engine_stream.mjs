// What the benchmarks that read an engine directly share: the engine process a server
// started (its pid, port and key), one streamed chat timed from sending, and quantiles.
import { readFileSync, readdirSync } from 'node:fs';
import { request } from 'node:http';

// Fields of /proc/<pid>/stat after the command name (which may hold spaces): state is [0].
export function statFields(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// The engine the server started: its pid, port and key.
export function findEngine(serverPid) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let argv;
    try {
      if (Number(statFields(name)[1]) !== serverPid) continue;
      argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
    } catch {
      continue; // gone meanwhile
    }
    const port = argv.indexOf('--port');
    const keyFile = argv.indexOf('--api-key-file');
    if (port < 0 || keyFile < 0) continue;
    return { pid: Number(name), port: Number(argv[port + 1]), key: readFileSync(argv[keyFile + 1], 'utf8').trim() };
  }
  throw new Error('no engine process under the server');
}

// One streamed chat: times in ms from sending, and the tokens (chunks with generated text).
export function streamChat(port, key, body) {
  return new Promise((resolvePromise, reject) => {
    const text = JSON.stringify(body);
    const start = process.hrtime.bigint();
    const since = () => Number(process.hrtime.bigint() - start) / 1e6;
    const out = { first: null, last: null, tokens: 0, end: null, done: false };
    const req = request(
      {
        host: '127.0.0.1',
        port,
        method: 'POST',
        path: '/v1/chat/completions',
        agent: false,
        headers: {
          host: `127.0.0.1:${port}`,
          authorization: `Bearer ${key}`,
          'content-type': 'application/json',
          'content-length': Buffer.byteLength(text),
        },
      },
      (res) => {
        let buffered = '';
        let failure = res.statusCode === 200 ? null : `status ${res.statusCode}`;
        res.setEncoding('utf8');
        res.on('data', (piece) => {
          const now = since();
          buffered += piece;
          if (res.statusCode !== 200) return;
          const lines = buffered.split('\n');
          buffered = lines.pop();
          for (const raw of lines) {
            const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
            if (!line.startsWith('data: ')) continue;
            const data = line.slice(6);
            if (data === '[DONE]') {
              out.done = true;
              continue;
            }
            const chunk = JSON.parse(data);
            if (chunk.error) failure = JSON.stringify(chunk.error);
            const delta = chunk.choices?.[0]?.delta;
            if (delta && (delta.content || delta.reasoning_content)) {
              out.tokens += 1;
              out.first ??= now;
              out.last = now;
            }
          }
        });
        res.on('end', () => {
          out.end = since();
          if (res.statusCode !== 200) failure += `: ${buffered}`;
          if (failure || !out.done || out.tokens === 0) reject(new Error(`stream failed (${failure ?? 'no [DONE] or no tokens'})`));
          else resolvePromise(out);
        });
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end(text);
  });
}

export function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
}

// The two engines the streaming benches run: what to install and what to ask of each.
export const engineCases = {
  standin: {
    label: 'stand-in engine, 2,000 tokens',
    install: { knobs: { reply_text: Array.from({ length: 2000 }, (_, i) => `w${i}`).join(' ') } },
    body: { model: 'standin-model', max_tokens: 2000 },
  },
  real: {
    label: 'real engine, tiny model, max_tokens 512',
    install: { engine: 'real', engineId: 'real-engine', modelId: 'tiny' },
    body: { model: 'tiny', max_tokens: 512, temperature: 0, seed: 1 },
  },
};
