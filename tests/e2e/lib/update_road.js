// The installed system of the real programs for whole updates: the built version installed
// by real dpkg from the package scripts/package makes (the chat stand-in as its chat
// program), the next version's package beside it, both published by the stand-in release
// service, so the worker's dpkg runs the package's own scripts; the server (on a loopback
// port of its own, with the data directory the package makes) and the updater running as
// their units, and the worker template unit. Used by the update road tests and the benches.
import { strict as assert } from 'node:assert';
import { chownSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  installedProgram, installedSystem, serverGid, serverUid, serverUnit, updaterUnit,
} from './installed_system.js';
import { authorityFile, serverCertificate } from './server_certificates.js';
import { buildDir, candidatePort, tempDir, waitUntil } from './server.js';
import { stateDir } from './update_transactions.js';
import { dataFolder } from './packaged_system.js';
import {
  currentVersion, derivedPackage, installPackage, leaveInstallationToDpkg, nextVersion, publishUpdatePackage, testPackage,
} from './update_packages.js';
import { socketFolder } from './updater.js';
import { startWevra, wevraHost } from './wevra.js';

export class RoadSystem {
  constructor(system, wevra, port, packages, tree) {
    this.system = system;
    this.wevra = wevra;
    this.tree = tree;
    this.dataDir = dataFolder;
    this.base = `http://127.0.0.1:${port}`;
    this.packages = packages;
  }

  async call(method, path, body) {
    const response = await fetch(`${this.base}${path}`, {
      method, headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    }).catch(() => undefined);
    if (!response) return { status: 0 };
    const text = await response.text();
    return { status: response.status, body: text ? JSON.parse(text) : undefined };
  }
  async healthy() {
    return (await this.call('GET', '/health')).status === 200;
  }
  // Asks for the next version and waits for the transaction to end in `phase` and the
  // server to finish with it: the GET answer's body.
  async updateTo(phase) {
    const staged = await this.call('POST', '/api/v1/updates', { offer: nextVersion });
    assert.ok(staged.status >= 200 && staged.status < 300, JSON.stringify(staged));
    let seen;
    await waitUntil(async () => (seen = (await this.call('GET', '/api/v1/updates')).body)?.transaction?.phase === phase,
      () => `${JSON.stringify(seen)}\n${readFileSync(join(this.system.tools, 'systemctl.log'), 'utf8')}`, 240000);
    // The server has let go of the update once its pending record is gone.
    const pending = `${this.dataDir}/updates/pending.json`;
    await waitUntil(async () => ['', 'null'].includes((await this.system.readFile(pending) ?? '').trim()),
      () => 'the server done with the update', 60000);
    return seen;
  }
  // Publishes `pkg` as the next version in place of what was published. The updater keeps a
  // proven download of a version: that copy goes, so the next update fetches this one.
  async publishNext(pkg) {
    publishUpdatePackage(this.tree, nextVersion, pkg);
    const removed = await this.system.run(['rm', '-rf', `${stateDir}/cache/${nextVersion}`]);
    assert.equal(removed.code, 0, removed.stderr);
  }
  // The server's settings files: their hashes, as one text.
  settingsFiles() {
    return this.system.run(['sh', '-c', 'cd "$1" && sha256sum settings.json security.json 2>/dev/null; true',
      'sh', this.dataDir]).then((r) => r.stdout);
  }

  async close() {
    await this.system?.close();
    await this.wevra?.stop();
  }
}

export async function roadSystem() {
  assert.notEqual(nextVersion, '', 'the test build links a next version');
  const work = tempDir('korvel-road-');
  const tree = tempDir('korvel-releases-');
  const chat = join(buildDir, 'tests', 'standins', 'korvel-ai-chat');
  // The chat stand-in in the built chat program's place: it keeps the lock protocol and says
  // what it was asked.
  const packages = {
    current: derivedPackage(testPackage(), { chat }),
    next: derivedPackage(testPackage({ next: true }), { chat }),
  };
  publishUpdatePackage(tree, currentVersion, packages.current);
  publishUpdatePackage(tree, nextVersion, packages.next);
  const wevra = await startWevra({ tree, certificate: serverCertificate(work, [wevraHost]) });
  const system = await installedSystem({ service: true, realServer: true });
  await leaveInstallationToDpkg(system);
  const port = candidatePort();
  const road = new RoadSystem(system, wevra, port, packages, tree);
  const installed = await installPackage(system, packages.current);
  assert.equal(installed.code, 0, installed.stderr);
  copyFileSync(authorityFile, join(system.tools, 'ca.pem'));
  mkdirSync(join(system.tools, 'credentials'), { mode: 0o700 });
  writeFileSync(join(system.tools, 'credentials', 'wevra-credential'), wevra.credential, { mode: 0o600 });
  chownSync(join(system.tools, 'credentials'), serverUid, serverGid);
  chownSync(join(system.tools, 'credentials', 'wevra-credential'), serverUid, serverGid);
  writeFileSync(join(system.tools, 'system', serverUnit), `[Service]\nExecStart=${installedProgram} --data-dir ${dataFolder} --port ${port}\n`
    + `User=korvel-ai-server\nEnvironment=SSL_CERT_FILE=${system.tools}/ca.pem CREDENTIALS_DIRECTORY=${system.tools}/credentials\n`
    + 'Restart=on-failure\n');
  writeFileSync(join(system.tools, 'system', 'korvel-ai-update-worker@.service'),
    `[Service]\nExecStart=${stateDir}/workers/%i/korvel-ai-updater --worker %i\nRestart=on-failure\n`);
  const hosts = await system.run(['sh', '-c', 'printf "127.0.0.1\\tlocalhost\\n%s\\t%s\\n" "$1" "$2" >/etc/hosts',
    'sh', wevra.address, wevraHost]);
  assert.equal(hosts.code, 0, hosts.stderr);
  assert.equal((await system.systemctl('start', updaterUnit)).code, 0);
  await waitUntil(async () => (await system.run(['test', '-S', `${socketFolder}/control.sock`])).code === 0,
    () => `the control socket\n${system.unitOutput(updaterUnit)}`);
  assert.equal((await system.systemctl('start', serverUnit)).code, 0);
  await waitUntil(() => road.healthy(), () => `the server\n${system.unitOutput(serverUnit)}`);
  return road;
}
