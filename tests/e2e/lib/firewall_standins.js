// Runs a program (the server) in a mount namespace of its own where the firewall tools are the
// stand-ins of tests/standins (ufw always, firewall-cmd when `firewallCmdEnv` is given), each
// with its knob file, in overlays on a private tmpfs over /usr/sbin and /usr/bin, and where
// /etc/hosts is `hosts`. Gives the `wrap` that startServer takes.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const standins = new URL('../../standins/', import.meta.url).pathname;

export function withFirewallStandins(work, { ufwEnv = '', firewallCmdEnv = null, hosts = '127.0.0.1\tlocalhost\n' } = {}) {
  writeFileSync(join(work, 'hosts'), hosts);
  writeFileSync(join(work, 'ufw.env'), ufwEnv);
  writeFileSync(join(work, 'firewall-cmd.env'), firewallCmdEnv ?? '');
  mkdirSync(join(work, 'ns'), { recursive: true });
  const script = [
    'set -e',
    'w=$1; s=$2; fwcmd=$3; shift 3',
    'mount --bind "$w/hosts" /etc/hosts',
    'mount -t tmpfs tmpfs "$w/ns"',
    'mkdir "$w/ns/sbin" "$w/ns/sbin-work" "$w/ns/bin" "$w/ns/bin-work"',
    'cp "$s/ufw" "$w/ufw.env" "$w/ns/sbin/"',
    'if [ "$fwcmd" = 1 ]; then cp "$s/firewall-cmd" "$w/firewall-cmd.env" "$w/ns/bin/"; fi',
    'mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$w/ns/sbin,workdir=$w/ns/sbin-work" /usr/sbin',
    'mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$w/ns/bin,workdir=$w/ns/bin-work" /usr/bin',
    'exec "$@"',
  ].join('\n');
  return () => [
    'unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c', script, 'sh',
    work, standins, firewallCmdEnv === null ? '0' : '1',
  ];
}
