// Debian packages of the system for the update tests: the packages scripts/package makes of
// the test build (this version, and with KORVEL_PACKAGE_NEXT=1 its -next server and updater
// as the next version), with their real maintainer scripts, published as signed releases by
// packaging/make-release and installed by the real dpkg of an installed system
// (lib/installed_system.js) whose installation folder was left to it.
//
// A package that must differ (another chat program, a tampered bundle, a failing script) is
// derived from a real one: unpacked with dpkg-deb, changed, packed again.
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { buildDir, tempDir } from './server.js';
import { publish } from './releases.js';

export const installFolder = '/usr/lib/korvel-ai-server';
// Where an upgrade by hand's preinst backs the installed programs up.
export const packageBackup = '/var/lib/korvel-ai-updater/tmp/package-backup';
const top = new URL('../../..', import.meta.url).pathname;

const cacheEntry = (name) => {
  const match = readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8').match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'));
  return match ? match[1] : '';
};

// The built programs' version and the next one the test build linked.
export const currentVersion = execFileSync(join(buildDir, 'ai-updater', 'korvel-ai-updater'), ['--version'], {
  encoding: 'utf8',
}).trim();
export const nextVersion = cacheEntry('KORVEL_TEST_NEXT_VERSION');

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const made = {};
// The package scripts/package makes of the test build, once per test file: its path. With
// `next` the package of the build's next version. Test files packing at once take turns:
// each run builds its targets first, and two builds in one folder at once do not mix.
export function testPackage({ next = false } = {}) {
  const key = next ? 'next' : 'current';
  if (!made[key]) {
    const out = tempDir('korvel-deb-');
    try {
      made[key] = execFileSync('flock', [join(buildDir, 'package.lock'), join(top, 'scripts', 'package'), buildDir], {
        env: { ...process.env, KORVEL_PACKAGE_OUT: out, KORVEL_PACKAGE_NEXT: next ? '1' : '' },
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'pipe'],
      }).trim();
    } catch (error) {
      throw new Error(`scripts/package of the ${key} version failed: ${error.stderr || error.message}`);
    }
  }
  return made[key];
}

// A copy of the package `pkg` after `change(root)` ran on its unpacked tree (control files
// in root/DEBIAN, programs in root/usr/lib/korvel-ai-server): its path.
export function repackage(pkg, change) {
  const root = join(tempDir('korvel-repack-'), 'root');
  execFileSync('dpkg-deb', ['--raw-extract', pkg, root]);
  change(root);
  const path = join(tempDir('korvel-deb-'), pkg.split('/').pop());
  execFileSync('dpkg-deb', ['--root-owner-group', '-Zgzip', '-z1', '--build', root, path], { stdio: ['ignore', 'ignore', 'pipe'] });
  rmSync(root, { recursive: true, force: true });
  return path;
}

// In an unpacked package tree: the bundle's entry of the program `name` names its bytes now.
export function rebundle(root, name) {
  const folder = join(root, installFolder);
  const path = join(folder, 'bundle.json');
  const bundle = JSON.parse(readFileSync(path, 'utf8'));
  bundle.components.find((c) => c.name === name).sha256 = sha256(readFileSync(join(folder, name)));
  writeFileSync(path, JSON.stringify(bundle));
}

// The files of an unpacked package's installation folder by name: their bytes' SHA-256.
const programHashes = (root) => Object.fromEntries(['korvel-ai-server', 'korvel-ai-updater', 'korvel-ai-chat', 'bundle.json']
  .map((name) => [name, sha256(readFileSync(join(root, installFolder, name)))]));

// The files of the package `pkg`'s installation folder by name: their bytes' SHA-256.
export function packagePrograms(pkg) {
  const root = tempDir('korvel-unpacked-');
  execFileSync('dpkg-deb', ['--extract', pkg, root]);
  const programs = programHashes(root);
  rmSync(root, { recursive: true, force: true });
  return programs;
}

// A package derived from `pkg`: { path, programs } where `programs` maps each file of the
// installation folder to its bytes' SHA-256. `chat` names a chat program to pack in place of
// the built one (the bundle names it); `bundle` changes the manifest (a function of it; a
// string result is written as it is); `preinstFails` makes the preinst fail at once.
export function derivedPackage(pkg, { chat, bundle: changeBundle, preinstFails = false } = {}) {
  let programs;
  const path = repackage(pkg, (root) => {
    const folder = join(root, installFolder);
    if (chat) {
      writeFileSync(join(folder, 'korvel-ai-chat'), readFileSync(chat));
      rebundle(root, 'korvel-ai-chat');
    }
    if (changeBundle) {
      const manifest = changeBundle(JSON.parse(readFileSync(join(folder, 'bundle.json'), 'utf8')));
      writeFileSync(join(folder, 'bundle.json'), typeof manifest === 'string' ? manifest : JSON.stringify(manifest));
    }
    if (preinstFails) {
      const preinst = join(root, 'DEBIAN', 'preinst');
      const text = readFileSync(preinst, 'utf8');
      if (!/^set -e$/m.test(text)) throw new Error('the preinst has no "set -e" line to fail after');
      writeFileSync(preinst, text.replace(/^set -e$/m, 'set -e\necho "preinst fails as asked" >&2\nexit 1'));
    }
    programs = programHashes(root);
  });
  return { path, programs };
}

// Publishes the package as the release `version` in a release service folder (the signed
// manifest of that very package, the channel's listing naming it); the manifest read back.
export function publishUpdatePackage(root, version, pkg, options = {}) {
  return publish(root, version, { ...options, pkg: pkg.path ?? pkg });
}

// Makes the installed system's installation folder dpkg's: the programs the harness mounted
// there are taken away (the folder stays, root's), and dpkg's log goes to a tmpfs of the
// namespace, so nothing of the machine changes.
export async function leaveInstallationToDpkg(system) {
  const result = await system.run(['sh', '-c', [
    // The server's place may hold mounts one over another.
    `for f in ${installFolder}/*; do while mountpoint -q "$f"; do umount "$f" || exit 1; done; done`,
    `rm -f ${installFolder}/*`,
    'mount -t tmpfs tmpfs /var/log',
  ].join(' && ')]);
  if (result.code !== 0) throw new Error(`the installation folder stays the harness's: ${result.stderr}`);
}

// Installs the package with the namespace's real dpkg (as the worker does when
// `commonUpdate`): { code, stdout, stderr }.
export function installPackage(system, pkg, { commonUpdate = false } = {}) {
  return dpkg(system, ['--force-confold', '--install', pkg.path ?? pkg], { commonUpdate });
}

// The namespace's dpkg with `args`, in the environment the worker gives it (with
// KORVEL_COMMON_UPDATE=1 when `commonUpdate`): { code, stdout, stderr }.
export function dpkg(system, args, { commonUpdate = false, timeoutMs = 120000 } = {}) {
  return system.run(['/usr/bin/dpkg', ...args], {
    env: {
      PATH: '/usr/sbin:/usr/bin:/sbin:/bin',
      LC_ALL: 'C.UTF-8',
      DEBIAN_FRONTEND: 'noninteractive',
      ...(commonUpdate ? { KORVEL_COMMON_UPDATE: '1' } : {}),
    },
    timeoutMs,
  });
}

// The installed programs as the tests compare them: { name: "sha256 uid:gid mode" }.
export async function installedPrograms(system) {
  const result = await system.run(['sh', '-c',
    `cd ${installFolder} && for f in korvel-ai-chat bundle.json korvel-ai-server korvel-ai-updater; do ` +
    'if [ -e "$f" ]; then echo "$f $(sha256sum <"$f" | cut -d" " -f1) $(stat -c "%u:%g %a" "$f")"; fi; done']);
  return Object.fromEntries(result.stdout.trim().split('\n').filter(Boolean).map((line) => {
    const [name, ...rest] = line.split(' ');
    return [name, rest.join(' ')];
  }));
}

// The version dpkg has installed ("" for none).
export async function dpkgVersion(system) {
  const result = await system.run(['/usr/bin/dpkg-query', '--showformat=${Version}', '--show', 'korvel-ai-server']);
  return result.code === 0 ? result.stdout : '';
}
