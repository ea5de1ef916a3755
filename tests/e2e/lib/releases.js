// Release documents for the stand-in release service (the stand-in catalog service serves
// them from a folder): the channel's latest-release listing and a signed manifest, signed at
// test time with `minisign` and the release key pair the test build made, and the few calls
// the update tests make of the server.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { buildDir, tempDir } from './server.js';

export const releaseSecretKey = join(buildDir, 'release-test.key');
export const makeRelease = new URL('../../../packaging/make-release', import.meta.url).pathname;
export const listingPath = (channel) => `/downloads/ai-server/${channel}/latest.json`;
export const manifestPath = (version) => `/distribution/ai-server/releases/${version}/linux-x86_64-deb.json`;

// A minisign key pair of its own (no password): { secret, public }.
export function otherKeyPair() {
  const dir = tempDir('korvel-release-key-');
  const pair = { secret: join(dir, 'other.key'), public: join(dir, 'other.pub') };
  execFileSync('minisign', ['-G', '-W', '-f', '-p', pair.public, '-s', pair.secret], { stdio: 'ignore' });
  return pair;
}

// The minisign signature text (base64 of the signature file) of `bytes`, by the build's
// release test key unless another secret key is given.
export function sign(bytes, secretKey = releaseSecretKey) {
  const dir = tempDir('korvel-sign-');
  const file = join(dir, 'signed');
  writeFileSync(file, bytes);
  execFileSync('minisign', ['-S', '-s', secretKey, '-m', file, '-x', `${file}.minisig`], { stdio: 'ignore' });
  return readFileSync(`${file}.minisig`).toString('base64');
}

export function release(version, fields = {}) {
  return {
    schema_version: 1,
    product: 'AI-Server',
    version,
    channel: /-/.test(version) ? 'development' : 'stable',
    target: 'linux-x86_64-deb',
    package_format: 'deb',
    size: 123456,
    sha256: 'a'.repeat(64),
    signature: sign(`package ${version}`),
    minimum_updater_protocol: 2,
    configuration_schema: 1,
    rollback_compatible: true,
    ...fields,
  };
}

export function put(root, path, value) {
  const file = join(root, path);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, typeof value === 'string' ? value : JSON.stringify(value));
}

export const packagePath = (channel, version) => `/downloads/ai-server/${channel}/${version}/linux-x86_64-deb`;

// A release tree: the channel's listing and the signed manifest of `version`. `secretKey`
// signs the manifest with another key. With `pkg` (a package file) the package is published
// at its route by packaging/make-release, which writes the manifest of that very package
// (`manifest` changes do not apply then; `listing` members are still merged in).
export function publish(root, version, { channel = 'stable', listing = {}, manifest = {}, secretKey, pkg } = {}) {
  if (pkg !== undefined) {
    execFileSync(makeRelease, ['--package', pkg, '--secret-key', secretKey ?? releaseSecretKey, '--version', version,
      '--channel', channel, '--notes', `release ${version}`, '--out', root], { stdio: ['ignore', 'ignore', 'pipe'] });
    const index = join(root, listingPath(channel));
    put(root, listingPath(channel), { ...JSON.parse(readFileSync(index, 'utf8')), ...listing });
    const signed = JSON.parse(readFileSync(join(root, manifestPath(version)), 'utf8'));
    return JSON.parse(Buffer.from(signed.manifest, 'base64').toString('utf8'));
  }
  const body = release(version, manifest);
  const bytes = JSON.stringify(body);
  put(root, manifestPath(version), { manifest: Buffer.from(bytes).toString('base64'), signature: sign(bytes, secretKey) });
  put(root, listingPath(channel), {
    version,
    notes: { summary: `release ${version}` },
    downloads: { 'linux-x86_64-deb': { signature: body.signature, size: body.size } },
    ...listing,
  });
  return body;
}

const json = { 'content-type': 'application/json' };

// One request; the body parsed when there is one.
export async function call(server, method, path, body, headers = {}) {
  const response = await fetch(`${server.base}${path}`, {
    method,
    headers: body === undefined ? headers : { ...json, ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : undefined };
}

export const errorCode = (answer) => answer.body?.error?.code;
