#!/usr/bin/env node
// The stand-in DNS providers: the Cloudflare v4 routes under /client/v4 and the OVH 1.0
// routes under /1.0 that the server's DNS-01 code uses, over HTTPS, with TXT records kept in
// memory and copied into pebble-challtestsrv (its management API), so an ACME authority
// that asks that DNS server sees what was published. A plain-HTTP control server on
// 127.0.0.1 sets faults per operation and keeps a request log.
//
//   server.mjs --cert PEM --key PEM --credentials FILE [--challtestsrv URL]
//              [--host 127.0.0.1] [--port 443] [--control 0]
//
// FILE is a credentials file of the server's form: Cloudflare requests need "Bearer
// {token}" and the zone "zone_id"; OVH requests need "X-Ovh-Application" and
// "X-Ovh-Consumer" equal to its keys and "X-Ovh-Signature" equal to "$1$" and the SHA-1 of
// secret+consumer+METHOD+URL+body+timestamp, the URL being "https://" + Host + path as
// received (otherwise 401). Any OVH zone name is served. The log never holds a credential,
// only whether each one matched: its entries are
//   {provider, op, method, path, status, auth ("ok", "missing" or "wrong"), body (the JSON
//    sent, or null), ovh: {headers: the X-Ovh-* header names in the order sent, timestamp}}
//
// Prints "DNS_PROVIDERS_READY address=<host> port=<port> control=<port>" once both listen.
//
// Operations (knob keys): cloudflare.create, cloudflare.read, cloudflare.delete, ovh.time,
// ovh.create, ovh.read, ovh.delete, ovh.refresh. Knob members, all optional: status (answer
// it without doing the operation), body (text sent instead of the answer), success (the
// Cloudflare answer's "success" value; "absent" leaves it out), id (the created record's id
// in the creation answer, any JSON value; noId leaves it out), padTo (the answer padded with spaces to this
// many bytes), changed (a read answers the record with another TXT value), hang (the answer
// never comes). Control routes: GET /health; POST /knobs {op, ...knob} (a body with only
// "op" removes it); DELETE /knobs; GET /log; DELETE /log; GET /records.
import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: {
    cert: { type: 'string' },
    key: { type: 'string' },
    credentials: { type: 'string' },
    challtestsrv: { type: 'string' },
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '443' },
    control: { type: 'string', default: '0' },
  },
});
for (const required of ['cert', 'key', 'credentials']) {
  if (args[required] === undefined) {
    process.stderr.write(`server.mjs: --${required} is required\n`);
    process.exit(2);
  }
}

const credentials = JSON.parse(readFileSync(args.credentials, 'utf8'));
let knobs = {};
let log = [];
const cloudflareRecords = new Map(); // id -> {zone, type, name, content, ttl}
const ovhRecords = new Map(); // id (decimal text) -> {zone, fieldType, subDomain, target, ttl}
let nextOvhId = 1000 + (randomBytes(2).readUInt16BE(0) % 1000);

function same(given, expected) {
  if (typeof given !== 'string' || typeof expected !== 'string') return false;
  const a = Buffer.from(given);
  const b = Buffer.from(expected);
  return a.length === b.length && timingSafeEqual(a, b);
}

async function challtest(route, body) {
  if (!args.challtestsrv) return;
  const answer = await fetch(`${args.challtestsrv}${route}`, { method: 'POST', body: JSON.stringify(body) });
  if (!answer.ok) throw new Error(`challtestsrv ${route}: ${answer.status}`);
}

function fqdn(name) {
  return name.endsWith('.') ? name : `${name}.`;
}

function unquoted(target) {
  return target.length >= 2 && target.startsWith('"') && target.endsWith('"') ? target.slice(1, -1) : target;
}

function send(res, status, value, knob) {
  let text = knob?.body !== undefined ? knob.body : value === undefined ? '' : JSON.stringify(value);
  if (knob?.padTo !== undefined && text.length < knob.padTo) text += ' '.repeat(knob.padTo - text.length);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function cloudflareAnswer(result, knob) {
  const answer = { result, errors: [], messages: [] };
  const success = knob?.success ?? true;
  if (success !== 'absent') answer.success = success;
  return answer;
}

// Returns [op, handler] for a request, or null when no route matches.
function route(method, path) {
  let m;
  if ((m = path.match(/^\/client\/v4\/zones\/([^/]+)\/dns_records$/)) && method === 'POST')
    return ['cloudflare', 'cloudflare.create', { zone: m[1] }];
  if ((m = path.match(/^\/client\/v4\/zones\/([^/]+)\/dns_records\/([^/]+)$/))) {
    if (method === 'GET') return ['cloudflare', 'cloudflare.read', { zone: m[1], id: m[2] }];
    if (method === 'DELETE') return ['cloudflare', 'cloudflare.delete', { zone: m[1], id: m[2] }];
  }
  if (path === '/1.0/auth/time' && method === 'GET') return ['ovh', 'ovh.time', {}];
  if ((m = path.match(/^\/1\.0\/domain\/zone\/([^/]+)\/record$/)) && method === 'POST')
    return ['ovh', 'ovh.create', { zone: m[1] }];
  if ((m = path.match(/^\/1\.0\/domain\/zone\/([^/]+)\/record\/([^/]+)$/))) {
    if (method === 'GET') return ['ovh', 'ovh.read', { zone: m[1], id: m[2] }];
    if (method === 'DELETE') return ['ovh', 'ovh.delete', { zone: m[1], id: m[2] }];
  }
  if ((m = path.match(/^\/1\.0\/domain\/zone\/([^/]+)\/refresh$/)) && method === 'POST')
    return ['ovh', 'ovh.refresh', { zone: m[1] }];
  return null;
}

function cloudflareAuth(req) {
  const header = req.headers.authorization;
  if (header === undefined) return 'missing';
  return same(header, `Bearer ${credentials.token}`) ? 'ok' : 'wrong';
}

function ovhAuth(req, bodyText, entry) {
  const names = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    if (req.rawHeaders[i].toLowerCase().startsWith('x-ovh-')) names.push(req.rawHeaders[i]);
  }
  const timestamp = req.headers['x-ovh-timestamp'];
  entry.ovh = { headers: names, timestamp: timestamp ?? null };
  const application = req.headers['x-ovh-application'];
  const consumer = req.headers['x-ovh-consumer'];
  const signature = req.headers['x-ovh-signature'];
  if (application === undefined || consumer === undefined || signature === undefined || timestamp === undefined)
    return 'missing';
  const url = `https://${req.headers.host}${req.url}`;
  const input = [credentials.application_secret, credentials.consumer_key, req.method, url, bodyText, timestamp].join('+');
  const expected = `$1$${createHash('sha1').update(input).digest('hex')}`;
  return same(application, credentials.application_key) && same(consumer, credentials.consumer_key) && same(signature, expected)
    ? 'ok'
    : 'wrong';
}

async function handle(req, res, bodyText) {
  const path = new URL(req.url, 'https://x').pathname;
  const matched = route(req.method, path);
  const entry = { provider: null, op: null, method: req.method, path: req.url, status: 0, auth: null, body: null };
  log.push(entry);
  if (bodyText.length > 0) {
    try {
      entry.body = JSON.parse(bodyText);
    } catch {
      entry.body = bodyText;
    }
  }
  const finish = (status, value, knob) => {
    entry.status = status;
    send(res, status, value, knob);
  };
  if (matched === null) return finish(404, { message: 'no such route' });
  const [provider, op, params] = matched;
  entry.provider = provider;
  entry.op = op;
  const knob = knobs[op];

  if (op !== 'ovh.time') {
    entry.auth = provider === 'cloudflare' ? cloudflareAuth(req) : ovhAuth(req, bodyText, entry);
  }
  if (knob?.hang) return; // the socket stays open; the client's deadline ends it
  if (knob?.status !== undefined) return finish(knob.status, provider === 'cloudflare' ? cloudflareAnswer(null, knob) : null, knob);
  if (op === 'ovh.time') return finish(200, Math.floor(Date.now() / 1000), knob);
  if (entry.auth !== 'ok') {
    return provider === 'cloudflare'
      ? finish(entry.auth === 'missing' ? 400 : 403, { success: false, errors: [{ code: 10000, message: 'Authentication error' }] })
      : finish(401, { errorCode: 'INVALID_SIGNATURE', message: 'Invalid signature' });
  }

  if (provider === 'cloudflare') {
    if (!same(params.zone, credentials.zone_id)) return finish(404, { success: false, errors: [{ code: 7003 }] });
    if (op === 'cloudflare.create') {
      const body = entry.body ?? {};
      const id = randomBytes(16).toString('hex');
      const record = { type: body.type, name: body.name, content: body.content, ttl: body.ttl };
      cloudflareRecords.set(id, { zone: params.zone, ...record });
      if (record.type === 'TXT') await challtest('/set-txt', { host: fqdn(record.name), value: record.content });
      const result = { id, ...record };
      if (knob?.noId) delete result.id;
      else if (knob && 'id' in knob) result.id = knob.id;
      return finish(200, cloudflareAnswer(result, knob), knob);
    }
    const record = cloudflareRecords.get(params.id);
    if (record === undefined || record.zone !== params.zone)
      return finish(404, { success: false, errors: [{ code: 81044, message: 'Record does not exist.' }] });
    const { zone, ...shown } = record;
    if (op === 'cloudflare.read') {
      const result = { id: params.id, ...shown };
      if (knob?.changed) result.content = `${result.content}-changed`;
      return finish(200, cloudflareAnswer(result, knob), knob);
    }
    cloudflareRecords.delete(params.id);
    if (record.type === 'TXT') await challtest('/clear-txt', { host: fqdn(record.name) });
    return finish(200, cloudflareAnswer({ id: params.id }, knob), knob);
  }

  if (op === 'ovh.create') {
    const body = entry.body ?? {};
    const id = nextOvhId++;
    const record = { zone: params.zone, fieldType: body.fieldType, subDomain: body.subDomain, target: body.target, ttl: body.ttl };
    ovhRecords.set(String(id), record);
    if (record.fieldType === 'TXT')
      await challtest('/set-txt', { host: fqdn(`${record.subDomain}.${record.zone}`), value: unquoted(record.target) });
    const answer = { id, ...record };
    if (knob?.noId) delete answer.id;
    else if (knob && 'id' in knob) answer.id = knob.id;
    return finish(200, answer, knob);
  }
  if (op === 'ovh.refresh') return finish(200, null, knob);
  const record = ovhRecords.get(params.id);
  if (record === undefined || record.zone !== params.zone)
    return finish(404, { message: `The requested object (id = ${params.id}) does not exist` });
  if (op === 'ovh.read') {
    const answer = { id: Number(params.id), ...record };
    if (knob?.changed) answer.target = unquoted(answer.target);
    return finish(200, answer, knob);
  }
  ovhRecords.delete(params.id);
  if (record.fieldType === 'TXT') await challtest('/clear-txt', { host: fqdn(`${record.subDomain}.${record.zone}`) });
  return finish(200, null, knob);
}

function collect(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

const service = createHttpsServer(
  { cert: readFileSync(args.cert), key: readFileSync(args.key) },
  (req, res) => {
    collect(req)
      .then((bodyText) => handle(req, res, bodyText))
      .catch((error) => {
        process.stderr.write(`dns-providers: ${error.message}\n`);
        if (!res.headersSent) send(res, 500, { message: 'stand-in failure' });
      });
  },
);

const controller = createHttpServer((req, res) => {
  collect(req).then((text) => {
    const reply = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value ?? null));
    };
    if (req.url === '/health') return reply(200, { ok: true });
    if (req.url === '/log' && req.method === 'GET') return reply(200, log);
    if (req.url === '/log' && req.method === 'DELETE') {
      log = [];
      return reply(200, null);
    }
    if (req.url === '/records' && req.method === 'GET')
      return reply(200, { cloudflare: Object.fromEntries(cloudflareRecords), ovh: Object.fromEntries(ovhRecords) });
    if (req.url === '/knobs' && req.method === 'DELETE') {
      knobs = {};
      return reply(200, null);
    }
    if (req.url === '/knobs' && req.method === 'POST') {
      const { op, ...knob } = JSON.parse(text);
      if (Object.keys(knob).length === 0) delete knobs[op];
      else knobs[op] = knob;
      return reply(200, knobs);
    }
    return reply(404, null);
  });
});

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

const port = await listen(service, Number(args.port), args.host);
const controlPort = await listen(controller, Number(args.control), '127.0.0.1');
process.stdout.write(`DNS_PROVIDERS_READY address=${args.host} port=${port} control=${controlPort}\n`);
