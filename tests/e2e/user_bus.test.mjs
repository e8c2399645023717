// A desktop session whose keyring is unlocked, its bus where the system keeps a user's bus
// (/run/user/<uid>/bus), with the programs as the README installs them: `artifact login` at the
// terminal keeps the login in the Secret Service, and the README's MCP entry, started by the MCP
// SDK client with nothing but its default environment (no bus named), finds that login. Once no
// bus is there any more, the server names the cause and stops the agent rather than offer a
// retry, and the terminal says what to do. The place is the machine's own, so this test runs
// alone (RUN_SERIAL) and leaves nothing there; where the place is taken it says so and skips.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  Started, install, logIn, missingSession, ownerPid, sdkHost, startBus, startFake, unlockKeyring,
} from './desktop_session.mjs';

const uid = process.getuid();
const place = `/run/user/${uid}`;
const why = missingSession()
  ?? (existsSync(place) ? `${place} is taken (a session of this user runs here): the standard place is not this test's` : undefined)
  ?? (uid !== 0 ? `only root may make ${place}, the standard place of this user's bus` : undefined);
if (why) console.log(`SKIP: ${why}`);

const answer = async (client, name, args = {}) => JSON.parse((await client.callTool({ name, arguments: args })).content[0].text);

test('a login kept in the unlocked keyring is found by the SDK host through the bus at the user\'s place', { skip: why }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'user-bus-'));
  const home = join(root, 'home');
  mkdirSync(home, { mode: 0o700 });
  const started = new Started();
  let client;
  let made = false;
  try {
    const bin = install(join(root, 'prefix'));
    const artifact = join(bin, 'artifact');
    mkdirSync(place, { recursive: true, mode: 0o700 });
    made = true;
    const address = `unix:path=${place}/bus`;
    const session = { HOME: home, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8', XDG_RUNTIME_DIR: place };
    const bus = await startBus(started, address, session);
    const terminal = { ...session, PATH: `${bin}:/usr/bin:/bin`, DBUS_SESSION_BUS_ADDRESS: address, BROWSER: '/bin/true' };
    await unlockKeyring(started, terminal);
    const fake = await startFake(started, join(root, 'tls'));

    const login = await logIn(artifact, { ...terminal, ...fake.variables }, fake);
    assert.equal(login.code, 0, login.err);
    assert.equal(login.lines.at(-1), 'Morvane 登录完成。');
    assert.equal(login.err, '');
    const choice = join(home, '.local', 'state', 'Morvane', 'credentials', 'backend.json');
    assert.equal(readFileSync(choice, 'utf8'), '{"schema_version":"morvane.credential-backend/v1","backend":"secret_service"}');

    client = await sdkHost(artifact, home, fake.variables);
    const status = await answer(client, 'artifact_bootstrap_status');
    assert.deepEqual(status.authentication, { authenticated: true });
    assert.equal(status.status, 'workspace_authorization_required');
    await client.close();
    client = undefined;

    // The session ends: no bus answers at the user's place any more. The login is where it was,
    // out of reach: named, and no retry offered.
    process.kill(ownerPid(address, 'org.freedesktop.secrets'), 'SIGTERM');
    bus.process.kill('SIGTERM');
    await new Promise((resolve) => bus.process.once('exit', resolve));
    client = await sdkHost(artifact, home, fake.variables);
    const unreachable = await answer(client, 'artifact_bootstrap_status');
    assert.deepEqual(unreachable.authentication, { authenticated: false, failure_code: 'credential_store_unreachable' });
    assert.equal(unreachable.status, 'credential_store_unavailable');
    const begin = await answer(client, 'artifact_begin_login');
    assert.equal(begin.status, 'credential_store_unavailable');
    assert.equal(begin.action, 'stop_terminal');
    await client.close();
    client = undefined;

    const again = spawnSync(artifact, ['login'], { env: { HOME: home, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8', ...fake.variables },
      encoding: 'utf8' });
    assert.equal(again.status, 1);
    assert.equal(again.stdout, '');
    assert.equal(again.stderr, '无法初始化本机安全凭据存储\n诊断详情：本用户的登录保存在桌面的 Secret Service 中，但本进程连不到它：'
      + '没有会话总线，或总线上没有 Secret Service。请在桌面会话中运行，或设置 DBUS_SESSION_BUS_ADDRESS 指向本用户的会话总线。\n');
  } finally {
    await client?.close();
    await started.end();
    if (made) rmSync(place, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
