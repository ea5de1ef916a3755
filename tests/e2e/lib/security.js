// Data directories whose security record already protects the server: an administrator
// password (hashed by Debian's argon2 program with the server's parameters) and client keys
// with given scopes, so a test can call routes with keys without logging in first.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir } from './server.js';

export const sha256 = (text) => createHash('sha256').update(text).digest('hex');
export const token = () => randomBytes(32).toString('base64url');

// An Argon2id hash with the server's parameters.
export function passwordHash(password) {
  const salt = randomBytes(12).toString('base64url'); // 16 characters
  return execFileSync('argon2', [salt, '-id', '-t', '2', '-k', '19456', '-p', '1', '-l', '32', '-e'], {
    input: password,
  })
    .toString()
    .trim();
}

// A fresh data directory with a password set and the given keys: [{ key, scopes }]; each
// key gets the id 00000000-0000-4000-8000-00000000000N in list order.
export function securedDataDir(keys) {
  const dir = tempDir();
  const clients = {};
  keys.forEach(({ key, scopes }, index) => {
    const id = `00000000-0000-4000-8000-${String(index + 1).padStart(12, '0')}`;
    clients[id] = {
      id,
      name: `key ${index + 1}`,
      hash: sha256(key),
      scopes,
      created_at: 1700000000,
      revoked: false,
      preferred_model: null,
    };
  });
  const security = {
    revision: 1,
    admin_username: 'admin',
    password_hash: passwordHash('correct horse battery'),
    secret: token(),
    clients,
  };
  writeFileSync(join(dir, 'security.json'), JSON.stringify(security, null, 2), { mode: 0o600 });
  return dir;
}
