// The updater's network reconcile through its control socket, in an installed system
// (lib/installed_system.js) whose updater service is the real one: the requests come from the
// server stand-in running as the server's unit, relayed from inside the namespace. With
// Debian's ufw, active in a network of its own, after the real server's --apply-network-plan
// authorised the management; and with the ufw stand-in for hostile firewall state and tool
// output. Runs inside the test network namespace (scripts/netns).
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writePlan } from './lib/firewall_plan.js';
import {
  buildDir, installedProgram, installedSystem, journalPath, serverUnit, updaterUnit,
} from './lib/installed_system.js';
import { waitUntil } from './lib/server.js';
import { socketFolder } from './lib/updater.js';

const managedHttp = 'KorvelAIServer-managed-http-v1';
const managedHttps = 'KorvelAIServer-managed-https-v1';
const peerProgram = join(buildDir, 'tests', 'standins', 'server-peer');
const request = Buffer.from(JSON.stringify({ protocol: 2, request: { command: 'reconcile_network' } }));
const frame = Buffer.concat([Buffer.alloc(4), request]);
frame.writeUInt32BE(request.length);

// One reconcile_network through the server stand-in, sent from inside the namespace (whose
// network may be its own): { error, ms }.
async function reconcile(system, peerPort) {
  const requestFile = join(system.tools, 'request.bin');
  const replyFile = join(system.tools, 'reply.bin');
  const headersFile = join(system.tools, 'reply.headers');
  writeFileSync(requestFile, frame);
  rmSync(replyFile, { force: true });
  const sent = await system.run(['curl', '-sS', '-o', replyFile, '-D', headersFile, '--data-binary', `@${requestFile}`,
    `http://127.0.0.1:${peerPort}/relay`]);
  assert.equal(sent.code, 0, sent.stderr);
  const bytes = readFileSync(replyFile);
  assert.ok(bytes.length > 4, `a reply frame\n${system.unitOutput(updaterUnit)}`);
  assert.equal(bytes.readUInt32BE(0), bytes.length - 4, 'one whole frame');
  const reply = JSON.parse(bytes.subarray(4).toString());
  assert.deepEqual(Object.keys(reply), ['protocol', 'transaction', 'error']);
  assert.equal(reply.transaction, null);
  const ms = Number(/^x-relay-ms: *(\d+)/im.exec(readFileSync(headersFile, 'utf8'))[1]);
  return { error: reply.error, ms };
}

// Runs a shell script as root in the namespace; it must succeed.
async function shell(system, script, ...args) {
  const result = await system.run(['sh', '-c', script, 'sh', ...args]);
  assert.equal(result.code, 0, `${script}\n${result.stderr}`);
  return result.stdout;
}

async function writeJournal(system, text) {
  await shell(system, 'mkdir -p -m 700 "${1%/*}" && umask 077 && printf %s "$2" >"$1.new" && mv "$1.new" "$1"', journalPath, text);
}

// The server's unit runs the server stand-in from the installed path; resolves with its port.
async function startPeer(system) {
  writeFileSync(join(system.tools, 'system', serverUnit),
    `[Service]\nExecStart=${installedProgram}\nUser=korvel-ai-server\nRestart=on-failure\n`);
  system.setPeerKnobs({ version: '1.0.4', status: 'ok', port: 0 });
  assert.equal((await system.systemctl('start', serverUnit)).code, 0);
  return system.peerPort();
}

async function startBroker(system) {
  assert.equal((await system.systemctl('start', updaterUnit)).code, 0);
  await waitUntil(async () => (await system.run(['test', '-S', `${socketFolder}/control.sock`])).code === 0,
    () => `the control socket\n${system.unitOutput(updaterUnit)}`);
}

describe('reconcile with the real ufw, active, after the real --apply-network-plan', () => {
  let system;
  let port;
  let peerPort;
  const ufw = (...args) => system.run(['/usr/sbin/ufw', ...args]);
  const numbered = async () => (await ufw('status', 'numbered')).stdout;
  const tlsPath = () => join(system.dataDir, 'tls', 'state.json');
  const writeTls = (config) => {
    mkdirSync(join(system.dataDir, 'tls'), { recursive: true, mode: 0o700 });
    writeFileSync(tlsPath(), JSON.stringify({ enabled: true, config }), { mode: 0o600 });
  };
  const external = (httpsPort) => ({ mode: 'external', domain: 'ai.example.org', https_port: httpsPort });

  before(async () => {
    system = await installedSystem({ service: true, realServer: true, ufw: 'active' });
    port = 20000 + Math.floor(Math.random() * 20000);
    writeFileSync(join(system.tools, 'system', serverUnit),
      `[Service]\nExecStart=${installedProgram} --data-dir ${system.dataDir} --port ${port} --network\n`
      + 'User=korvel-ai-server\nRestart=on-failure\n');
    for (const args of [['allow', '22/tcp'], ['--force', 'enable']]) {
      const done = await ufw(...args);
      assert.equal(done.code, 0, done.stderr);
    }
    await startBroker(system);
    assert.equal((await system.systemctl('start', serverUnit)).code, 0);
    await waitUntil(() => /SERVER_READY port=/.test(system.unitOutput(serverUnit)),
      () => `the server\n${system.unitOutput(serverUnit)}`, 15000);
    // The administrator authorises the management with the plan the server would offer.
    const plan = writePlan(system.dataDir);
    // The lock file as the server's plan route leaves it.
    writeFileSync(join(system.dataDir, 'firewall-plans', 'configuration.lock'), '', { mode: 0o600 });
    const applied = await system.firewall(['--apply-network-plan', plan.id]);
    assert.equal(applied.code, 0, applied.stderr);
    // From here on the server's requests come from the stand-in, which leaves the data
    // directory to the test; stopped at once, before the server's own first request (10 s
    // after its start) ends the fresh grant.
    assert.equal((await system.systemctl('stop', serverUnit)).code, 0);
    assert.match(await numbered(), new RegExp(`${port}/tcp +ALLOW IN +Anywhere +# ${managedHttp}`));
    await shell(system, 'mount --bind "$1" "$2"', peerProgram, installedProgram);
    peerPort = await startPeer(system);
  });
  after(async () => {
    await system?.close();
  });

  test('an HTTPS port waits out the fresh grant, then its rule is added and moved; the others stay', async (t) => {
    const granted = await system.journal();
    assert.ok(granted.pending_until > Date.now() / 1000, JSON.stringify(granted));
    const keys = Object.keys(granted);
    const rulesBefore = await numbered();

    // Changed while the grant is fresh: the server's own change is still to come.
    writeTls(external(443));
    assert.equal((await reconcile(system, peerPort)).error, null);
    assert.deepEqual(await system.journal(), granted);
    assert.equal(await numbered(), rulesBefore);

    // Back to the granted target: the pending time ends, no rule changes.
    rmSync(join(system.dataDir, 'tls'), { recursive: true });
    assert.equal((await reconcile(system, peerPort)).error, null);
    assert.deepEqual(await system.journal(), { ...granted, pending_until: 0 });
    assert.equal(await numbered(), rulesBefore);

    const figures = [];
    for (const httpsPort of [443, 8443]) {
      writeTls(external(httpsPort));
      const { error, ms } = await reconcile(system, peerPort);
      assert.equal(error, null);
      figures.push(ms);
      const rules = await numbered();
      assert.match(rules, new RegExp(`\\] ${httpsPort}/tcp +ALLOW IN +Anywhere +# ${managedHttps}`));
      assert.match(rules, new RegExp(`\\] ${httpsPort}/tcp \\(v6\\) +ALLOW IN +Anywhere \\(v6\\) +# ${managedHttps}`));
      // Only the HTTPS port is needed now: the HTTP rule and the earlier HTTPS rule are gone.
      assert.doesNotMatch(rules, new RegExp(`${managedHttp}|\\] (${port}|${httpsPort === 443 ? 8443 : 443})/tcp`));
      assert.match(rules, /\] 22\/tcp +ALLOW IN +Anywhere *$/m);
      const journal = await system.journal();
      assert.deepEqual(Object.keys(journal), keys, 'keys set again keep their places');
      assert.deepEqual([journal.phase, journal.target, journal.result.ports],
        ['completed', { http_port: port, http_required: false, https_port: httpsPort, network: true }, [httpsPort]]);
      // Compact, as the firewall command wrote it.
      assert.equal(await system.readFile(journalPath), JSON.stringify(journal));
    }
    t.diagnostic(`reconcile with rule changes, real ufw: ${figures.join(' ms, ')} ms`);
  });

  test('firewalld running stops the change with "applying" kept; once it stops, the rules follow', async () => {
    const settingsPath = join(system.dataDir, 'settings.json');
    const settings = JSON.parse(readFileSync(settingsPath, 'utf8'));
    writeFileSync(settingsPath, JSON.stringify({ ...settings, access: 'local' }));
    rmSync(join(system.dataDir, 'tls'), { recursive: true, force: true });
    const rulesBefore = await numbered();
    const local = { http_port: port, http_required: true, https_port: null, network: false };
    system.setFirewalldKnobs({ STANDIN_RUNNING: '1' });
    try {
      assert.equal((await reconcile(system, peerPort)).error, 'FIREWALL_APPLY_OR_RECOVERY_REQUIRED');
    } finally {
      system.setFirewalldKnobs({ STANDIN_RUNNING: '0' });
    }
    const applying = await system.journal();
    assert.deepEqual([applying.phase, applying.pending_target], ['applying', local]);
    assert.equal(await numbered(), rulesBefore);

    assert.equal((await reconcile(system, peerPort)).error, null);
    const rules = await numbered();
    assert.doesNotMatch(rules, /KorvelAIServer/);
    assert.match(rules, /\] 22\/tcp +ALLOW IN +Anywhere *$/m);
    const journal = await system.journal();
    assert.deepEqual([journal.phase, journal.target, journal.result.ports, 'pending_target' in journal],
      ['completed', local, [], false]);
  });
});

describe('reconcile refusals with the ufw stand-in', () => {
  let system;
  let peerPort;
  const ufwLog = () => (existsSync(join(system.tools, 'ufw.log')) ? readFileSync(join(system.tools, 'ufw.log'), 'utf8') : '');
  const state = (fields = {}) => JSON.stringify({
    phase: 'completed',
    target: { http_port: 7070, http_required: true, https_port: null, network: true },
    profiles: ['Public'],
    program: installedProgram,
    at: 5,
    authorized: true,
    observed_profiles: { manager: 'ufw', profiles: null, zones: null },
    pending_until: 0,
    ...fields,
  });

  before(async () => {
    system = await installedSystem({ service: true });
    mkdirSync(join(system.dataDir, 'firewall-plans'), { mode: 0o700 });
    writeFileSync(join(system.dataDir, 'firewall-plans', 'configuration.lock'), '', { mode: 0o600 });
    writeFileSync(join(system.dataDir, 'settings.json'), JSON.stringify({ port: 8080, access: 'network' }));
    peerPort = await startPeer(system);
    await startBroker(system);
  });
  after(async () => {
    await system?.close();
  });

  test('hostile firewall state and tool output get their codes and touch no rule', async () => {
    const cases = [
      { name: 'state readable by all', code: 'UPDATE_STORAGE_UNSAFE', script: 'chmod 644 "$1"' },
      { name: 'state a link', code: 'UPDATE_STORAGE_UNSAFE', script: 'mv "$1" "$1.real" && ln -s "$1.real" "$1"' },
      { name: 'state with a second name', code: 'FIREWALL_CONFIGURATION_UNSAFE', script: 'ln "$1" "$1.second"' },
      { name: 'firewall folder open to others', code: 'UPDATE_STORAGE_UNSAFE', script: 'chmod 711 "${1%/*}"' },
      { name: 'another program', code: 'FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED', state: state({ program: '/usr/lib/korvel-ai-server/korvel-ai-updater' }) },
      { name: 'not authorised', code: 'FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED', state: state({ authorized: false }) },
      { name: 'profiles not a list', code: 'FIREWALL_JOURNAL_UNSAFE', state: state({ profiles: 'Public' }) },
      { name: 'profiles not known, a change due', code: 'FIREWALL_APPLY_OR_RECOVERY_REQUIRED', state: state({ profiles: ['Home'] }), applying: true },
      { name: 'an added listing past 256 KiB', code: 'FIREWALL_APPLY_OR_RECOVERY_REQUIRED', knobs: { STANDIN_MODE: 'oversized', STANDIN_ONLY: 'show' }, applying: true },
      { name: 'an added listing not ending in 8 s', code: 'FIREWALL_APPLY_OR_RECOVERY_REQUIRED', knobs: { STANDIN_MODE: 'hang', STANDIN_ONLY: 'show' }, applying: true, slow: true },
    ];
    system.setUfwRules([['7070/tcp', managedHttp], ['22/tcp', '']]);
    const rules = await system.ufwRules();
    for (const c of cases) {
      await shell(system, 'rm -rf "${1%/*}"', journalPath);
      await writeJournal(system, c.state ?? state());
      if (c.script) await shell(system, c.script, journalPath);
      const before = await system.readFile(journalPath);
      rmSync(join(system.tools, 'ufw.log'), { force: true });
      system.setUfwKnobs({ ...c.knobs, STANDIN_LOG: join(system.tools, 'ufw.log') });
      const { error, ms } = await reconcile(system, peerPort);
      system.setUfwKnobs({});
      assert.deepEqual([c.name, error], [c.name, c.code]);
      if (c.slow) assert.ok(ms >= 8000 && ms < 10000, `${c.name}: ${ms} ms`);
      assert.doesNotMatch(ufwLog(), /^(allow|--force)/m, c.name);
      assert.equal(await system.ufwRules(), rules, c.name);
      const after = await system.readFile(journalPath);
      if (c.applying) {
        const journal = JSON.parse(after);
        assert.deepEqual([c.name, journal.phase, journal.pending_target?.http_port], [c.name, 'applying', 8080]);
      } else {
        assert.equal(after, before, c.name);
      }
    }
  });
});
