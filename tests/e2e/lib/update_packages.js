// Debian packages of the system for the update tests: the built programs of one version
// (stripped; the test build links the server and the updater a second time as the next
// version), their `bundle.json` and maintainer scripts, packed with dpkg-deb into
// /usr/lib/korvel-ai-server as root's, published as a signed release by
// packaging/make-release, and installed by the real dpkg of an installed system
// (lib/installed_system.js) whose installation folder was left to it.
//
// The maintainer scripts leave the units alone when the updater's worker runs dpkg
// (KORVEL_COMMON_UPDATE=1: it stops, snapshots, starts and proves the programs itself). In a
// manual `dpkg -i` an upgrade's preinst takes the program-file backup with the installed
// updater's --snapshot-common into /var/lib/korvel-ai-updater/package-backup and the
// postinst checks the new bundle with the new updater's --verify-installed-bundle.
//
// Every script appends "<script> <argument> <version> KORVEL_COMMON_UPDATE=<value>" to
// package-scripts.log in the service system's tools folder (/run/korvel-test) when there is
// one, and fails when package-fail there holds a line "<script> <version>", so real dpkg can
// fail at a chosen step.
//
// The chat program does not exist yet: unless `chat` names a program, its place is taken by a
// small script that prints the version.
import { execFileSync } from 'node:child_process';
import {
  chmodSync, constants, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { buildDir, tempDir } from './server.js';
import { publish } from './releases.js';

export const installFolder = '/usr/lib/korvel-ai-server';
export const packageBackup = '/var/lib/korvel-ai-updater/package-backup';

const cacheEntry = (name) => {
  const match = readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8').match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'));
  return match ? match[1] : '';
};
// The largest program file the build's backup takes: 100 MiB, more in a sanitizer build,
// whose server is larger even stripped.
export const programFileLimit = Number(cacheEntry('KORVEL_PROGRAM_FILE_LIMIT') || 104857600);

// The built programs' version and the next one the test build linked.
export const currentVersion = execFileSync(join(buildDir, 'ai-updater', 'korvel-ai-updater'), ['--version'], {
  encoding: 'utf8',
}).trim();
export const nextVersion = cacheEntry('KORVEL_TEST_NEXT_VERSION');

// The built programs of `version`: { server, updater }.
export function builtPrograms(version) {
  const suffix = version === currentVersion ? '' : version === nextVersion ? '-next' : undefined;
  if (suffix === undefined) throw new Error(`the build has no programs of version ${version}`);
  return {
    server: join(buildDir, 'ai-server', `korvel-ai-server${suffix}`),
    updater: join(buildDir, 'ai-updater', `korvel-ai-updater${suffix}`),
  };
}

// A stripped copy of `program`, made once per build of it in the build folder; the copies of
// its earlier builds are removed then (a sanitizer build's server is large even stripped).
function stripped(program) {
  const info = statSync(program);
  const folder = join(buildDir, 'update-packages');
  mkdirSync(folder, { recursive: true });
  const name = program.split('/').pop();
  const copy = join(folder, `${name}-${info.size}-${Math.floor(info.mtimeMs)}`);
  if (!existsSync(copy)) {
    // Test files running at once may each strip the same build: their own part files, one
    // rename each, the same bytes.
    const earlier = new RegExp(`^${name}-\\d+-\\d+(\\.\\d+\\.part)?$`);
    const current = copy.split('/').pop();
    for (const entry of readdirSync(folder)) {
      if (earlier.test(entry) && !entry.startsWith(current)) rmSync(join(folder, entry), { force: true });
    }
    const part = `${copy}.${process.pid}.part`;
    execFileSync('strip', ['-o', part, program]);
    execFileSync('mv', [part, copy]);
  }
  return copy;
}

// A copy of the large stripped program in the package tree, a clone where the file system
// can. Never a second name for it: other test files pack the same stripped program at the
// same time, and each link or chmod of a shared inode changes its ctime, which makes the tar
// under dpkg-deb fail with "file changed as we read it".
function place(from, to) {
  copyFileSync(from, to, constants.COPYFILE_FICLONE);
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const script = (name, version) => String.raw`#!/bin/sh
set -e
tools=/run/korvel-test
if [ -d "$tools" ]; then
  echo "${name} $1 ${version} KORVEL_COMMON_UPDATE=$KORVEL_COMMON_UPDATE" >>"$tools/package-scripts.log"
  if [ -f "$tools/package-fail" ] && grep -qx "${name} ${version}" "$tools/package-fail"; then
    echo "${name} of ${version} fails as asked" >&2
    exit 1
  fi
fi
[ "$KORVEL_COMMON_UPDATE" = 1 ] && exit 0
${name === 'preinst' ? String.raw`if [ "$1" = upgrade ] && [ -x ${installFolder}/korvel-ai-updater ]; then
  rm -rf ${packageBackup}
  ${installFolder}/korvel-ai-updater --snapshot-common ${installFolder} ${packageBackup}
fi` : ''}${name === 'postinst' ? String.raw`if [ "$1" = configure ]; then
  ${installFolder}/korvel-ai-updater --verify-installed-bundle
fi` : ''}
exit 0
`;

// The package of `version`: { path, bundle, programs } where `programs` maps each file of the
// installation folder to its bytes' SHA-256. `chat` names the chat program to pack; `bundle`
// changes the manifest before it is written (a function of the manifest, for tampering);
// `files` adds or replaces files of the installation folder ({ name: bytes }) after the
// manifest was made.
export function buildUpdatePackage(version, { chat, bundle: changeBundle, files = {} } = {}) {
  const root = tempDir('korvel-package-');
  const folder = join(root, installFolder);
  mkdirSync(folder, { recursive: true });
  mkdirSync(join(root, 'DEBIAN'));
  const { server, updater } = builtPrograms(version);
  place(stripped(server), join(folder, 'korvel-ai-server'));
  place(stripped(updater), join(folder, 'korvel-ai-updater'));
  if (chat) copyFileSync(chat, join(folder, 'korvel-ai-chat'));
  else writeFileSync(join(folder, 'korvel-ai-chat'), `#!/bin/sh\necho ${version}\n`);
  for (const name of ['korvel-ai-server', 'korvel-ai-updater', 'korvel-ai-chat']) {
    chmodSync(join(folder, name), 0o755);
    if (statSync(join(folder, name)).size > programFileLimit) {
      throw new Error(`${name} of ${version} is over the program file limit`);
    }
  }
  const programs = {};
  const components = ['korvel-ai-server', 'korvel-ai-chat', 'korvel-ai-updater'].map((name) => {
    programs[name] = sha256(readFileSync(join(folder, name)));
    return { name, version, filename: name, sha256: programs[name] };
  });
  let manifest = { schema_version: 1, version, history_schema: 1, components };
  if (changeBundle) manifest = changeBundle(manifest);
  writeFileSync(join(folder, 'bundle.json'), typeof manifest === 'string' ? manifest : JSON.stringify(manifest));
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(folder, name), bytes);
  chmodSync(join(folder, 'bundle.json'), 0o644);
  programs['bundle.json'] = sha256(readFileSync(join(folder, 'bundle.json')));
  writeFileSync(join(root, 'DEBIAN', 'control'), [
    'Package: korvel-ai-server',
    `Version: ${version}`,
    'Architecture: amd64',
    'Maintainer: Korvel AI <packages@korvel.invalid>',
    'Description: Korvel AI server, updater and chat program (test package)',
    '',
  ].join('\n'));
  for (const name of ['preinst', 'postinst', 'prerm', 'postrm']) {
    writeFileSync(join(root, 'DEBIAN', name), script(name, version));
    chmodSync(join(root, 'DEBIAN', name), 0o755);
  }
  const path = join(tempDir('korvel-deb-'), `korvel-ai-server_${version}_amd64.deb`);
  // zstd at its fastest: the sanitizer build's programs are large.
  execFileSync('dpkg-deb', ['--root-owner-group', '-Zzstd', '-z1', '--build', root, path], { stdio: ['ignore', 'ignore', 'pipe'] });
  rmSync(root, { recursive: true, force: true });
  return { path, bundle: manifest, programs };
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
