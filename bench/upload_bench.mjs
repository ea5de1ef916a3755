// Upload throughput of a 4 MiB file on loopback, and the server's memory while 4 uploads run
// at once. Not a test: prints a table. The baseline, measured in the same run, is the same
// bytes sent to a route that reads its body whole and refuses it (PUT /api/v1/settings with a
// body that is no JSON): the ratio shows what the multipart reading and the writes to disk add.
// The memory rows sample the server's resident set every 2 ms during the uploads and print
// its growth over the idle server: it must stay near one read buffer per upload, not grow
// with the bytes in flight (4 x 4 MiB).
//
// Usage: node bench/upload_bench.mjs [server program]   (default: the release build, which it
// configures and builds first; BENCH_ROUNDS sets the uploads per row, default 20).
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const top = new URL('..', import.meta.url).pathname;
const rounds = Number(process.env.BENCH_ROUNDS ?? 20);
let program = process.argv[2];
if (!program) {
  execFileSync('cmake', ['-S', top, '-B', join(top, 'build/local'), '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=', '-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG -Wno-error=maybe-uninitialized', '-DKORVEL_TESTS=OFF'], { stdio: 'ignore' });
  execFileSync('cmake', ['--build', join(top, 'build/local'), '--target', 'korvel-ai-server'], { stdio: 'ignore' });
  program = join(top, 'build/local/ai-server/korvel-ai-server');
}

const key = randomBytes(32).toString('base64url');
const dir = mkdtempSync(join(tmpdir(), 'korvel-upload-bench-'));
const id = '00000000-0000-4000-8000-000000000001';
writeFileSync(join(dir, 'security.json'), JSON.stringify({
  revision: 1, admin_username: null, password_hash: null, secret: randomBytes(32).toString('base64url'),
  clients: { [id]: { id, name: 'bench', hash: createHash('sha256').update(key).digest('hex'), scopes: ['admin'], created_at: 1, revoked: false, preferred_model: null } },
}), { mode: 0o600 });

const port = 20000 + Math.floor(Math.random() * 10000);
const server = spawn(program, ['--data-dir', dir, '--port', String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise((resolve, reject) => {
  let out = '';
  server.stdout.on('data', (d) => { out += d; if (out.includes('SERVER_READY')) resolve(); });
  server.on('exit', () => reject(new Error('the server ended')));
});

const boundary = '----korvel-bench';
const content = Buffer.alloc(4 * 1024 * 1024, 'a');
const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="purpose"\r\n\r\nuser_data\r\n` +
  `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.txt"\r\n\r\n`);
const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
const upload = Buffer.concat([head, content, tail]);

function send(method, path, type, body) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path, headers: {
      host: `127.0.0.1:${port}`, authorization: `Bearer ${key}`, 'content-type': type, 'content-length': body.length,
    } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
const sendUpload = () => send('POST', '/v1/files', `multipart/form-data; boundary=${boundary}`, upload);
const sendBaseline = () => send('PUT', '/api/v1/settings', 'application/json', upload);
const removeFile = async (answer) => {
  const { id: fileId } = JSON.parse(answer.text);
  await send('DELETE', `/v1/files/${fileId}`, 'application/json', Buffer.alloc(0));
};

async function timed(label, once, check) {
  const start = process.hrtime.bigint();
  for (let k = 0; k < rounds; k += 1) {
    const answer = await once();
    await check(answer);
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { label, mibPerSecond: (rounds * upload.length) / (1024 * 1024) / seconds };
}

const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${server.pid}/status`, 'utf8'))[1]);
async function peakDuring(work) {
  let peak = rss();
  const timer = setInterval(() => { peak = Math.max(peak, rss()); }, 2);
  await work();
  clearInterval(timer);
  return Math.max(peak, rss());
}

try {
  // Warm up both paths once.
  await sendBaseline();
  await removeFile(await sendUpload());

  const baseline = await timed('whole body, refused', sendBaseline, async (a) => { if (a.status !== 400) throw new Error(a.text); });
  const uploads = await timed('4 MiB upload, stored', sendUpload, async (a) => {
    if (a.status !== 200) throw new Error(a.text);
    await removeFile(a);
  });
  console.log(`${'case'.padEnd(24)} ${'MiB/s'.padStart(8)} ${'ratio'.padStart(7)}`);
  for (const row of [baseline, uploads]) {
    console.log(`${row.label.padEnd(24)} ${row.mibPerSecond.toFixed(1).padStart(8)} ${(row.mibPerSecond / baseline.mibPerSecond).toFixed(2).padStart(7)}`);
  }

  const idle = rss();
  const one = await peakDuring(async () => removeFile(await sendUpload()));
  const four = await peakDuring(async () => {
    const answers = await Promise.all([sendUpload(), sendUpload(), sendUpload(), sendUpload()]);
    for (const answer of answers) {
      if (answer.status !== 200) throw new Error(answer.text);
      await removeFile(answer);
    }
  });
  console.log(`idle resident set        ${idle} KiB`);
  console.log(`peak growth, 1 upload    ${one - idle} KiB`);
  console.log(`peak growth, 4 at once   ${four - idle} KiB  (bytes in flight: ${(4 * upload.length / 1024).toFixed(0)} KiB)`);
} finally {
  server.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
