// A desktop session as `scripts/setup` leaves the machine, for the tests of the installed
// programs: a session bus with the system's session configuration (which starts gnome-keyring's
// Secret Service when it is first called), a keyring unlocked on it or none, python3-dbusmock's
// notification service where a test wants one, and the fake service over TLS. Every process is
// started by the test and ended by its id.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { eventually, linesOf, until } from './waits.mjs';

export { eventually, linesOf, until };

export const PYTHON = '/usr/bin/python3';
export const DBUS_DAEMON = '/usr/bin/dbus-daemon';
export const DBUS_SEND = '/usr/bin/dbus-send';
export const KEYRING_DAEMON = '/usr/bin/gnome-keyring-daemon';
// The system's own configuration of a user's session bus.
export const SESSION_CONFIG = '/usr/share/dbus-1/session.conf';
export const FAKE_HOST = 'morvane.localhost';

// Why this machine cannot hold such a session, or nothing when it can.
export function missingSession({ notifications = false } = {}) {
  const missing = [DBUS_DAEMON, DBUS_SEND, KEYRING_DAEMON, SESSION_CONFIG].filter((path) => !existsSync(path));
  if (missing.length > 0) return `no ${missing.join(', ')} here`;
  if (notifications && spawnSync(PYTHON, ['-c', 'import dbusmock']).status !== 0) return 'no python3-dbusmock here';
  return undefined;
}

// The processes a test started, ended by their ids when it is over, the last started first.
export class Started {
  constructor() { this.children = []; this.pids = []; this.before = []; }
  add(child) { this.children.push(child); return child; }
  // A process some program of the test started that the test holds no handle of.
  addPid(pid) { if (pid) this.pids.push(pid); }
  // Runs `step` when the test ends, before anything is ended (to find such a process).
  atEnd(step) { this.before.push(step); }
  async end() {
    for (const step of this.before) step();
    for (const pid of this.pids.reverse()) {
      try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
    }
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
    }
  }
}

// `cmake --install` of this build into `prefix`, as the README installs it; the installed
// programs' directory.
export function install(prefix) {
  const { MORVANE_BUILD_DIR: build, MORVANE_CMAKE: cmake } = process.env;
  assert.ok(build && cmake, 'MORVANE_BUILD_DIR and MORVANE_CMAKE must be set');
  execFileSync(cmake, ['--install', build, '--prefix', prefix], { stdio: 'ignore' });
  const bin = join(prefix, 'bin');
  for (const program of ['artifact', 'MorvaneNotifier']) assert.ok(existsSync(join(bin, program)), program);
  return bin;
}

// A session bus of the system's configuration listening at `address`, started with `env` (the
// services it starts get that environment: the account's home, no display); its address.
export async function startBus(started, address, env) {
  const bus = started.add(spawn(DBUS_DAEMON, [`--config-file=${SESSION_CONFIG}`, `--address=${address}`, '--nofork',
    '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'inherit'] }));
  const printed = await linesOf(bus.stdout)();
  assert.ok(printed.startsWith(address), printed);
  return { process: bus, address };
}

function busCall(address, args) {
  return spawnSync(DBUS_SEND, [`--bus=${address}`, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    ...args], { encoding: 'utf8' });
}

// The process id of the connection owning `name` on the bus, or undefined.
export function ownerPid(address, name) {
  const reply = busCall(address, ['org.freedesktop.DBus.GetConnectionUnixProcessID', `string:${name}`]);
  const pid = reply.status === 0 ? /uint32 (\d+)/.exec(reply.stdout) : null;
  return pid ? Number(pid[1]) : undefined;
}

export const owned = (address, name) => busCall(address, ['org.freedesktop.DBus.GetNameOwner', `string:${name}`]).status === 0;

// gnome-keyring's Secret Service on the bus with a keyring unlocked by a password (a fresh home
// gets a new one), replacing the one running there (as a person unlocks it where no desktop can
// ask for the password); remembered in `started` by its id once it owns the service's name.
export async function unlockKeyring(started, env) {
  const address = env.DBUS_SESSION_BUS_ADDRESS;
  const before = ownerPid(address, 'org.freedesktop.secrets');
  const unlocked = spawnSync('sh', ['-c', `printf pw | ${KEYRING_DAEMON} --replace --unlock --components=secrets`],
    { env, encoding: 'utf8' });
  assert.equal(unlocked.status, 0, unlocked.stderr);
  const pid = await eventually(() => {
    const owner = ownerPid(address, 'org.freedesktop.secrets');
    return owner !== before ? owner : undefined;
  }, 'the keyring on the bus');
  started.addPid(pid);
}

// Locks the "login" keyring on the bus, as the desktop's screen lock or a person does.
export function lockKeyring(address) {
  const locked = spawnSync(DBUS_SEND, [`--bus=${address}`, '--print-reply', '--dest=org.freedesktop.secrets',
    '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.Lock',
    'array:objpath:/org/freedesktop/secrets/collection/login'], { encoding: 'utf8' });
  assert.equal(locked.status, 0, locked.stderr);
}

// python3-dbusmock's notification service on the bus, logging what it is asked to `log`.
export async function startNotificationService(started, address, log) {
  started.add(spawn(PYTHON, ['-m', 'dbusmock', '--session', '--template', 'notification_daemon', '-l', log],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: 'ignore' }));
  await eventually(() => (owned(address, 'org.freedesktop.Notifications') ? true : undefined), 'the notification service');
}

// The fake service over TLS under the name the README gives it, with its throw-away authority in
// `dir`; what a person types at its terminal, and the variables that point the programs at it.
export async function startFake(started, dir) {
  const fake = started.add(spawn(process.env.MORVANE_FAKESERVICE, ['--tls', dir, '--name', FAKE_HOST,
    '--public-origin', `https://${FAKE_HOST}`], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const says = linesOf(fake.stdout);
  const port = (await until(says, (l) => l.startsWith('port '))).slice(5);
  const ca = (await until(says, (l) => l.startsWith('ca '))).slice(3);
  return {
    type: async (command, args) => {
      fake.stdin.write(`${command} ${JSON.stringify(args)}\n`);
      return JSON.parse(await until(says, (l) => l.startsWith('{')));
    },
    variables: {
      RIZIZIRU_ZEZ_AZA: `https://${FAKE_HOST}`, MORVANE_TEST_CONNECT_TO: `${FAKE_HOST}:443:127.0.0.1:${port}`,
      MORVANE_TEST_CA_FILE: ca,
    },
  };
}

// The README's MCP entry (the installed program by its full path, `variables` in its `env`) in a
// host built on the MCP SDK that runs as the account whose home is `home`: the SDK starts the
// server with only its default variables, taken from the host's own environment as it connects,
// and the entry's.
export async function sdkHost(artifact, home, variables) {
  const saved = process.env.HOME;
  process.env.HOME = home;
  try {
    const client = new Client({ name: 'sdk-host', version: '1.0.0' });
    await client.connect(new StdioClientTransport({ command: artifact, args: ['mcp', '--host', 'dudorazed'], env: variables,
      cwd: home, stderr: 'inherit' }));
    return client;
  } finally {
    process.env.HOME = saved;
  }
}

// `artifact login` with `env`, approved at the fake's terminal: its exit code, output lines,
// errors and the user the fake approved.
export async function logIn(artifact, env, fake) {
  const login = spawn(artifact, ['login'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = once(login, 'exit');
  let err = '';
  login.stderr.setEncoding('utf8').on('data', (text) => { err += text; });
  const lines = [];
  let user;
  for await (const line of createInterface({ input: login.stdout })) {
    lines.push(line);
    if (line.includes('/activate/da_')) {
      const approved = await fake.type('approve_device', { public_id: line.split('/').pop() });
      assert.ok(approved.user_id, JSON.stringify(approved));
      user = approved.user_id;
    }
  }
  const [code] = await exited;
  return { code, lines, err, user };
}
