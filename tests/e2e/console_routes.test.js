// The web console's routes: its 19 page paths answer the one HTML page, /assets/ answers the
// embedded build files and nothing else, and every answer carries the security headers.
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { test } from 'node:test';
import { startServer } from './lib/server.js';
import { assertSecurityHeaders } from './lib/security_headers.js';

const pages = [
  '/', '/overview', '/models', '/models/mine', '/models/catalog', '/queue', '/queue/history',
  '/security', '/settings', '/settings/general', '/settings/server', '/settings/https',
  '/settings/storage', '/settings/security', '/login', '/updates', '/updates/history', '/about',
  '/about/licenses',
];

// One request with the target exactly as given (fetch would resolve "..", "." and escapes).
function exchange(port, method, target) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    const chunks = [];
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', reject);
    socket.on('close', () => {
      const raw = Buffer.concat(chunks);
      const split = raw.indexOf('\r\n\r\n');
      const head = raw.subarray(0, split).toString('latin1').split('\r\n');
      const headers = {};
      for (const line of head.slice(1)) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
      }
      resolve({ status: Number(head[0].split(' ')[1]), headers, body: raw.subarray(split + 4) });
    });
    socket.write(`${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
  });
}

const errorBody = (code) => JSON.stringify({ error: { code, message: code, type: 'invalid_request_error' } });

test('every console page answers index.html; its script, style and icon are served with their types', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  const index = await exchange(server.port, 'GET', '/');
  assert.equal(index.status, 200);
  assert.equal(index.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(Number(index.headers['content-length']), index.body.length);
  const html = index.body.toString('utf8');
  assert.match(html, /<div id="root"><\/div>/);
  // The content security policy allows no inline script or style.
  assert.doesNotMatch(html, /<style/i);
  for (const script of html.match(/<script[^>]*>[\s\S]*?<\/script>/gi) ?? []) {
    assert.match(script, /src="\/assets\//, script);
    assert.match(script, /><\/script>$/, script);
  }
  for (const page of pages) {
    const answer = await exchange(server.port, 'GET', page);
    assert.equal(answer.status, 200, page);
    assert.equal(answer.headers['content-type'], 'text/html; charset=utf-8', page);
    assert.ok(answer.body.equals(index.body), page);
    assertSecurityHeaders(answer.headers, page);
  }

  const referenced = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
  const types = { '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png', '.webp': 'image/webp' };
  assert.ok(referenced.some((p) => p.endsWith('.js')) && referenced.some((p) => p.endsWith('.css')), html);
  for (const path of referenced) {
    const answer = await exchange(server.port, 'GET', path);
    assert.equal(answer.status, 200, path);
    const suffix = path.slice(path.lastIndexOf('.'));
    assert.equal(answer.headers['content-type'], types[suffix], path);
    assert.ok(answer.body.length > 0, path);
    assertSecurityHeaders(answer.headers, path);
    // Repeated slashes and "." segments name the same file.
    const name = path.slice('/assets/'.length);
    for (const variant of [`/assets//${name}`, `/assets/./${name}`, `/assets/${name.replace('.', '%2E')}`]) {
      const same = await exchange(server.port, 'GET', variant);
      assert.equal(same.status, 200, variant);
      assert.ok(same.body.equals(answer.body), variant);
    }
  }

  // The licence notices of the bundled packages, made by the build.
  const notices = await exchange(server.port, 'GET', '/assets/third-party-licenses.json');
  assert.equal(notices.status, 200);
  assert.equal(notices.headers['content-type'], 'application/octet-stream');
  const listed = JSON.parse(notices.body.toString('utf8'));
  const react = listed.find((entry) => entry.name === 'react');
  assert.equal(react.license, 'MIT');
  assert.match(react.texts[0].text, /Permission is hereby granted/);
});

test('the asset route finds only embedded files', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  const cases = [
    ['a missing file', '/assets/missing.js', 404, errorBody('INVALID_REQUEST')],
    ['the folder itself', '/assets/.', 404, errorBody('INVALID_REQUEST')],
    ['the folder with a slash', '/assets//', 404, errorBody('INVALID_REQUEST')],
    ['a parent segment', '/assets/../index.html', 404, errorBody('INVALID_REQUEST')],
    ['an escaped parent segment', '/assets/%2e%2e/index.html', 404, errorBody('INVALID_REQUEST')],
    ['an escaped slash to the parent', '/assets/..%2Findex.html', 404, errorBody('INVALID_REQUEST')],
    ['a file of the machine', '/assets/../../../../etc/passwd', 404, errorBody('INVALID_REQUEST')],
    ['index.html below assets', '/assets/index.html', 404, errorBody('INVALID_REQUEST')],
    ['another letter case', '/assets/THIRD-PARTY-LICENSES.JSON', 404, errorBody('INVALID_REQUEST')],
    ['an escape that is not UTF-8', '/assets/%ff.js', 400, errorBody('INVALID_REQUEST')],
    ['nothing after the slash', '/assets/', 404, '{"error":{"code":"NOT_FOUND"}}'],
    ['a page with a trailing slash', '/overview/', 404, '{"error":{"code":"NOT_FOUND"}}'],
    ['a page in another letter case', '/Overview', 404, '{"error":{"code":"NOT_FOUND"}}'],
    ['below a page', '/about/licenses/x', 404, '{"error":{"code":"NOT_FOUND"}}'],
  ];
  for (const [what, target, status, body] of cases) {
    const answer = await exchange(server.port, 'GET', target);
    assert.equal(answer.status, status, what);
    assert.equal(answer.body.toString('utf8'), body, what);
    assert.equal(answer.headers['content-type'], 'application/json', what);
    assertSecurityHeaders(answer.headers, what);
  }

});

test('HEAD answers the headers of GET and no body', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const index = await exchange(server.port, 'GET', '/');
  const script = index.body.toString('utf8').match(/src="(\/assets\/[^"]+\.js)"/)[1];
  for (const target of ['/', '/about/licenses', script]) {
    const full = await exchange(server.port, 'GET', target);
    const head = await exchange(server.port, 'HEAD', target);
    assert.equal(head.status, 200, target);
    assert.equal(head.body.length, 0, target);
    assert.equal(head.headers['content-length'], String(full.body.length), target);
    assert.equal(head.headers['content-type'], full.headers['content-type'], target);
    assertSecurityHeaders(head.headers, target);
  }
});
