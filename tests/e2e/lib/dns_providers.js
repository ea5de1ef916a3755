// The DNS providers' stand-in (tests/standins/dns-providers/server.mjs) and Debian's
// pebble-challtestsrv for end-to-end tests: the stand-in answers the Cloudflare and OVH
// routes and copies TXT records into challtestsrv, whose DNS server an ACME authority (or a
// test) then asks. Both are killed when the process ends; their folders are removed.
//
// A test build talks to https://cloudflare.test/client/v4 and https://ovh.test/1.0; a server
// under test reaches the stand-in there when it runs on port 443 of an address that the
// server's /etc/hosts maps both names to (`hostsLines()`), inside the test network namespace.
// Tests that drive the clients directly (ai-server/tests/dns_provider_driver) use any port
// on "localhost" and pass the base addresses.
import { spawn } from 'node:child_process';
import { randomInt } from 'node:crypto';
import { Resolver } from 'node:dns/promises';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, candidatePort, tempDir } from './server.js';
import { certificateFor } from './test_ca.js';

export const cloudflareHost = 'cloudflare.test';
export const ovhHost = 'ovh.test';
export const driverProgram = join(buildDir, 'ai-server', 'tests', 'dns_provider_driver');
const serverScript = new URL('../../standins/dns-providers/server.mjs', import.meta.url).pathname;

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// Starts `program` and resolves with the child and the first line of standard output (or
// standard error) that `ready` matches; rejects when it ends first.
function startUntil(program, args, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(child);
    let seen = '';
    const look = (chunk) => {
      seen += chunk;
      const match = seen.match(ready);
      if (match) resolve({ child, match, output: () => seen });
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('close', (code) => {
      running.delete(child);
      reject(new Error(`${program} ended (${code}) before it was ready:\n${seen}`));
    });
  });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const ended = new Promise((resolve) => child.once('close', resolve));
  child.kill('SIGTERM');
  return ended;
}

// pebble-challtestsrv with only its DNS and management servers, on free loopback ports.
// { managementUrl, dnsPort, txt(name): the TXT texts its DNS server answers, stop() }.
export async function startChalltestsrv({ address = '127.0.0.1' } = {}) {
  for (let attempt = 0; ; attempt++) {
    const management = candidatePort();
    const dns = candidatePort();
    try {
      const started = await startUntil(
        'pebble-challtestsrv',
        ['-management', `${address}:${management}`, '-dns01', `${address}:${dns}`, '-http01', '',
          '-https01', '', '-tlsalpn01', ''],
        /Starting management server/,
      );
      const managementUrl = `http://${address}:${management}`;
      // The log line comes just before the listener; wait until it answers.
      for (let i = 0; ; i++) {
        const up = await fetch(`${managementUrl}/clear-txt`, { method: 'POST', body: JSON.stringify({ host: 'ready.invalid.' }) })
          .then((r) => r.ok, () => false);
        if (up) break;
        if (i > 100) throw new Error('challtestsrv does not answer');
        await new Promise((r) => setTimeout(r, 20));
      }
      const resolver = new Resolver({ timeout: 2000, tries: 1 });
      resolver.setServers([`${address}:${dns}`]);
      return {
        managementUrl,
        dnsAddress: address,
        dnsPort: dns,
        child: started.child,
        txt: (name) => resolver.resolveTxt(name).then((records) => records.map((parts) => parts.join('')), () => []),
        stop: () => stopChild(started.child),
      };
    } catch (error) {
      if (attempt >= 5) throw error;
    }
  }
}

// The stand-in. Options: credentials (the object it checks requests against; written to a
// file of its own), challtestsrv (from startChalltestsrv; none: records stay in memory only),
// and either `atBuiltInHosts` (port 443 of a loopback address of its own, certificate for
// cloudflare.test and ovh.test: what a test build's server talks to; needs the test network
// namespace) or address ('127.0.0.1'), port (0: any) and names (the certificate's host
// names, 'localhost' by default).
export async function startDnsProviders({ credentials, challtestsrv, atBuiltInHosts = false, ...where } = {}) {
  if (!atBuiltInHosts) return startAt({ credentials, challtestsrv, ...where });
  for (let attempt = 0; ; attempt++) {
    const address = `127.${randomInt(1, 255)}.${randomInt(0, 256)}.${randomInt(1, 255)}`;
    try {
      return await startAt({ credentials, challtestsrv, address, port: 443, names: [cloudflareHost, ovhHost] });
    } catch (error) {
      if (attempt >= 5) throw error;
    }
  }
}

async function startAt({ credentials, challtestsrv, address = '127.0.0.1', port = 0, names = ['localhost'] }) {
  const work = tempDir('korvel-dns-providers-');
  const credentialsFile = join(work, 'credentials.json');
  writeFileSync(credentialsFile, JSON.stringify(credentials), { mode: 0o600 });
  const { caFile, certFile, keyFile } = certificateFor(names[0], { alsoNames: names.slice(1) });
  const args = [serverScript, '--cert', certFile, '--key', keyFile, '--credentials', credentialsFile,
    '--host', address, '--port', String(port)];
  if (challtestsrv) args.push('--challtestsrv', challtestsrv.managementUrl);
  const started = await startUntil(process.execPath, args, /DNS_PROVIDERS_READY address=\S+ port=(\d+) control=(\d+)\n/);
  return new DnsProviders(started.child, {
    address,
    port: Number(started.match[1]),
    control: `http://127.0.0.1:${started.match[2]}`,
    caFile,
    names,
    work,
  });
}

class DnsProviders {
  constructor(child, { address, port, control, caFile, names, work }) {
    this.child = child;
    this.work = work;
    this.address = address;
    this.port = port;
    this.control = control;
    this.caFile = caFile;
    const host = port === 443 ? names[0] : `${names[0]}:${port}`;
    this.cloudflareUrl = `https://${host}/client/v4`;
    this.ovhUrl = `https://${names.length > 1 ? (port === 443 ? names[1] : `${names[1]}:${port}`) : host}/1.0`;
  }

  async #call(method, route, body) {
    const answer = await fetch(`${this.control}${route}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    if (!answer.ok) throw new Error(`dns-providers control ${method} ${route}: ${answer.status}`);
    return answer.json();
  }

  // One operation's fault (see server.mjs); setKnob(op) alone removes it.
  setKnob(op, knob = {}) {
    return this.#call('POST', '/knobs', { op, ...knob });
  }

  clearKnobs() {
    return this.#call('DELETE', '/knobs');
  }

  log() {
    return this.#call('GET', '/log');
  }

  clearLog() {
    return this.#call('DELETE', '/log');
  }

  records() {
    return this.#call('GET', '/records');
  }

  // /etc/hosts lines that send the test build's provider hosts to this stand-in.
  hostsLines() {
    return `${this.address}\t${cloudflareHost}\n${this.address}\t${ovhHost}\n`;
  }

  // The command-line prefix that runs a program in a mount namespace whose /etc/hosts holds
  // `hostsLines()` (and `extraLines`), as wevra.js does for its host.
  hostsWrap(extraLines = '') {
    const hosts = join(this.work, 'hosts');
    writeFileSync(hosts, `127.0.0.1\tlocalhost\n${this.hostsLines()}${extraLines}::1\tlocalhost\n`);
    return ['unshare', '--mount', '--', 'sh', '-c', 'mount --bind "$0" /etc/hosts && exec "$@"', hosts];
  }

  stop() {
    return stopChild(this.child);
  }
}
