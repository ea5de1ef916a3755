import { afterEach, describe, expect, test, vi } from 'vitest';
import { api, ApiError } from '../src/lib/api';
import { installBrowser, scriptFetch } from './browser_fakes';

const operation = '0f8fad5b-d9cb-469f-a165-70867728950e';

afterEach(() => vi.unstubAllGlobals());

async function failure(call: Promise<unknown>): Promise<ApiError> {
  try {
    await call;
  } catch (error) {
    expect(error).toBeInstanceOf(ApiError);
    return error as ApiError;
  }
  throw new Error('the call succeeded');
}

describe('requests', () => {
  test('GET carries the stored credentials and no body or content type', async () => {
    const browser = installBrowser();
    browser.session.setItem('korvel-token', 'tok');
    browser.session.setItem('korvel-csrf', 'csrf');
    const sent = scriptFetch([[200, '{"ok":true}']]);
    expect(await api('/status')).toEqual({ ok: true });
    expect(sent[0]).toEqual({
      url: '/api/v1/status',
      method: 'GET',
      headers: { Authorization: 'Bearer tok', 'X-CSRF-Token': 'csrf' },
      body: undefined,
    });
  });

  test('other methods send JSON, an empty object when no body is given', async () => {
    installBrowser();
    const sent = scriptFetch([
      [200, '{}'],
      [200, '{}'],
    ]);
    await api('/engine/unload', { method: 'POST' });
    await api('/clients', { method: 'POST', body: { name: '<b>x</b>', scopes: ['read'] } });
    expect(sent.map((s) => [s.headers['Content-Type'], s.body])).toEqual([
      ['application/json', '{}'],
      ['application/json', '{"name":"<b>x</b>","scopes":["read"]}'],
    ]);
    expect(sent[0].headers.Authorization).toBeUndefined();
  });
});

describe('failures', () => {
  test.each([
    ['an error body', [409, '{"error":{"code":"REVISION_CONFLICT"}}'], 'REVISION_CONFLICT', 409],
    ['an unparsable body', [502, '<html>bad gateway</html>'], 'NETWORK_ERROR', 502],
    ['an empty body', [500, ''], 'NETWORK_ERROR', 500],
    ['an error without a code', [400, '{"error":{"message":"x"}}'], 'NETWORK_ERROR', 400],
    ['a code that is not text', [400, '{"error":{"code":7}}'], 'NETWORK_ERROR', 400],
    ['a network failure', new TypeError('fetch failed'), 'NETWORK_ERROR', 0],
  ] as const)('%s', async (_name, answer, code, status) => {
    installBrowser();
    scriptFetch([answer instanceof Error ? answer : [answer[0], answer[1]]]);
    const error = await failure(api('/status'));
    expect([error.code, error.status]).toEqual([code, status]);
  });

  test('an unparsable 2xx answer counts as an empty object', async () => {
    installBrowser();
    scriptFetch([[200, 'not json']]);
    expect(await api('/status')).toEqual({});
  });
});

describe('401', () => {
  test('raises korvel-auth-required once the stored token is still the one sent', async () => {
    const browser = installBrowser();
    browser.session.setItem('korvel-token', 'old');
    scriptFetch([[401, '{"error":{"code":"ACCESS_DENIED"}}']]);
    await failure(api('/settings'));
    expect(browser.events).toEqual(['korvel-auth-required']);
  });

  test('not for the login call itself', async () => {
    const browser = installBrowser();
    scriptFetch([[401, '{"error":{"code":"INVALID_CREDENTIALS"}}']]);
    expect((await failure(api('/security/login', { method: 'POST', body: {} }))).status).toBe(401);
    expect(browser.events).toEqual([]);
  });

  test('not when the token changed while the call was under way', async () => {
    const browser = installBrowser();
    browser.session.setItem('korvel-token', 'old');
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => {
        browser.session.setItem('korvel-token', 'new');
        return new Response('{"error":{"code":"ACCESS_DENIED"}}', { status: 401 });
      }),
    );
    await failure(api('/settings'));
    expect(browser.events).toEqual([]);
  });
});

describe('426 HTTPS_REQUIRED', () => {
  test.each([
    ['an https address', 'https://ai.example.test:8443/x?y', `https://ai.example.test:8443/settings/https?tls-operation=${operation}`],
    ['an http address', 'http://ai.example.test/', null],
    ['an address with a user name', 'https://user@ai.example.test/', null],
    ['an address with a password', 'https://:pw@ai.example.test/', null],
    ['a javascript address', 'javascript:alert(1)', null],
    ['no address', undefined, null],
  ])('%s', async (_name, canonical, expected) => {
    const browser = installBrowser('http://127.0.0.1:32180/settings/https');
    browser.session.setItem('korvel-tls-operation', operation);
    scriptFetch([[426, JSON.stringify({ error: { code: 'HTTPS_REQUIRED', canonical_url: canonical } })]]);
    expect((await failure(api('/tls', { method: 'PUT', body: {} }))).code).toBe('HTTPS_REQUIRED');
    expect(browser.replaced).toEqual(expected === null ? [] : [expected]);
  });
});

describe('tls-operation in the address', () => {
  test.each([
    ['a well-formed id is kept', operation, operation],
    ['upper-case hexadecimal is kept', operation.toUpperCase(), operation.toUpperCase()],
    ['a malformed id is dropped', 'not-an-operation', null],
    ['an id with a wrong group is dropped', '0f8fad5b-d9cb-469f-a165-70867728950', null],
  ])('%s', async (_name, carried, stored) => {
    const browser = installBrowser(`http://127.0.0.1:32180/settings/https?tls-operation=${carried}&a=1#x`);
    scriptFetch([[200, '{}']]);
    await api('/status');
    expect(browser.session.getItem('korvel-tls-operation')).toBe(stored);
    expect(browser.location.href).toBe('http://127.0.0.1:32180/settings/https?a=1#x');
  });
});
