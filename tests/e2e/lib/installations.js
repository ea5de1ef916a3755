// What the installation tests share: an administration caller with a client key, a stand-in
// catalog service offering one model and one engine, a secured data directory, and waiting
// for an operation to end.
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { securedDataDir, token } from './security.js';
import { buildDir, startServer, tempDir, waitUntil } from './server.js';
import { buildFixture, startWevra } from './wevra.js';

// call(server, method, path, body) → { status, text, body } with `key` as the bearer token.
export function caller(key) {
  return async (server, method, path, body) => {
    const response = await fetch(`${server.base}${path}`, {
      method,
      headers: { authorization: `Bearer ${key}`, ...(method === 'GET' ? {} : { 'content-type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, text, body: text === '' ? null : JSON.parse(text) };
  };
}

// The operation once it no longer runs.
export async function operationEnded(call, server, id, timeoutMs = 60000) {
  let operation;
  await waitUntil(async () => {
    operation = (await call(server, 'GET', '/api/v1/operations')).body.data.find((o) => o.id === id);
    return operation.status !== 'running';
  }, () => `operation ${id} ending: ${JSON.stringify(operation)}`, timeoutMs);
  return operation;
}

// The stand-in catalog with one model (1 MiB of random weights unless `weights` names a
// file) and one engine (the stand-in engine unless `engineProgram` names one), a data
// directory with a key of `scopes`, and start({ env, wrap }) that starts servers on it; all
// stopped after the test. `wrap(options)` gets the catalog's server options and returns the
// wrap to use.
export async function catalogSetUp(t, { scopes = ['admin', 'download', 'read'], engineProgram, weights } = {}) {
  if (weights === undefined) {
    weights = join(tempDir('korvel-weights-'), 'weights.gguf');
    writeFileSync(weights, randomBytes(1 << 20));
  }
  const fixture = buildFixture({
    models: 1,
    engines: 1,
    skippedEntries: false,
    engineProgram: engineProgram ?? join(buildDir, 'tests', 'standins', 'llama-server'),
    weights,
  });
  const wevra = await startWevra({ tree: fixture.root });
  const key = token();
  const dataDir = securedDataDir([{ key, scopes }]);
  const servers = [];
  const start = async ({ env = {}, wrap } = {}) => {
    const options = wevra.serverOptions();
    const server = await startServer({
      dataDir,
      env: { ...options.env, ...env },
      wrap: wrap ? wrap(options) : options.wrap,
    });
    servers.push(server);
    return server;
  };
  t.after(async () => {
    for (const server of servers) await server.stop();
    await wevra.stop();
  });
  return {
    fixture,
    wevra,
    dataDir,
    start,
    call: caller(key),
    key,
    model: fixture.expected.offers.find((o) => o.kind === 'model'),
    engine: fixture.expected.offers.find((o) => o.kind === 'engine'),
  };
}

// The catalog's server options with a tmpfs of `bytes` mounted over `folder` as well, in the
// server's own mount namespace only.
export const withTmpfs = (folder, bytes) => (options) => () => [
  'unshare', '--mount', '--', 'sh', '-c',
  'mount --bind "$0" /etc/hosts && mount -t tmpfs -o size="$1" tmpfs "$2" && shift 2 && exec "$@"',
  options.wrap()[6], String(bytes), folder,
];

// A component-storage record naming `root` as the storage root.
export function writeLayout(dataDir, root, revision) {
  const layout = { revision, root, locations: {}, transaction: null };
  writeFileSync(join(dataDir, 'component-storage.json'), JSON.stringify(layout), { mode: 0o600 });
}
