// `--verify-installed-common` in the installed system against the server stand-in running as
// the server's unit: the installed bundle's check from 1.0.3 on, healthy over HTTP and over
// HTTPS (a certificate of the build's test
// authority for a domain that resolves nowhere, reached at 127.0.0.1), each lie of the
// server or of its files failing attempts only until it is lifted, the mode's refusals, and
// one wait that runs out after its 120 s.
import { strict as assert } from 'node:assert';
import { chmodSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { installedSystem, installedUpdater, serverUnit } from './lib/installed_system.js';
import { serverCertificate } from './lib/server_certificates.js';
import { waitUntil } from './lib/server.js';

const domain = 'ai.korvel.test';
const verify = (system, version, options) =>
  system.run([installedUpdater, '--verify-installed-common', version], { timeoutMs: 200000, ...options });

// A loopback port free at the moment.
function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The server stand-in as the server's unit, its settings naming the port of this start.
async function startPeer(system, knobs) {
  const starts = () => system.unitOutput(serverUnit).split('\n').filter((l) => l.startsWith('SERVER_PEER_READY')).length;
  const before = starts();
  system.setPeerKnobs({ version: '1.0.2', status: 'ok', port: 0, ...knobs });
  assert.equal((await system.systemctl('start', serverUnit)).code, 0);
  await waitUntil(() => starts() > before, () => 'the server stand-in ready');
  const port = await system.peerPort();
  writeSettings(system, { port });
  return port;
}
function writeSettings(system, settings) {
  const path = join(system.dataDir, 'settings.json');
  rmSync(path, { force: true });
  writeFileSync(path, JSON.stringify(settings));
}
// The number of health attempts begun so far: each asks for the server's main process first.
function attempts(system) {
  const log = readFileSync(join(system.tools, 'systemctl.log'), 'utf8');
  return log.split('\n').filter((l) => l.startsWith('show korvel-ai-server.service')).length;
}

// Runs the mode while a lie holds: three attempts fail and it waits on; then `lift` ends the
// lie, and the mode's end is what this resolves with.
async function failingUntilLifted(system, label, lift) {
  const before = attempts(system);
  const started = system.start([installedUpdater, '--verify-installed-common', '1.0.2']);
  await waitUntil(() => attempts(system) >= before + 3, () => `three attempts (${label})`, 20000);
  assert.equal(started.child.exitCode, null, label);
  await lift();
  return started.done;
}

describe('--verify-installed-common', () => {
  let system;
  let port;
  // A system whose server never tells the right version, and its wait started at once.
  let stubborn;
  let stubbornWait;

  before(async () => {
    [system, stubborn] = await Promise.all([installedSystem({ service: true }), installedSystem({ service: true })]);
    port = await startPeer(system);
    await startPeer(stubborn, { health_version: '1.0.1' });
    const started = Date.now();
    stubbornWait = verify(stubborn, '1.0.2').then((result) => ({ ...result, ms: Date.now() - started }));
  });
  after(async () => {
    await Promise.all([system?.close(), stubborn?.close()]);
  });

  test('a healthy server over HTTP passes at once, silently', async () => {
    const result = await verify(system, '1.0.2');
    assert.deepEqual([result.code, result.stdout, result.stderr], [0, '', '']);
  });

  test('each lie fails the attempts until it is lifted', async () => {
    const healthy = { version: '1.0.2', status: 'ok', port: 0 };
    const cases = [
      { name: '/health tells another version', knobs: { health_version: '1.0.1' } },
      { name: '--version tells another version', knobs: { cli_version: '1.0.1' } },
      { name: 'status OK in capitals', knobs: { status: 'OK' } },
      { name: 'a health body of 4097 bytes', knobs: { health_size: 4097 } },
      { name: 'no main process', arrange: () => system.setSystemctlKnob('nopid', [serverUnit]),
        lift: () => system.setSystemctlKnob('nopid') },
      { name: 'the port as text', arrange: () => writeSettings(system, { port: String(port) }) },
      { name: 'the port out of range', arrange: () => writeSettings(system, { port: 70000 }) },
      { name: 'settings through a link', arrange: () => {
        writeFileSync(join(system.dataDir, 'elsewhere.json'), JSON.stringify({ port }));
        rmSync(join(system.dataDir, 'settings.json'));
        symlinkSync('elsewhere.json', join(system.dataDir, 'settings.json'));
      } },
      // Stops listening as it answers, so the second look at its socket fails; it serves again
      // once started anew.
      { name: 'not listening at the second check', knobs: { unlisten_after_health: 1 },
        lift: async () => {
          system.setPeerKnobs(healthy);
          assert.equal((await system.systemctl('stop', serverUnit)).code, 0);
          port = await startPeer(system);
        } },
    ];
    for (const c of cases) {
      if (c.knobs) system.setPeerKnobs({ ...healthy, ...c.knobs });
      await c.arrange?.();
      const result = await failingUntilLifted(system, c.name, c.lift ?? (() => {
        system.setPeerKnobs(healthy);
        writeSettings(system, { port });
      }));
      assert.deepEqual([result.code, result.stderr], [0, ''], c.name);
    }
  });

  test('HTTPS goes to the domain at 127.0.0.1 with its certificate checked for the domain', async () => {
    const folder = join(system.tools, 'tls');
    mkdirSync(folder, { recursive: true });
    const { certFile, keyFile } = serverCertificate(folder, [domain]);
    chmodSync(keyFile, 0o644);
    const httpsPort = await freePort();
    // The stand-in reads its files where its unit sees the tools folder.
    const seen = (path) => path.replace(system.tools, '/run/korvel-test');
    const tlsKnobs = { https_port: httpsPort, tls_cert: seen(certFile), tls_key: seen(keyFile) };
    assert.equal((await system.systemctl('stop', serverUnit)).code, 0);
    port = await startPeer(system, tlsKnobs);
    const tlsFolder = join(system.dataDir, 'tls');
    mkdirSync(tlsFolder, { recursive: true });
    const writeTls = (state) => writeFileSync(join(tlsFolder, 'state.json'), JSON.stringify(state));

    writeTls({ enabled: true, domain, config: { https_port: httpsPort } });
    const secure = await verify(system, '1.0.2');
    assert.deepEqual([secure.code, secure.stderr], [0, ''], 'over HTTPS');

    // Another domain than the certificate's: refused until the state names the right one.
    writeTls({ enabled: true, domain: 'other.korvel.test', config: { https_port: httpsPort } });
    const named = await failingUntilLifted(system, 'another domain',
      () => writeTls({ enabled: true, domain, config: { https_port: httpsPort } }));
    assert.equal(named.code, 0, named.stderr);

    // HTTPS without its own port goes to `port`, where only plain HTTP answers: it fails
    // until the state is no longer enabled (then plain HTTP passes).
    writeTls({ enabled: true, domain, config: {} });
    const plain = await failingUntilLifted(system, 'HTTPS on the plain port',
      () => writeTls({ enabled: 'true', domain, config: { https_port: httpsPort } }));
    assert.equal(plain.code, 0, plain.stderr);
    rmSync(tlsFolder, { recursive: true });
    assert.equal((await system.systemctl('stop', serverUnit)).code, 0);
    port = await startPeer(system);
  });

  test('refusals before any attempt', async () => {
    const cases = [
      { name: 'not as root', version: '1.0.2', user: 1000, code: 'UPDATE_ADMIN_REQUIRED' },
      { name: 'no release version', version: 'v1.0.2', code: 'UPDATE_VERSION_INVALID' },
      { name: 'an empty version', version: '', code: 'UPDATE_VERSION_INVALID' },
      // From 1.0.3 on the installed bundle is checked first (pre-releases of 1.0.3 are lower).
      { name: 'no bundle.json', version: '1.0.4', code: 'UPDATE_BUNDLE_MISSING' },
      { name: 'no bundle.json at 1.0.3', version: '1.0.3', code: 'UPDATE_BUNDLE_MISSING' },
      { name: 'a bundle.json that is no bundle', version: '1.0.4', bundle: '{"version":', code: 'UPDATE_BUNDLE_INVALID' },
    ];
    for (const c of cases) {
      const bundle = '/usr/lib/korvel-ai-server/bundle.json';
      await system.run(c.bundle === undefined ? ['rm', '-f', bundle] : ['sh', '-c', 'printf %s "$1" >"$2"', 'sh', c.bundle, bundle]);
      const before = attempts(system);
      const result = await verify(system, c.version, { user: c.user });
      assert.deepEqual([result.code, result.stdout, result.stderr], [1, '', `${c.code}\n`], c.name);
      assert.equal(attempts(system), before, c.name);
    }
    await system.run(['rm', '-f', '/usr/lib/korvel-ai-server/bundle.json']);
    // Below 1.0.3 no bundle is looked for: a pre-release of 1.0.3 is heard out.
    system.setPeerKnobs({ version: '1.0.3-rc.1', status: 'ok', port: 0 });
    const early = await verify(system, '1.0.3-rc.1');
    assert.deepEqual([early.code, early.stderr], [0, '']);
    system.setPeerKnobs({ version: '1.0.2', status: 'ok', port: 0 });
    const config = '/var/lib/korvel-ai-updater/config.json';
    assert.equal((await system.run(['chmod', '644', config])).code, 0);
    const unsafe = await verify(system, '1.0.2');
    assert.deepEqual([unsafe.code, unsafe.stderr], [1, 'UPDATE_STORAGE_UNSAFE\n']);
    assert.equal((await system.run(['chmod', '600', config])).code, 0);
  });

  test('a server that never tells the right version: UPDATE_HEALTH_TIMEOUT after 120 s', async () => {
    const result = await stubbornWait;
    assert.deepEqual([result.code, result.stdout, result.stderr], [1, '', 'UPDATE_HEALTH_TIMEOUT\n']);
    assert.ok(result.ms >= 119000 && result.ms < 150000, `${result.ms} ms`);
    // Attempt after attempt, 500 ms apart, all the while.
    assert.ok(attempts(stubborn) > 50, `${attempts(stubborn)} attempts`);
  });
});
