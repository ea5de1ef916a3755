// The five headers every answer of the server carries, and their check. `headers` is a fetch
// Headers object or a plain object of lower-case names (a raw exchange's).
import assert from 'node:assert/strict';

export const securityHeaders = {
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'x-frame-options': 'DENY',
  'content-security-policy':
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
  'cache-control': 'no-store',
};

export function assertSecurityHeaders(headers, what = 'answer') {
  const get = typeof headers.get === 'function' ? (name) => headers.get(name) : (name) => headers[name];
  for (const [name, value] of Object.entries(securityHeaders)) assert.equal(get(name), value, `${what}: ${name}`);
}
