// The README's local first session, command by command, as a newcomer types it: the install, the
// fake service over TLS, login, pull, the foreground watch publishing a saved change, and an MCP
// host reaching the same service. The commands are read from the README itself and must be the
// ones below, so the README cannot drift from what runs. `build/dev` stands for this build,
// /tmp/morvane-fake and port 8443 for a directory and a free port of this test's own, and the
// shell's `~` for a fresh home.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { linesOf, until } from './waits.mjs';

const build = process.env.MORVANE_BUILD_DIR;
assert.ok(build, 'MORVANE_BUILD_DIR must name the build directory');
const readme = readFileSync(new URL('../../README.md', import.meta.url), 'utf8');

// The indented command lines of one README section.
function commandsOf(section) {
  const start = readme.indexOf(`\n## ${section}\n`);
  assert.notEqual(start, -1, `README section "${section}"`);
  const end = readme.indexOf('\n## ', start + 1);
  return readme.slice(start, end === -1 ? undefined : end).split('\n')
    .filter((line) => line.startsWith('    ')).map((line) => line.slice(4));
}

// A port nothing listens on now, for the README's fixed one.
async function freePort() {
  const server = createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

test('the README first session runs as written against the fake service', async () => {
  const home = mkdtempSync(join(tmpdir(), 'readme-session-'));
  const tls = join(home, 'fake-tls');
  const port = await freePort();
  // What the README says, made this test's own.
  const local = (line) => line.replaceAll('build/dev', build).replaceAll('/tmp/morvane-fake', tls)
    .replaceAll('8443', String(port));
  const env = {
    HOME: home,
    PATH: [join(home, '.local', 'bin'), dirname(process.env.MORVANE_CMAKE), '/usr/bin', '/bin'].join(':'),
    LANG: 'C.UTF-8',
  };
  const shell = (line, extra = {}) => execFileSync('sh', ['-c', local(line)], { env: { ...env, ...extra }, encoding: 'utf8' });
  // Every program started, so that a failed step ends them all rather than leave the file waiting.
  const started = [];
  const start = (line) => {
    const child = spawn('sh', ['-c', `exec ${local(line)}`], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    started.push(child);
    return child;
  };

  const install = 'cmake --install build/dev --prefix ~/.local';
  const steps = [
    'build/dev/fakeservice --port 8443 --tls /tmp/morvane-fake --name morvane.localhost --public-origin https://morvane.localhost',
    'export RIZIZIRU_ZEZ_AZA=https://morvane.localhost MORVANE_TEST_CONNECT_TO=morvane.localhost:443:127.0.0.1:8443 MORVANE_TEST_CA_FILE=/tmp/morvane-fake/ca.pem',
    'artifact doctor',
    'artifact login',
    'approve_device {"public_id": "da_…"}',
    'add_artifact {"title": "Site", "files": [{"path": "index.html", "content": "<h1>hello</h1>"}]}',
    'mkdir -p ~/work/site',
    'artifact pull --workspace ~/work/site --artifact a_…',
    'artifact watch --workspace ~/work/site --foreground',
    '{"mcpServers": {"morvane": {"command": "artifact", "args": ["mcp", "--host", "dudorazed"], "env": {"RIZIZIRU_ZEZ_AZA": "https://morvane.localhost", "MORVANE_TEST_CONNECT_TO": "morvane.localhost:443:127.0.0.1:8443", "MORVANE_TEST_CA_FILE": "/tmp/morvane-fake/ca.pem"}}}}',
    'approve_workspace {"public_id": "wa_…"}',
  ];
  assert.equal(commandsOf('A first session at the terminal')[0], install);
  assert.deepEqual(commandsOf('Try it locally'), steps);
  const [fakeLine, exportLine, doctor, login, approve, addArtifact, mkdir, pull, watch, mcpEntry, approveWorkspace] = steps;

  let fake;
  let client;
  try {
    shell(install);
    for (const program of ['artifact', 'MorvaneNotifier']) assert.ok(existsSync(join(home, '.local', 'bin', program)), program);

    // The fake in its own terminal: its first lines say where it listens; typed commands follow.
    fake = start(fakeLine);
    const fakeSays = linesOf(fake.stdout);
    assert.equal(await until(fakeSays, (l) => l.startsWith('port ')), `port ${port}`);
    assert.equal(await fakeSays(), 'origin https://morvane.localhost');
    const typeToFake = async (line) => {
      fake.stdin.write(`${line}\n`);
      return JSON.parse(await until(fakeSays, (l) => l.startsWith('{')));
    };

    for (const [, name, value] of local(exportLine).matchAll(/(\w+)=(\S+)/g)) env[name] = value;
    assert.equal(env.RIZIZIRU_ZEZ_AZA, 'https://morvane.localhost');
    assert.equal(shell(doctor), 'Voraveva Server 可用：https://morvane.localhost（fake）\n');

    const loggingIn = start(login);
    const loginSays = linesOf(loggingIn.stdout);
    assert.equal(await loginSays(), '请在浏览器中完成 Morvane 登录与授权：');
    const address = await loginSays();
    assert.match(address, /^https:\/\/morvane\.localhost\/activate\/da_/);
    // No desktop here: the person is told to open the address by hand.
    assert.equal(await loginSays(), '浏览器未能自动打开，请使用上面的地址继续。');
    const approved = await typeToFake(approve.replace('da_…', address.split('/').pop()));
    assert.ok(approved.user_id, JSON.stringify(approved));
    assert.equal(await loginSays(), '正在等待浏览器确认...');
    assert.equal(await loginSays(), 'Morvane 登录完成。');
    assert.equal((await once(loggingIn, 'exit'))[0], 0);

    const { slug } = await typeToFake(addArtifact);
    assert.match(slug, /^a_/);
    shell(mkdir);
    assert.equal(shell(pull.replace('a_…', slug)), `产出物 ${slug} 已安全拉取到修订版 1。\n`);
    assert.equal(readFileSync(join(home, 'work', 'site', 'index.html'), 'utf8'), '<h1>hello</h1>');

    const watching = start(watch);
    const watchSays = linesOf(watching.stdout);
    assert.equal(await watchSays(), `正在监听产出物 ${slug}，当前修订版 1。`);
    const page = join(home, 'work', 'site', 'index.html');
    writeFileSync(`${page}.new`, '<h1>hello again</h1>');
    renameSync(`${page}.new`, page);
    assert.equal(await watchSays(), `产出物 ${slug} 已自动同步到修订版 2。`);
    watching.kill('SIGINT');
    assert.equal((await once(watching, 'exit'))[0], 0);

    // The host's entry, as the host reads it: the server found on PATH, with the entry's variables.
    const entry = JSON.parse(local(mcpEntry)).mcpServers.morvane;
    const transport = new StdioClientTransport({
      command: entry.command, args: entry.args, env: { ...env, ...entry.env }, cwd: join(home, 'work', 'site'), stderr: 'inherit',
    });
    client = new Client({ name: 'readme', version: '1.0.0' });
    await client.connect(transport);
    const { tools } = await client.listTools();
    assert.ok(tools.some((t) => t.name === 'artifact_bootstrap_status'));
    const callTool = async (name, args) => JSON.parse((await client.callTool({ name, arguments: args })).content[0].text);
    const status = await callTool('artifact_bootstrap_status', {});
    // Logged in at the terminal, the host's next step is to authorize its workspace, which the
    // person approves at the fake's terminal.
    assert.deepEqual(status.authentication, { authenticated: true });
    assert.equal(status.server.url, 'https://morvane.localhost');
    assert.equal(status.status, 'workspace_authorization_required');
    const workspace = { workspace_root: join(home, 'work', 'site') };
    const asked = await callTool('artifact_authorize_workspace', workspace);
    assert.equal(asked.status, 'browser_confirmation_required', JSON.stringify(asked));
    assert.match(asked.verification_url, /^https:\/\/morvane\.localhost\/authorize-workspace\/wa_/);
    assert.deepEqual(await typeToFake(approveWorkspace.replace('wa_…', asked.verification_url.split('/').pop())), {});
    const authorized = await callTool('artifact_authorize_workspace', workspace);
    assert.equal(authorized.status, 'authorized', JSON.stringify(authorized));
    await client.close();
    client = undefined;

    // The same entry for Codex keeps a login of its own: it does not find the terminal's.
    const codexTransport = new StdioClientTransport({
      command: entry.command, args: ['mcp', '--host', 'codex'], env: { ...env, ...entry.env }, stderr: 'inherit',
    });
    const codex = new Client({ name: 'readme', version: '1.0.0' });
    await codex.connect(codexTransport);
    try {
      const codexStatus = (await codex.callTool({ name: 'artifact_bootstrap_status', arguments: workspace })).structuredContent;
      assert.deepEqual(codexStatus.authentication, { authenticated: false, failure_code: 'credential_not_found' });
      assert.equal(codexStatus.next_action, 'login_required');
    } finally {
      await codex.close();
    }
  } finally {
    await client?.close();
    for (const child of started) {
      if (child !== fake && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    fake?.stdin.end();
    if (fake && fake.exitCode === null && fake.signalCode === null) await once(fake, 'exit');
    rmSync(home, { recursive: true, force: true });
  }
});
