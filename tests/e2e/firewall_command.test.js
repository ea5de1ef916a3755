// The privileged firewall command end to end, as root in a private mount namespace that
// holds an installed system (lib/installed_system.js): the server runs from the installed
// path as the service, plans are written as the server writes them, and ufw is the
// stand-in, Debian's own (inactive) or missing. Runs inside the test network namespace
// (scripts/netns).
import { existsSync, linkSync, mkdirSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ufwState, writePlan } from './lib/firewall_plan.js';
import { installedSystem, serverProgram } from './lib/installed_system.js';
import { moveToFreePort, waitUntil } from './lib/server.js';

const managedHttp = 'KorvelAIServer-managed-http-v1';

function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

function assertFailed(result, code) {
  assert.deepEqual([result.code, result.stderr, result.stdout], [1, `${code}\n`, ''], JSON.stringify(result));
}

describe('firewall command with the ufw stand-in', () => {
  let system;
  let server;
  before(async () => {
    system = await installedSystem();
    server = await system.startServer({ args: ['--network'] });
  });
  after(async () => {
    await server?.stop();
    await system?.close();
  });

  test('applying a plan opens the port through a managed rule and records it', async () => {
    system.setUfwRules([['22/tcp', '']]);
    const plan = writePlan(system.dataDir);
    const before = Math.floor(Date.now() / 1000);
    const result = await system.firewall(['--apply-network-plan', plan.id]);
    assert.equal(result.stderr, '');
    assert.equal(result.code, 0);
    assert.equal(
      result.stdout,
      `{"applied":true,"manager":"ufw","ports":[${server.port}],"scope":"all_remote_addresses","interfaces":"all","firewall_activated":false}\n`,
    );
    assert.match(await system.ufwRules(), new RegExp(`^ufw allow ${server.port}/tcp comment '${managedHttp}'$`, 'm'));
    const journal = await system.journal();
    assert.equal(journal.phase, 'completed');
    assert.equal(journal.authorized, true);
    assert.equal(journal.program, '/usr/lib/korvel-ai-server/korvel-ai-server');
    assert.deepEqual(journal.observed_profiles, ufwState);
    assert.ok(journal.pending_until >= before + 300 && journal.pending_until <= journal.at + 300, JSON.stringify(journal));
    assert.equal(journal.pending_until, journal.at + 300);
    assert.ok(!existsSync(plan.file));
  });

  test('a plan from the server\'s own route is applied as the answer says', async () => {
    const post = async (path, body) => {
      const response = await fetch(`${server.base}${path}`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(body),
      });
      return { status: response.status, body: await response.json() };
    };
    const diagnostic = await post('/api/v1/network/diagnostics', {});
    assert.equal(diagnostic.status, 200, JSON.stringify(diagnostic.body));
    const { configuration_id, checked_at } = diagnostic.body;
    const plan = await post('/api/v1/network/firewall-plan', { diagnostic: {}, configuration_id, checked_at, profiles: ['Public'] });
    assert.equal(plan.status, 200, JSON.stringify(plan.body));
    assert.equal(plan.body.arguments[0], '--apply-network-plan');
    const result = await system.firewall(plan.body.arguments);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stdout).ports, [server.port]);
    const journal = await system.journal();
    assert.deepEqual([journal.phase, journal.authorized, journal.profiles], ['completed', true, ['Public']]);
    assert.ok(!existsSync(join(system.dataDir, 'firewall-plans', `${plan.body.arguments[1]}.json`)));
  });

  test('syncing after a port change replaces the managed rule and keeps the hand-made one', async () => {
    const old = server.port;
    await system.firewall(['--sync-network-firewall']);
    server.port = await moveToFreePort(server);
    const result = await system.firewall(['--sync-network-firewall']);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stdout).ports, [server.port]);
    const rules = await system.ufwRules();
    assert.match(rules, new RegExp(`^ufw allow ${server.port}/tcp comment '${managedHttp}'$`, 'm'));
    assert.doesNotMatch(rules, new RegExp(`${old}/tcp`));
    assert.match(rules, /^ufw allow 22\/tcp$/m);
    const journal = await system.journal();
    // The grant of the last apply stands; only an apply starts a pending period.
    assert.deepEqual([journal.phase, journal.authorized, journal.pending_until], ['completed', true, 0]);
  });

  test('a port allowed by hand gets no managed rule but counts as open', async () => {
    system.setUfwRules([[`${server.port}/tcp`, ''], ['22/tcp', '']]);
    const result = await system.firewall(['--sync-network-firewall']);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stdout).ports, [server.port]);
    assert.doesNotMatch(await system.ufwRules(), /KorvelAIServer/);
  });

  test('removing takes out the managed rules only', async () => {
    system.setUfwRules([[`${server.port}/tcp`, managedHttp], ['9999/tcp', 'KorvelAIServer-managed-https-v1'], ['22/tcp', ''], ['80/tcp', 'web']]);
    const result = await system.firewall(['--remove-managed-firewall']);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(
      result.stdout,
      '{"applied":true,"manager":"ufw","ports":[],"scope":"all_remote_addresses","interfaces":"all","firewall_activated":false}\n',
    );
    const rules = await system.ufwRules();
    assert.doesNotMatch(rules, /KorvelAIServer/);
    assert.match(rules, /^ufw allow 22\/tcp$/m);
    assert.match(rules, /^ufw allow 80\/tcp comment 'web'$/m);
    const journal = await system.journal();
    assert.deepEqual([journal.phase, journal.authorized, journal.target.network], ['completed', false, false]);
  });

  test('refusals print their code, exit 1 and leave the journal as it was', async () => {
    const cases = [
      { name: 'no identifier', args: ['--apply-network-plan'], code: 'INVALID_FIREWALL_ARGUMENTS' },
      { name: 'two identifiers', args: ['--apply-network-plan', 'a', 'b'], code: 'INVALID_FIREWALL_ARGUMENTS' },
      { name: 'sync with an argument', args: ['--sync-network-firewall', 'x'], code: 'INVALID_FIREWALL_ARGUMENTS' },
      { name: 'not root', args: ['--sync-network-firewall'], user: 65534, code: 'FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED' },
      { name: 'another path', args: ['--sync-network-firewall'], program: serverProgram, code: 'FIREWALL_INSTALLED_SERVICE_REQUIRED' },
      { name: 'upper-case identifier', args: ['--apply-network-plan', 'A'.repeat(32)], code: 'INVALID_FIREWALL_PLAN' },
      { name: 'no such plan', args: ['--apply-network-plan', 'a'.repeat(32)], code: 'FIREWALL_LOCAL_CONFIGURATION_REQUIRED' },
      {
        name: 'expired plan',
        plan: { change: { expires_at: Math.floor(Date.now() / 1000) - 1 } },
        code: 'FIREWALL_PLAN_STALE_OR_INVALID',
      },
      {
        name: 'expiry edited in the file',
        plan: { edit: { expires_at: Math.floor(Date.now() / 1000) + 200 } },
        code: 'FIREWALL_PLAN_STALE_OR_INVALID',
      },
      {
        name: 'expiry over 300 s ahead with a valid mac',
        plan: { change: { expires_at: Math.floor(Date.now() / 1000) + 400 } },
        code: 'FIREWALL_PLAN_STALE_OR_INVALID',
      },
      { name: 'mac of another secret', plan: { edit: { mac: 'f'.repeat(64) } }, code: 'FIREWALL_PLAN_STALE_OR_INVALID' },
      { name: 'observed another manager', plan: { change: { observed_profiles: { manager: 'firewalld', profiles: null, zones: null } } }, code: 'FIREWALL_NETWORK_PROFILE_CHANGED' },
      { name: 'stopped service', plan: {}, mainPid: 0, code: 'FIREWALL_INSTALLED_SERVICE_REQUIRED' },
    ];
    const journal = await system.readFile('/var/lib/korvel-ai-updater/firewall/state.json');
    for (const c of cases) {
      let args = c.args;
      let plan;
      if (c.plan) {
        plan = writePlan(system.dataDir, c.plan);
        args = ['--apply-network-plan', plan.id];
      }
      if (c.mainPid !== undefined) system.setMainPid(c.mainPid);
      const result = await system.firewall(args, { user: c.user, program: c.program });
      if (c.mainPid !== undefined) system.setMainPid(server.child.pid);
      assert.deepEqual([c.name, result.code, result.stderr], [c.name, 1, `${c.code}\n`]);
      if (plan) assert.ok(existsSync(plan.file), `${c.name}: a refused plan stays`);
      assert.equal(await system.readFile('/var/lib/korvel-ai-updater/firewall/state.json'), journal, c.name);
    }
  });

  test('plan and lock files that are links, linked twice, too long or folders are refused', async () => {
    const plans = join(system.dataDir, 'firewall-plans');
    const lock = join(plans, 'configuration.lock');
    const cases = [
      { name: 'plan is a link', code: 'FIREWALL_PLAN_UNSAFE', prepare: (p) => { renameSync(p.file, `${p.file}.real`); symlinkSync(`${p.file}.real`, p.file); } },
      { name: 'plan has a second name', code: 'FIREWALL_LOCAL_CONFIGURATION_REQUIRED', prepare: (p) => linkSync(p.file, `${p.file}.second`) },
      // Only the first 32 KiB are read, so the document does not end.
      {
        name: 'plan of 40 KiB',
        code: 'FIREWALL_LOCAL_CONFIGURATION_INVALID',
        prepare: (p) => writeFileSync(p.file, JSON.stringify({ ...readJson(p.file), baseline: 'a'.repeat(40 * 1024) })),
      },
      // The lock in that folder is taken first, and its path check names the link.
      {
        name: 'plan folder swapped for a link',
        code: 'INVALID_COMPONENT_LOCATION',
        prepare: () => { renameSync(plans, `${plans}.real`); symlinkSync(`${plans}.real`, plans); },
        undo: () => { rmSync(plans); renameSync(`${plans}.real`, plans); },
      },
      { name: 'lock is a link', code: 'FIREWALL_PLAN_UNSAFE', prepare: () => { rmSync(lock); symlinkSync('/etc/hostname', lock); } },
      { name: 'lock is a folder', code: 'FIREWALL_PLAN_UNSAFE', prepare: () => { rmSync(lock); mkdirSync(lock); } },
    ];
    const restoreLock = () => {
      rmSync(lock, { recursive: true, force: true });
      writeFileSync(lock, '', { mode: 0o600 });
    };
    restoreLock();
    for (const c of cases) {
      const plan = writePlan(system.dataDir);
      c.prepare(plan);
      try {
        const result = await system.firewall(['--apply-network-plan', plan.id]);
        assert.deepEqual([c.name, result.code, result.stderr], [c.name, 1, `${c.code}\n`]);
      } finally {
        c.undo?.();
        restoreLock();
      }
    }
    // A lock file that is what it should be changes nothing, nor does other white space in
    // the plan.
    const plan = writePlan(system.dataDir);
    writeFileSync(plan.file, `${JSON.stringify(readJson(plan.file))}\n\n   `);
    const applied = await system.firewall(['--apply-network-plan', plan.id]);
    assert.equal(applied.code, 0, applied.stderr);
  });

  test('a TLS state over 1 MiB is read', async () => {
    const path = join(system.dataDir, 'tls', 'state.json');
    mkdirSync(join(system.dataDir, 'tls'), { recursive: true, mode: 0o700 });
    writeFileSync(path, `{"enabled":false,"failures":0}${' '.repeat(3 * 1024 * 1024)}`, { mode: 0o600 });
    try {
      const result = await system.firewall(['--sync-network-firewall']);
      assert.equal(result.code, 0, result.stderr);
    } finally {
      rmSync(path);
    }
  });

  test('a plan goes stale when the access scope changes after it was issued', async () => {
    const plan = writePlan(system.dataDir);
    const settingsPath = join(system.dataDir, 'settings.json');
    const original = readFileSync(settingsPath, 'utf8');
    writeFileSync(settingsPath, JSON.stringify({ ...JSON.parse(original), access: 'local' }, null, 2));
    try {
      assertFailed(await system.firewall(['--apply-network-plan', plan.id]), 'FIREWALL_PLAN_STALE_OR_INVALID');
    } finally {
      writeFileSync(settingsPath, original);
    }
  });

  test('ufw replaced by firewalld after the plan: the profile changed; firewalld on sync: recovery', async () => {
    const plan = writePlan(system.dataDir);
    system.setFirewalldKnobs({ STANDIN_RUNNING: '1' });
    try {
      assertFailed(await system.firewall(['--apply-network-plan', plan.id]), 'FIREWALL_NETWORK_PROFILE_CHANGED');
      assertFailed(await system.firewall(['--sync-network-firewall']), 'FIREWALL_APPLY_OR_RECOVERY_REQUIRED');
      assert.equal((await system.journal()).phase, 'applying');
    } finally {
      system.setFirewalldKnobs({ STANDIN_RUNNING: '0' });
    }
  });

  test('a DENY IN rule to anywhere or a REJECT IN rule for the port stops the change before the rule is added', async () => {
    const rules = [
      '[ 9] Anywhere                   DENY IN     10.0.0.0/8',
      `[ 9] ${server.port}/tcp                 REJECT IN   192.0.2.1`,
    ];
    for (const rule of rules) {
      system.setUfwRules([['22/tcp', '']]);
      system.setUfwKnobs({ STANDIN_RULES: rule });
      try {
        assertFailed(await system.firewall(['--sync-network-firewall']), 'FIREWALL_APPLY_OR_RECOVERY_REQUIRED');
        assert.equal((await system.journal()).phase, 'applying', rule);
        assert.doesNotMatch(await system.ufwRules(), /KorvelAIServer/, rule);
      } finally {
        system.setUfwKnobs({});
      }
    }
  });

  test('inactive ufw: a network target needs recovery, a removal still works', async () => {
    system.setUfwRules([[`${server.port}/tcp`, managedHttp], ['22/tcp', '']]);
    system.setUfwKnobs({ STANDIN_INACTIVE: '1' });
    try {
      assertFailed(await system.firewall(['--sync-network-firewall']), 'FIREWALL_APPLY_OR_RECOVERY_REQUIRED');
      const removed = await system.firewall(['--remove-managed-firewall']);
      assert.equal(removed.code, 0, removed.stderr);
      assert.doesNotMatch(await system.ufwRules(), /KorvelAIServer/);
    } finally {
      system.setUfwKnobs({});
    }
  });

  test('a run killed between "applying" and "completed" leaves "applying"; the next run completes', async () => {
    system.setUfwRules([]);
    const first = await system.firewall(['--sync-network-firewall']);
    assert.equal(first.code, 0, first.stderr);
    const program = (await system.journal()).program;
    const plan = writePlan(system.dataDir);
    const log = join(system.tools, 'ufw.log');
    system.setUfwKnobs({ STANDIN_MODE: 'hang', STANDIN_ONLY: 'allow', STANDIN_LOG: log });
    for (let round = 1; round <= 2; round += 1) {
      const run = system.startFirewall(['--apply-network-plan', plan.id]);
      // Hanging in the rule addition, after the "applying" record.
      const additions = () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter((l) => l.startsWith('allow ')).length : 0);
      await waitUntil(() => additions() === round, () => 'the hanging rule addition');
      // A second command meanwhile fails at once.
      const busy = await system.firewall(['--sync-network-firewall']);
      assert.equal(busy.code, 1);
      assert.match(busy.stderr, /^(NETWORK_CONFIGURATION_BUSY|FIREWALL_OPERATION_BUSY)\n$/);
      run.child.kill('SIGKILL');
      await run.done;
      const journal = await system.journal();
      assert.deepEqual([journal.phase, journal.previous_program], ['applying', program]);
      assert.ok(existsSync(plan.file), 'the plan stays until a run completes');
    }
    system.setUfwKnobs({});
    const done = await system.firewall(['--apply-network-plan', plan.id]);
    assert.equal(done.code, 0, done.stderr);
    assert.equal((await system.journal()).phase, 'completed');
    assert.ok(!existsSync(plan.file));
  });
});

describe('firewall command for HTTP and HTTPS ports', () => {
  let system;
  let port;
  let https;
  before(async () => {
    system = await installedSystem();
    // The settings as the server stores them, for network access; the server is stopped
    // again, so no TLS round of its own touches the state written below.
    const server = await system.startServer({ args: ['--network'] });
    port = server.port;
    await server.stop();
    https = port === 32181 ? 32182 : 32181;
    mkdirSync(join(system.dataDir, 'tls'), { recursive: true, mode: 0o700 });
    const config = { mode: 'letsencrypt', domain: 'ai.example.org', https_port: https, challenge_method: 'http-01' };
    writeFileSync(join(system.dataDir, 'tls', 'state.json'), JSON.stringify({ enabled: true, config }), { mode: 0o600 });
  });
  after(async () => {
    await system?.close();
  });

  test('a REJECT IN rule for the HTTPS port stops the change there; the HTTP rule added first stays', async () => {
    system.setUfwKnobs({ STANDIN_RULES: `[ 9] ${https}/tcp                  REJECT IN   192.0.2.1` });
    assertFailed(await system.firewall(['--sync-network-firewall']), 'FIREWALL_APPLY_OR_RECOVERY_REQUIRED');
    const rules = await system.ufwRules();
    assert.match(rules, new RegExp(`^ufw allow ${port}/tcp comment '${managedHttp}'$`, 'm'));
    assert.doesNotMatch(rules, new RegExp(`${https}/tcp`));
    assert.equal((await system.journal()).phase, 'applying');
    system.setUfwKnobs({});
    const synced = await system.firewall(['--sync-network-firewall']);
    assert.equal(synced.code, 0, synced.stderr);
    assert.deepEqual(JSON.parse(synced.stdout).ports, [port, https]);
    assert.match(await system.ufwRules(), new RegExp(`^ufw allow ${https}/tcp comment 'KorvelAIServer-managed-https-v1'$`, 'm'));
  });
});

describe('firewall command with the real, inactive ufw', () => {
  let system;
  before(async () => {
    system = await installedSystem({ ufw: 'real' });
    mkdirSync(system.dataDir, { recursive: true });
  });
  after(async () => {
    await system?.close();
  });

  test('removal takes out the managed rules and keeps the others', async () => {
    for (const rule of [['allow', '8181/tcp', 'comment', managedHttp], ['allow', '22/tcp']]) {
      const added = await system.run(['/usr/sbin/ufw', ...rule]);
      assert.equal(added.code, 0, added.stderr);
    }
    const result = await system.firewall(['--remove-managed-firewall']);
    assert.equal(result.code, 0, result.stderr);
    const rules = await system.ufwRules();
    assert.doesNotMatch(rules, /KorvelAIServer/);
    assert.match(rules, /^ufw allow 22\/tcp$/m);
  });
});

describe('firewall command with the real ufw, active in a network of its own', () => {
  let system;
  let port;
  before(async () => {
    system = await installedSystem({ ufw: 'active' });
    // The settings as the server stores them, for network access.
    const server = await system.startServer({ args: ['--network'] });
    port = server.port;
    await server.stop();
    const enabled = await system.run(['/usr/sbin/ufw', '--force', 'enable']);
    assert.equal(enabled.code, 0, enabled.stderr);
  });
  after(async () => {
    await system?.close();
  });

  test('syncing allows the port for IPv4 and IPv6; removal takes the rules out again', async () => {
    const synced = await system.firewall(['--sync-network-firewall']);
    assert.equal(synced.code, 0, synced.stderr);
    assert.deepEqual(JSON.parse(synced.stdout).ports, [port]);
    const status = (await system.run(['/usr/sbin/ufw', 'status', 'numbered'])).stdout;
    assert.match(status, new RegExp(`${port}/tcp +ALLOW IN +Anywhere +# ${managedHttp}`));
    assert.match(status, new RegExp(`${port}/tcp \\(v6\\) +ALLOW IN +Anywhere \\(v6\\) +# ${managedHttp}`));
    const removed = await system.firewall(['--remove-managed-firewall']);
    assert.equal(removed.code, 0, removed.stderr);
    assert.doesNotMatch((await system.run(['/usr/sbin/ufw', 'status', 'numbered'])).stdout, /KorvelAIServer/);
  });
});

describe('firewall command without ufw', () => {
  let system;
  before(async () => {
    system = await installedSystem({ ufw: 'none' });
  });
  after(async () => {
    await system?.close();
  });

  test('removal has nothing to do', async () => {
    const result = await system.firewall(['--remove-managed-firewall']);
    assert.deepEqual([result.code, result.stdout, result.stderr], [0, '{"applied":true,"manager":"none","ports":[]}\n', '']);
  });
});
