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

// { caFile, certFile, keyFile, notAfter } for a server named `host` (and `alsoNames`), signed
// by this process's authority; with `expired`, one whose validity ends the second it is made.
export function certificateFor(host, { expired = false, alsoNames = [] } = {}) {
  const name = [expired ? `${host}.expired` : host, ...alsoNames].join('+');
  if (!issued.has(name)) {
    const dir = authority();
    const key = join(dir, `${name}.key`);
    const cert = join(dir, `${name}.pem`);
    const extensions = join(dir, `${name}.ext`);
    writeFileSync(
      extensions,
      `subjectAltName=${[host, ...alsoNames].map((n) => `DNS:${n}`).join(',')}\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n`,
    );
    openssl(
      'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', key, '-out', join(dir, `${name}.csr`), '-subj', `/CN=${host}`,
    );
    const made = Date.now();
    openssl(
      'x509', '-req', '-in', join(dir, `${name}.csr`), '-CA', join(dir, 'ca.pem'), '-CAkey', join(dir, 'ca.key'),
      '-CAcreateserial', '-days', expired ? '0' : '2', '-extfile', extensions, '-out', cert,
    );
    const notAfter = expired ? Math.ceil(made / 1000) * 1000 + 1000 : made + 2 * 86400000;
    issued.set(name, { caFile: join(dir, 'ca.pem'), certFile: cert, keyFile: key, notAfter });
  }
  return issued.get(name);
}
