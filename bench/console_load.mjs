// Usage: scripts/netns node bench/console_load.mjs [BUILD]
// BUILD: a build folder with ai-server/korvel-ai-server and its embedded console output
// (ai-server/console-embedded/dist), optimised and without sanitizers for figures worth
// comparing (default build/optimised). BENCH_ROUNDS sets the loads per origin (default 20),
// BENCH_TABS_SECONDS how long the ten tabs poll (default 40).
//
// The web console's load in headless chromium, from the server and, in the same run, from a
// plain Node static server here that answers the same built files from memory (and passes
// /api/ through to the same server, so the overview can go live there too). Each load is a
// fresh browser context: time from navigation to the first paint, and to the overview
// showing live status (connected, with the server's state shown). Loads alternate between
// the two origins. Then the bundle's size, and the server's processor use while ten console
// tabs poll the overview. Not a test: prints medians and the ratio.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

const top = new URL('..', import.meta.url).pathname;
const build = resolve(process.argv[2] ?? join(top, 'build/optimised'));
process.env.KORVEL_BUILD_DIR = build;
const rounds = Number(process.env.BENCH_ROUNDS ?? 20);
const tabSeconds = Number(process.env.BENCH_TABS_SECONDS ?? 40);
const { startServer } = await import('../tests/e2e/lib/server.js');
const { openBrowser } = await import('../tests/e2e/lib/browser.js');
const { securityHeaders } = await import('../tests/e2e/lib/security_headers.js');

// The built files, as the server embeds them.
const dist = join(build, 'ai-server', 'console-embedded', 'dist');
const files = new Map();
const walk = (dir, prefix) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path, `${prefix}${name}/`);
    else files.set(`/${prefix}${name}`, readFileSync(path));
  }
};
walk(dist, '');
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png', '.webp': 'image/webp' };
const typeOf = (path) => types[path.slice(path.lastIndexOf('.'))] ?? 'application/octet-stream';

const server = await startServer();
const index = files.get('/index.html');

// The plain static server: files from memory with the server's own headers, every other
// path index.html, /api/ passed through.
const plain = createServer((req, res) => {
  if (req.url.startsWith('/api/')) {
    const upstream = request(
      { host: '127.0.0.1', port: server.port, path: req.url, method: req.method, headers: { ...req.headers, host: `127.0.0.1:${server.port}` } },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    req.pipe(upstream);
    return;
  }
  const path = req.url.split('?')[0];
  const body = path.startsWith('/assets/') ? files.get(path) : index;
  if (!body) {
    res.writeHead(404, securityHeaders).end();
    return;
  }
  res.writeHead(200, { ...securityHeaders, 'content-type': path.startsWith('/assets/') ? typeOf(path) : typeOf('/index.html'), 'content-length': body.length });
  res.end(body);
});
await new Promise((done) => plain.listen(0, '127.0.0.1', done));
const plainBase = `http://127.0.0.1:${plain.address().port}`;

// Notes the moment the overview first shows live status, from the start of navigation.
const watcher = () => {
  const seen = () => {
    if (window.__live !== undefined) return;
    if (document.querySelector('.connection[data-state="connected"]') && document.querySelector('main .state:not([data-state="disconnected"])')) {
      window.__live = performance.now();
    }
  };
  new MutationObserver(seen).observe(document, { subtree: true, childList: true, attributes: true });
};

const browser = await openBrowser();
async function load(base) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.addInitScript(watcher);
  const page = await context.newPage();
  await page.goto(`${base}/overview`);
  await page.waitForFunction(() => window.__live !== undefined, null, { timeout: 20000 });
  const figures = await page.evaluate(() => ({
    paint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? performance.getEntriesByName('first-paint')[0]?.startTime,
    live: window.__live,
  }));
  await context.close();
  return figures;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
await load(server.base); // warm both sides once, untimed
await load(plainBase);
const measured = { server: [], plain: [] };
// Each round's first load tends to pay for the previous context's clean-up: the order
// alternates so neither side always goes first.
for (let round = 0; round < rounds; round += 1) {
  const pair = round % 2 === 0 ? ['server', 'plain'] : ['plain', 'server'];
  for (const side of pair) measured[side].push(await load(side === 'server' ? server.base : plainBase));
}
const row = (name, list) => {
  const paint = median(list.map((f) => f.paint));
  const live = median(list.map((f) => f.live));
  console.log(`${name.padEnd(22)} first paint ${paint.toFixed(1)} ms   overview live ${live.toFixed(1)} ms`);
  return { paint, live };
};
console.log(`console load, median of ${rounds} fresh loads each (${build})`);
const fromServer = row('from the server', measured.server);
const fromPlain = row('from a Node static server', measured.plain);
console.log(`ratio server/static      first paint ${(fromServer.paint / fromPlain.paint).toFixed(2)}   overview live ${(fromServer.live / fromPlain.live).toFixed(2)}`);

let total = 0;
let zipped = 0;
for (const [path, body] of [...files].sort()) {
  total += body.length;
  zipped += gzipSync(body).length;
  console.log(`  ${path.padEnd(48)} ${String(body.length).padStart(9)} bytes`);
}
console.log(`bundle: ${files.size} files, ${total} bytes (${zipped} gzip-compressed, not served so)`);

// Ten tabs on the overview, each polling as the console does; the server's processor time
// (user and system, from /proc) over the window.
const ticks = () => {
  const fields = readFileSync(`/proc/${server.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
};
const hertz = 100;
const tabs = await browser.newContext({ viewport: { width: 1280, height: 860 } });
for (let n = 0; n < 10; n += 1) await (await tabs.newPage()).goto(`${server.base}/overview`);
await new Promise((done) => setTimeout(done, 5000)); // past the loads
const before = ticks();
const started = Date.now();
await new Promise((done) => setTimeout(done, tabSeconds * 1000));
const used = (ticks() - before) / hertz;
const seconds = (Date.now() - started) / 1000;
console.log(`ten tabs polling for ${seconds.toFixed(0)} s: server CPU ${used.toFixed(2)} s, ${((used / seconds) * 100).toFixed(2)} % of one core`);
await tabs.close();
await browser.close();
plain.close();
await server.stop();
