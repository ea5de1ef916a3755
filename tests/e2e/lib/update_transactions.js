// A service system in which whole update transactions run: the server stand-in on a fixed
// loopback port as the installed server (its settings name that port), the updater as its
// unit, the worker template unit, the dpkg stand-in whose install step rewrites the chat
// program and bundle.json the way a package would and makes the server stand-in report the
// package's version, copied programs a restore can replace, and the stand-in release service
// publishing 1.0.4 and 1.0.5. Used by the update transaction tests and the downtime bench.
import { strict as assert } from 'node:assert';
import { randomBytes } from 'node:crypto';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { installedSystem, serverGid, serverUid, serverUnit, updaterUnit } from './installed_system.js';
import { publish } from './releases.js';
import { serverCertificate } from './server_certificates.js';
import { candidatePort, tempDir, waitUntil } from './server.js';
import { socketFolder } from './updater.js';
import { startWevra, wevraHost } from './wevra.js';

export const stateDir = '/var/lib/korvel-ai-updater';
export const activePath = `${stateDir}/active.json`;
export const installation = '/usr/lib/korvel-ai-server';
export const workerUnit = (id) => `korvel-ai-update-worker@${id}.service`;
const programs = ['korvel-ai-chat', 'bundle.json', 'korvel-ai-server', 'korvel-ai-updater'];
const terminal = ['failed', 'completed', 'cancelled', 'recovered', 'reboot_required', 'recovery_required'];

// What installing the package of version $2 does: a new chat program (0755, root's), a
// bundle.json naming the three programs of that version, and the server stand-in reporting
// it from its next start.
export const installStep = String.raw`
set -e
version=$2
cd ${installation}
printf 'chat program %s\n' "$version" >.chat.new && chmod 755 .chat.new && mv .chat.new korvel-ai-chat
component() { printf '{"name":"%s","version":"%s","filename":"%s","sha256":"%s"}' "$1" "$version" "$1" "$(sha256sum "$1" | cut -d' ' -f1)"; }
printf '{"schema_version":1,"version":"%s","history_schema":1,"components":[%s,%s,%s]}' "$version" \
  "$(component korvel-ai-server)" "$(component korvel-ai-chat)" "$(component korvel-ai-updater)" >.bundle.new
chmod 644 .bundle.new && mv .bundle.new bundle.json
sed -i "s/^version=.*/version=$version/" /run/korvel-test/server-peer.env
`;

function frame(body) {
  const bytes = Buffer.from(JSON.stringify({ protocol: 2, request: body }));
  const head = Buffer.alloc(4);
  head.writeUInt32BE(bytes.length);
  return Buffer.concat([head, bytes]);
}

export class UpdateSystem {
  constructor(system, wevra, peerPort) {
    this.system = system;
    this.wevra = wevra;
    this.peerPort = peerPort;
  }

  async sh(script, ...args) {
    const result = await this.system.run(['sh', '-c', script, 'sh', ...args]);
    assert.equal(result.code, 0, `${script}\n${result.stderr}`);
    return result.stdout;
  }
  async readJournal() {
    const text = await this.system.readFile(activePath);
    return text === undefined ? undefined : JSON.parse(text);
  }
  // One control command through the server stand-in's relay; undefined while no broker answers.
  async command(body) {
    const response = await fetch(`http://127.0.0.1:${this.peerPort}/relay`, { method: 'POST', body: frame(body) })
      .catch(() => undefined);
    if (response?.status !== 200) return undefined;
    const bytes = Buffer.from(await response.arrayBuffer());
    return bytes.length > 4 ? JSON.parse(bytes.subarray(4).toString()) : undefined;
  }
  // Hash, owner and mode of the programs and the server's settings files, as one text.
  installed() {
    return this.sh(`cd ${installation} && for f in ${programs.join(' ')}; do
        printf '%s %s %s\\n' "$f" "$(sha256sum "$f" | cut -d' ' -f1)" "$(stat -c '%u:%g:%a' "$f")"; done
      cd "$1" && for f in settings.json security.json; do
        printf '%s %s %s\\n' "$f" "$(sha256sum "$f" | cut -d' ' -f1)" "$(stat -c '%u:%g:%a' "$f")"; done`,
    this.system.dataDir);
  }
  toolExists(name) {
    try {
      readFileSync(join(this.system.tools, name));
      return true;
    } catch {
      return false;
    }
  }
  dpkgVersions() {
    return this.system.dpkgCalls().map((l) => l.match(/cache\/([^/]+)\//)[1]);
  }
  // The worker template, with extra environment (e.g. a crash point).
  workerTemplate(environment = '') {
    writeFileSync(join(this.system.tools, 'system', 'korvel-ai-update-worker@.service'),
      `[Service]\nExecStart=${stateDir}/workers/%i/korvel-ai-updater --worker %i\n`
      + `${environment ? `Environment=${environment}\n` : ''}Restart=on-failure\n`);
  }

  // Back to 1.0.4 installed and running, the chat program 0750 and of the server's group, no
  // transaction, no knobs, empty logs.
  async reset() {
    const { system } = this;
    for (const knob of ['fail', 'hang', 'pause']) system.setDpkgKnob(knob);
    rmSync(join(system.tools, 'paused'), { recursive: true, force: true });
    system.setDpkgKnob('install', installStep);
    system.setSystemctlKnob('fail');
    system.setSystemctlKnob('pause');
    system.setPeerKnobs({ version: '1.0.4', status: 'ok', port: this.peerPort });
    this.workerTemplate();
    await system.systemctl('stop', serverUnit);
    await system.systemctl('stop', updaterUnit);
    await this.sh(`sh ${system.tools}/dpkg.install - 1.0.4 && cd ${installation} && chmod 750 korvel-ai-chat &&
      chgrp ${serverGid} korvel-ai-chat && rm -f ${activePath} ${socketFolder}/control.sock`);
    assert.equal((await system.systemctl('start', serverUnit)).code, 0);
    assert.equal((await system.systemctl('start', updaterUnit)).code, 0);
    writeFileSync(join(system.tools, 'dpkg.log'), '');
    writeFileSync(join(system.tools, 'systemctl.log'), '');
  }

  // Stages 1.0.5 to "ready"; gives the transaction id.
  async stage() {
    let reply;
    await waitUntil(async () => (reply = await this.command({
      command: 'stage', version: '1.0.5', channel: 'stable', health_timeout_seconds: 30,
    })) !== undefined, () => 'the broker answers');
    assert.equal(reply.error, null, JSON.stringify(reply));
    await waitUntil(async () => (await this.readJournal())?.phase === 'ready', () => 'the release staged', 60000);
    return reply.transaction.id;
  }
  async apply(id) {
    const reply = await this.command({ command: 'apply', id });
    assert.equal(reply?.error, null, JSON.stringify(reply));
  }
  // The journal once its transaction is terminal and its worker unit has ended.
  async settled(id, timeoutMs = 120000) {
    let seen;
    await waitUntil(async () => {
      seen = await this.readJournal();
      return terminal.includes(seen?.phase) && !this.toolExists(`units/${workerUnit(id)}.active`);
    }, () => `${JSON.stringify(seen)}\n${this.system.unitOutput(workerUnit(id))}`, timeoutMs);
    return seen;
  }

  async close() {
    await this.system?.close();
    await this.wevra?.stop();
  }
}

// `packageBytes`: the sizes of the two published packages.
export async function updateSystem({ packageBytes = { '1.0.4': 4096, '1.0.5': 65536 } } = {}) {
  const work = tempDir('korvel-transactions-');
  const tree = tempDir('korvel-releases-');
  for (const [version, size] of Object.entries(packageBytes)) {
    writeFileSync(join(work, version), randomBytes(size));
    publish(tree, version, { pkg: join(work, version) });
  }
  const wevra = await startWevra({ tree, certificate: serverCertificate(work, [wevraHost]) });
  const system = await installedSystem({ service: true, dpkg: 'standin', programCopies: true });
  const update = new UpdateSystem(system, wevra, candidatePort());
  await update.sh('printf "127.0.0.1\\tlocalhost\\n%s\\t%s\\n" "$1" "$2" >/etc/hosts', wevra.address, wevraHost);
  // The server's settings, as its user wrote them.
  await update.sh(`cd "$1" && umask 077 && printf '{"port":%s}' "$2" >settings.json && printf '{"keys":[]}' >security.json &&
    chown ${serverUid}:${serverGid} settings.json security.json`, system.dataDir, String(update.peerPort));
  await update.reset();
  return update;
}
