// A certificate authority made for this test process with the openssl program, and server
// certificates it signs for given host names. Made once per process and host; the files
// live in a temporary folder removed when the process ends.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let folder = null;
const issued = new Map();

function openssl(...args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

function authority() {
  if (folder === null) {
    folder = mkdtempSync(join(tmpdir(), 'korvel-ca-'));
    process.on('exit', () => rmSync(folder, { recursive: true, force: true }));
    openssl(
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', join(folder, 'ca.key'), '-out', join(folder, 'ca.pem'), '-days', '2',
      '-subj', '/CN=Korvel test authority',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    );
  }
  return folder;
}

// { caFile, certFile, keyFile } for a server named `host`, signed by this process's
// authority.
export function certificateFor(host) {
  if (!issued.has(host)) {
    const dir = authority();
    const key = join(dir, `${host}.key`);
    const cert = join(dir, `${host}.pem`);
    const extensions = join(dir, `${host}.ext`);
    writeFileSync(
      extensions,
      `subjectAltName=DNS:${host}\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n`,
    );
    openssl(
      'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', key, '-out', join(dir, `${host}.csr`), '-subj', `/CN=${host}`,
    );
    openssl(
      'x509', '-req', '-in', join(dir, `${host}.csr`), '-CA', join(dir, 'ca.pem'), '-CAkey', join(dir, 'ca.key'),
      '-CAcreateserial', '-days', '2', '-extfile', extensions, '-out', cert,
    );
    issued.set(host, { caFile: join(dir, 'ca.pem'), certFile: cert, keyFile: key });
  }
  return issued.get(host);
}
