// The installed system in a private mount namespace, for the privileged firewall command:
// overlays over /usr and /var/lib (in a tmpfs of their own, so nothing on the machine
// changes), the built server at /usr/lib/korvel-ai-server/korvel-ai-server, the updater's
// root-owned config.json naming it and the test's data directory, and stand-ins at
// /usr/sbin/ufw (or the real ufw over a copy of /etc/ufw, or none), /usr/bin/firewall-cmd and
// /usr/bin/systemctl. The stand-ins' knob and state files live in a host folder (`tools`),
// so a test changes them from outside. The namespace is held by a sleeping process; every
// program runs in it through nsenter. Needs root.
//
// With `service`, the system the updater's service runs in: its own process ids (a reaping
// init as pid 1, /proc of its own), an overlay over /etc with the server's user and group,
// a tmpfs /run holding the tools folder at /run/korvel-test, the server stand-in
// (tests/standins/server-peer) as the installed server, the built updater beside it, the
// server's and the updater's units for the systemctl stand-in, a config.json naming the
// server's user and group, and a socket folder of its own over the build's. `programCopies`
// copies the server stand-in and the updater into the installation folder instead of
// mounting them there, so that a package or a restore can replace them; `dpkg: 'standin'`
// puts the dpkg stand-in at /usr/bin/dpkg.
import { spawn } from 'node:child_process';
import { strict as assert } from 'node:assert';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, serverProgram, startServer, tempDir, waitUntil } from './server.js';
import { socketFolder } from './updater.js';

export const installedProgram = '/usr/lib/korvel-ai-server/korvel-ai-server';
export const installedUpdater = '/usr/lib/korvel-ai-server/korvel-ai-updater';
export const serverUnit = 'korvel-ai-server.service';
export const updaterUnit = 'korvel-ai-updater.service';
// The server's user and group in the service system's /etc.
export const serverUid = 64180;
export const serverGid = 64181;
const peerProgram = join(buildDir, 'tests', 'standins', 'server-peer');
const chatProgram = join(buildDir, 'tests', 'standins', 'korvel-ai-chat');
export const installationFolder = '/usr/lib/korvel-ai-server';
export const installedChat = '/usr/lib/korvel-ai-server/korvel-ai-chat';
export const chatLocks = ['chat-entry.lock', 'chat-running.lock', 'chat-refused.lock'];
const updaterProgram = join(buildDir, 'ai-updater', 'korvel-ai-updater');
export const journalPath = '/var/lib/korvel-ai-updater/firewall/state.json';
const standins = new URL('../../standins', import.meta.url).pathname;

const holders = new Set();
process.on('exit', () => {
  for (const child of holders) child.kill('SIGKILL');
});

// The namespace's set-up, run by its holder: $0 the scratch tmpfs, $1 the tools folder, $2
// the data directory, $3 the ufw choice, $4 the updater's socket folder or "-", $5 "service"
// or "-", $6 "real" for the built server as the installed one in a service system, or "-",
// $7 "standin" for the dpkg stand-in or "-", $8 "copies" for copied programs or "-".
const setup = String.raw`
set -e
scratch=$0 tools=$1 data=$2 ufw=$3 updater=$4 mode=$5 server=$6 dpkg=$7 copies=$8
mount -t tmpfs tmpfs "$scratch"
mkdir -p "$scratch/usr/up" "$scratch/usr/work" "$scratch/var/up" "$scratch/var/work" "$scratch/etc-ufw"
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$scratch/usr/up,workdir=$scratch/usr/work" /usr
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$scratch/var/up,workdir=$scratch/var/work" /var/lib
mkdir -p /usr/lib/korvel-ai-server
: >/usr/lib/korvel-ai-server/korvel-ai-server
mount --bind "$tools/korvel-ai-server" /usr/lib/korvel-ai-server/korvel-ai-server
# Wrappers, so the stand-ins find their knob files in the tools folder.
wrap() { printf '#!/bin/sh\nexec /bin/sh %s "$@"\n' "$tools/$2" >"$1"; chmod 755 "$1"; }
case $ufw in
  standin) wrap /usr/sbin/ufw ufw ;;
  real | active)
    # Its configuration is a copy, its lock file in /run the namespace's own.
    mkdir -p "$scratch/default"
    cp -a /etc/ufw/. "$scratch/etc-ufw" && mount --bind "$scratch/etc-ufw" /etc/ufw
    cp /etc/default/ufw "$scratch/default/ufw" && mount --bind "$scratch/default/ufw" /etc/default/ufw
    mount -t tmpfs tmpfs /run
    ;;
  none) rm -f /usr/sbin/ufw ;;
esac
wrap /usr/bin/firewall-cmd firewall-cmd
wrap /usr/bin/systemctl systemctl
[ "$dpkg" = standin ] && wrap /usr/bin/dpkg dpkg
mkdir -p /var/lib/korvel-ai-updater
chmod 700 /var/lib/korvel-ai-updater
uid=0 gid=0
if [ "$mode" = service ]; then
  uid=${serverUid} gid=${serverGid}
  mkdir -p "$scratch/etc/up" "$scratch/etc/work" "$scratch/updater-control"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc/up,workdir=$scratch/etc/work" /etc
  echo "korvel-ai-server:x:$uid:$gid:Korvel AI server:/nonexistent:/usr/sbin/nologin" >>/etc/passwd
  echo "korvel-ai-server:x:$gid:" >>/etc/group
  mountpoint -q /run || mount -t tmpfs tmpfs /run
  mkdir -p /run/korvel-test && mount --bind "$tools" /run/korvel-test
  if [ "$copies" = copies ]; then
    umount /usr/lib/korvel-ai-server/korvel-ai-server
    [ "$server" = real ] && source="$tools/korvel-ai-server" || source="${peerProgram}"
    install -m 755 "$source" /usr/lib/korvel-ai-server/korvel-ai-server
    install -m 755 "${updaterProgram}" /usr/lib/korvel-ai-server/korvel-ai-updater
  else
    [ "$server" = real ] || mount --bind "${peerProgram}" /usr/lib/korvel-ai-server/korvel-ai-server
    : >/usr/lib/korvel-ai-server/korvel-ai-updater
    mount --bind "${updaterProgram}" /usr/lib/korvel-ai-server/korvel-ai-updater
  fi
  mount --bind "$scratch/updater-control" "${socketFolder}"
  chown "$uid:$gid" "$data"
fi
umask 077
printf '{"server_executable":"%s","data_directory":"%s","server_uid":%s,"server_gid":%s}' \
  /usr/lib/korvel-ai-server/korvel-ai-server "$data" "$uid" "$gid" >/var/lib/korvel-ai-updater/config.json
[ "$updater" = - ] || mount --bind "$updater" "${socketFolder}"
# An active ufw loads its tables in the namespace's own network.
[ "$ufw" = active ] && ip link set lo up
echo NAMESPACE_READY
# With its own process ids the holder is their init, which must reap what is left to it.
[ "$mode" = service ] && exec perl -e '1 while wait() != -1 || sleep 1'
exec sleep 100000
`;

export class InstalledSystem {
  constructor(holder, tools, dataDir, ownNetwork, service) {
    this.holder = holder;
    this.ownNetwork = ownNetwork;
    this.service = service;
    this.tools = tools;
    this.dataDir = dataDir;
    // The namespace's init, whose namespaces nsenter joins (the holder's child with its own
    // process ids).
    this.initPid = holder.pid;
  }

  // nsenter's prefix for a command in the namespace.
  enter() {
    return [
      'nsenter', '-t', String(this.initPid), '-m', ...(this.service ? ['-p'] : []),
      ...(this.ownNetwork ? ['-n'] : []), '--',
    ];
  }

  // Runs a command in the namespace to its end: { code, stdout, stderr }. `user` runs it
  // under another uid.
  run(command, { user, env = {}, timeoutMs = 60000 } = {}) {
    const full = [
      ...this.enter(),
      ...(user === undefined ? [] : ['setpriv', `--reuid=${user}`, `--regid=${user}`, '--clear-groups']),
      ...command,
    ];
    return runToEnd(full, env, timeoutMs);
  }

  // The firewall command of the installed program (or of `program`).
  firewall(args, { program = installedProgram, ...options } = {}) {
    return this.run([program, ...args], options);
  }

  // The firewall command started, not awaited: { child, done }.
  startFirewall(args) {
    return this.start([installedProgram, ...args]);
  }

  // A command started in the namespace, not awaited: { child, done }.
  start(command, { user } = {}) {
    const full = [
      ...this.enter(),
      ...(user === undefined ? [] : ['setpriv', `--reuid=${user}`, `--regid=${user}`, '--clear-groups']),
      ...command,
    ];
    const child = spawn(full[0], full.slice(1), { env: {}, stdio: ['ignore', 'pipe', 'pipe'] });
    return { child, done: collect(child) };
  }

  // The chat stand-in installed beside the server, with the lock files the package ships.
  async installChat() {
    const made = await this.run(['sh', '-c',
      'cp "$1" "$2/korvel-ai-chat" && chmod 755 "$2/korvel-ai-chat" && cd "$2" && touch "$3" "$4" "$5" && chmod 644 "$3" "$4" "$5"',
      'sh', chatProgram, installationFolder, ...chatLocks]);
    if (made.code !== 0) throw new Error(`the chat stand-in not installed: ${made.stderr}`);
  }

  // The chat stand-in run by a user with `action` (exit:N, refuse, linger:N, stay):
  // { child, done, output(), waitFor(line), stop() } where waitFor resolves once it printed
  // the line and stop ends it with SIGTERM.
  startChat(action, { user = 1000 } = {}) {
    const started = this.start([installedChat, action], { user });
    let output = '';
    started.child.stdout.on('data', (d) => (output += d));
    started.output = () => output;
    started.waitFor = (line) => waitUntil(() => output.split('\n').includes(line),
      () => `the chat stand-in to print ${line}; it printed:\n${output}`, 30000);
    // Signalled inside the namespace: nsenter's own process is not the program.
    started.stop = async () => {
      const pid = /^CHAT_PID (\d+)$/m.exec(output)?.[1];
      if (pid !== undefined && started.child.exitCode === null) await this.run(['kill', '-TERM', pid]);
      return started.done;
    };
    return started;
  }

  // The start time of a process in the namespace as the updater counts it: boot time plus its
  // start after boot in whole seconds.
  async processStartTime(pid) {
    const stat = await this.readFile(`/proc/${pid}/stat`);
    const boot = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]);
    const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
    const perSecond = Number((await this.run(['getconf', 'CLK_TCK'])).stdout.trim());
    return boot + Math.floor(ticks / perSecond);
  }

  async readFile(path) {
    const result = await this.run(['cat', path]);
    return result.code === 0 ? result.stdout : undefined;
  }

  async journal() {
    const text = await this.readFile(journalPath);
    return text === undefined ? undefined : JSON.parse(text);
  }

  // Knobs of the ufw stand-in (ufw.env) and of firewall-cmd (firewall-cmd.env): lines of
  // NAME=value.
  setUfwKnobs(knobs) {
    writeFileSync(join(this.tools, 'ufw.env'), envText(knobs));
  }
  setFirewalldKnobs(knobs) {
    writeFileSync(join(this.tools, 'firewall-cmd.env'), envText(knobs));
  }
  // The stand-in ufw's rules: "PORT/tcp" and the comment (empty for none).
  setUfwRules(rules) {
    writeFileSync(join(this.tools, 'ufw.state'), rules.map(([to, c]) => `${to}\t${c ?? ''}\n`).join(''));
  }
  ufwRules() {
    return this.run(['/usr/sbin/ufw', 'show', 'added']).then((r) => r.stdout);
  }
  // The pid systemctl gives as the service's main process (0: stopped).
  setMainPid(pid) {
    writeFileSync(join(this.tools, 'systemctl.pid'), `${pid}\n`);
  }

  // Starts the installed server in the namespace as the service manager would (INVOCATION_ID
  // set) and names it as the service's main process.
  async startServer({ args = [], env = {} } = {}) {
    const wrap = () => [...this.enter(), 'sh', '-c', `shift; exec ${installedProgram} "$@"`, 'sh'];
    const server = await startServer({
      dataDir: this.dataDir,
      args,
      env: { ...process.env, INVOCATION_ID: 'e2e', ...env },
      wrap,
    });
    this.setMainPid(server.child.pid);
    return server;
  }

  // The systemctl stand-in as the updater calls it: { code, stdout, stderr }.
  systemctl(...args) {
    return this.run(['/usr/bin/systemctl', ...args]);
  }
  // A knob file of the stand-in (systemctl.fail, .nopid, .pause, .record-only): its lines, or
  // none to remove it.
  setSystemctlKnob(name, lines) {
    const path = join(this.tools, `systemctl.${name}`);
    if (lines === undefined) rmSync(path, { force: true });
    else writeFileSync(path, lines.map((l) => `${l}\n`).join(''));
  }
  // Lines "pid status" of the unit's processes that ended.
  unitRuns(unit) {
    const path = join(this.tools, 'units', `${unit}.runs`);
    return existsSync(path) ? readFileSync(path, 'utf8').trim().split('\n').filter(Boolean) : [];
  }
  unitOutput(unit) {
    const path = join(this.tools, 'units', `${unit}.out`);
    return existsSync(path) ? readFileSync(path, 'utf8') : '';
  }
  // A knob file of the dpkg stand-in (dpkg.fail, .hang, .pause, .install): its text (lines
  // joined for an array), or none to remove it.
  setDpkgKnob(name, content) {
    const path = join(this.tools, `dpkg.${name}`);
    if (content === undefined) rmSync(path, { force: true });
    else writeFileSync(path, Array.isArray(content) ? content.map((l) => `${l}\n`).join('') : content);
  }
  // The dpkg stand-in's calls, one line each.
  dpkgCalls() {
    const path = join(this.tools, 'dpkg.log');
    return existsSync(path) ? readFileSync(path, 'utf8').trim().split('\n').filter(Boolean) : [];
  }
  // The server stand-in's knobs (version, status, port).
  setPeerKnobs(knobs) {
    writeFileSync(join(this.tools, 'server-peer.env'), Object.entries(knobs).map(([k, v]) => `${k}=${v}\n`).join(''));
    chmodSync(join(this.tools, 'server-peer.env'), 0o644);
  }
  // The loopback port of the server stand-in's latest start.
  async peerPort() {
    let port;
    await waitUntil(() => {
      const all = [...this.unitOutput(serverUnit).matchAll(/^SERVER_PEER_READY port=(\d+)$/gm)];
      port = all.length ? Number(all[all.length - 1][1]) : undefined;
      return port !== undefined;
    }, () => 'the server stand-in ready');
    return port;
  }

  // A restart of the service system's machine: its init (pid 1) ends with every process of
  // the namespace, then a new init starts over the same mounts and upper folders (a process
  // outside the pid namespace keeps the mount namespace meanwhile) and the systemctl
  // stand-in's "boot" starts the enabled units.
  async reboot() {
    assert(this.service, 'only a service system restarts');
    if (!this.keeper) {
      this.keeper = spawn('nsenter', ['-t', String(this.initPid), '-m', '--', 'sleep', '100000'], { stdio: 'ignore' });
      holders.add(this.keeper);
      await waitUntil(() => {
        try {
          return readlinkSync(`/proc/${this.keeper.pid}/ns/mnt`) === readlinkSync(`/proc/${this.initPid}/ns/mnt`);
        } catch {
          return false;
        }
      }, () => 'the mount namespace kept');
    }
    process.kill(this.initPid, 'SIGKILL');
    await this.holderExited;
    const holder = spawn('nsenter', ['-t', String(this.keeper.pid), '-m', '--', 'unshare', '--pid', '--fork',
      '--kill-child', '--mount-proc', 'perl', '-e', '1 while wait() != -1 || sleep 1'], { stdio: 'ignore' });
    holders.add(holder);
    this.holder = holder;
    this.holderExited = new Promise((resolve) => holder.on('close', () => {
      holders.delete(holder);
      resolve();
    }));
    let init = 0;
    await waitUntil(() => {
      try {
        init = Number(readFileSync(`/proc/${holder.pid}/task/${holder.pid}/children`, 'utf8').trim().split(' ')[0]);
      } catch {
        init = 0;
      }
      return init > 0 && readFileSync(`/proc/${init}/cmdline`, 'utf8').startsWith('perl');
    }, () => 'the new init');
    this.initPid = init;
    const booted = await this.systemctl('boot');
    assert.equal(booted.code, 0, booted.stderr);
  }

  async close() {
    this.holder.kill('SIGKILL');
    await this.holderExited;
    if (this.keeper) {
      this.keeper.kill('SIGKILL');
      holders.delete(this.keeper);
    }
  }
}

function envText(knobs) {
  return Object.entries(knobs)
    .map(([k, v]) => `${k}='${v}'\n`)
    .join('');
}

function collect(child) {
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

function runToEnd(command, env, timeoutMs) {
  const child = spawn(command[0], command.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  return collect(child).finally(() => clearTimeout(timer));
}

// Sets up the namespace. `ufw`: "standin" (default), "real" (Debian's, inactive, over a copy
// of its configuration), "active" (the same in a network namespace of its own, where it may
// be enabled) or "none"; `updater`: a stand-in updater whose socket folder is put over the
// build's; `realServer`: in a service system, the built server is the installed one (its
// unit file is the test's to write) in place of the server stand-in.
export async function installedSystem({
  ufw = 'standin', updater, service = false, realServer = false, dpkg, programCopies = false,
} = {}) {
  const tools = tempDir('korvel-installed-');
  const scratch = tempDir('korvel-overlay-');
  const dataDir = tempDir('korvel-data-');
  // A hard link would do, but the build folder may be on another file system.
  copyFileSync(join(standins, 'ufw'), join(tools, 'ufw'));
  copyFileSync(join(standins, 'firewall-cmd'), join(tools, 'firewall-cmd'));
  copyFileSync(join(standins, 'systemctl'), join(tools, 'systemctl'));
  if (dpkg === 'standin') copyFileSync(join(standins, 'dpkg'), join(tools, 'dpkg'));
  writeFileSync(join(tools, 'firewall-cmd.env'), "STANDIN_RUNNING='0'\n");
  // The server program is big: it goes in by a bind mount of a link-free name.
  writeFileSync(join(tools, 'korvel-ai-server'), '');
  chmodSync(join(tools, 'korvel-ai-server'), 0o755);
  if (service) {
    // Read by the server's user; the stand-ins' state is made by root.
    chmodSync(tools, 0o755);
    mkdirSync(join(tools, 'system'));
    writeFileSync(join(tools, 'system', serverUnit),
      `[Service]\nExecStart=${installedProgram}\nUser=korvel-ai-server\nRestart=on-failure\n`);
    writeFileSync(join(tools, 'system', updaterUnit),
      `[Service]\nExecStart=${installedUpdater} --service\nRestart=on-failure\n`);
  }
  const script = setup
    .replaceAll('${socketFolder}', socketFolder)
    .replaceAll('${serverUid}', String(serverUid))
    .replaceAll('${serverGid}', String(serverGid))
    .replaceAll('${peerProgram}', peerProgram)
    .replaceAll('${updaterProgram}', updaterProgram);
  const ownNetwork = ufw === 'active';
  const holder = spawn(
    'unshare',
    [...(ownNetwork ? ['-n'] : []), ...(service ? ['--pid', '--kill-child', '--mount-proc'] : []),
      '-m', '--propagation', 'private', 'sh', '-c',
      `mount --bind "${serverProgram}" "$1/korvel-ai-server" && ${script}`,
      scratch, tools, dataDir, ufw, updater ? updater.folder : '-', service ? 'service' : '-',
      realServer ? 'real' : '-', dpkg === 'standin' ? 'standin' : '-', programCopies ? 'copies' : '-'],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  holders.add(holder);
  const system = new InstalledSystem(holder, tools, dataDir, ownNetwork, service);
  system.holderExited = new Promise((resolve) => holder.on('close', () => {
    holders.delete(holder);
    resolve();
  }));
  let out = '';
  let err = '';
  holder.stderr.on('data', (d) => (err += d));
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', (d) => {
      out += d;
      if (out.includes('NAMESPACE_READY')) resolve();
    });
    system.holderExited.then(() => reject(new Error(`the namespace did not come up:\n${err}`)));
  });
  if (service) {
    const children = readFileSync(`/proc/${holder.pid}/task/${holder.pid}/children`, 'utf8').trim();
    system.initPid = Number(children.split(' ')[0]);
  }
  return system;
}

export { buildDir, serverProgram };

// An installer stand-in inside `system`'s namespace, for the chat guard: { pid, end() }.
export async function startInstaller(system) {
  const started = system.start(['sh', '-c', 'echo $$; exec sleep 600']);
  let pid;
  started.child.stdout.on('data', (d) => (pid ??= Number(String(d).trim())));
  await waitUntil(() => pid !== undefined, () => 'the installer stand-in');
  // Ended inside the namespace (nsenter's own process is not the installer).
  return { pid, end: () => system.run(['kill', '-KILL', String(pid)]).then(() => started.done) };
}

// Whether `lock` in the installation folder can be taken shared now.
export async function chatLockFree(system, lock) {
  return (await system.run(['flock', '-n', '-s', `${installationFolder}/${lock}`, 'true'])).code === 0;
}
