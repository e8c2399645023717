// A fresh account on a session bus as `scripts/setup` leaves the machine (the system's session
// configuration, whose Secret Service the bus starts on the first call) with no keyring unlocked
// and none that can be (no display for its prompt: a remote login, a dbus-run-session), with the
// programs as the README installs them, against the fake service over TLS:
// - the login is kept in the owner-only files, `artifact login` and `artifact doctor` say so, and
//   every later program finds it: the README's MCP entry started by the MCP SDK client with its
//   default environment (no bus), and a program on the bus once a keyring is unlocked there;
// - `watch --enable-notifications` with no notification service on the bus, or one the bus lists
//   but cannot start, fails with its cause and leaves no desktop entry; with one (python3-dbusmock's),
//   an item from the fake is shown and acknowledged, and once the notifier's desktop entry is gone
//   the watch says, once, why items are not shown;
// - a login kept in a keyring that is locked meanwhile: the login that cannot save, doctor and the
//   running MCP server's answers name the locked keyring and how to unlock it, and the server reads
//   the login again once it is unlocked; a session bus that stops (SIGSTOP) is out of reach for
//   doctor and a new server within their bound, named as such.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  Started, eventually, install, linesOf, lockKeyring, logIn, missingSession, ownerPid, sdkHost, startBus, startFake,
  startNotificationService, unlockKeyring, until,
} from './desktop_session.mjs';

const DESKTOP_ENTRY = 'Morvane.Desktop.Notifier.desktop';
const modeOf = (path) => statSync(path).mode & 0o777;

// A fresh account: its home, its private runtime directory, the installed programs, the bus of
// its session (nothing unlocked on it) and the fake.
async function freshAccount(started, root) {
  const home = join(root, 'home');
  const run = join(root, 'run');
  for (const dir of [home, run]) mkdirSync(dir, { mode: 0o700 });
  const bin = install(join(root, 'prefix'));
  const session = { HOME: home, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8', XDG_RUNTIME_DIR: run };
  const bus = await startBus(started, `unix:path=${join(run, 'bus')}`, session);
  const { address } = bus;
  const fake = await startFake(started, join(root, 'tls'));
  // The keyring the bus starts on the first call is this test's too: ended by its id.
  started.atEnd(() => started.addPid(ownerPid(address, 'org.freedesktop.secrets')));
  const env = {
    ...session, PATH: `${bin}:/usr/bin:/bin`, DBUS_SESSION_BUS_ADDRESS: address, BROWSER: '/bin/true', ...fake.variables,
  };
  return { home, artifact: join(bin, 'artifact'), env, fake, address, bus };
}

const answer = async (client, name, args = {}) => JSON.parse((await client.callTool({ name, arguments: args })).content[0].text);
// What a person is told of the locked keyring at the terminal.
const LOCKED = '本用户的登录保存在桌面的 Secret Service 中，但它的“登录”密钥环已锁定，本会话无法解锁：请在桌面的“密码和密钥”'
  + '设置中解锁“登录”密钥环；没有桌面时，运行 gnome-keyring-daemon --replace --unlock，输入登录密码后按 Ctrl-D。然后重试。';

test('with no keyring to unlock the login is kept in the owner-only files and every later program finds it', { skip: missingSession() }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'standard-session-'));
  const started = new Started();
  let client;
  try {
    const { home, artifact, env, fake } = await freshAccount(started, root);
    const credentials = join(home, '.local', 'state', 'Morvane', 'credentials');

    const login = await logIn(artifact, env, fake);
    assert.equal(login.code, 0, login.err);
    assert.deepEqual(login.lines.slice(-2), ['Morvane 登录完成。',
      `桌面的 Secret Service 未能保存登录（多半是没有已解锁的密钥环），登录已改存在仅本人可读的文件中：${credentials}；`
      + '此后本用户的每个程序都从这里读取登录。']);
    assert.equal(readFileSync(join(credentials, 'backend.json'), 'utf8'),
      '{"schema_version":"morvane.credential-backend/v1","backend":"files"}');
    assert.equal(modeOf(credentials), 0o700);
    const records = readdirSync(credentials).filter((name) => /^[0-9a-f]{64}$/.test(name));
    assert.equal(records.length, 2, 'the device id and the installation');
    for (const name of records) assert.equal(modeOf(join(credentials, name)), 0o600);

    const doctor = spawnSync(artifact, ['doctor'], { env, encoding: 'utf8' });
    assert.equal(doctor.status, 0, doctor.stderr);
    assert.equal(doctor.stdout, 'Voraveva Server 可用：https://morvane.localhost（fake）\n'
      + `本机凭据保存在仅本人可读的文件中：${credentials}（本用户的凭据已选定存放在这里，不放入桌面的 Secret Service）。\n`);

    // The README's entry in a host built on the MCP SDK: only its default variables reach the
    // server, so no bus.
    client = await sdkHost(artifact, home, fake.variables);
    const status = JSON.parse((await client.callTool({ name: 'artifact_bootstrap_status', arguments: {} })).content[0].text);
    assert.deepEqual(status.authentication, { authenticated: true });
    await client.close();
    client = undefined;

    // Later a keyring is unlocked on the bus: the login stays where it was chosen to be.
    await unlockKeyring(started, env);
    const { slug } = await fake.type('add_artifact', { title: 'Site', files: [{ path: 'index.html', content: '<h1>hi</h1>' }] });
    const site = join(root, 'site');
    mkdirSync(site);
    const pulled = spawnSync(artifact, ['pull', '--workspace', site, '--artifact', slug], { env, encoding: 'utf8' });
    assert.equal(pulled.status, 0, pulled.stderr);
    assert.equal(readFileSync(join(site, 'index.html'), 'utf8'), '<h1>hi</h1>');
    assert.equal(readFileSync(join(credentials, 'backend.json'), 'utf8'),
      '{"schema_version":"morvane.credential-backend/v1","backend":"files"}');
  } finally {
    await client?.close();
    await started.end();
    rmSync(root, { recursive: true, force: true });
  }
});

test('switching notifications on checks the notification service, and a watch says when one cannot be shown', { skip: missingSession({ notifications: true }) }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'standard-notifications-'));
  const started = new Started();
  try {
    const { home, artifact, env, fake, address } = await freshAccount(started, root);
    const login = await logIn(artifact, env, fake);
    assert.equal(login.code, 0, login.err);
    const { slug } = await fake.type('add_artifact', { title: 'Site', files: [{ path: 'index.html', content: '<h1>hi</h1>' }] });
    const site = join(root, 'site');
    mkdirSync(site);
    assert.equal(spawnSync(artifact, ['pull', '--workspace', site, '--artifact', slug], { env }).status, 0);
    const watchArgs = ['watch', '--workspace', site, '--foreground', '--enable-notifications'];

    // Nobody on the bus owns the notification service, or can start it: the bus has none, then one
    // whose program fails at once (installed, but unable to open a display, say). Either way the
    // switch-on fails at the service, says so last, and leaves no desktop entry behind.
    const entry = join(home, '.local', 'share', 'applications', DESKTOP_ENTRY);
    const services = join(home, '.local', 'share', 'dbus-1', 'services');
    for (const service of [undefined, '[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n']) {
      if (service) {
        mkdirSync(services, { recursive: true });
        writeFileSync(join(services, 'org.freedesktop.Notifications.service'), service);
      }
      const refused = spawnSync(artifact, watchArgs, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
      assert.equal(refused.status, 1);
      assert.equal(refused.stdout, '');
      assert.equal(refused.stderr, '原生通知无法切换；watch 未启动。\n原因：桌面通知服务不可用：会话总线上没有正在运行或可由它启动的'
        + '通知服务（org.freedesktop.Notifications），或系统设置关闭了本程序的通知；通知不会显示。\n'
        + 'watch 已停止：原生通知无法切换；下一步：不用原生通知继续监听：用同一个 --workspace 运行 artifact watch --foreground，'
        + '被问到是否启用原生通知时回答 n；桌面通知服务可用后可再启用。\n');
      assert.ok(!existsSync(entry), 'no desktop entry is left behind');
    }

    const log = join(root, 'notifications.log');
    await startNotificationService(started, address, log);
    const watch = started.add(spawn(artifact, watchArgs, { env, stdio: ['ignore', 'pipe', 'pipe'] }));
    assert.equal(await linesOf(watch.stdout)(), `正在监听产出物 ${slug}，当前修订版 1。`);
    const watchErrors = linesOf(watch.stderr);
    const item = (task) => ({
      user_id: login.user,
      item: { team_id: '0b9e6f5c-3d2a-4c1b-8e7f-6a5d4c3b2a19', kind: 'task_assignment', task_public_id: task, task_title: 'Ship',
        artifact_slug: null, team_invite_public_id: null, actor: null, payload: null, read_at: null },
    });
    const { user_seq: seq } = await fake.type('add_notification', item('t_AAAAAAAAAAAAAAAA'));
    await eventually(async () => ((await fake.type('acknowledged', { user_id: login.user })).delivered_up_to_seq === seq
      ? true : undefined), 'the acknowledgement of the shown item');
    assert.ok(readFileSync(log, 'utf8').includes('你有新的任务指派'));

    // The desktop entry goes away while notifications are on: the next item is not shown, and the
    // watch says why, once.
    assert.ok(existsSync(entry));
    rmSync(entry);
    await fake.type('add_notification', item('t_AAAAAAAAAAAAAAAB'));
    assert.equal(await watchErrors(), '原生通知未能显示：通知程序的桌面项（或它的身份）不可用，可能已被删除或改动；'
      + '先用 --disable-notifications 关闭，再次启用即可重建。');
    watch.kill('SIGINT');
    assert.equal((await once(watch, 'exit'))[0], 0);
  } finally {
    await started.end();
    rmSync(root, { recursive: true, force: true });
  }
});

test('a keyring locked under the login, and a session bus that stops answering, are named with what to do', { skip: missingSession() }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'standard-edges-'));
  const started = new Started();
  let client;
  let stopped;
  try {
    const { home, artifact, env, fake, address, bus } = await freshAccount(started, root);
    await unlockKeyring(started, env);
    const first = await logIn(artifact, env, fake);
    assert.equal(first.code, 0, first.err);
    assert.equal(readFileSync(join(home, '.local', 'state', 'Morvane', 'credentials', 'backend.json'), 'utf8'),
      '{"schema_version":"morvane.credential-backend/v1","backend":"secret_service"}');
    // The README's entry naming this session's bus, which is not at the system's place.
    const entry = { ...fake.variables, DBUS_SESSION_BUS_ADDRESS: address };
    client = await sdkHost(artifact, home, entry);
    assert.deepEqual((await answer(client, 'artifact_bootstrap_status')).authentication, { authenticated: true });

    // The keyring locks while a second login waits for the browser: the approved login cannot be
    // saved, and the person is told which store refused it and how to unlock it.
    const login = spawn(artifact, ['login'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const exited = once(login, 'exit');
    let err = '';
    login.stderr.setEncoding('utf8').on('data', (text) => { err += text; });
    const url = await until(linesOf(login.stdout), (line) => line.includes('/activate/da_'));
    lockKeyring(address);
    await fake.type('approve_device', { public_id: url.split('/').pop() });
    assert.equal((await exited)[0], 1);
    assert.equal(err, `授权已完成，但未能把登录写入桌面的 Secret Service\n诊断详情：${LOCKED}\n`);

    const doctor = spawnSync(artifact, ['doctor'], { env, encoding: 'utf8' });
    assert.equal(doctor.status, 0, doctor.stderr);
    assert.equal(doctor.stderr, `本机凭据存储不可用：${LOCKED}\n`);

    // The running server: every family says the same of it, and what the person does.
    for (const tool of ['artifact_bootstrap_status', 'artifact_begin_login', 'artifact_list_task_inbox']) {
      const locked = await answer(client, tool);
      assert.equal(locked.status, 'credential_store_unavailable', tool);
      assert.equal(locked.authentication?.failure_code ?? locked.failure_code, 'credential_store_locked', tool);
      if (tool !== 'artifact_bootstrap_status') {
        assert.equal(locked.action, 'stop_terminal', tool);
        assert.ok(locked.message.includes('gnome-keyring-daemon --replace --unlock'), locked.message);
      }
    }
    // Unlocked as the answer says: the same server reads the login again.
    await unlockKeyring(started, env);
    assert.deepEqual((await answer(client, 'artifact_bootstrap_status')).authentication, { authenticated: true });
    await client.close();
    client = undefined;

    // The session's bus stops: doctor and a newly started server each give up on it within their
    // bound, at the same time, naming it.
    process.kill(bus.process.pid, 'SIGSTOP');
    stopped = bus.process.pid;
    client = await sdkHost(artifact, home, entry);
    const doctoring = spawn(artifact, ['doctor'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let doctorErr = '';
    doctoring.stderr.setEncoding('utf8').on('data', (text) => { doctorErr += text; });
    const [unreachable, [code]] = await Promise.all([answer(client, 'artifact_bootstrap_status'), once(doctoring, 'exit')]);
    assert.deepEqual(unreachable.authentication, { authenticated: false, failure_code: 'credential_store_unreachable' });
    assert.equal(code, 0, doctorErr);
    assert.ok(doctorErr.startsWith('本机凭据存储不可用：本用户的登录保存在桌面的 Secret Service 中，但会话总线没有应答（'), doctorErr);
    assert.ok(doctorErr.includes(`the session bus ${address} gave no answer within 1500 ms`), doctorErr);
  } finally {
    await client?.close();
    if (stopped) process.kill(stopped, 'SIGCONT');
    await started.end();
    rmSync(root, { recursive: true, force: true });
  }
});
