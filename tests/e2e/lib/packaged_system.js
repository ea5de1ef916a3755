// The system as the Debian package installs it: the package that scripts/package makes of the
// test build, installed by the real dpkg of an installed system (lib/installed_system.js,
// with its own network so the server can take its default port). Before dpkg runs, the
// harness's mounted programs, its server user and its updater state are taken away, so the
// package's scripts make them; the systemctl stand-in reads the unit files dpkg installed
// and runs their ExecStart as their User=; /run/systemd/system exists, as with systemd
// running.
import { rmSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { installedSystem } from './installed_system.js';
import {
  dpkg, installFolder, leaveInstallationToDpkg, rebundle, repackage, testPackage,
} from './update_packages.js';

export { dpkg, installFolder, rebundle, repackage, testPackage };

export const unitFolder = '/usr/lib/systemd/system';
export const dataFolder = '/var/lib/korvel-ai-server';
export const stateFolder = '/var/lib/korvel-ai-updater';

export async function packagedSystem() {
  const system = await installedSystem({ service: true, ufw: 'active' });
  await leaveInstallationToDpkg(system);
  const result = await system.run(['sh', '-c', [
    `rm -rf ${installFolder} ${stateFolder}`,
    "sed -i '/^korvel-ai-server:/d' /etc/passwd /etc/group /etc/shadow /etc/gshadow",
    'mkdir -p /run/systemd/system',
  ].join(' && ')]);
  if (result.code !== 0) throw new Error(`the system stays the harness's: ${result.stderr}`);
  rmSync(join(system.tools, 'system'), { recursive: true, force: true });
  symlinkSync(unitFolder, join(system.tools, 'system'));
  return system;
}

// "TYPE OWNER:GROUP MODE" of each path that exists, by path.
export async function fileStates(system, paths) {
  const result = await system.run(['sh', '-c',
    'for p in "$@"; do [ -e "$p" ] || [ -L "$p" ] && echo "$p $(stat -c "%F %U:%G %a" "$p")"; done; exit 0',
    'sh', ...paths]);
  return Object.fromEntries(result.stdout.trim().split('\n').filter(Boolean).map((line) => {
    const at = line.indexOf(' ');
    return [line.slice(0, at), line.slice(at + 1)];
  }));
}

// The server's /health answer in the system's network: { code, body } (code 0: no answer).
export async function health(system) {
  const result = await system.run(['curl', '-s', '-m', '2', '-o', '-', '-w', '\n%{http_code}',
    'http://127.0.0.1:32180/health']);
  const lines = result.stdout.split('\n');
  return { code: Number(lines.pop()) || 0, body: lines.join('\n') };
}
