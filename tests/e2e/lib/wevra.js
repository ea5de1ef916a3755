// The stand-in catalog service (tests/standins/wevra/server.mjs) for end-to-end tests: a
// fixture tree made by the wevra-fixture program, the stand-in serving it over HTTPS on
// port 443 of the service host, and what a server under test needs to reach it.
//
// The server accepts only https://wevra.test on port 443, so these tests run inside the test
// network namespace (scripts/netns). Test files run side by side there, so each stand-in
// takes a loopback address of its own (127.x.y.z) and the server under test is started in
// a mount namespace whose /etc/hosts maps wevra.test to that address (`serverOptions()`).
import { spawn, execFileSync } from 'node:child_process';
import { randomInt } from 'node:crypto';
import { lookup } from 'node:dns/promises';
import { chmodSync, cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import { cpuProfile } from './inference.js';
import { securedDataDir } from './security.js';
import { buildDir } from './server.js';
import { certificateFor } from './test_ca.js';

export const wevraHost = 'wevra.test';
export const fixtureProgram = join(buildDir, 'tests', 'standins', 'wevra-fixture');
const serverScript = new URL('../../standins/wevra/server.mjs', import.meta.url).pathname;

const folders = new Set();
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
  for (const dir of folders) rmSync(dir, { recursive: true, force: true });
});

function ownedDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  folders.add(dir);
  return dir;
}

// Throws unless this process runs in the test network namespace: only the loopback
// interface, wevra.test resolving to 127.0.0.1, and root to take port 443.
export async function requireNamespace() {
  const others = Object.keys(networkInterfaces()).filter((name) => name !== 'lo');
  const resolved = await lookup(wevraHost, { family: 4 }).catch(() => null);
  if (others.length > 0 || resolved?.address !== '127.0.0.1' || process.getuid?.() !== 0) {
    throw new Error(
      'this test needs the test network namespace; run it through scripts/netns, e.g. ' +
        '`scripts/netns node --test tests/e2e/wevra_standin.test.js`',
    );
  }
}

// Runs wevra-fixture into a fresh folder (removed when the process ends). Options: models,
// engines, host, engineProgram, weights (file paths), signatures ('inline', 'url' or
// 'mixed'), skippedEntries (true). Returns { root, expected }: the folder and the parsed
// expected.json, the catalog {schema_version, program, offers} a client should build.
export function buildFixture({ models, engines, host, engineProgram, weights, signatures, skippedEntries = true } = {}) {
  const root = ownedDir('korvel-wevra-tree-');
  const args = ['--out', root];
  if (models !== undefined) args.push('--models', String(models));
  if (engines !== undefined) args.push('--engines', String(engines));
  if (host !== undefined) args.push('--host', host);
  if (engineProgram !== undefined) args.push('--engine-program', engineProgram);
  if (weights !== undefined) args.push('--weights', weights);
  if (signatures !== undefined) args.push('--signatures', signatures);
  if (!skippedEntries) args.push('--no-skipped-entries');
  execFileSync(fixtureProgram, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  return { root, expected: JSON.parse(readFileSync(join(root, 'expected.json'), 'utf8')) };
}

// Adds the capability revisions of one model subject to `root` (a folder from buildFixture,
// or a fresh one when absent) with `wevra-fixture --capabilities`. Options: model ('mini'),
// version (3), revisions (1), withdrawnAt, head (the head at start; the last revision by
// default), engineProgram, evidenceBytes (each evidence file padded to about this size).
// Returns { root, key (the subject as /heads names it), folder (the
// subject's answers), subject (its subject.json) }.
export function buildCapabilities(root, { model = 'mini', version = 3, revisions = 1, withdrawnAt, head, engineProgram, evidenceBytes } = {}) {
  const tree = root ?? ownedDir('korvel-wevra-tree-');
  const args = ['--capabilities', '--out', tree, '--model', model, '--version', String(version), '--revisions', String(revisions)];
  if (withdrawnAt !== undefined) args.push('--withdrawn-at', String(withdrawnAt));
  if (head !== undefined) args.push('--head', String(head));
  if (engineProgram !== undefined) args.push('--engine-program', engineProgram);
  if (evidenceBytes !== undefined) args.push('--evidence-bytes', String(evidenceBytes));
  execFileSync(fixtureProgram, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  const key = `${model}/${version}/linux/x86_64`;
  const folder = join(tree, 'capability-answers', model, String(version), 'linux', 'x86_64');
  return { root: tree, key, folder, subject: JSON.parse(readFileSync(join(folder, 'subject.json'), 'utf8')) };
}

// Puts the model and engine offers of a capability set (buildCapabilities) into `dataDir`
// as installed components, their files at the offers' modes. Returns { model, engine }: the
// two offers.
export function installCapabilitySet(dataDir, set) {
  const installed = join(set.folder, 'installed');
  const model = JSON.parse(readFileSync(join(installed, 'model-offer.json'), 'utf8'));
  const engine = JSON.parse(readFileSync(join(installed, 'engine-offer.json'), 'utf8'));
  for (const [offer, kind, files] of [[model, 'models', 'model'], [engine, 'engines', 'engine']]) {
    const folder = join(dataDir, kind, offer.id);
    rmSync(folder, { recursive: true, force: true });
    mkdirSync(folder, { recursive: true });
    cpSync(join(installed, files), folder, { recursive: true });
    for (const artifact of offer.artifacts) chmodSync(join(folder, artifact.path), artifact.mode ?? 0o644);
    writeFileSync(join(folder, 'offer.json'), JSON.stringify(offer, null, 2));
  }
  return { model, engine };
}

// A data directory with one key `key` (scopes "admin" and "inference") and the capability
// sets installed (installCapabilitySet), each model profiled on the CPU with its engine.
// Returns the folder and the profiles by model id.
export function capabilityDataDir(key, sets) {
  const dataDir = securedDataDir([{ key, scopes: ['admin', 'inference'] }]);
  const profiles = {};
  for (const set of sets) {
    const { model, engine } = installCapabilitySet(dataDir, set);
    profiles[model.id] = cpuProfile(engine.id);
  }
  writeFileSync(join(dataDir, 'profiles.json'), JSON.stringify(profiles, null, 2));
  return { dataDir, profiles };
}

// Bodies for a knob's `body` at the JSON reader's edges. `withRepeatedKey`: the JSON text of
// an object with `"key": first` put before its own members, so the key repeats and its own
// (last) value is the one that holds. `nestedListing`: a listing envelope nested `depth`
// levels deep, the envelope itself counting as one ("data" holds arrays within arrays).
export function withRepeatedKey(text, key, first) {
  const at = text.indexOf('{') + 1;
  const empty = /^\s*\}/.test(text.slice(at));
  return `${text.slice(0, at)}${JSON.stringify(key)}:${JSON.stringify(first)}${empty ? '' : ','}${text.slice(at)}`;
}
export function nestedListing(depth) {
  return `{"schemaVersion":"1.0","data":${'['.repeat(depth - 1)}${']'.repeat(depth - 1)}}`;
}

// 50 ASCII letters and digits, the shipped credential's form.
export function newCredential() {
  const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  return Array.from({ length: 50 }, () => letters[randomInt(letters.length)]).join('');
}

// A folder holding `wevra-credential`, for CREDENTIALS_DIRECTORY.
function credentialsDir(credential) {
  const dir = ownedDir('korvel-credentials-');
  writeFileSync(join(dir, 'wevra-credential'), credential, { mode: 0o600 });
  return dir;
}

function randomLoopback() {
  return `127.${randomInt(1, 255)}.${randomInt(0, 256)}.${randomInt(1, 255)}`;
}

class Wevra {
  constructor(child, { address, controlPort, caFile, credential, work }) {
    this.child = child;
    this.address = address;
    this.controlPort = controlPort;
    this.caFile = caFile;
    this.credential = credential;
    this.work = work;
    this.url = `https://${wevraHost}`;
    this.host = wevraHost;
    this.port = 443;
  }

  async #control(method, path, body) {
    const response = await fetch(`http://127.0.0.1:${this.controlPort}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`stand-in control ${method} ${path}: ${response.status} ${text}`);
    return text === '' ? undefined : JSON.parse(text);
  }

  // Knobs by path: { status, headers (a null value leaves that header out), body (a Buffer
  // or text; sent as base64), padTo, flipByteAt, ignoreRange, stallHeadMs, stallAfterBytes,
  // stallMs, bytesPerSecond, closeAfterBytes }.
  setKnob(path, knob) {
    const { body, ...rest } = knob;
    const wire = body === undefined ? rest : { ...rest, body: Buffer.from(body).toString('base64') };
    return this.#control('POST', '/knobs', { path, ...wire });
  }
  clearKnob(path) {
    return this.#control('POST', '/knobs', { path });
  }
  knobs() {
    return this.#control('GET', '/knobs');
  }
  clearKnobs() {
    return this.#control('DELETE', '/knobs');
  }
  // One entry per request: { path, query, credential ('matched', 'wrong' or 'absent'),
  // range, ifNoneMatch, status, receivedMs, endedMs (the stand-in's monotonic clock) }.
  log() {
    return this.#control('GET', '/log');
  }
  clearLog() {
    return this.#control('DELETE', '/log');
  }
  // Moves the head of a capability subject ("model/version/platform/architecture") to
  // `revision` (null: the service has none).
  setHead(subject, revision) {
    return this.#control('POST', '/heads', { subject, revision });
  }

  // What startServer needs for a server that talks to this stand-in: env with SSL_CERT_FILE
  // (the test authority) and CREDENTIALS_DIRECTORY (holding `wevra-credential`, this
  // stand-in's credential unless another is given), and `wrap`, which starts the server in
  // a mount namespace whose /etc/hosts maps wevra.test to this stand-in. Another wrap
  // composes by putting its command before or after this one.
  serverOptions({ credential = this.credential, env = process.env } = {}) {
    const hosts = join(this.work, 'hosts');
    writeFileSync(hosts, `127.0.0.1\tlocalhost\n${this.address}\t${wevraHost}\n::1\tlocalhost\n`);
    return {
      env: { ...env, SSL_CERT_FILE: this.caFile, CREDENTIALS_DIRECTORY: credentialsDir(credential) },
      wrap: () => ['unshare', '--mount', '--', 'sh', '-c', 'mount --bind "$0" /etc/hosts && exec "$@"', hosts],
    };
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    await this.exited;
  }
}

// Starts the stand-in on port 443 of a loopback address of its own, serving `tree` (a
// folder from buildFixture) and expecting `credential` (a new one by default) on the
// listings. Resolves once it listens.
// `certificate` ({ certFile, keyFile } from test_ca.js) replaces the one for wevra.test.
export async function startWevra({ tree, credential = newCredential(), certificate } = {}) {
  await requireNamespace();
  const { caFile, certFile, keyFile } = { ...certificateFor(wevraHost), ...certificate };
  const work = ownedDir('korvel-wevra-');
  mkdirSync(join(work, 'credential'));
  const credentialFile = join(work, 'credential', 'wevra-credential');
  writeFileSync(credentialFile, credential, { mode: 0o600 });
  for (let attempt = 1; ; attempt += 1) {
    const address = randomLoopback();
    const started = await startOnce(address, [
      '--root', tree, '--cert', certFile, '--key', keyFile, '--credential-file', credentialFile,
      '--host', address, '--port', '443', '--control', '0',
    ]);
    if (started.controlPort !== undefined) {
      const wevra = new Wevra(started.child, { address, controlPort: started.controlPort, caFile, credential, work });
      wevra.exited = started.exited;
      return wevra;
    }
    if (!started.taken || attempt === 20) throw new Error(`the stand-in catalog service did not start:\n${started.stderr}`);
  }
}

function startOnce(address, args) {
  const child = spawn(process.execPath, [serverScript, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  const exited = new Promise((resolve) => child.on('close', () => {
    running.delete(child);
    resolve();
  }));
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      stdout += d;
      const ready = /^WEVRA_READY address=\S+ port=443 control=(\d+)$/m.exec(stdout);
      if (ready) resolve({ child, exited, controlPort: Number(ready[1]) });
    });
    exited.then(() => resolve({ taken: stderr === 'ADDRESS_IN_USE\n', stderr: stderr || `exited (${address})` }));
  });
}
