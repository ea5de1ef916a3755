// A real ACME authority for the server under test: Debian's pebble on port 443 of a loopback
// address of its own, answering as acme.test (the directory a test build registers at), with
// pebble-challtestsrv as its DNS server (every name resolves to 127.0.0.1; TXT records through
// its management API). Pebble checks HTTP-01 answers on the server's own HTTP port.
//
// Pebble makes a new root at every start. While it runs, its root is added to the build's
// test trust anchors (build/test/test-ca/ca.pem, read again by every certificate check), so
// the server accepts the chains it issues; `stop()` takes it out again.
//
// Runs inside the test network namespace (scripts/netns) and as root, like the catalog
// stand-in.
import { spawn } from 'node:child_process';
import { randomInt } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, rmdirSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { join } from 'node:path';
import { buildDir, tempDir, waitUntil } from './server.js';
import { certificateFor } from './test_ca.js';

export const acmeHost = 'acme.test';
const anchorsFile = join(buildDir, 'test-ca', 'ca.pem');
const anchorsLock = join(buildDir, 'test-ca', '.anchors-lock');

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

function randomLoopback() {
  return `127.${randomInt(1, 255)}.${randomInt(1, 255)}.${randomInt(2, 255)}`;
}

// Changes the anchors file under a lock of its own (other test processes do the same), and
// replaces it by a rename, so a reader never sees half a file.
async function changeAnchors(change) {
  await waitUntil(() => {
    try {
      mkdirSync(anchorsLock);
      return true;
    } catch {
      return false;
    }
  }, () => `the lock ${anchorsLock}`);
  try {
    const next = change(readFileSync(anchorsFile, 'utf8'));
    const temporary = `${anchorsFile}.${process.pid}.tmp`;
    writeFileSync(temporary, next);
    renameSync(temporary, anchorsFile);
  } finally {
    rmdirSync(anchorsLock);
  }
}

const marker = (tag) => `# pebble ${tag}\n`;

// GET over TLS to `address`:`port` as acme.test, trusting `caFile`: { status, headers, body }.
export function fetchAs(address, port, path, caFile, { method = 'GET', body } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: address, port, path, method, servername: acmeHost, ca: readFileSync(caFile), agent: false,
        headers: { host: acmeHost, ...(body === undefined ? {} : { 'content-type': 'application/json' }) } },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

function plainJson(address, port, path, body) {
  return fetch(`http://${address}:${port}${path}`, { method: 'POST', body: JSON.stringify(body) });
}

function startProgram(program, args, env) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
  running.add(child);
  const state = { output: '', ended: false };
  child.stdout.on('data', (d) => (state.output += d));
  child.stderr.on('data', (d) => (state.output += d));
  const exited = new Promise((resolve) => child.on('close', () => {
    running.delete(child);
    state.ended = true;
    resolve();
  }));
  return { child, state, exited };
}

export class Pebble {
  constructor(fields) {
    Object.assign(this, fields);
  }

  // The directory URL as pebble serves it (the server reaches it as https://acme.test/dir).
  get directory() {
    return `https://${acmeHost}/dir`;
  }

  // Pebble's current root certificate (PEM).
  async root() {
    const answer = await fetchAs(this.address, 15000, '/roots/0', this.caFile);
    if (answer.status !== 200) throw new Error(`pebble's root: ${answer.status}`);
    return answer.body;
  }

  // A TXT record for `name` (without the final dot) in pebble's DNS server.
  addTxt(name, value) {
    return plainJson(this.address, 8055, '/set-txt', { host: `${name}.`, value });
  }

  // Its DNS server's management API, as the DNS providers' stand-in takes it.
  get challtestsrv() {
    return { managementUrl: `http://${this.address}:8055` };
  }

  clearTxt(name) {
    return plainJson(this.address, 8055, '/clear-txt', { host: `${name}.` });
  }

  // What a server that orders from this pebble needs: env (SSL_CERT_FILE for pebble's
  // certificate; `extra` added) and `wrap`, a mount namespace whose /etc/hosts maps acme.test
  // to this pebble.
  // `extraHosts`: more /etc/hosts lines (say, the DNS providers' stand-in).
  serverOptions(extra = {}, extraHosts = '') {
    const hosts = join(this.work, 'hosts');
    writeFileSync(hosts, `127.0.0.1\tlocalhost test.example\n${this.address}\t${acmeHost}\n${extraHosts}::1\tlocalhost\n`);
    return {
      env: { ...process.env, SSL_CERT_FILE: this.caFile, ...extra },
      wrap: () => ['unshare', '--mount', '--', 'sh', '-c', 'mount --bind "$0" /etc/hosts && exec "$@"', hosts],
    };
  }

  // Stops pebble (its DNS server keeps running), e.g. to see the server's connection errors.
  async pause() {
    if (this.pebble.child.exitCode === null) this.pebble.child.kill('SIGKILL');
    await this.pebble.exited;
  }

  // Starts pebble again after pause() on the same address, with a new root (trusted in
  // place of the old one) and none of its earlier accounts or orders.
  async resume() {
    await this.pause();
    this.pebble = startProgram('pebble', this.pebbleArgs, this.pebbleEnv);
    let root = null;
    await waitUntil(async () => {
      if (this.pebble.state.ended) throw new Error(`pebble did not start again:\n${this.pebble.state.output}`);
      try {
        if ((await fetchAs(this.address, 443, '/dir', this.caFile)).status === 200) root = await this.root();
      } catch {
        // Not listening yet.
      }
      return root !== null;
    }, () => `pebble again on ${this.address}`, 20000);
    await trustRoot(this.tag, root);
  }

  async stop() {
    await this.pause();
    if (this.dns.child.exitCode === null) this.dns.child.kill('SIGKILL');
    await this.dns.exited;
    await changeAnchors((text) => withoutRoot(text, this.tag));
  }
}

function withoutRoot(text, tag) {
  const start = text.indexOf(marker(tag));
  if (start < 0) return text;
  const end = text.indexOf(marker(`${tag} end`), start);
  return text.slice(0, start) + (end < 0 ? '' : text.slice(end + marker(`${tag} end`).length));
}

// Puts `root` into the anchors under `tag`, in place of what the tag held before.
function trustRoot(tag, root) {
  return changeAnchors((text) => {
    const rest = withoutRoot(text, tag);
    return `${rest.endsWith('\n') ? rest : `${rest}\n`}${marker(tag)}${root.endsWith('\n') ? root : `${root}\n`}${marker(`${tag} end`)}`;
  });
}

// Starts pebble-challtestsrv and pebble checking HTTP-01 on `httpPort` (the server's port).
// Options: nonceReject (percent of good nonces refused as bad), authzReuse (percent of valid
// authorizations reused; 0 by default).
export async function startPebble({ httpPort, nonceReject = 0, authzReuse = 0 } = {}) {
  const work = tempDir('korvel-pebble-');
  const { caFile, certFile, keyFile } = certificateFor(acmeHost);
  for (let attempt = 1; ; attempt += 1) {
    const address = randomLoopback();
    const dns = startProgram('pebble-challtestsrv', [
      '-defaultIPv4', '127.0.0.1', '-defaultIPv6', '', '-dns01', `${address}:8053`,
      '-management', `${address}:8055`, '-http01', '', '-https01', '', '-tlsalpn01', '',
    ]);
    const config = join(work, 'pebble.json');
    writeFileSync(config, JSON.stringify({
      pebble: {
        listenAddress: `${address}:443`, managementListenAddress: `${address}:15000`,
        certificate: certFile, privateKey: keyFile, httpPort, tlsPort: 5001,
        ocspResponderURL: '', externalAccountBindingRequired: false,
      },
    }));
    const pebbleArgs = ['-config', config, '-dnsserver', `${address}:8053`];
    const pebbleEnv = {
      ...process.env,
      PEBBLE_VA_NOSLEEP: '1',
      PEBBLE_AUTHZREUSE: String(authzReuse),
      PEBBLE_WFE_NONCEREJECT: String(nonceReject),
    };
    const pebble = startProgram('pebble', pebbleArgs, pebbleEnv);
    const fields = { address, work, caFile, dns, pebble, pebbleArgs, pebbleEnv, tag: `${process.pid}-${address}` };
    let ready = null;
    await waitUntil(async () => {
      if (pebble.state.ended || dns.state.ended) ready = 'ended';
      try {
        const answer = await fetchAs(address, 443, '/dir', caFile);
        // The management port (the root) may come up after the directory.
        if (answer.status === 200 && (await fetchAs(address, 15000, '/roots/0', caFile)).status === 200) ready = 'ready';
      } catch {
        // Not listening yet.
      }
      return ready !== null;
    }, () => `pebble on ${address}:\n${pebble.state.output}`, 20000);
    if (ready === 'ready') {
      const started = new Pebble(fields);
      await trustRoot(started.tag, await started.root());
      return started;
    }
    for (const part of [pebble, dns]) {
      if (part.child.exitCode === null) part.child.kill('SIGKILL');
      await part.exited;
    }
    if (attempt === 5) throw new Error(`pebble did not start:\n${pebble.state.output}\n${dns.state.output}`);
  }
}
