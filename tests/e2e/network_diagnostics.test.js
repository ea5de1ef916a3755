// Network diagnostics and firewall plans on the real server, with the firewall tools replaced
// by the stand-ins inside the server's own mount namespace (overlays over /usr/sbin and
// /usr/bin), a hosts file of its own for the name lookups, and a small HTTPS listener that
// answers as the ACME directory of the test build (acme.test).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:https';
import {
  linkSync, lstatSync, mkdirSync, readdirSync, readFileSync, realpathSync, rmSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { holdPort, serverProgram, startServer, tempDir } from './lib/server.js';
import { securedDataDir, token } from './lib/security.js';
import { certificateFor } from './lib/test_ca.js';
import { withFirewallStandins } from './lib/firewall_standins.js';

const domain = 'ai.test';
const domainAddresses = ['127.0.0.9', '::1', '127.0.0.3', '127.0.0.9'];

function hmac(secret, text) {
  return execFileSync('openssl', ['dgst', '-sha256', '-hmac', secret, '-r'], { input: text })
    .toString().split(' ')[0];
}

const secretOf = (dataDir) => JSON.parse(readFileSync(join(dataDir, 'security.json'))).secret;
const settingsOf = (dataDir) => JSON.parse(readFileSync(join(dataDir, 'settings.json')));

// A loopback address of its own, so port 443 is free whatever else runs.
function loopbackAddress() {
  const n = () => 1 + Math.floor(Math.random() * 250);
  return `127.${n()}.${n()}.${n()}`;
}

// The ACME directory stand-in: `status` is the answer's status (a 3xx carries a location).
async function startAcmeDirectory() {
  const { caFile, certFile, keyFile } = certificateFor('acme.test');
  const directory = { status: 200, requests: 0, caFile };
  const server = createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (request, response) => {
    directory.requests += 1;
    if (directory.status >= 300 && directory.status < 400) response.setHeader('location', 'https://acme.test/elsewhere');
    response.writeHead(directory.status, { 'content-type': 'application/json' });
    response.end('{"newNonce":"https://acme.test/nonce"}');
  });
  for (;;) {
    const address = loopbackAddress();
    const listened = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(443, address, () => resolve(true));
    });
    if (listened) {
      directory.address = address;
      directory.close = () => new Promise((resolve) => server.close(resolve));
      return directory;
    }
  }
}

async function setUp(t, { dataDir, ...options } = {}) {
  const work = tempDir('korvel-netdiag-');
  const acme = await startAcmeDirectory();
  t.after(() => acme.close());
  const hosts = [
    '127.0.0.1\tlocalhost',
    `${acme.address}\tacme.test`,
    ...domainAddresses.map((a) => `${a}\t${domain}`),
    '',
  ].join('\n');
  // The outbound client trusts the system's store: here the test authority alone.
  const env = { ...process.env, SSL_CERT_FILE: acme.caFile };
  const server = await startServer({ dataDir, env, wrap: withFirewallStandins(work, { hosts, ...options }) });
  t.after(() => server.stop());
  return { server, acme, work };
}

async function post(server, path, body, key) {
  const response = await fetch(`${server.base}${path}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...(key ? { authorization: `Bearer ${key}` } : {}) },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null, text };
}

const diagnose = (server, body = {}) => post(server, '/api/v1/network/diagnostics', body);
const requestPlan = (server, diagnostic, answer, profiles = ['Public']) => post(server, '/api/v1/network/firewall-plan', {
  diagnostic, configuration_id: answer.configuration_id, checked_at: answer.checked_at, profiles,
});
const codeOf = (answer) => `${answer.status} ${answer.body?.error?.code}`;
// A diagnostic's answer, given as the response or as its body.
const bodyOf = (answer) => (answer.body?.checks ? answer.body : answer);
const checkCodes = (answer) => bodyOf(answer).checks.map((c) => c.code);
const check = (answer, code) => bodyOf(answer).checks.find((c) => c.code === code);

// The digests recomputed from the data directory's files, as the firewall command does.
function expectedBaseline(dataDir) {
  const settings = settingsOf(dataDir);
  let tls = null;
  try {
    tls = JSON.parse(readFileSync(join(dataDir, 'tls', 'state.json'))).config ?? null;
  } catch {}
  const text = JSON.stringify({ revision: settings.revision, port: settings.port, access: settings.access, tls });
  return hmac(secretOf(dataDir), text);
}

function expectedConfigurationId(dataDir, response, tls = null) {
  const answer = bodyOf(response);
  const inspection = check(answer, 'firewall').details;
  const text = JSON.stringify({
    baseline: expectedBaseline(dataDir),
    target: answer.target,
    profiles: {
      manager: inspection.manager ?? null,
      profiles: inspection.active_profiles ?? null,
      zones: inspection.active_zones ?? null,
    },
    checked_at: answer.checked_at,
    tls: tls && {
      mode: tls.mode, domain: tls.domain, challenge: tls.challenge_method ?? 'dns-01', public_port: tls.public_https_port ?? null,
    },
  });
  return hmac(secretOf(dataDir), text);
}

const letsencrypt = (httpsPort) => ({
  mode: 'letsencrypt', domain, https_port: httpsPort, challenge_method: 'http-01',
  email: 'admin@ai.test', terms_accepted: true,
});

test('diagnostics: the plain case, ACME with HTTP-01, and a reverse proxy on the network', async (t) => {
  const { server, acme } = await setUp(t);
  const plain = await diagnose(server);
  assert.equal(plain.status, 200, plain.text);
  assert.deepEqual(Object.keys(plain.body), [
    'checked_at', 'expires_at', 'configuration_id', 'blocking', 'checks', 'target', 'program',
    'system_authorization_required', 'profile_choices', 'scope', 'installed_service', 'platform', 'reconnect_urls',
  ]);
  assert.deepEqual(checkCodes(plain), ['configuration', 'http_listener', 'firewall', 'internet']);
  assert.equal(plain.body.expires_at, plain.body.checked_at + 30);
  assert.ok(Math.abs(plain.body.checked_at - Date.now() / 1000) < 60);
  assert.equal(plain.body.blocking, false);
  assert.deepEqual(plain.body.target, { http_port: server.port, http_required: true, https_port: null, network: false });
  assert.deepEqual(check(plain, 'http_listener'), {
    code: 'http_listener', state: 'verified_local',
    details: { port: server.port, tcp_accepts: true, owner_confirmed: true, access: 'local' },
  });
  // The stand-in ufw is installed and active with no rules of its own.
  assert.equal(check(plain, 'firewall').details.manager, 'ufw', JSON.stringify(check(plain, 'firewall')));
  assert.deepEqual(check(plain, 'internet').details, {
    independent_client_required: true, router_changed: false, public_http_port: null,
    server_http_port: server.port, public_https_port: null, server_https_port: null,
  });
  assert.deepEqual(plain.body.reconnect_urls, [{ url: `http://127.0.0.1:${server.port}/settings`, scope: 'server_loopback' }]);
  assert.equal(plain.body.installed_service, false);
  assert.equal(plain.body.program, realpathSync(serverProgram));
  assert.match(plain.body.configuration_id, /^[0-9a-f]{64}$/);
  assert.equal(plain.body.configuration_id, expectedConfigurationId(server.dataDir, plain.body));

  const settings = { ...settingsOf(server.dataDir), access: 'network' };
  const tls = letsencrypt(server.port + 1);
  const acmeBody = { settings, tls };
  const acmeAnswer = await diagnose(server, acmeBody);
  assert.equal(acmeAnswer.status, 200, acmeAnswer.text);
  assert.deepEqual(checkCodes(acmeAnswer),
    ['configuration', 'https_port', 'dns', 'acme_outbound', 'http_listener', 'firewall', 'internet']);
  assert.equal(check(acmeAnswer, 'configuration').state, 'verified_local');
  assert.deepEqual(check(acmeAnswer, 'https_port').details, { port: server.port + 1, reason: null, not_yet_listening: true });
  assert.deepEqual(check(acmeAnswer, 'dns'), {
    code: 'dns', state: 'verified_local', details: { addresses: ['127.0.0.3', '127.0.0.9', '::1'], proves_correct_server: false },
  });
  assert.deepEqual(check(acmeAnswer, 'acme_outbound'), {
    code: 'acme_outbound', state: 'verified_local', details: { account_created: false, order_created: false },
  });
  assert.ok(acme.requests >= 1);
  // The listener check looks at the live settings, not the proposed ones.
  assert.equal(check(acmeAnswer, 'http_listener').details.access, 'local');
  assert.equal(check(acmeAnswer, 'internet').details.public_http_port, 80);
  assert.equal(check(acmeAnswer, 'internet').details.server_https_port, server.port + 1);
  assert.deepEqual(acmeAnswer.body.target, { http_port: server.port, http_required: true, https_port: server.port + 1, network: true });
  assert.deepEqual(acmeAnswer.body.reconnect_urls, [{ url: `https://${domain}:${server.port + 1}/settings`, scope: 'configured_https' }]);
  assert.equal(acmeAnswer.body.configuration_id, expectedConfigurationId(server.dataDir, acmeAnswer.body, tls));

  // A redirect from the directory, and a name that does not resolve, are "unknown".
  acme.status = 302;
  const unresolved = await diagnose(server, { settings, tls: { ...tls, domain: 'nowhere.test' } });
  assert.equal(unresolved.status, 200, unresolved.text);
  assert.equal(check(unresolved, 'acme_outbound').state, 'unknown');
  assert.deepEqual(check(unresolved, 'dns'), {
    code: 'dns', state: 'unknown', details: { addresses: null, proves_correct_server: false },
  });

  // A port another program holds on loopback is blocked in the local scope too.
  const held = await holdPort('127.0.0.1');
  t.after(() => held.close());
  const external = {
    mode: 'external', domain, https_port: held.port, public_https_port: 443,
    certificate_file: '/etc/ssl/ai.pem', key_file: '/etc/ssl/ai.key',
  };
  const taken = await diagnose(server, { tls: external });
  assert.equal(taken.status, 200, taken.text);
  assert.deepEqual(check(taken, 'https_port'), {
    code: 'https_port', state: 'blocked',
    details: { port: held.port, reason: 'HTTPS_PORT_UNAVAILABLE', not_yet_listening: true },
  });
  assert.equal(taken.body.blocking, true);
  assert.deepEqual(taken.body.target, { http_port: server.port, http_required: false, https_port: held.port, network: false });
  assert.deepEqual(taken.body.reconnect_urls, [{ url: `https://${domain}/settings`, scope: 'configured_https' }]);
  assert.equal(taken.body.configuration_id, expectedConfigurationId(server.dataDir, taken, external));

  const proxy = await diagnose(server, { settings, tls: { mode: 'reverse_proxy', domain, https_port: 443 } });
  assert.equal(proxy.status, 200, proxy.text);
  assert.deepEqual(check(proxy, 'configuration'), {
    code: 'configuration', state: 'blocked',
    details: { reason: 'REVERSE_PROXY_REQUIRES_LOCAL', access: 'network', http_port: server.port },
  });
  assert.equal(proxy.body.blocking, true);
  assert.deepEqual(checkCodes(proxy), ['configuration', 'https_port', 'dns', 'http_listener', 'firewall', 'internet']);
  assert.equal(check(proxy, 'https_port').state, 'verified_local');
});

test('diagnostics: refused bodies, and every tool hanging still ends within the probe limits', async (t) => {
  const { server } = await setUp(t, { ufwEnv: 'STANDIN_MODE=hang\n', firewallCmdEnv: 'STANDIN_HANG=1\n' });
  const settings = settingsOf(server.dataDir);
  const refused = [
    [{ unknown: true }, '422 INVALID_REQUEST'],
    [{ settings: { ...settings, extra: 1 } }, '422 INVALID_REQUEST'],
    [{ settings: { ...settings, port: 'x' } }, '422 INVALID_REQUEST'],
    [{ tls: { mode: 'external', domain, nonsense: 1 } }, '422 INVALID_REQUEST'],
    ['[]', '422 INVALID_REQUEST'],
    ['{', '400 INVALID_REQUEST'],
  ];
  const seen = [];
  for (const [body] of refused) {
    const answer = await diagnose(server, body);
    seen.push(`${JSON.stringify(body).slice(0, 30)} ${codeOf(answer)}`);
  }
  assert.deepEqual(seen, refused.map(([body, expected]) => `${JSON.stringify(body).slice(0, 30)} ${expected}`));
  const badTls = await diagnose(server, { tls: { mode: 'reverse_proxy', domain: 'no_dots' } });
  assert.equal(codeOf(badTls), '400 INVALID_DOMAIN');

  const started = Date.now();
  const runs = [diagnose(server), diagnose(server)];
  // Both slots are taken while the tools hang: a third run is refused at once.
  await new Promise((resolve) => setTimeout(resolve, 500));
  const third = await diagnose(server);
  assert.equal(codeOf(third), '429 NETWORK_CHECK_BUSY');
  assert.ok(Date.now() - started < 5000);
  const plan = await post(server, '/api/v1/network/firewall-plan', {
    diagnostic: {}, configuration_id: '0'.repeat(64), checked_at: Math.floor(Date.now() / 1000), profiles: ['Public'],
  });
  assert.equal(codeOf(plan), '429 NETWORK_CHECK_BUSY');
  for (const answer of await Promise.all(runs)) {
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual(check(answer, 'firewall'), {
      code: 'firewall', state: 'unknown',
      details: { manager: 'ufw', state: 'unknown', reason: 'FIREWALL_INSPECTION_UNAVAILABLE' },
    });
  }
  // firewall-cmd and ufw each hang until their 8 s limit.
  const elapsed = Date.now() - started;
  assert.ok(elapsed >= 15000 && elapsed < 22000, `${elapsed} ms`);
});

function planFiles(dataDir) {
  try {
    return readdirSync(join(dataDir, 'firewall-plans')).filter((n) => n.endsWith('.json')).sort();
  } catch {
    return [];
  }
}

function planMacText(plan) {
  const { id, expires_at, baseline, target, profiles, observed_profiles } = plan;
  return JSON.stringify({ id, expires_at, baseline, target, profiles, observed_profiles });
}

test('firewall plans: issued from a fresh diagnostic, stale ones refused, ten live at most', async (t) => {
  const { server } = await setUp(t, { ufwEnv: 'STANDIN_INACTIVE=1\n' });
  const dataDir = server.dataDir;
  const settings = { ...settingsOf(dataDir), access: 'network' };
  const diagnostic = { settings };
  const answer = (await diagnose(server, diagnostic)).body;
  assert.equal(check(answer, 'firewall').details.reason, 'FIREWALL_INACTIVE');

  // Refused requests write nothing.
  const now = Math.floor(Date.now() / 1000);
  const refusals = [
    [{ ...answer, checked_at: now - 31 }, ['Public'], '409 NETWORK_DIAGNOSTIC_STALE'],
    [{ ...answer, checked_at: now + 5 }, ['Public'], '409 NETWORK_DIAGNOSTIC_STALE'],
    [{ ...answer, configuration_id: 'f'.repeat(64) }, ['Public'], '409 NETWORK_DIAGNOSTIC_STALE'],
    [answer, [], '400 INVALID_FIREWALL_PLAN'],
    [answer, ['Public', 'Private', 'Domain', 'Public'], '400 INVALID_FIREWALL_PLAN'],
    [answer, ['public'], '400 INVALID_FIREWALL_PLAN'],
  ];
  for (const [used, profiles, code] of refusals) {
    assert.equal(codeOf(await requestPlan(server, diagnostic, used, profiles)), code, JSON.stringify(profiles));
  }
  // The body of another diagnostic does not match this one's identity.
  assert.equal(codeOf(await requestPlan(server, {}, answer)), '409 NETWORK_DIAGNOSTIC_STALE');
  const unknownKey = await post(server, '/api/v1/network/firewall-plan', {
    diagnostic, configuration_id: answer.configuration_id, checked_at: answer.checked_at, profiles: ['Public'], extra: 1,
  });
  assert.equal(codeOf(unknownKey), '422 INVALID_REQUEST');
  const brokenSettings = await requestPlan(server, { settings: { ...settings, port: -1 } }, answer);
  assert.equal(codeOf(brokenSettings), '422 INVALID_REQUEST');
  assert.deepEqual(planFiles(dataDir), []);

  const issued = await requestPlan(server, diagnostic, answer, ['Public', 'Public']);
  assert.equal(issued.status, 200, issued.text);
  const plan = issued.body;
  assert.deepEqual(Object.keys(plan), [
    'id', 'expires_at', 'target', 'profiles', 'scope', 'program', 'arguments', 'requires_local_administrator', 'execution',
  ]);
  assert.match(plan.id, /^[0-9a-f]{32}$/);
  assert.deepEqual(plan.arguments, ['--apply-network-plan', plan.id]);
  assert.deepEqual(plan.target, answer.target);
  assert.equal(plan.scope, 'all_remote_addresses');
  assert.equal(plan.program, answer.program);
  assert.equal(plan.requires_local_administrator, true);
  assert.equal(plan.execution, 'local_procedure');
  assert.ok(Math.abs(plan.expires_at - (Date.now() / 1000 + 300)) < 60);

  const folder = join(dataDir, 'firewall-plans');
  assert.equal(statSync(folder).mode & 0o777, 0o700);
  assert.ok(lstatSync(join(folder, 'configuration.lock')).isFile());
  assert.deepEqual(planFiles(dataDir), [`${plan.id}.json`]);
  const file = join(folder, `${plan.id}.json`);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  const stored = JSON.parse(readFileSync(file));
  assert.deepEqual(Object.keys(stored), ['id', 'expires_at', 'baseline', 'target', 'profiles', 'observed_profiles', 'mac']);
  assert.equal(stored.baseline, expectedBaseline(dataDir));
  assert.deepEqual(stored.observed_profiles, { manager: 'ufw', profiles: null, zones: null });
  assert.equal(stored.mac, hmac(secretOf(dataDir), planMacText(stored)));

  // Nine more are issued; the eleventh live plan is refused; an expired one makes room.
  for (let n = 0; n < 9; n += 1) {
    const fresh = (await diagnose(server, diagnostic)).body;
    assert.equal((await requestPlan(server, diagnostic, fresh)).status, 200);
  }
  assert.equal(planFiles(dataDir).length, 10);
  let fresh = (await diagnose(server, diagnostic)).body;
  assert.equal(codeOf(await requestPlan(server, diagnostic, fresh)), '429 FIREWALL_PLAN_LIMIT');
  assert.equal(planFiles(dataDir).length, 10);
  writeFileSync(file, JSON.stringify({ ...stored, expires_at: now - 10 }), { mode: 0o600 });
  assert.equal((await requestPlan(server, diagnostic, fresh)).status, 200);
  assert.equal(planFiles(dataDir).length, 10);
  assert.ok(!planFiles(dataDir).includes(`${plan.id}.json`));

  // A settings change between diagnostic and plan makes the diagnostic stale.
  rmSync(folder, { recursive: true });
  fresh = (await diagnose(server, diagnostic)).body;
  const live = settingsOf(dataDir);
  const saved = await fetch(`${server.base}/api/v1/settings`, {
    method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ ...live, name: 'Renamed' }),
  });
  assert.equal(saved.status, 200, await saved.text());
  assert.equal(codeOf(await requestPlan(server, diagnostic, fresh)), '409 NETWORK_DIAGNOSTIC_STALE');
  assert.deepEqual(planFiles(dataDir), []);
});

test('firewall plans: refused at once while another process holds the configuration lock', async (t) => {
  const { server } = await setUp(t);
  const first = await requestPlan(server, {}, (await diagnose(server)).body);
  assert.equal(first.status, 200, first.text);
  const lock = join(server.dataDir, 'firewall-plans', 'configuration.lock');
  const holder = spawn('flock', ['--exclusive', '--no-fork', lock, 'sh', '-c', 'echo held; exec sleep 60'], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => holder.kill('SIGKILL'));
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  const started = Date.now();
  const busy = await requestPlan(server, {}, (await diagnose(server)).body);
  assert.equal(codeOf(busy), '409 NETWORK_CONFIGURATION_BUSY');
  assert.ok(Date.now() - started < 3000);
  assert.deepEqual(planFiles(server.dataDir), [`${first.body.id}.json`]);
  holder.kill('SIGKILL');
  await new Promise((resolve) => holder.once('close', resolve));
  assert.equal((await requestPlan(server, {}, (await diagnose(server)).body)).status, 200);
});

test('firewall plans: a lock file that is a link or a folder is unsafe', async (t) => {
  const { server, work } = await setUp(t);
  const folder = join(server.dataDir, 'firewall-plans');
  const lock = join(folder, 'configuration.lock');
  mkdirSync(folder, { mode: 0o700 });
  const elsewhere = join(work, 'lock-target');
  writeFileSync(elsewhere, '');
  const shapes = [
    () => symlinkSync(elsewhere, lock),
    () => mkdirSync(lock),
    () => { writeFileSync(lock, ''); linkSync(lock, join(work, 'second-name')); },
  ];
  for (const make of shapes) {
    rmSync(lock, { recursive: true, force: true });
    make();
    const answer = (await diagnose(server)).body;
    assert.equal(codeOf(await requestPlan(server, {}, answer)), '400 FIREWALL_PLAN_UNSAFE');
    assert.deepEqual(planFiles(server.dataDir), []);
  }
});

test('diagnostics: the reconnect addresses of network access are the interfaces\' usable ones', async (t) => {
  const { server } = await setUp(t);
  // A veth pair in this test's network namespace; one end gets a global IPv4 and IPv6 address
  // and a link-local IPv6 one.
  const name = `kvd${process.pid % 100000}`;
  const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  ip('link', 'add', name, 'type', 'veth', 'peer', 'name', `${name}p`);
  t.after(() => ip('link', 'del', name));
  ip('addr', 'add', '10.77.0.5/24', 'dev', name);
  ip('-6', 'addr', 'add', '2001:db8:77::5/64', 'dev', name, 'nodad');
  ip('-6', 'addr', 'add', 'fe80::77:5/64', 'dev', name, 'nodad');
  ip('link', 'set', name, 'up');
  ip('link', 'set', `${name}p`, 'up');

  const settings = { ...settingsOf(server.dataDir), access: 'network' };
  const answer = await diagnose(server, { settings });
  assert.equal(answer.status, 200, answer.text);
  const port = server.port;
  assert.deepEqual(answer.body.reconnect_urls, [
    { url: `http://127.0.0.1:${port}/settings`, scope: 'server_loopback' },
    { url: `http://10.77.0.5:${port}/settings`, scope: 'server_interface' },
    { url: `http://[2001:db8:77::5]:${port}/settings`, scope: 'server_interface' },
  ]);
  assert.equal(answer.body.target.network, true);
});

test('diagnostics and plans need the scope "admin" once a password is set', async (t) => {
  const readKey = token();
  const adminKey = token();
  const dataDir = securedDataDir([{ key: readKey, scopes: ['read'] }, { key: adminKey, scopes: ['admin'] }]);
  const { server } = await setUp(t, { dataDir });
  const planBody = { diagnostic: {}, configuration_id: '0'.repeat(64), checked_at: 1, profiles: ['Public'] };
  for (const [path, body] of [['/api/v1/network/diagnostics', {}], ['/api/v1/network/firewall-plan', planBody]]) {
    assert.equal(codeOf(await post(server, path, body)), '401 ACCESS_DENIED', path);
    assert.equal(codeOf(await post(server, path, body, readKey)), '403 ACCESS_DENIED', path);
  }
  const answer = await post(server, '/api/v1/network/diagnostics', {}, adminKey);
  assert.equal(answer.status, 200, answer.text);
  assert.equal(answer.body.configuration_id, expectedConfigurationId(dataDir, answer));
  const plan = await post(server, '/api/v1/network/firewall-plan', {
    diagnostic: {}, configuration_id: answer.body.configuration_id, checked_at: answer.body.checked_at, profiles: ['Domain'],
  }, adminKey);
  assert.equal(plan.status, 200, plan.text);
  const stored = JSON.parse(readFileSync(join(dataDir, 'firewall-plans', `${plan.body.id}.json`)));
  assert.equal(stored.mac, hmac(secretOf(dataDir), planMacText(stored)));
});
