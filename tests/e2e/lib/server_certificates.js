// Server certificates for the HTTPS listener, made with the openssl program at test time and
// signed by the test authority the build made (build/test/test-ca), which a test build trusts
// beside the built-in roots. Every call makes new files (and so a new serial number) in
// `dir`.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir } from './server.js';

export const authorityFile = join(buildDir, 'test-ca', 'ca.pem');
const authorityKey = join(buildDir, 'test-ca', 'ca.key');
let made = 0;

function openssl(...args) {
  return execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

// { certFile, keyFile, serial } for `names` (DNS names). Options: `selfSigned` (no authority),
// `expired` (validity ended), `key` (sign this existing key instead of a new one).
export function serverCertificate(dir, names, { selfSigned = false, expired = false, key } = {}) {
  made += 1;
  const base = join(dir, `leaf-${process.pid}-${made}`);
  const keyFile = key ?? `${base}.key`;
  if (!key) openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', keyFile);
  const extensions = `${base}.ext`;
  writeFileSync(
    extensions,
    `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')}\nbasicConstraints=critical,CA:FALSE\n` +
      'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n',
  );
  const certFile = `${base}.pem`;
  const serial = `0x${(Date.now() * 1000 + made).toString(16)}`;
  openssl('req', '-new', '-key', keyFile, '-out', `${base}.csr`, '-subj', `/CN=${names[0]}`);
  const days = expired ? '-1' : '30';
  if (selfSigned) {
    openssl('x509', '-req', '-in', `${base}.csr`, '-signkey', keyFile, '-days', days, '-set_serial', serial,
      '-extfile', extensions, '-out', certFile);
  } else {
    openssl('x509', '-req', '-in', `${base}.csr`, '-CA', authorityFile, '-CAkey', authorityKey, '-days', days,
      '-set_serial', serial, '-extfile', extensions, '-out', certFile);
  }
  const hex = BigInt(serial).toString(16).toUpperCase();
  return { certFile, keyFile, serial: hex.length % 2 ? `0${hex}` : hex };
}

// The leaf's not-after time as Unix seconds.
export function notAfter(certFile) {
  const text = openssl('x509', '-in', certFile, '-noout', '-enddate').trim().replace('notAfter=', '');
  return Math.floor(Date.parse(text) / 1000);
}

export function authority() {
  return readFileSync(authorityFile);
}
