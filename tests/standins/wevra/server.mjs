#!/usr/bin/env node
// The stand-in catalog service: serves a tree written by wevra-fixture over HTTPS, reading
// each file from disk on every request so a test can change the tree between requests.
// The two listings want the credential in "X-Server-AI" and exactly their query pairs
// (otherwise 401 with an empty body); every other file is served by its path without one.
// A plain-HTTP control server on 127.0.0.1 sets faults per path and keeps a request log.
// The credential itself is never printed or logged, only whether a request carried it.
//
//   server.mjs --root DIR --cert PEM --key PEM --credential-file FILE
//              [--host 127.0.0.1] [--port 443] [--control 0]
//
// Prints "WEVRA_READY address=<host> port=<port> control=<port>" once both listen;
// "ADDRESS_IN_USE" on standard error (exit status 3) when the address is taken.
//
// Capability knowledge: GET /api/local-ai/models/{model}/versions/{v}/capabilities and
// .../capabilities/revisions/{n}, with the credential and exactly the query pairs platform and
// architecture (otherwise 401), answer from "capability-answers/{model}/{v}/{platform}/
// {architecture}/" of the tree (written by `wevra-fixture --capabilities`): revision n's
// answer with `head` and `isHead` set from the subject's current head, which starts as its
// subject.json says and moves by the control route /heads (null: no revision). The head
// answer carries an "ETag" and is 304 with an empty body when "If-None-Match" matches it.
//
// Releases (written by tests/e2e/lib/releases.js `publish`, which calls packaging/make-release):
// the channel index /downloads/ai-server/{channel}/latest.json, the signed manifests
// /distribution/ai-server/releases/{version}/{target}.json and the packages
// /downloads/ai-server/{channel}/{version}/{target}, served from the tree like any file.
//
// Control routes: GET /health; GET /knobs; POST /knobs {path, ...knob} sets the knob of one
// path (a body with only "path" removes it); DELETE /knobs; GET /log; DELETE /log;
// POST /heads {subject: "model/version/platform/architecture", revision: n or null}.
// Knob members: status, headers {name: value, or null to leave that header out}, body
// (base64: replaces the file), headerBytes (base64: header lines written into the head as
// they are, CRLFs included, bytes Node refuses to send among them; the answer then closes its
// connection), padTo (spaces appended up to this many bytes), flipByteAt
// (that byte XOR 0x01), ignoreRange (true: a "Range" request gets 200 and the whole file),
// stallHeadMs, stallAfterBytes with stallMs, bytesPerSecond, closeAfterBytes (the
// connection is cut after that many body bytes), declaredLength (the head declares this
// "content-length" whatever the body holds; at most that many bytes are sent, and a body
// shorter than it ends with the connection cut). A status knob answers without the
// listings' checks. Tree files are read from disk as they are sent, so an artifact of
// gigabytes takes no memory.
import { timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: {
    root: { type: 'string' },
    cert: { type: 'string' },
    key: { type: 'string' },
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '443' },
    'credential-file': { type: 'string' },
    control: { type: 'string', default: '0' },
  },
});
for (const required of ['root', 'cert', 'key', 'credential-file']) {
  if (args[required] === undefined) {
    process.stderr.write(`server.mjs: --${required} is required\n`);
    process.exit(2);
  }
}

const credential = Buffer.from(readFileSync(args['credential-file'], 'utf8').replace(/\r?\n$/, ''));

const LISTINGS = new Map([
  ['/api/local-ai/models', [['platform', 'windows'], ['architecture', 'x86_64']]],
  ['/api/local-ai/engines', [['platform', 'linux'], ['architecture', 'x86_64']]],
]);

const CAPABILITIES = /^\/api\/local-ai\/models\/([^/]+)\/versions\/(\d+)\/capabilities(?:\/revisions\/(\d+))?$/;

const knobs = new Map();
const heads = new Map();
let log = [];

function credentialState(header) {
  if (header === undefined) return 'absent';
  const given = Buffer.from(header);
  return given.length === credential.length && credential.length > 0 && timingSafeEqual(given, credential)
    ? 'matched'
    : 'wrong';
}

function queryMatches(query, expected) {
  const pairs = [...new URLSearchParams(query)];
  return pairs.length === expected.length && pairs.every(([k, v], i) => k === expected[i][0] && v === expected[i][1]);
}

// The file under the root that a request path names; null for one that leaves the root or
// is not a plain path of names.
function filePath(rawPath) {
  if (!rawPath.startsWith('/')) return null;
  const names = [];
  for (const part of rawPath.slice(1).split('/')) {
    let name;
    try {
      name = decodeURIComponent(part);
    } catch {
      return null;
    }
    if (name === '' || name === '.' || name === '..' || name.includes('/') || name.includes('\0')) return null;
    names.push(name);
  }
  return join(args.root, ...names);
}

// A body as sendBody reads it: its length and its bytes from start to end, piece by piece.
function bufferSource(buffer) {
  return { length: buffer.length, slice: async (start, end) => buffer.subarray(start, end), close: async () => {} };
}

// A tree file, open and read where it is sent; null when it cannot be opened as a file.
async function treeFileSource(rawPath) {
  const file = filePath(rawPath);
  if (file === null) return null;
  let handle;
  try {
    handle = await open(file);
    const stats = await handle.stat();
    if (!stats.isFile()) throw new Error('not a file');
    return {
      length: stats.size,
      slice: async (start, end) => {
        const bytes = Buffer.allocUnsafe(end - start);
        let got = 0;
        while (got < bytes.length) {
          const { bytesRead } = await handle.read(bytes, got, bytes.length - got, start + got);
          if (bytesRead === 0) break;
          got += bytesRead;
        }
        return bytes.subarray(0, got);
      },
      close: () => handle.close(),
    };
  } catch {
    await handle?.close();
    return null;
  }
}


function contentType(path) {
  return LISTINGS.has(path) || CAPABILITIES.test(path) || path.endsWith('.json') || path.endsWith('.sig')
    ? 'application/json'
    : 'application/octet-stream';
}

// The body padded and with its byte flipped, as the knob says.
function shaped(source, knob) {
  const length = Math.max(source.length, knob.padTo ?? 0);
  return {
    length,
    slice: async (start, end) => {
      const stored = await source.slice(Math.min(start, source.length), Math.min(end, source.length));
      let out = end > source.length ? Buffer.concat([stored, Buffer.alloc(end - Math.max(start, source.length), 0x20)]) : stored;
      if (knob.flipByteAt !== undefined && knob.flipByteAt >= start && knob.flipByteAt < end) {
        out = Buffer.from(out);
        out[knob.flipByteAt - start] ^= 0x01;
      }
      return out;
    },
    close: source.close,
  };
}

// The bytes from `start` on.
function from(source, start) {
  return { length: source.length - start, slice: (s, e) => source.slice(start + s, start + e), close: source.close };
}

const empty = () => bufferSource(Buffer.alloc(0));

function readTreeJson(...names) {
  const file = filePath(`/${names.map(encodeURIComponent).join('/')}`);
  if (file === null) return null;
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

// The capabilities answer of the route's match: { status, body (Buffer), etag }.
function capabilities(match, query, ifNoneMatch) {
  const pairs = [...new URLSearchParams(query)];
  if (pairs.length !== 2 || pairs[0][0] !== 'platform' || pairs[1][0] !== 'architecture') return { status: 401 };
  let model;
  try {
    model = decodeURIComponent(match[1]);
  } catch {
    return { status: 404 };
  }
  const folder = ['capability-answers', model, match[2], pairs[0][1], pairs[1][1]];
  const subject = readTreeJson(...folder, 'subject.json');
  if (subject === null) return { status: 404 };
  const key = folder.slice(1).join('/');
  const head = heads.has(key) ? heads.get(key) : subject.head;
  const asked = match[3] === undefined ? head : Number(match[3]);
  if (asked === null) {
    const data = {
      subject: { model, version: Number(match[2]), platform: pairs[0][1], architecture: pairs[1][1] },
      knowledgeStatus: 'unknown', head: null, isHead: false, revision: null,
      subjectAvailability: null, buildAvailability: null,
    };
    return { status: 200, body: Buffer.from(JSON.stringify({ schemaVersion: '1.0', data })) };
  }
  const answer = readTreeJson(...folder, `${asked}.json`);
  const headAnswer = head === null ? null : readTreeJson(...folder, `${head}.json`);
  if (answer === null) return { status: 404 };
  answer.data.head = headAnswer?.data.head ?? null;
  answer.data.isHead = asked === head;
  if (match[3] !== undefined) return { status: 200, body: Buffer.from(JSON.stringify(answer)) };
  const etag = `"r${head}-${answer.data.head.sha256.slice(0, 16)}"`;
  if (ifNoneMatch === etag) return { status: 304, body: Buffer.alloc(0), etag };
  return { status: 200, body: Buffer.from(JSON.stringify(answer)), etag };
}

// The status, headers and body of one answer before the knobs that shape its delivery.
async function answer(path, query, state, knob, ifNoneMatch) {
  const route = CAPABILITIES.exec(path);
  if (route !== null && knob.body === undefined && knob.status === undefined) {
    if (state !== 'matched') return { status: 401, body: empty() };
    const made = capabilities(route, query, ifNoneMatch);
    const headers = made.etag === undefined ? {} : { etag: made.etag };
    return { status: made.status, body: shaped(bufferSource(made.body ?? Buffer.alloc(0)), knob), headers };
  }
  const stored = knob.body !== undefined ? bufferSource(Buffer.from(knob.body, 'base64')) : await treeFileSource(path);
  if (knob.status !== undefined) return { status: knob.status, body: shaped(stored ?? empty(), knob) };
  const listing = LISTINGS.get(path);
  if (listing !== undefined && (state !== 'matched' || !queryMatches(query, listing))) {
    await stored?.close();
    return { status: 401, body: empty() };
  }
  if (stored === null) return { status: 404, body: empty() };
  return { status: 200, body: shaped(stored, knob) };
}

function write(res, bytes) {
  return new Promise((resolve) => res.write(bytes, () => resolve()));
}

async function sendBody(res, body, knob) {
  const step = knob.bytesPerSecond ? Math.max(1, Math.floor(knob.bytesPerSecond / 10)) : 1048576;
  const cut = knob.closeAfterBytes ?? Infinity;
  let stalled = knob.stallAfterBytes === undefined;
  let sent = 0;
  while (sent < body.length && !res.destroyed) {
    if (!stalled && sent >= knob.stallAfterBytes) {
      await delay(knob.stallMs ?? 0);
      stalled = true;
    }
    let end = Math.min(body.length, sent + step, cut);
    if (!stalled && knob.stallAfterBytes > sent) end = Math.min(end, knob.stallAfterBytes);
    await write(res, await body.slice(sent, end));
    if (knob.bytesPerSecond) await delay(((end - sent) * 1000) / knob.bytesPerSecond);
    sent = end;
    if (sent >= cut) {
      res.socket?.destroy();
      return;
    }
  }
  res.end();
}

async function serve(req, res) {
  const question = req.url.indexOf('?');
  const path = question < 0 ? req.url : req.url.slice(0, question);
  const query = question < 0 ? '' : req.url.slice(question + 1);
  const state = credentialState(req.headers['x-server-ai']);
  const entry = {
    path,
    query,
    credential: state,
    range: req.headers.range ?? null,
    ifNoneMatch: req.headers['if-none-match'] ?? null,
    status: null,
    // Milliseconds on the process's monotonic clock: arrival, and the end of the answer.
    receivedMs: performance.now(),
    endedMs: null,
  };
  log.push(entry);
  const knob = knobs.get(path) ?? {};

  let { status, body, headers: extra } =
    req.method === 'GET' ? await answer(path, query, state, knob, req.headers['if-none-match']) : { status: 405, body: empty() };
  const headers = { 'content-type': contentType(path), ...extra };
  const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
  if (status === 200 && range && !knob.ignoreRange) {
    const start = Number(range[1]);
    if (start >= body.length) {
      status = 416;
      headers['content-range'] = `bytes */${body.length}`;
      await body.close();
      body = empty();
    } else {
      status = 206;
      headers['content-range'] = `bytes ${start}-${body.length - 1}/${body.length}`;
      body = from(body, start);
    }
  }
  headers['content-length'] = String(body.length);
  let cutAtEnd = false;
  if (knob.declaredLength !== undefined) {
    headers['content-length'] = String(knob.declaredLength);
    cutAtEnd = knob.declaredLength > body.length;
    if (!cutAtEnd) body = { ...body, length: knob.declaredLength };
  }
  for (const [name, value] of Object.entries(knob.headers ?? {})) {
    if (value === null) delete headers[name.toLowerCase()];
    else headers[name.toLowerCase()] = value;
  }

  try {
    if (knob.stallHeadMs) await delay(knob.stallHeadMs);
    if (res.destroyed) return;
    entry.status = status;
    if (knob.headerBytes !== undefined) {
      const lines = Object.entries(headers).map(([name, value]) => `${name}: ${value}\r\n`).join('');
      const head = Buffer.concat([
        Buffer.from(`HTTP/1.1 ${status} X\r\n${lines}connection: close\r\n`, 'latin1'),
        Buffer.from(knob.headerBytes, 'base64'),
        Buffer.from('\r\n'),
      ]);
      req.socket.end(Buffer.concat([head, await body.slice(0, body.length)]));
      entry.endedMs = performance.now();
      return;
    }
    res.writeHead(status, headers);
    await sendBody(res, body, knob);
    if (cutAtEnd) res.socket?.destroy();
    entry.endedMs = performance.now();
  } finally {
    await body.close();
  }
}

const KNOB_NUMBERS = [
  'status', 'padTo', 'flipByteAt', 'stallHeadMs', 'stallAfterBytes', 'stallMs', 'bytesPerSecond', 'closeAfterBytes',
  'declaredLength',
];

// The knob a control request describes, or an error text.
function parseKnob(request) {
  if (typeof request !== 'object' || request === null || typeof request.path !== 'string' || !request.path.startsWith('/')) {
    return { error: 'a knob needs a "path" beginning with "/"' };
  }
  const knob = {};
  for (const [name, value] of Object.entries(request)) {
    if (name === 'path') continue;
    if (KNOB_NUMBERS.includes(name)) {
      if (!Number.isSafeInteger(value) || value < 0) return { error: `"${name}" must be a non-negative integer` };
    } else if (name === 'ignoreRange') {
      if (typeof value !== 'boolean') return { error: '"ignoreRange" must be true or false' };
    } else if (name === 'body' || name === 'headerBytes') {
      if (typeof value !== 'string') return { error: `"${name}" must be base64 text` };
    } else if (name === 'headers') {
      if (typeof value !== 'object' || value === null || Object.values(value).some((v) => typeof v !== 'string' && v !== null)) {
        return { error: '"headers" must map names to texts or null' };
      }
    } else {
      return { error: `unknown knob "${name}"` };
    }
    knob[name] = value;
  }
  if (knob.status !== undefined && (knob.status < 100 || knob.status > 599)) return { error: '"status" must be 100 to 599' };
  return { path: request.path, knob };
}

async function control(req, res) {
  const reply = (status, value) => {
    const text = value === undefined ? '' : JSON.stringify(value);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    res.end(text);
  };
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const route = `${req.method} ${req.url}`;
  if (route === 'GET /health') return reply(200, { ok: true });
  if (route === 'GET /knobs') return reply(200, Object.fromEntries(knobs));
  if (route === 'DELETE /knobs') {
    knobs.clear();
    return reply(204);
  }
  if (route === 'GET /log') return reply(200, log);
  if (route === 'DELETE /log') {
    log = [];
    return reply(204);
  }
  if (route === 'POST /heads') {
    let request;
    try {
      request = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return reply(400, { error: 'the body is not JSON' });
    }
    if (typeof request?.subject !== 'string' || !(request.revision === null || Number.isSafeInteger(request.revision))) {
      return reply(400, { error: 'a head needs a "subject" text and a "revision" number or null' });
    }
    heads.set(request.subject, request.revision);
    return reply(204);
  }
  if (route === 'POST /knobs') {
    let request;
    try {
      request = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return reply(400, { error: 'the body is not JSON' });
    }
    const parsed = parseKnob(request);
    if (parsed.error) return reply(400, { error: parsed.error });
    if (Object.keys(parsed.knob).length === 0) knobs.delete(parsed.path);
    else knobs.set(parsed.path, parsed.knob);
    return reply(204);
  }
  return reply(404, { error: 'no such route' });
}

const service = createHttpsServer({ cert: readFileSync(args.cert), key: readFileSync(args.key) }, (req, res) => {
  serve(req, res).catch((error) => {
    process.stderr.write(`server.mjs: ${error.stack}\n`);
    res.destroy();
  });
});
const controller = createHttpServer((req, res) => {
  control(req, res).catch(() => res.destroy());
});

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

try {
  const port = await listen(service, Number(args.port), args.host);
  const controlPort = await listen(controller, Number(args.control), '127.0.0.1');
  process.stdout.write(`WEVRA_READY address=${args.host} port=${port} control=${controlPort}\n`);
} catch (error) {
  process.stderr.write(error.code === 'EADDRINUSE' ? 'ADDRESS_IN_USE\n' : `server.mjs: ${error.message}\n`);
  process.exit(error.code === 'EADDRINUSE' ? 3 : 1);
}

process.on('SIGTERM', () => {
  service.closeAllConnections();
  controller.closeAllConnections();
  process.exit(0);
});
