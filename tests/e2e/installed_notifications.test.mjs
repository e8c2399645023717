// Native notifications on the two programs exactly as this build ships them: installed with
// `cmake --install`, `artifact` expecting the notifier the build linked beside it (nothing here
// hands either program a digest or a release). On a private session bus with a notification
// service (python3-dbusmock's notification_daemon) and a fresh account without an applications
// folder, against the fake service over TLS: a foreground watch with --enable-notifications
// switches them on, a feed item is shown on the bus and acknowledged to the service, and a watch
// with --disable-notifications takes the desktop entry away again.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { eventually, linesOf, until } from './waits.mjs';

const build = process.env.MORVANE_BUILD_DIR;
const cmake = process.env.MORVANE_CMAKE;
const fakeservice = process.env.MORVANE_FAKESERVICE;
assert.ok(build && cmake && fakeservice, 'MORVANE_BUILD_DIR, MORVANE_CMAKE and MORVANE_FAKESERVICE must be set');

const PYTHON = '/usr/bin/python3';
const DBUS_DAEMON = '/usr/bin/dbus-daemon';
const DBUS_SEND = '/usr/bin/dbus-send';
const FAKE_HOST = 'morvane.localhost';
// The desktop entry of the DudoRazed notifier, named by its application id.
const DESKTOP_ENTRY = 'Morvane.Desktop.Notifier.desktop';
// What a task assignment says on the desktop, and the task it links to.
const ASSIGNED = '你有新的任务指派';
const TASK = 't_AAAAAAAAAAAAAAAA';

const missing = [PYTHON, DBUS_DAEMON, DBUS_SEND].filter((program) => !existsSync(program));
const dbusmock = missing.length === 0 && spawnSync(PYTHON, ['-c', 'import dbusmock']).status === 0;

const modeOf = (path) => statSync(path).mode & 0o777;

test('notifications switched on, shown and switched off by the installed programs', { skip: !dbusmock && 'no dbus-daemon with python3-dbusmock here' }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'installed-notifications-'));
  const home = join(root, 'home');
  const run = join(root, 'run');
  const prefix = join(root, 'prefix');
  const workspace = join(root, 'site');
  for (const dir of [home, run, workspace]) mkdirSync(dir, { mode: 0o700 });
  const children = [];
  const started = (child) => { children.push(child); return child; };
  try {
    execFileSync(cmake, ['--install', build, '--prefix', prefix], { stdio: 'ignore' });
    const artifact = join(prefix, 'bin', 'artifact');
    assert.ok(existsSync(join(prefix, 'bin', 'MorvaneNotifier')));

    // A bus of this test's own that starts no service by itself, and the notification service on it.
    const busConfig = join(root, 'bus.conf');
    writeFileSync(busConfig, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${root}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`);
    const bus = started(spawn(DBUS_DAEMON, [`--config-file=${busConfig}`, '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'inherit'] }));
    const address = await linesOf(bus.stdout)();
    assert.match(address, /^unix:/);
    const log = join(root, 'notifications.log');
    started(spawn(PYTHON, ['-m', 'dbusmock', '--session', '--template', 'notification_daemon', '-l', log],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: 'ignore' }));
    await eventually(() => (spawnSync(DBUS_SEND, [`--bus=${address}`, '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetNameOwner', 'string:org.freedesktop.Notifications']).status === 0
      ? true : undefined), 'the notification service on the bus');

    const fake = started(spawn(fakeservice, ['--tls', join(root, 'tls'), '--name', FAKE_HOST, '--public-origin', `https://${FAKE_HOST}`],
      { stdio: ['pipe', 'pipe', 'inherit'] }));
    const fakeSays = linesOf(fake.stdout);
    const port = (await until(fakeSays, (l) => l.startsWith('port '))).slice(5);
    const ca = (await until(fakeSays, (l) => l.startsWith('ca '))).slice(3);
    const typeToFake = async (command, args) => {
      fake.stdin.write(`${command} ${JSON.stringify(args)}\n`);
      return JSON.parse(await until(fakeSays, (l) => l.startsWith('{')));
    };

    // A fresh account: a home with nothing in it, its runtime directory and the private bus.
    const env = {
      HOME: home, PATH: [dirname(artifact), '/usr/bin', '/bin'].join(':'), LANG: 'C.UTF-8', XDG_RUNTIME_DIR: run,
      DBUS_SESSION_BUS_ADDRESS: address, BROWSER: '/bin/true', RIZIZIRU_ZEZ_AZA: `https://${FAKE_HOST}`,
      MORVANE_TEST_CONNECT_TO: `${FAKE_HOST}:443:127.0.0.1:${port}`, MORVANE_TEST_CA_FILE: ca,
    };
    const applications = join(home, '.local', 'share', 'applications');
    assert.ok(!existsSync(join(home, '.local', 'share')));

    const login = started(spawn(artifact, ['login'], { env, stdio: ['ignore', 'pipe', 'inherit'] }));
    const loginSays = linesOf(login.stdout);
    const approval = await until(loginSays, (l) => l.includes('/activate/da_'));
    const { user_id: user } = await typeToFake('approve_device', { public_id: approval.split('/').pop() });
    assert.ok(user);
    assert.equal((await once(login, 'exit'))[0], 0);
    const { slug } = await typeToFake('add_artifact', { title: 'Site', files: [{ path: 'index.html', content: '<h1>hi</h1>' }] });
    execFileSync(artifact, ['pull', '--workspace', workspace, '--artifact', slug], { env, stdio: 'ignore' });

    const watch = started(spawn(artifact, ['watch', '--workspace', workspace, '--foreground', '--enable-notifications'],
      { env, stdio: ['ignore', 'pipe', 'inherit'] }));
    assert.equal(await linesOf(watch.stdout)(), `正在监听产出物 ${slug}，当前修订版 1。`);
    // The applications folder the account lacked was made for the entry, owner-only.
    assert.ok(existsSync(join(applications, DESKTOP_ENTRY)));
    assert.equal(modeOf(join(home, '.local', 'share')), 0o700);
    assert.equal(modeOf(applications), 0o700);

    const { user_seq: seq } = await typeToFake('add_notification', {
      user_id: user,
      item: { team_id: '0b9e6f5c-3d2a-4c1b-8e7f-6a5d4c3b2a19', kind: 'task_assignment', task_public_id: TASK,
        task_title: 'Ship', artifact_slug: null, team_invite_public_id: null, actor: null, payload: null, read_at: null },
    });
    await eventually(async () => ((await typeToFake('acknowledged', { user_id: user })).delivered_up_to_seq === seq
      ? true : undefined), 'the acknowledgement of the shown item');
    const shown = readFileSync(log, 'utf8');
    assert.match(shown, /Notify/);
    assert.ok(shown.includes(ASSIGNED), shown);
    assert.ok(shown.includes(`/tasks/${TASK}`), shown);

    watch.kill('SIGINT');
    assert.equal((await once(watch, 'exit'))[0], 0);

    const disabled = spawnSync(artifact, ['watch', '--workspace', workspace, '--foreground', '--disable-notifications'],
      { env, encoding: 'utf8' });
    assert.equal(disabled.status, 0, disabled.stderr);
    assert.equal(disabled.stdout, 'notifications_disabled=true\n');
    assert.ok(!existsSync(join(applications, DESKTOP_ENTRY)));
    // What was on the screen is taken back: the one notification the service numbered 1.
    assert.match(readFileSync(log, 'utf8'), /CloseNotification 1/);
  } finally {
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
    }
    rmSync(root, { recursive: true, force: true });
  }
});
