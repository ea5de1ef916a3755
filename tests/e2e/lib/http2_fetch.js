// The switch that runs the route checks over HTTP/2: with KORVEL_E2E_HTTP2=1 the global
// fetch of the tests speaks HTTP/2 by prior knowledge to the plain ports of the servers the
// tests start (one session per origin, kept for the test file), with fetch's own request and
// answer types, so a test reads the same whichever protocol carried it. Stand-ins and other
// peers keep HTTP/1.1. Without the variable nothing changes.
import { connect, constants } from 'node:http2';
import { Readable } from 'node:stream';

export const overHttp2 = process.env.KORVEL_E2E_HTTP2 === '1';

const sessions = new Map();
const serverPorts = new Set();

// A korvel-ai-server listens on `port` (plain HTTP, any loopback address).
export function servedOverHttp2(port) {
  serverPorts.add(String(port));
}
// How many origins have a session now (for a check that the switch took).
export const openSessions = () => sessions.size;

function sessionFor(origin) {
  let session = sessions.get(origin);
  if (!session || session.closed || session.destroyed) {
    session = connect(origin);
    session.on('error', () => {});
    // A test file ends when only kept sessions are left.
    session.unref();
    session.on('close', () => sessions.get(origin) === session && sessions.delete(origin));
    sessions.set(origin, session);
  }
  return session;
}

// Fields HTTP/2 forbids, and the Host fetch would not send either (its :authority is the URL's).
const dropped = new Set(['connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'upgrade', 'host']);

const nullBody = new Set([101, 204, 205, 304]);

async function http2Fetch(input, init = {}) {
  const request = new Request(input, init);
  const url = new URL(request.url);
  if (url.protocol !== 'http:' || !serverPorts.has(url.port)) return plainFetch(input, init);
  const headers = { ':method': request.method, ':path': `${url.pathname}${url.search}` };
  for (const [name, value] of request.headers) if (!dropped.has(name)) headers[name] = value;
  const body = request.body ? Buffer.from(await request.arrayBuffer()) : undefined;
  const signal = init.signal;
  if (signal?.aborted) throw signal.reason ?? new DOMException('aborted', 'AbortError');
  const stream = sessionFor(url.origin).request(headers, { endStream: body === undefined });
  const answer = await new Promise((resolve, reject) => {
    const abort = () => {
      stream.close(constants.NGHTTP2_CANCEL);
      reject(signal.reason ?? new DOMException('aborted', 'AbortError'));
    };
    signal?.addEventListener('abort', abort, { once: true });
    stream.once('response', (head) => resolve(head));
    stream.once('error', reject);
    stream.once('close', () => reject(new TypeError('fetch failed: the stream closed')));
    if (body !== undefined) stream.end(body);
  });
  const status = answer[':status'];
  const answerHeaders = new Headers();
  for (const [name, value] of Object.entries(answer)) {
    if (name.startsWith(':')) continue;
    for (const one of Array.isArray(value) ? value : [value]) answerHeaders.append(name, String(one));
  }
  if (signal) signal.addEventListener('abort', () => stream.close(constants.NGHTTP2_CANCEL), { once: true });
  const readable = nullBody.has(status) || request.method === 'HEAD' ? null : Readable.toWeb(stream);
  if (readable === null) stream.resume();
  const response = new Response(readable, { status, headers: answerHeaders });
  const redirect = init.redirect ?? 'follow';
  const location = answerHeaders.get('location');
  if (redirect === 'follow' && [301, 302, 303, 307, 308].includes(status) && location) {
    stream.close();
    const next = new URL(location, url);
    const again = status === 303 ? { ...init, method: 'GET', body: undefined } : init;
    return http2Fetch(next, again);
  }
  Object.defineProperty(response, 'url', { value: url.href });
  return response;
}

const plainFetch = globalThis.fetch;
if (overHttp2) globalThis.fetch = http2Fetch;
