// Driving the server's HTTPS side: PUT /api/v1/tls, following its operation, requests over
// HTTPS as test.example with the test authority, and plain requests with a Host of our own.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { request as plainRequest } from 'node:http';
import { createServer } from 'node:net';
import { request } from 'node:https';
import { candidatePort, waitUntil } from './server.js';
import { authority } from './server_certificates.js';

export const domain = 'test.example';
// TLS rounds 300 ms apart instead of 10 s.
export const roundEnv = { ...process.env, KORVEL_TEST_TLS_ROUND_MS: '300' };

// A request over HTTPS on `port` as test.example: { status, headers, body, serial }. Options:
// method, body (an object, sent as JSON), headers, agent (none: a new connection).
export function httpsCall(port, path, { method = 'GET', body, headers = {}, agent = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1', port, path, method, servername: domain, ca: authority(), agent,
        headers: {
          host: `${domain}:${port}`,
          ...(body === undefined ? {} : { 'content-type': 'application/json' }),
          ...headers,
        },
      },
      (res) => {
        let text = '';
        const serial = res.socket.getPeerCertificate().serialNumber;
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text, serial }));
      },
    );
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

export const httpsGet = (port, path, options = {}) => httpsCall(port, path, options);

// Whether the HTTPS port answers a handshake at all.
export async function httpsAnswers(port) {
  try {
    await httpsGet(port, '/health');
    return true;
  } catch {
    return false;
  }
}

// A plain request with the given headers (fetch would not send our own Host):
// { status, headers, body }.
export function plainCall(port, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = plainRequest({ host: '127.0.0.1', port, path, method, headers, agent: false }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

export function putTls(base, body, headers = {}) {
  return fetch(`${base}/api/v1/tls`, {
    method: 'PUT',
    headers: { 'content-type': 'application/json', ...headers },
    body: JSON.stringify(body),
  });
}

// An admin route's JSON over plain HTTP, or over HTTPS on `httpsPort` once plain HTTP is
// refused.
export async function adminGet(base, path, httpsPort) {
  const plain = await fetch(`${base}${path}`);
  if (plain.status !== 426 || !httpsPort) return plain.json();
  return JSON.parse((await httpsGet(httpsPort, path)).body);
}

export async function tlsStatus(base, httpsPort) {
  return (await adminGet(base, '/api/v1/status', httpsPort)).tls;
}

// The operation's record once it is no longer running. While the change moves HTTPS to
// `httpsPort`, that port may not answer yet.
export async function finished(base, id, httpsPort) {
  let found;
  await waitUntil(async () => {
    try {
      found = (await adminGet(base, '/api/v1/operations', httpsPort)).data.find((o) => o.id === id);
    } catch {
      return false;
    }
    return found && found.status !== 'running';
  }, () => `operation ${id} to end: ${JSON.stringify(found)}`);
  return found;
}

export function externalConfig(files, extra = {}) {
  return { mode: 'external', domain, certificate_file: files.certFile, key_file: files.keyFile, ...extra };
}

// Switches HTTPS on with the files over plain HTTP (or over HTTPS on `via` when HTTPS already
// serves there) and gives the operation's end.
export async function applyExternal(base, files, extra = {}, via) {
  const body = { enabled: true, config: externalConfig(files, extra) };
  let id;
  if (via) {
    const answer = await httpsCall(via, '/api/v1/tls', { method: 'PUT', body });
    assert.equal(answer.status, 202, answer.body);
    id = JSON.parse(answer.body).id;
  } else {
    const response = await putTls(base, body);
    assert.equal(response.status, 202, await response.clone().text());
    id = (await response.json()).id;
  }
  return finished(base, id, extra.https_port ?? via);
}

// A port that no listener holds now, on any address of either family, chosen at random
// outside `not`: a random pick alone may hit another test's listener, and the server's bind
// then fails with HTTPS_PORT_UNAVAILABLE.
export async function freePort(...not) {
  for (;;) {
    const port = candidatePort(...not);
    if (await bindable(port)) return port;
  }
}

// A free port below the range that servers take their plain ports from (candidatePort), for a
// test whose server is killed and started again on it: while it is down, another test's
// server could otherwise pick that very port for its plain listener.
export async function freeRestartPort() {
  for (;;) {
    const port = 10000 + Math.floor(Math.random() * 4000);
    if (await bindable(port)) return port;
  }
}

function bindable(port) {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.once('error', () => resolve(false));
    probe.listen({ port, host: '::', ipv6Only: false, exclusive: true }, () => probe.close(() => resolve(true)));
  });
}

// The TCP addresses the process `pid` listens on, as `ss -ltnp` shows them ("0.0.0.0:8443").
export function listening(pid) {
  const out = execFileSync('ss', ['-ltnpH'], { encoding: 'utf8' });
  return out
    .split('\n')
    .filter((line) => line.includes(`pid=${pid},`))
    .map((line) => line.trim().split(/\s+/)[3]);
}
