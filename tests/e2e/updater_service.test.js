// The updater's service in the installed system: started as its unit by the systemctl
// stand-in, with the server stand-in running as the server's unit (its main process, its
// executable, its user), which relays raw frames to the control socket. The socket's owner
// and mode, the frame and request tables through the server, refused peers, a stalled client,
// SIGTERM; the broker's own start-up (one broker at a time, a lost download settled, a worker
// started again) and its supervision, and apply starting the worker unit.
import { strict as assert } from 'node:assert';
import { randomUUID } from 'node:crypto';
import { randomBytes } from 'node:crypto';
import { chownSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  installedProgram, installedSystem, installedUpdater, serverGid, serverUid, serverUnit, updaterUnit,
} from './lib/installed_system.js';
import { packagePath, publish } from './lib/releases.js';
import { authorityFile, serverCertificate } from './lib/server_certificates.js';
import { tempDir, waitUntil } from './lib/server.js';
import { socketFolder } from './lib/updater.js';
import { startWevra, wevraHost } from './lib/wevra.js';

const socketPath = `${socketFolder}/control.sock`;

function frame(body) {
  const bytes = Buffer.from(body);
  const head = Buffer.alloc(4);
  head.writeUInt32BE(bytes.length);
  return Buffer.concat([head, bytes]);
}
function lengthOnly(n) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(n);
  return head;
}
// The frame's body as JSON; undefined for no frame at all.
function replyOf(bytes) {
  if (bytes.length === 0) return undefined;
  assert.equal(bytes.readUInt32BE(0), bytes.length - 4, 'one whole frame');
  return JSON.parse(bytes.subarray(4).toString());
}
// Sends the hex bytes of $ARGV[1] to the socket $ARGV[0] and prints what came back, in hex.
const rawClient = String.raw`
my $s = IO::Socket::UNIX->new(Peer => $ARGV[0]) or die "connect: $!";
print $s pack("H*", $ARGV[1]);
local $/;
my $reply = <$s>;
print unpack("H*", $reply // ""), "\n";
`;
const failure = (code) => ({ protocol: 2, transaction: null, error: code });
const answer = (transaction) => ({ protocol: 2, transaction, error: null });
const stateDir = '/var/lib/korvel-ai-updater';
const activePath = `${stateDir}/active.json`;
const workerUnit = (id) => `korvel-ai-update-worker@${id}.service`;

// The updater's system with the server stand-in as its peer and the broker running.
async function serviceSystem() {
  const system = await installedSystem({ service: true });
  system.setPeerKnobs({ version: '1.0.4', status: 'ok', port: 0 });
  assert.equal((await system.systemctl('start', serverUnit)).code, 0);
  const port = await system.peerPort();
  assert.equal((await system.systemctl('start', updaterUnit)).code, 0);
  await waitUntil(async () => (await system.run(['test', '-S', socketPath])).code === 0,
    () => `the control socket\n${system.unitOutput(updaterUnit)}`);
  return { system, port };
}

// A journal record in `phase`, last changed now unless `fields` say otherwise.
function transaction(phase, fields = {}) {
  const now = Math.floor(Date.now() / 1000);
  return {
    id: randomUUID(), previous_version: '1.0.4', version: '1.0.5', channel: 'stable', phase, error: null,
    bytes: 0, total: 0, created_at: now, updated_at: now, health_timeout_seconds: 60, install_started: false,
    rollback_attempted: false, rollback_installed: false, rollback_restored: false, worker_pid: null, ...fields,
  };
}
const request = (command) => JSON.stringify({ protocol: 2, request: command });

// Sends `bytes` through a server stand-in on `port`: { reply, ms }.
async function relay(port, bytes, { close = false } = {}) {
  const response = await fetch(`http://127.0.0.1:${port}/relay${close ? '?close=1' : ''}`, {
    method: 'POST',
    body: bytes,
  });
  assert.equal(response.status, 200);
  return { reply: replyOf(Buffer.from(await response.arrayBuffer())), ms: Number(response.headers.get('x-relay-ms')) };
}

describe('the updater service', () => {
  let system;
  let port;

  async function writeJournal(record) {
    const written = await system.run(['sh', '-c', 'umask 077 && printf %s "$1" >"$2.new" && mv "$2.new" "$2"', 'sh',
      JSON.stringify(record), activePath]);
    assert.equal(written.code, 0, written.stderr);
  }
  async function readJournal() {
    const text = await system.readFile(activePath);
    return text === undefined ? undefined : JSON.parse(text);
  }
  async function removeJournal() {
    assert.equal((await system.run(['rm', '-f', activePath])).code, 0);
  }
  const command = (body) => relay(port, frame(request(body))).then((r) => r.reply);
  const systemctlLog = () => readFileSync(join(system.tools, 'systemctl.log'), 'utf8');
  // The broker stopped, `prepare` run while none runs and no socket exists, the broker
  // started again; resolves with what the journal holds the moment the socket appears.
  async function restartBroker(prepare) {
    assert.equal((await system.systemctl('stop', updaterUnit)).code, 0);
    assert.equal((await system.run(['rm', '-f', socketPath])).code, 0);
    await prepare();
    assert.equal((await system.systemctl('start', updaterUnit)).code, 0);
    await waitUntil(async () => (await system.run(['test', '-S', socketPath])).code === 0,
      () => `the control socket\n${system.unitOutput(updaterUnit)}`);
    return readJournal();
  }

  before(async () => {
    system = await installedSystem({ service: true });
    system.setPeerKnobs({ version: '1.0.4', status: 'ok', port: 0 });
    assert.equal((await system.systemctl('start', serverUnit)).code, 0);
    port = await system.peerPort();
    assert.equal((await system.systemctl('start', updaterUnit)).code, 0);
    await waitUntil(async () => (await system.run(['test', '-S', socketPath])).code === 0,
      () => `the control socket\n${system.unitOutput(updaterUnit)}`);
  });
  after(async () => {
    await system?.close();
  });

  test('control.sock is root and the server group, 0660, in a 0755 root folder', async () => {
    const socket = await system.run(['stat', '-c', '%u:%g %a %F', socketPath]);
    assert.equal(socket.stdout.trim(), `0:${serverGid} 660 socket`);
    const folder = await system.run(['stat', '-c', '%u:%g %a', socketFolder]);
    assert.equal(folder.stdout.trim(), '0:0 755');
  });

  test('frames through the server', async () => {
    const status = request({ command: 'status' });
    const cases = [
      ['status, no transaction yet', frame(status), {}, answer(null)],
      ['32768 bytes', frame(status + ' '.repeat(32768 - status.length)), {}, answer(null)],
      ['length 32769, body unsent', lengthOnly(32769), {}, failure('UPDATER_MESSAGE_TOO_LARGE')],
      ['length 0', lengthOnly(0), {}, failure('UPDATER_MESSAGE_TOO_LARGE')],
      ['closed after 2 length bytes', Buffer.from([0, 0]), { close: true }, failure('UPDATER_CONNECTION_FAILED')],
      ['closed inside the body', frame(status).subarray(0, 20), { close: true }, failure('UPDATER_CONNECTION_FAILED')],
      ['not JSON', frame('{"protocol":2,'), {}, failure('UPDATER_PROTOCOL_INVALID')],
      ['two documents', frame(status + status), {}, failure('UPDATER_PROTOCOL_INVALID')],
    ];
    for (const [name, bytes, options, expected] of cases) {
      const { reply } = await relay(port, bytes, options);
      assert.deepEqual(reply, expected, name);
    }
  });

  test('requests through the server', async () => {
    // A staged transaction waiting for apply: the broker leaves it alone, a new stage is refused.
    const ready = transaction('ready', { bytes: 10, total: 10 });
    await writeJournal(ready);
    const stage = (version, seconds, channel = 'stable') =>
      request({ command: 'stage', version, channel, health_timeout_seconds: seconds });
    const cases = [
      ['protocol 1', JSON.stringify({ protocol: 1, request: { command: 'status' } }), failure('UPDATER_PROTOCOL_INVALID')],
      ['protocol 3', JSON.stringify({ protocol: 3, request: { command: 'status' } }), failure('UPDATER_PROTOCOL_INVALID')],
      ['unknown command', request({ command: 'reboot' }), failure('UPDATER_PROTOCOL_INVALID')],
      ['reconcile with a key', request({ command: 'reconcile_network', x: 1 }), failure('UPDATER_PROTOCOL_INVALID')],
      ['reconcile, no firewall state', request({ command: 'reconcile_network' }), failure('UPDATER_NOT_INSTALLED')],
      ['probe elsewhere', request({ command: 'probe', data_directory: '/var/lib/elsewhere' }),
        failure('UPDATE_DATA_DIRECTORY_UNSUPPORTED')],
      ['probe', request({ command: 'probe', data_directory: `${system.dataDir}/` }), answer(ready)],
      ['stage a bad version', stage('1.0', 60), failure('UPDATE_VERSION_INVALID')],
      ['stage a bad channel', stage('1.0.5', 60, 'nightly'), failure('UPDATE_CHANNEL_INVALID')],
      ['stage 29 s', stage('1.0.5', 29), failure('UPDATE_TIMEOUT_INVALID')],
      ['stage 601 s', stage('1.0.5', 601), failure('UPDATE_TIMEOUT_INVALID')],
      ['stage the installed version', stage('1.0.4', 30), failure('UPDATE_DOWNGRADE_REFUSED')],
      ['stage an older one', stage('1.0.3', 600), failure('UPDATE_DOWNGRADE_REFUSED')],
      // Past every check the journal decides.
      ['stage', stage('1.0.5', 600), failure('UPDATE_IN_PROGRESS')],
      ['stage in array form', JSON.stringify([2, ['stage', '1.0.5', 'stable', 30]]), failure('UPDATE_IN_PROGRESS')],
      ['cancel another', request({ id: 'x', command: 'cancel' }), failure('UPDATE_TRANSACTION_UNKNOWN')],
      ['apply another', request({ command: 'apply', id: randomUUID() }), failure('UPDATE_TRANSACTION_UNKNOWN')],
    ];
    for (const [name, body, expected] of cases) {
      const { reply } = await relay(port, frame(body));
      assert.deepEqual(reply, expected, name);
    }
    // The installed version is asked of the server program each time.
    system.setPeerKnobs({ version: '1.0.6', status: 'ok', port: 0 });
    assert.deepEqual((await relay(port, frame(stage('1.0.5', 60)))).reply, failure('UPDATE_DOWNGRADE_REFUSED'));
    system.setPeerKnobs({ version: '1.0.4', status: 'ok', port: 0 });
    assert.deepEqual(await readJournal(), ready, 'nothing changed the staged transaction');
    await removeJournal();
  });

  test('a peer that is not the server is refused before its request is read', async () => {
    // Another process, as root and as the server's user: even a frame that would be refused
    // as too large is answered as coming from the wrong peer.
    for (const user of [[], ['setpriv', `--reuid=${serverUid}`, `--regid=${serverGid}`, '--init-groups']]) {
      const sent = await system.run([...user, 'perl', '-MIO::Socket::UNIX', '-e', rawClient, socketPath, '00000000']);
      assert.equal(sent.code, 0, sent.stderr);
      assert.deepEqual(replyOf(Buffer.from(sent.stdout.trim(), 'hex')), failure('UPDATER_SERVICE_REQUIRED'), user.join(' '));
    }

    // The server's own process while the service manager names no main process.
    system.setSystemctlKnob('nopid', [serverUnit]);
    assert.deepEqual((await relay(port, lengthOnly(0))).reply, failure('UPDATER_SERVICE_REQUIRED'));
    system.setSystemctlKnob('nopid');
    assert.deepEqual((await relay(port, lengthOnly(0))).reply, failure('UPDATER_MESSAGE_TOO_LARGE'));
  });

  test('a server restarted by its unit after a crash is the peer again', async () => {
    const mainPid = async () => Number((await system.systemctl('show', serverUnit, '--property=MainPID', '--value')).stdout);
    const crashed = await mainPid();
    assert.ok(crashed > 0);
    await system.run(['kill', '-KILL', String(crashed)]);
    let restarted;
    await waitUntil(async () => {
      restarted = await mainPid();
      return restarted > 0 && restarted !== crashed;
    }, () => 'the server started again');
    assert.match(system.unitRuns(serverUnit).at(-1), new RegExp(`^${crashed} 137$`));
    await waitUntil(async () => {
      // Its port is the one it printed last, once it has printed it.
      port = await system.peerPort();
      try {
        return (await relay(port, frame(request({ command: 'reconcile_network' })))).reply?.error === 'UPDATER_NOT_INSTALLED';
      } catch {
        return false;
      }
    }, () => 'the new server answered');
  });

  test('a stalled client holds the socket 10 s at most, then the next is served', async () => {
    const stalled = relay(port, Buffer.alloc(0));
    await new Promise((r) => setTimeout(r, 500));
    const next = relay(port, frame(request({ command: 'reconcile_network' })));
    const [first, second] = await Promise.all([stalled, next]);
    assert.equal(first.reply, undefined, 'no reply to a client past its deadline');
    assert.ok(first.ms >= 9500 && first.ms < 15000, `${first.ms} ms`);
    assert.deepEqual(second.reply, failure('UPDATER_NOT_INSTALLED'));
  });

  test('SIGTERM while idle ends the service with status 0; a new start replaces the socket', async () => {
    const before = system.unitRuns(updaterUnit).length;
    // The stop is held at the service manager until released; the service answers meanwhile.
    system.setSystemctlKnob('pause', [`stop ${updaterUnit}`]);
    const stopped = system.systemctl('stop', updaterUnit);
    await waitUntil(() => existsSync(join(system.tools, 'paused', `stop.${updaterUnit}`)), () => 'the stop held');
    assert.equal((await relay(port, frame(request({ command: 'reconcile_network' })))).reply.error, 'UPDATER_NOT_INSTALLED');
    system.setSystemctlKnob('pause');
    assert.equal((await stopped).code, 0);
    const runs = system.unitRuns(updaterUnit);
    assert.equal(runs.length, before + 1);
    assert.match(runs.at(-1), / 0$/, system.unitOutput(updaterUnit));
    assert.equal((await system.run(['test', '-S', socketPath])).code, 0, 'the socket file stays');
    assert.equal((await system.systemctl('start', updaterUnit)).code, 0);
    await waitUntil(async () => (await relay(port, frame(request({ command: 'reconcile_network' })))).reply?.error
      === 'UPDATER_NOT_INSTALLED', () => 'the service again');
  });

  test('a second broker is refused while one runs, and the first serves on', async () => {
    const second = await system.run([installedUpdater, '--service']);
    assert.deepEqual([second.code, second.stderr], [1, 'UPDATE_IN_PROGRESS\n']);
    assert.deepEqual(await command({ command: 'status' }), answer(null));
  });

  test('at start a lost download is settled before the socket exists; ready and ended ones stay', async () => {
    const downloading = transaction('downloading', { bytes: 4096, total: 1 << 20 });
    const settled = await restartBroker(() => writeJournal(downloading));
    assert.equal(settled.phase, 'failed');
    assert.equal(settled.error, 'UPDATE_DOWNLOAD_INTERRUPTED');
    assert.deepEqual({ ...settled, phase: 'downloading', error: null, updated_at: 0 }, { ...downloading, updated_at: 0 });
    assert.ok(settled.updated_at >= downloading.updated_at);
    for (const phase of ['ready', 'completed', 'recovery_required']) {
      const left = transaction(phase, { updated_at: 1000 });
      assert.deepEqual(await restartBroker(() => writeJournal(left)), left, phase);
    }
    await removeJournal();
  });

  test('a transaction being applied without a worker gets it started again, at start and when idle', async () => {
    const applying = transaction('applying', { worker_pid: 4321 });
    const unit = workerUnit(applying.id);
    const started = () => systemctlLog().split('\n').filter((l) => l === `start --no-block ${unit}`).length;
    // At start, however recent the record.
    const restarted = await restartBroker(() => writeJournal(applying));
    assert.equal(restarted.worker_pid, 0);
    assert.equal(restarted.phase, 'applying');
    assert.equal(started(), 1);
    assert.match(systemctlLog(), new RegExp(`^enable ${unit}$`, 'm'));
    assert.equal((await system.run(['test', '-x', `${stateDir}/workers/${applying.id}/korvel-ai-updater`])).code, 0);
    // With no unit file the stand-in only records the unit, which then stays active: a live
    // worker is never restarted, however quiet its transaction.
    await new Promise((r) => setTimeout(r, 11000));
    assert.equal(started(), 1, 'a running worker left alone');
    // The worker gone: the next check after 5 idle seconds starts it again.
    rmSync(join(system.tools, 'units', `${unit}.active`));
    await waitUntil(() => started() === 2, () => 'the worker started again', 15000);
    const again = await readJournal();
    assert.equal(again.worker_pid, 0);
    assert.ok(again.updated_at >= restarted.updated_at);
    // A worker that is running at start is left alone too.
    const running = await restartBroker(async () => {});
    assert.deepEqual(running, again);
    assert.equal(started(), 2);
    await removeJournal();
  });

  test('apply starts the worker unit; a failing start ends the transaction failed', async () => {
    const ready = transaction('ready', { bytes: 10, total: 10 });
    await writeJournal(ready);
    const applied = await command({ command: 'apply', id: ready.id });
    assert.equal(applied.error, null);
    assert.equal(applied.transaction.phase, 'applying');
    assert.match(systemctlLog(), new RegExp(`^start --no-block ${workerUnit(ready.id)}$`, 'm'));
    assert.equal((await readJournal()).worker_pid, 0);

    const failing = transaction('ready', { bytes: 10, total: 10 });
    await writeJournal(failing);
    system.setSystemctlKnob('fail', [`start ${workerUnit(failing.id)}`]);
    assert.deepEqual(await command({ command: 'apply', id: failing.id }), failure('UPDATE_WORKER_UNAVAILABLE'));
    system.setSystemctlKnob('fail');
    const failed = await readJournal();
    assert.equal(failed.phase, 'failed');
    assert.equal(failed.error, 'UPDATE_WORKER_UNAVAILABLE');
    await removeJournal();
  });
});

describe('staging through the broker', () => {
  let system;
  let port;
  let wevra;
  const work = tempDir('korvel-staging-');
  const packages = { '1.0.4': randomBytes(65536), '1.0.5': randomBytes(6 << 20) };
  const newPackage = packagePath('stable', '1.0.5');
  const oldPackage = packagePath('stable', '1.0.4');

  const command = async (body) => {
    const { reply } = await relay(port, frame(request(body)));
    assert.ok(reply, `no reply: ${system.unitRuns(updaterUnit)}\n${system.unitOutput(updaterUnit)}`);
    return reply;
  };
  const stage = () => command({ command: 'stage', version: '1.0.5', channel: 'stable', health_timeout_seconds: 60 });
  const status = async () => (await command({ command: 'status' })).transaction;
  // The names in the cache folder of `version`.
  const cached = async (version) => {
    const listed = await system.run(['ls', '-A', `${stateDir}/cache/${version}`]);
    return listed.code === 0 ? listed.stdout.split('\n').filter(Boolean).sort() : [];
  };
  const packageRequests = async () => (await wevra.log()).map((e) => e.path).filter((p) => p === oldPackage || p === newPackage);
  async function waitForPhase(phase) {
    let last;
    // Between a broker's end and the next one's socket nothing answers.
    await waitUntil(async () => (last = (await relay(port, frame(request({ command: 'status' })))).reply?.transaction)?.phase
      === phase, () => `phase ${phase}: ${JSON.stringify(last)}`, 60000);
    return last;
  }

  before(async () => {
    const tree = tempDir('korvel-releases-');
    for (const [version, bytes] of Object.entries(packages)) {
      writeFileSync(join(work, version), bytes);
      publish(tree, version, { pkg: join(work, version) });
    }
    const certificate = serverCertificate(work, [wevraHost]);
    wevra = await startWevra({ tree, certificate });
    ({ system, port } = await serviceSystem());
    // The release service's name, for the broker, is the stand-in's address.
    const hosts = await system.run(['sh', '-c', 'printf "127.0.0.1\\tlocalhost\\n%s\\t%s\\n" "$1" "$2" >/etc/hosts',
      'sh', wevra.address, wevraHost]);
    assert.equal(hosts.code, 0, hosts.stderr);
  });
  after(async () => {
    await system?.close();
    await wevra?.stop();
  });

  test('a cancel mid-download leaves no temporary file', async () => {
    await wevra.setKnob(newPackage, { bytesPerSecond: 1 << 20 });
    const staged = await stage();
    assert.equal(staged.error, null, JSON.stringify(staged));
    assert.equal(staged.transaction.phase, 'downloading');
    // Progress shows the rollback package first, then the new one.
    const totals = new Set();
    let seen;
    await waitUntil(async () => {
      seen = await status();
      totals.add(seen.total);
      return seen.total === packages['1.0.5'].length && seen.bytes > 0;
    }, () => JSON.stringify(seen), 60000);
    assert.ok((await cached('1.0.5')).length > 0, 'the download is under way in its cache folder');
    const cancelled = await command({ command: 'cancel', id: staged.transaction.id });
    assert.equal(cancelled.transaction.phase, 'cancelled');
    await waitUntil(async () => (await cached('1.0.5')).length === 0, async () => 'the temporary removed');
    const after = await status();
    assert.equal(after.phase, 'cancelled');
    assert.ok(after.bytes > 0 && after.bytes < after.total, JSON.stringify(after));
    // The installed version's package came first and stays cached for a rollback.
    assert.deepEqual(await cached('1.0.4'), ['package.deb', 'release.json']);
    assert.deepEqual(await packageRequests(), [oldPackage, newPackage]);
  });

  test('a broker killed mid-download: the next one settles it and a new stage leaves no stale temporary', async () => {
    const staged = await stage();
    assert.equal(staged.error, null, JSON.stringify(staged));
    let seen;
    await waitUntil(async () => (seen = await status()).bytes > 0 && seen.total === packages['1.0.5'].length,
      () => JSON.stringify(seen), 60000);
    const broker = Number((await system.systemctl('show', updaterUnit, '--property=MainPID', '--value')).stdout);
    assert.ok(broker > 0);
    assert.equal((await system.run(['kill', '-KILL', String(broker)])).code, 0);
    // Its unit starts it again after the failure; that broker settles the lost download.
    const settled = await waitForPhase('failed');
    assert.equal(settled.id, staged.transaction.id);
    assert.equal(settled.error, 'UPDATE_DOWNLOAD_INTERRUPTED');
    assert.match(system.unitRuns(updaterUnit).at(-1), new RegExp(`^${broker} 137$`));
    assert.equal((await cached('1.0.5')).length, 1, 'the killed download left its temporary');

    await wevra.clearKnob(newPackage);
    await wevra.clearLog();
    const again = await stage();
    assert.equal(again.error, null, JSON.stringify(again));
    const ready = await waitForPhase('ready');
    assert.equal(ready.id, again.transaction.id);
    assert.equal(ready.bytes, packages['1.0.5'].length);
    assert.deepEqual(await cached('1.0.5'), ['package.deb', 'release.json']);
    // Both packages cached as published; the rollback one was not fetched again.
    for (const version of ['1.0.4', '1.0.5']) {
      const bytes = await system.run(['sha256sum', `${stateDir}/cache/${version}/package.deb`]);
      const expected = (await import('node:crypto')).createHash('sha256').update(packages[version]).digest('hex');
      assert.equal(bytes.stdout.split(' ')[0], expected, version);
    }
    assert.deepEqual(await packageRequests(), [newPackage]);
  });

  test('staging again a cached release sends no package request', async () => {
    const ready = await status();
    assert.equal((await command({ command: 'cancel', id: ready.id })).transaction.phase, 'cancelled');
    await wevra.clearLog();
    const staged = await stage();
    assert.equal(staged.error, null, JSON.stringify(staged));
    assert.equal((await waitForPhase('ready')).id, staged.transaction.id);
    assert.deepEqual(await packageRequests(), []);
  });
});

describe('an update through the server', () => {
  let system;
  let wevra;
  let base;
  const work = tempDir('korvel-road-');
  const packages = { '1.0.4': randomBytes(65536), '1.0.5': randomBytes(3 << 20) };
  const call = async (method, path, body) => {
    const response = await fetch(`${base}${path}`, {
      method, headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, body: text ? JSON.parse(text) : undefined };
  };

  before(async () => {
    const tree = tempDir('korvel-releases-');
    for (const [version, bytes] of Object.entries(packages)) {
      writeFileSync(join(work, version), bytes);
      publish(tree, version, { pkg: join(work, version) });
    }
    wevra = await startWevra({ tree, certificate: serverCertificate(work, [wevraHost]) });
    system = await installedSystem({ service: true, realServer: true });
    // What the server's user reads: the test authority and the service credential.
    copyFileSync(authorityFile, join(system.tools, 'ca.pem'));
    mkdirSync(join(system.tools, 'credentials'), { mode: 0o700 });
    writeFileSync(join(system.tools, 'credentials', 'wevra-credential'), wevra.credential, { mode: 0o600 });
    chownSync(join(system.tools, 'credentials'), serverUid, serverGid);
    chownSync(join(system.tools, 'credentials', 'wevra-credential'), serverUid, serverGid);
    const port = 20000 + Math.floor(Math.random() * 20000);
    base = `http://127.0.0.1:${port}`;
    writeFileSync(join(system.tools, 'system', serverUnit), `[Service]\nExecStart=${installedProgram} --data-dir ${system.dataDir} --port ${port}\n`
      + `User=korvel-ai-server\nEnvironment=SSL_CERT_FILE=${system.tools}/ca.pem CREDENTIALS_DIRECTORY=${system.tools}/credentials\n`
      + 'Restart=on-failure\n');
    const hosts = await system.run(['sh', '-c', 'printf "127.0.0.1\\tlocalhost\\n%s\\t%s\\n" "$1" "$2" >/etc/hosts',
      'sh', wevra.address, wevraHost]);
    assert.equal(hosts.code, 0, hosts.stderr);
    assert.equal((await system.systemctl('start', updaterUnit)).code, 0);
    await waitUntil(async () => (await system.run(['test', '-S', socketPath])).code === 0,
      () => `the control socket\n${system.unitOutput(updaterUnit)}`);
    assert.equal((await system.systemctl('start', serverUnit)).code, 0);
    await waitUntil(() => /SERVER_READY port=/.test(system.unitOutput(serverUnit)), () => `the server\n${system.unitRuns(serverUnit)}\n${system.unitOutput(serverUnit)}\n${readFileSync(join(system.tools, 'systemctl.log'), 'utf8')}`, 15000);
  });
  after(async () => {
    await system?.close();
    await wevra?.stop();
  });

  test('POST stages 1.0.4 to 1.0.5 to "ready" with both packages cached; DELETE cancels it', async () => {
    const status = await call('GET', '/api/v1/updates');
    assert.equal(status.status, 200, JSON.stringify(status.body));
    assert.equal(status.body.unavailable_reason, null, 'the server reaches the broker');
    const staged = await call('POST', '/api/v1/updates', { offer: '1.0.5' });
    assert.ok(staged.status >= 200 && staged.status < 300, JSON.stringify(staged));
    let seen;
    await waitUntil(async () => (seen = (await call('GET', '/api/v1/updates')).body)?.transaction?.phase === 'ready',
      () => JSON.stringify(seen), 60000);
    assert.equal(seen.transaction.version, '1.0.5');
    assert.equal(seen.transaction.previous_version, '1.0.4');
    for (const version of ['1.0.4', '1.0.5']) {
      assert.equal((await system.run(['test', '-f', `${stateDir}/cache/${version}/package.deb`])).code, 0, version);
    }
    const cancelled = await call('DELETE', `/api/v1/updates/${seen.transaction.id}`, {});
    assert.ok(cancelled.status >= 200 && cancelled.status < 300, JSON.stringify(cancelled));
    await waitUntil(async () => (seen = (await call('GET', '/api/v1/updates')).body)?.transaction?.phase === 'cancelled',
      () => JSON.stringify(seen), 10000);
  });
});
