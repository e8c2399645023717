// The native-notification tools through the reference MCP client, on both hosts. The shipped
// program (MORVANE_ARTIFACT) shows how they are listed and what a fresh device is told; the
// test server (MORVANE_NOTIFICATION_SERVER: the same tools over the real controller, adapter and
// notifier client, a signed-in device with a bound task, and a clock read from a file) runs
// prepare and commit against a scripted notifier (MORVANE_SCRIPTED_NOTIFIER) laid out here.
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { closeOpenSessions, forget, remember } from './open_sessions.mjs';

const artifact = process.env.MORVANE_ARTIFACT;
const notificationServer = process.env.MORVANE_NOTIFICATION_SERVER;
const scriptedNotifier = process.env.MORVANE_SCRIPTED_NOTIFIER;
assert.ok(artifact && notificationServer && scriptedNotifier, 'the programs under test must be named');

const APP_MIME = 'text/html;profile=mcp-app';
const CARD = 'ui://morvane/confirmation-v4';
const STATUS = 'artifact_get_native_notification_status';
const PREPARE = 'artifact_prepare_native_notification_change';
const COMMIT = 'artifact_commit_native_notification_change';
const INVALID = { status: 'invalid_input', next_action: 'stop_terminal', message: '原生通知工具参数无效，请重新核对当前操作。' };

// The three tools as the agent must see them, written apart from the program's own table.
const CHANGE = { type: 'string', enum: ['enable', 'disable', 'update'] };
const closed = (properties, required) => ({ type: 'object', properties, required, additionalProperties: false });
const EXPECTED_TOOLS = [
  {
    name: STATUS,
    description: 'Read the current host profile native-notification gate without returning paths, credentials, helper hashes, or operating-system error text.',
    annotations: { readOnlyHint: true, destructiveHint: false, openWorldHint: false },
    inputSchema: closed({}, []),
  },
  {
    name: PREPARE,
    description: 'Prepare one enable, disable, or update operation. This local-only step does not start the helper, inspect system permission, or configure notifications.',
    annotations: { destructiveHint: false, openWorldHint: false },
    inputSchema: closed({ change: CHANGE }, ['change']),
  },
  {
    name: COMMIT,
    description: 'Consume one exact user-confirmed native-notification operation. Permission or identity changes happen only inside this bounded commit.',
    annotations: { destructiveHint: true, openWorldHint: false },
    inputSchema: closed({
      change: CHANGE,
      operation_token: { type: 'string', pattern: '^[A-Za-z0-9_-]{3,256}$' },
      confirmation_hash: { type: 'string', pattern: '^[0-9a-f]{64}$' },
    }, ['change', 'operation_token', 'confirmation_hash']),
  },
];
const PREPARE_META = {
  ui: { resourceUri: CARD, visibility: ['model', 'app'] },
  'openai/outputTemplate': CARD,
  'openai/widgetAccessible': true,
  'openai/toolInvocation/invoking': '正在准备原生通知确认',
  'openai/toolInvocation/invoked': '原生通知确认已准备',
};

const dirs = [];
afterEach(closeOpenSessions);
after(() => { for (const dir of dirs) rmSync(dir, { recursive: true, force: true }); });

function temporary(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  dirs.push(dir);
  return dir;
}

async function connect(command, args, env) {
  const transport = new StdioClientTransport({ command, args, env, stderr: 'inherit' });
  const client = new Client({ name: 'e2e', version: '1.0.0' },
    { capabilities: { extensions: { 'io.modelcontextprotocol/ui': { mimeTypes: [APP_MIME] } } } });
  const errors = [];
  client.onerror = (e) => errors.push(String(e));
  await client.connect(transport);
  remember(client);
  await client.listTools();
  return {
    client,
    call: (name, args) => client.callTool({ name, arguments: args }),
    async close() {
      forget(client);
      await client.close();
      assert.deepEqual(errors, []);
    },
  };
}

// The shipped program with a home of its own and no server to reach.
function connectArtifact(host) {
  const home = temporary('artifact-notify-');
  mkdirSync(join(home, 'AppData', 'Local'), { recursive: true });
  return connect(artifact, ['mcp', '--host', host], {
    PATH: process.env.PATH, HOME: home, LOCALAPPDATA: join(home, 'AppData', 'Local'),
    XDG_STATE_HOME: join(home, 'state'), XDG_CONFIG_HOME: join(home, 'config'),
  });
}

// A notifier beside a main program, the watch daemon's daemon.json, and the clock file.
function layout(host) {
  const root = temporary('morvane-notify-');
  const app = join(root, 'app');
  const bin = join(root, 'bin');
  mkdirSync(app, { mode: 0o700 });
  mkdirSync(bin, { mode: 0o700 });
  const notifier = join(bin, host === 'codex' ? 'MorvaneCodexNotifier' : 'MorvaneNotifier');
  copyFileSync(scriptedNotifier, notifier);
  chmodSync(notifier, 0o700);
  const sha256 = createHash('sha256').update(readFileSync(notifier)).digest('hex');
  const release = host === 'codex' ? `codex:1.2.0:${'c'.repeat(40)}` : '1.2.0-e2e';
  writeFileSync(join(bin, 'notifier-script.json'), JSON.stringify({ host, release, sha256, app_directory: app }));
  writeFileSync(join(app, 'daemon.json'), JSON.stringify({
    schema_version: 'morvane.daemon/v1', boot_id: randomUUID(), port: 41234, process_id: process.pid,
    started_at: '2026-03-01T08:00:00Z',
  }));
  const clock = join(root, 'clock');
  const setClock = (ms) => writeFileSync(clock, new Date(Date.parse('2026-03-01T08:00:00Z') + ms).toISOString());
  setClock(0);
  return {
    app, notifier, sha256, release, clock, setClock,
    stateFile: join(app, 'native-notifier', 'state.json'),
    frames: () => (existsSync(join(bin, 'frames.log')) ? readFileSync(join(bin, 'frames.log'), 'utf8').trim().split('\n') : [])
      .map((line) => JSON.parse(line)),
  };
}

async function connectServer(host) {
  const notifier = layout(host);
  const session = await connect(notificationServer,
    [host, notifier.app, notifier.notifier, notifier.sha256, notifier.release, notifier.clock],
    { PATH: process.env.PATH, HOME: process.env.HOME ?? '/', XDG_RUNTIME_DIR: temporary('morvane-run-') });
  return { ...session, notifier };
}

const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

// What the model reads of a result, and the operation the person would confirm: on Codex from
// the card in `_meta`, on DudoRazed from the one text.
function readResult(host, result) {
  if (host === 'dudorazed') {
    assert.equal(result.structuredContent, undefined);
    assert.equal(result._meta, undefined);
    const text = textOf(result);
    const out = JSON.parse(text);
    assert.deepEqual(Object.keys(out), [...Object.keys(out)].sort(), 'DudoRazed keys are sorted');
    return { out, status: out.status, operation: out.operation_token && { change: out.change, operation_token: out.operation_token, confirmation_hash: out.confirmation_hash } };
  }
  const out = result.structuredContent;
  assert.deepEqual(JSON.parse(textOf(result)), out);
  const args = result._meta?.morvaneNativeNotificationConfirmation?.commit_args;
  return { out, status: out.status, operation: args };
}

for (const host of ['codex', 'dudorazed']) {
  describe(`native notifications, ${host}`, () => {
    test('the shipped program lists the three tools exactly, with the card on Codex only', async () => {
      const s = await connectArtifact(host);
      const { tools } = await s.client.listTools();
      const listed = tools.filter((t) => t.name.includes('native_notification'));
      assert.deepEqual(listed.map((t) => t.name), EXPECTED_TOOLS.map((t) => t.name));
      for (const [i, tool] of listed.entries()) {
        const want = EXPECTED_TOOLS[i];
        assert.equal(tool.description, want.description, tool.name);
        assert.deepEqual(tool.annotations, want.annotations, tool.name);
        assert.deepEqual(tool.inputSchema, want.inputSchema, tool.name);
        assert.equal(tool.outputSchema, undefined, tool.name);
        assert.equal(tool.title, undefined, tool.name);
        assert.deepEqual(tool._meta, host === 'codex' && tool.name === PREPARE ? PREPARE_META : undefined, tool.name);
      }
      if (host === 'codex') {
        const read = await s.client.readResource({ uri: CARD });
        assert.equal(read.contents[0].mimeType, APP_MIME);
        assert.match(read.contents[0].text, /^<!doctype html>/i);
      } else {
        await assert.rejects(s.client.readResource({ uri: CARD }), (e) => e instanceof McpError && e.code === -32002);
      }
      await s.close();
    });

    test('the shipped program sends a fresh device to authorize its workspace first', async () => {
      const s = await connectArtifact(host);
      for (const [tool, args] of [[STATUS, {}], [PREPARE, { change: 'enable' }]]) {
        const { out } = readResult(host, await s.call(tool, args));
        assert.equal(out.status, 'workspace_authorization_required', tool);
        assert.equal(out[host === 'dudorazed' ? 'action' : 'next_action'], 'begin_workspace_authorization', tool);
        assert.equal(out.host, host);
      }
      const invalid = await s.call(STATUS, { change: 'enable' });
      assert.equal(invalid.isError, true);
      if (host === 'dudorazed') {
        assert.equal(textOf(invalid), '{"action":"stop_terminal","message":"原生通知工具参数无效，请重新核对当前操作。","status":"invalid_input"}');
      } else {
        assert.deepEqual(invalid.structuredContent, INVALID);
      }
      await s.close();
    });

    test('prepare and commit turn notifications on through the notifier, once', async () => {
      const s = await connectServer(host);
      assert.equal(readResult(host, await s.call(STATUS, {})).status, 'disabled');
      const prepared = readResult(host, await s.call(PREPARE, { change: 'enable' }));
      assert.equal(prepared.status, 'prepared');
      assert.ok(prepared.operation, 'the operation reaches the one who confirms');
      if (host === 'codex') {
        // The model reads no token, hash, expiry or options.
        assert.deepEqual(Object.keys(prepared.out), ['schema_version', 'status', 'next_action', 'host', 'platform',
          'identity', 'change', 'next_version', 'permission']);
      } else {
        assert.equal(prepared.out.fallback_action, 'await_dudorazed_manual_input');
        assert.equal(prepared.out.expires_at, '2026-03-01T08:10:00Z');
        assert.deepEqual(prepared.out.options, ['确认启用', '取消', '其他补充']);
      }
      assert.equal(existsSync(s.notifier.stateFile), false, 'prepare starts nothing');

      const committed = await s.call(COMMIT, prepared.operation);
      const done = readResult(host, committed);
      assert.equal(done.status, 'native_notifications_enabled');
      const state = JSON.parse(readFileSync(s.notifier.stateFile, 'utf8'));
      assert.equal(state.helper_sha256, s.notifier.sha256);
      assert.equal(state.helper_release, s.notifier.release);
      const frames = s.notifier.frames();
      assert.deepEqual(frames.map((f) => f.type), ['hello', 'configure']);
      assert.equal(frames[1].enabled, true);

      // A replay answers the same without starting the notifier again.
      assert.deepEqual(await s.call(COMMIT, prepared.operation), committed);
      assert.equal(s.notifier.frames().length, 2);
      assert.equal(readResult(host, await s.call(STATUS, {})).status, 'enabled');
      await s.close();
    });

    test('a newer prepare supersedes, ten minutes expire, eight operations are remembered', async () => {
      const s = await connectServer(host);
      const prepare = async () => readResult(host, await s.call(PREPARE, { change: 'enable' })).operation;
      const commit = async (operation) => readResult(host, await s.call(COMMIT, operation)).status;

      const first = await prepare();
      const second = await prepare();
      assert.equal(await commit(first), 'operation_superseded');

      s.notifier.setClock(10 * 60 * 1000 + 1);
      assert.equal(await commit(second), 'confirmation_expired');
      assert.equal(await commit(second), 'confirmation_expired');

      const operations = [];
      for (let i = 0; i < 9; i++) operations.push(await prepare());
      assert.equal(await commit(operations[0]), 'operation_not_found');
      assert.equal(await commit({ ...operations[8], change: 'disable' }), 'confirmation_choice_mismatch');
      assert.equal(s.notifier.frames().length, 0, 'no notifier was started');
      assert.equal(await commit(operations[8]), 'native_notifications_enabled');

      const disable = readResult(host, await s.call(PREPARE, { change: 'disable' })).operation;
      assert.equal(await commit(disable), 'native_notifications_disabled');
      assert.equal(existsSync(s.notifier.stateFile), false);
      await s.close();
    });
  });
}
