// Stands in for an ACME authority's renewal information (RFC 9773), which Debian's pebble
// lacks. It serves, over HTTPS:
//   GET /dir                 pebble's directory (fetched from --upstream) with "renewalInfo"
//                            naming this program's /renewal-info
//   GET /renewal-info/{id}   a renewal window from the knob file
// The knob file (JSON, read at every request) holds:
//   start, end     the window in Unix seconds (written as RFC 3339)
//   retryAfter     the Retry-After header's text, or null for none
//   status         an HTTP status to answer with instead (a problem document)
//   hang           true: every request, the directory's too, is left unanswered
//   newOrder       an answer {status, headers, body, size} for new orders: the directory
//                  then names this program's /new-order instead of pebble's (`size` pads the
//                  body with spaces to that many bytes)
//   order, authz, finalize, cert
//                  the same for POST /order, /authz, /finalize and /cert (the URLs a scripted order
//                  names); `base64` instead of `body` gives raw bytes
// Every request is appended to the log file as "METHOD PATH". Prints
// "ACME_ARI_READY port={}" once it listens.
//   node server.mjs --address A --port P --cert F --key F --ca F --upstream URL --knobs F --log F
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer, request } from 'node:https';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
const ca = readFileSync(args.ca);
const upstream = new URL(args.upstream);

function knobs() {
  try {
    return JSON.parse(readFileSync(args.knobs, 'utf8'));
  } catch {
    return {};
  }
}

function fetchUpstream() {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: upstream.hostname, port: upstream.port || 443, path: upstream.pathname, ca, servername: args.servername, agent: false,
        headers: { host: args.servername } },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve(text));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

const rfc3339 = (seconds) => new Date(seconds * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');

const server = createServer({ cert: readFileSync(args.cert), key: readFileSync(args.key) }, async (req, res) => {
  appendFileSync(args.log, `${req.method} ${req.url}\n`);
  const knob = knobs();
  if (knob.hang) return;
  if (knob.status) {
    res.writeHead(knob.status, { 'content-type': 'application/problem+json' });
    res.end(JSON.stringify({ type: 'urn:ietf:params:acme:error:serverInternal', status: knob.status }));
    return;
  }
  if (req.method === 'GET' && req.url === '/dir') {
    try {
      const directory = JSON.parse(await fetchUpstream());
      directory.renewalInfo = `https://${args.servername}:${args.port}/renewal-info`;
      if (knob.newOrder) directory.newOrder = `https://${args.servername}:${args.port}/new-order`;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(directory));
    } catch {
      res.writeHead(502);
      res.end();
    }
    return;
  }
  const scripted = {
    '/new-order': knob.newOrder, '/order': knob.order, '/authz': knob.authz, '/finalize': knob.finalize,
    '/cert': knob.cert,
  }[req.url];
  if (req.method === 'POST' && scripted) {
    await new Promise((resolve) => {
      req.on('end', resolve);
      req.resume();
    });
    let body = scripted.base64 === undefined ? scripted.body ?? '' : Buffer.from(scripted.base64, 'base64');
    if (scripted.size) body = body.padEnd(scripted.size, ' ');
    res.writeHead(scripted.status ?? 200, scripted.headers ?? {});
    res.end(body);
    return;
  }
  if (req.method === 'GET' && req.url.startsWith('/renewal-info/')) {
    const headers = { 'content-type': 'application/json' };
    if (knob.retryAfter !== null && knob.retryAfter !== undefined) headers['retry-after'] = knob.retryAfter;
    res.writeHead(200, headers);
    res.end(JSON.stringify({ suggestedWindow: { start: rfc3339(knob.start ?? 0), end: rfc3339(knob.end ?? 0) } }));
    return;
  }
  res.writeHead(404);
  res.end();
});
server.on('error', (error) => {
  process.stderr.write(`${error.code}\n`);
  process.exit(1);
});
server.listen(Number(args.port), args.address, () => {
  process.stdout.write(`ACME_ARI_READY port=${server.address().port}\n`);
});
