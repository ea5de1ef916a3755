// The administrator's password, login session and CSRF rule against the real server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startServer } from './lib/server.js';

const password = 'correct horse battery';

function send(server, method, path, { body, headers = {} } = {}) {
  const init = { method, headers: { ...headers } };
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  return fetch(`${server.base}${path}`, init);
}

async function errorCode(response) {
  return (await response.json()).error.code;
}

test('the first password, the session cookie and the CSRF rule', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());

  const before = await (await send(server, 'GET', '/api/v1/security')).json();
  assert.equal(before.admin_password_enabled, false);
  assert.equal(before.administrator_authenticated, false);

  // Set from this machine while no password exists.
  const set = await send(server, 'PUT', '/api/v1/security/password', {
    body: { revision: before.revision, enabled: true, username: 'admin', password },
  });
  assert.equal(set.status, 200);
  assert.deepEqual(await set.json(), {
    revision: before.revision + 1,
    admin_password_enabled: true,
    admin_username: 'admin',
  });

  const anonymous = await send(server, 'GET', '/api/v1/status');
  assert.equal(anonymous.status, 401);
  assert.equal(await errorCode(anonymous), 'ACCESS_DENIED');

  const login = await send(server, 'POST', '/api/v1/security/login', {
    body: { username: 'admin', password },
  });
  assert.equal(login.status, 200);
  const session = await login.json();
  assert.deepEqual(Object.keys(session), ['csrf', 'token', 'expires_at']);
  const cookie = login.headers.get('set-cookie');
  assert.equal(
    cookie,
    `korvel_session=${session.token}; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800`,
  );
  const sessionCookie = { cookie: `korvel_session=${session.token}` };

  const status = await send(server, 'GET', '/api/v1/status', { headers: sessionCookie });
  assert.equal(status.status, 200);
  const overview = await (await send(server, 'GET', '/api/v1/security', { headers: sessionCookie })).json();
  assert.equal(overview.administrator_authenticated, true);
  assert.equal(overview.admin_username, 'admin');

  // A change sent with the cookie must repeat the CSRF value.
  const change = { revision: before.revision + 1, enabled: true, username: 'root' };
  const withoutCsrf = await send(server, 'PUT', '/api/v1/security/password', {
    body: change,
    headers: sessionCookie,
  });
  assert.equal(withoutCsrf.status, 403);
  assert.equal(await errorCode(withoutCsrf), 'CSRF_REQUIRED');
  const withCsrf = await send(server, 'PUT', '/api/v1/security/password', {
    body: change,
    headers: { ...sessionCookie, 'x-csrf-token': session.csrf },
  });
  assert.equal(withCsrf.status, 200);
  // The change ended the session.
  const after = await send(server, 'GET', '/api/v1/status', { headers: sessionCookie });
  assert.equal(after.status, 401);

  const logout = await send(server, 'POST', '/api/v1/security/logout', { body: {} });
  assert.equal(logout.status, 200);
  assert.deepEqual(await logout.json(), { logged_out: true });
  assert.equal(
    logout.headers.get('set-cookie'),
    'korvel_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0',
  );
});

test('the eleventh bad login within a minute is refused', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const { revision } = await (await send(server, 'GET', '/api/v1/security')).json();
  const set = await send(server, 'PUT', '/api/v1/security/password', {
    body: { revision, enabled: true, username: 'admin', password },
  });
  assert.equal(set.status, 200);

  for (let i = 0; i < 10; i += 1) {
    const bad = await send(server, 'POST', '/api/v1/security/login', {
      body: { username: 'admin', password: `wrong ${i}` },
    });
    assert.equal(bad.status, 401, `attempt ${i + 1}`);
    assert.equal(await errorCode(bad), 'INVALID_CREDENTIALS');
  }
  // Even the right password waits for the window to pass.
  const eleventh = await send(server, 'POST', '/api/v1/security/login', {
    body: { username: 'admin', password },
  });
  assert.equal(eleventh.status, 429);
  assert.equal(await errorCode(eleventh), 'LOGIN_LIMIT');
  assert.equal(eleventh.headers.get('set-cookie'), null);
});
