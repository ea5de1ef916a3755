// The chat program's server client through Debian's tinyproxy (absolute-form http, CONNECT
// for https, Basic credentials) and microsocks (SOCKS5, names resolved here or by the proxy),
// to a server on a non-loopback address: the proxies, the server and chat_core_helper share
// a network namespace of their own, nested in the test one, with an interface holding
// 192.0.2.1 (named remote.test there). Loopback servers are reached direct whatever the
// variables say, and nothing but the proxy's own credentials ever reaches it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { ChatCore } from './lib/chat_core.js';
import { tempDir } from './lib/server.js';
import { certificateFor } from './lib/test_ca.js';

const here = dirname(fileURLToPath(import.meta.url));

// A child holding a network and mount namespace: loopback up, korvel0 (a dummy interface,
// or a bridge without ports where the kernel has no dummy module) with 192.0.2.1, and
// /etc/hosts naming remote.test. `run` starts a program inside it.
async function namespace(t, dir) {
  const hosts = join(dir, 'hosts');
  writeFileSync(hosts, '127.0.0.1\tlocalhost\n::1\tlocalhost\n192.0.2.1\tremote.test\n');
  const script = [
    'ip link set lo up',
    '(ip link add korvel0 type dummy 2>/dev/null || ip link add korvel0 type bridge)',
    'ip address add 192.0.2.1/24 dev korvel0',
    'ip link set korvel0 up',
    'mount --bind "$0" /etc/hosts',
    'echo ready',
    'exec sleep 3600',
  ].join(' && ');
  const holder = spawn('unshare', ['--net', '--mount', '--propagation', 'private', '--', 'sh', '-c', script, hosts], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const children = [holder];
  t.after(() => { for (const child of children.reverse()) child.kill('SIGKILL'); });
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', (d) => String(d).includes('ready') && resolve());
    holder.on('exit', (code) => reject(new Error(`namespace holder ended (${code})`)));
  });
  const wrap = ['nsenter', '-t', String(holder.pid), '-n', '-m', '--'];
  return {
    wrap,
    run(program, args, options = {}) {
      const child = spawn(wrap[0], [...wrap.slice(1), program, ...args], { stdio: ['ignore', 'pipe', 'pipe'], ...options });
      children.push(child);
      child.output = '';
      child.stdout.on('data', (d) => (child.output += d));
      child.stderr.on('data', (d) => (child.output += d));
      return child;
    },
  };
}

// Waits until `probe()` is true (a few seconds at most).
async function until(probe, what) {
  for (let i = 0; i < 200; i++) {
    if (probe()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`waited in vain for ${what}`);
}

// The hosts the proxies were asked to reach, read from their logs.
function tinyproxyTargets(log) {
  return [...log.matchAll(/Request \(file descriptor \d+\): (\S+) (\S+) HTTP/g)].map(([, method, target]) => `${method} ${target}`);
}
function microsocksTargets(output) {
  return [...output.matchAll(/connected to (\S+)/g)].map(([, target]) => target);
}
const loopbackTarget = /(^|\/\/|\s)(localhost|127\.|\[?::1\]?)/i;

test('through tinyproxy and microsocks to a server off loopback; loopback always direct', async (t) => {
  const dir = tempDir();
  const ns = await namespace(t, dir);
  const certificate = certificateFor('remote.test');
  const server = ns.run(process.execPath, [join(here, 'lib', 'recording_server.js'), '192.0.2.1', certificate.certFile, certificate.keyFile]);
  await until(() => server.output.includes('\n'), 'the recording server');
  const ports = JSON.parse(server.output.split('\n')[0]);
  const requests = () => server.output.split('\n').slice(1).filter(Boolean).map((line) => JSON.parse(line));

  const tinyLog = join(dir, 'tinyproxy.log');
  writeFileSync(join(dir, 'tinyproxy.conf'), [
    'Port 3128', 'Listen 127.0.0.1', 'Timeout 30', `LogFile "${tinyLog}"`, 'LogLevel Info',
    'MaxClients 20', 'Allow 127.0.0.1', 'BasicAuth korvel s3cret', 'DisableViaHeader Yes', '',
  ].join('\n'));
  const tiny = ns.run('tinyproxy', ['-d', '-c', join(dir, 'tinyproxy.conf')]);
  const socks = ns.run('microsocks', ['-i', '127.0.0.1', '-p', '1080', '-u', 'korvel', '-P', 's3cret']);
  const openSocks = ns.run('microsocks', ['-i', '127.0.0.1', '-p', '1081']);
  const tinyText = () => { try { return readFileSync(tinyLog, 'utf8'); } catch { return ''; } };
  await until(() => tinyText().includes('Accepting connections'), 'tinyproxy');

  const base = { ...process.env, SSL_CERT_FILE: certificate.caFile };
  for (const name of ['HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'NO_PROXY', 'http_proxy', 'https_proxy', 'all_proxy', 'no_proxy']) delete base[name];
  // One helper per set of variables; `send` gives the models' ids or the error's code.
  const through = async (env, url, key = 'the-client-key') => {
    const core = new ChatCore({ env: { ...base, ...env }, wrap: ns.wrap });
    t.after(() => core.close());
    const built = await core.call('build_http_client', { connection: { id: 'c', url, has_key: key !== '', remembered: false }, key });
    if ('error' in built) return built.error.code;
    const answer = await core.call('send_bounded_request', { method: 'GET', path: '/v1/models' });
    return 'ok' in answer ? answer.ok.data.map((m) => m.id).join() : answer.error.code;
  };
  const remoteHttp = `http://remote.test:${ports.http}`;
  const remoteHttps = `https://remote.test:${ports.https}`;
  const tinyproxy = { HTTP_PROXY: 'http://korvel:s3cret@127.0.0.1:3128', https_proxy: 'http://korvel:s3cret@127.0.0.1:3128' };

  // tinyproxy: an http request in absolute form, an https one through a tunnel.
  assert.equal(await through(tinyproxy, remoteHttp), 'http-model');
  assert.equal(await through(tinyproxy, remoteHttps), 'https-model');
  assert.deepEqual(tinyproxyTargets(tinyText()), [`GET http://remote.test:${ports.http}/v1/models`, `CONNECT remote.test:${ports.https}`]);
  // The server saw the key, never the proxy's credentials.
  for (const request of requests()) {
    assert.deepEqual(request.headers.filter(([name]) => /^(authorization|proxy-authorization)$/i.test(name)), [['Authorization', 'Bearer the-client-key']]);
  }
  const seen = requests().length;
  // Refused or missing credentials, and a line break in them, go no further than the proxy
  // (which answers a wrong password with a 401 of its own, a reply like any other for http).
  assert.equal(await through({ ALL_PROXY: 'http://korvel:wrong@127.0.0.1:3128' }, remoteHttps), 'SERVER_UNREACHABLE');
  assert.equal(await through({ ALL_PROXY: 'http://127.0.0.1:3128' }, remoteHttp), 'SERVER_UNREACHABLE');
  assert.equal(await through({ ALL_PROXY: 'http://korvel:wrong@127.0.0.1:3128' }, remoteHttp), 'INVALID_SERVER_RESPONSE');
  assert.equal(await through({ all_proxy: 'http://korvel:s3cret%0D%0AX-Injected:%201@127.0.0.1:3128' }, remoteHttps), 'SERVER_UNREACHABLE');
  // A key with a line break never reaches a header.
  assert.equal(await through(tinyproxy, remoteHttp, 'key\r\nX-Injected: 1'), 'INVALID_CLIENT_KEY');
  assert.equal(requests().length, seen);
  assert.doesNotMatch(tinyText(), /X-Injected/);

  // microsocks: with a password, names resolved here (socks5) or by the proxy (socks5h).
  assert.equal(await through({ ALL_PROXY: 'socks5://korvel:s3cret@127.0.0.1:1080' }, remoteHttp), 'http-model');
  assert.equal(await through({ ALL_PROXY: 'socks5h://korvel:s3cret@127.0.0.1:1080' }, remoteHttps), 'https-model');
  assert.equal(await through({ HTTPS_PROXY: 'socks5h://127.0.0.1:1081' }, remoteHttps), 'https-model');
  assert.equal(await through({ ALL_PROXY: 'socks5h://korvel:wrong@127.0.0.1:1080' }, remoteHttps), 'SERVER_UNREACHABLE');
  assert.deepEqual(microsocksTargets(socks.output), [`192.0.2.1:${ports.http}`, `remote.test:${ports.https}`]);
  assert.deepEqual(microsocksTargets(openSocks.output), [`remote.test:${ports.https}`]);

  // Through either proxy: an untrusted certificate is refused, a closed port unreachable.
  const untrusting = { ...tinyproxy, SSL_CERT_FILE: '/nonexistent/ca.pem' };
  assert.equal(await through(untrusting, remoteHttps), 'SERVER_TLS_REJECTED');
  assert.equal(await through({ ALL_PROXY: 'socks5h://127.0.0.1:1081', SSL_CERT_FILE: '/nonexistent/ca.pem' }, remoteHttps), 'SERVER_TLS_REJECTED');
  assert.equal(await through(tinyproxy, 'https://remote.test:9'), 'SERVER_UNREACHABLE');
  assert.equal(await through({ ALL_PROXY: 'socks5h://127.0.0.1:1081' }, 'http://remote.test:9'), 'SERVER_UNREACHABLE');

  // A proxy of another scheme is never passed by; NO_PROXY sends the server direct.
  const before = requests().length;
  assert.equal(await through({ HTTPS_PROXY: 'https://127.0.0.1:3128' }, remoteHttps), 'SERVER_UNREACHABLE');
  assert.equal(await through({ ALL_PROXY: 'socks4://127.0.0.1:1081' }, remoteHttp), 'SERVER_UNREACHABLE');
  assert.equal(requests().length, before);
  const proxied = tinyproxyTargets(tinyText()).length;
  assert.equal(await through({ ...tinyproxy, NO_PROXY: 'example.org, .remote.test' }, remoteHttps), 'https-model');

  // Loopback goes direct with every variable set and NO_PROXY naming nothing of it.
  const everything = { ...tinyproxy, ALL_PROXY: 'socks5h://127.0.0.1:1081', no_proxy: 'example.org' };
  assert.equal(await through(everything, `http://127.0.0.1:${ports.loopback}`), 'loopback-model');
  assert.equal(await through(everything, `http://localhost:${ports.loopback}`), 'loopback-model');
  assert.equal(await through({ ALL_PROXY: 'socks5h://127.0.0.1:1081' }, `http://localhost:${ports.loopback}`), 'loopback-model');
  assert.equal(requests().filter((r) => r.listener === 'loopback').length, 3);
  assert.equal(tinyproxyTargets(tinyText()).length, proxied);
  for (const target of [...tinyproxyTargets(tinyText()), ...microsocksTargets(socks.output), ...microsocksTargets(openSocks.output)])
    assert.doesNotMatch(target, loopbackTarget);
  assert.equal(tiny.exitCode, null, tiny.output);
});
