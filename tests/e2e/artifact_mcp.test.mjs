// The real `artifact mcp` for both hosts against the reference MCP client, with a fresh home
// directory and the fake service as its server (artifact_session.mjs).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { realpathSync } from 'node:fs';
import { createServer } from 'node:net';
import { basename, join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { JSONRPCMessageSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

import {
  APP_MIME, answerOf, artifact, closeOpenSessions, connect, control, fake, freshEnvironment, publicIdOf, startService,
  stopService, textOf,
} from './artifact_session.mjs';
import { TOOLS, expectedMeta, offeredTo } from './artifact_tools.mjs';
import { rawSession } from './raw_session.mjs';

const VALIDATING = /^validating "arguments": /;

// The task tools.
const TASK_TOOLS = [
  'artifact_list_task_inbox', 'artifact_get_task_context', 'artifact_ack_task_context',
  'artifact_prepare_create_task', 'artifact_commit_create_task', 'artifact_prepare_update_task_status',
  'artifact_commit_update_task_status', 'artifact_prepare_submit_task_output', 'artifact_mark_task_submit_dispatched',
  'artifact_commit_submit_task_output', 'artifact_prepare_decide_task_output', 'artifact_commit_decide_task_output',
  'artifact_add_task_comment', 'artifact_resolve_task', 'artifact_prepare_task_app',
  'artifact_prepare_task_update_source', 'artifact_prepare_submit_task_update', 'artifact_commit_submit_task_update',
];
// The tool families built so far; the list grows as families join the server.
const BUILT = new Set([
  'artifact_bootstrap_status', 'artifact_begin_login', 'artifact_retry_daemon', 'artifact_open_workbench',
  'artifact_authorize_workspace', 'artifact_wait_workspace_authorization',
  'artifact_prepare_publish', 'artifact_prepare_publish_files', 'artifact_commit_publish', 'artifact_open',
  'artifact_get_sync_status', 'artifact_request_edit', 'artifact_release_edit', 'artifact_prepare_pull',
  'artifact_commit_pull', 'artifact_prepare_restore_revision', 'artifact_commit_restore_revision',
  'artifact_get_native_notification_status', 'artifact_prepare_native_notification_change',
  'artifact_commit_native_notification_change',
  ...TASK_TOOLS,
]);
// Tools with a hand-written input schema and no output schema on any host.
const NO_OUTPUT_SCHEMA = new Set([
  'artifact_get_native_notification_status', 'artifact_prepare_native_notification_change',
  'artifact_commit_native_notification_change',
  ...TASK_TOOLS,
]);

before(startService);
afterEach(closeOpenSessions);
after(stopService);

for (const host of ['codex', 'dudorazed']) {
  describe(`artifact mcp --host ${host}`, () => {
    test('lists the built tools in table order, each exactly as the table says', async () => {
      const s = await connect(host);
      assert.equal(s.client.getServerVersion().name, 'morvane');
      const { tools } = await s.client.listTools();
      const expected = TOOLS.filter((t) => offeredTo(t, host) && BUILT.has(t.name));
      assert.deepEqual(tools.map((t) => t.name), expected.map((t) => t.name));
      for (const [i, tool] of tools.entries()) {
        const want = expected[i];
        assert.equal(tool.title, want.title, tool.name);
        assert.deepEqual(tool.annotations, want.annotations, tool.name);
        assert.deepEqual(tool._meta, expectedMeta(want, host), tool.name);
        assert.equal(tool.inputSchema.type, 'object', tool.name);
        if (host === 'dudorazed' || NO_OUTPUT_SCHEMA.has(tool.name)) assert.equal(tool.outputSchema, undefined, tool.name);
        else assert.equal(tool.outputSchema?.type, 'object', tool.name);
      }
      await s.close();
    });

    test('every app a tool points at, and every listed resource, reads back as an app', async () => {
      const s = await connect(host);
      const { tools } = await s.client.listTools();
      const { resources } = await s.client.listResources();
      const uris = new Set([...resources.map((r) => r.uri), ...tools.map((t) => t._meta?.ui?.resourceUri).filter(Boolean)]);
      assert.ok(uris.has('ui://morvane/confirmation-v3'));
      for (const r of resources) assert.equal(r.mimeType, APP_MIME, r.uri);
      for (const uri of uris) {
        const read = await s.client.readResource({ uri });
        assert.equal(read.contents.length, 1, uri);
        assert.equal(read.contents[0].uri, uri);
        assert.equal(read.contents[0].mimeType, APP_MIME, uri);
        assert.match(read.contents[0].text, /^<!doctype html>/i, uri);
      }
      await s.close();
    });

    test('an unknown resource is -32002 with the uri as data', async () => {
      const s = await connect(host);
      for (const uri of ['ui://morvane/nothing', 'ui://morvane/confirmation-v3/extra']) {
        await assert.rejects(s.client.readResource({ uri }), (e) => {
          assert.ok(e instanceof McpError);
          assert.equal(e.code, -32002);
          assert.deepEqual(e.data, { uri });
          return true;
        });
      }
      await s.close();
    });
  });
}

describe('artifact_bootstrap_status', () => {
  test('Codex answers structured content that matches the output schema, without local paths', async () => {
    const s = await connect('codex');
    await s.client.listTools(); // the client checks structured content against the schema from here on
    const result = await s.client.callTool({ name: 'artifact_bootstrap_status', arguments: { workspace_root: s.workspace } });
    assert.equal(result.isError, undefined);
    const out = result.structuredContent;
    assert.deepEqual(JSON.parse(textOf(result)), out);
    assert.equal(out.schema_version, 'morvane.bootstrap-status/v2');
    assert.deepEqual(out.authentication, { authenticated: false, failure_code: 'credential_not_found' });
    assert.equal(out.server.url, fake.origin);
    assert.equal(out.ready, false);
    assert.ok(!textOf(result).includes(s.workspace), 'the workspace path leaked');

    const unusable = await s.client.callTool({ name: 'artifact_bootstrap_status',
      arguments: { workspace_root: join(s.workspace, 'missing') } });
    assert.equal(unusable.structuredContent.next_action, 'choose_valid_workspace');
    assert.deepEqual(unusable.structuredContent.workspace, { bound: false, failure_code: 'invalid_workspace' });
    await s.close();
  });

  test('DudoRazed answers one canonical JSON text with action, status and message', async () => {
    const s = await connect('dudorazed');
    await s.client.listTools();
    const result = await s.client.callTool({ name: 'artifact_bootstrap_status', arguments: {} });
    assert.equal(result.structuredContent, undefined);
    const out = JSON.parse(textOf(result));
    assert.equal(out.action, out.status);
    assert.equal(out.message, '请按 action 字段处理 Morvane 当前状态。');
    assert.equal(out.next_action, undefined);
    assert.deepEqual(Object.keys(out), [...Object.keys(out)].sort());
    await s.close();
  });

  test('bad arguments give the validating "arguments" error on both hosts', async () => {
    const cases = [
      ['codex', {}],
      ['codex', { workspace_root: 7 }],
      ['codex', { workspace_root: '/tmp', extra: true }],
      ['dudorazed', { workspace_root: '/tmp' }],
    ];
    for (const [host, args] of cases) {
      const s = await connect(host);
      await s.client.listTools();
      const result = await s.client.callTool({ name: 'artifact_bootstrap_status', arguments: args });
      assert.equal(result.isError, true, `${host} ${JSON.stringify(args)}`);
      assert.match(textOf(result), VALIDATING);
      await s.close();
    }
  });
});

test('artifact_open_workbench sends a device without a login to log in, as a card on Codex', async () => {
  const codex = await connect('codex');
  await codex.client.listTools();
  const card = await codex.client.callTool({ name: 'artifact_open_workbench', arguments: {} });
  assert.deepEqual(card.structuredContent,
    { schema_version: 'morvane.open-workbench/v2', status: 'authentication_required', url: '', next_action: 'login_required' });
  assert.equal(card._meta.ui.resourceUri, 'ui://morvane/onboarding');
  assert.equal(card._meta.morvane.toolName, 'artifact_open_workbench');
  await codex.close();

  const dudorazed = await connect('dudorazed');
  await dudorazed.client.listTools();
  const plain = await dudorazed.client.callTool({ name: 'artifact_open_workbench', arguments: {} });
  assert.equal(plain._meta, undefined);
  assert.equal(JSON.parse(textOf(plain)).action, 'login_required');
  await dudorazed.close();
});

test('Codex device login through URL elicitation: the service approves, the device is logged in', async () => {
  const elicited = [];
  const s = await connect('codex', {
    onElicit: async (params) => {
      elicited.push(params);
      await control('approve_device', { public_id: publicIdOf(params.url) });
      return 'accept';
    },
  });
  await s.client.listTools();
  const login = await s.client.callTool({ name: 'artifact_begin_login', arguments: {} }, undefined,
    { onprogress: () => {} });
  assert.equal(login.structuredContent.status, 'authenticated', JSON.stringify(login.structuredContent));
  assert.equal(login.structuredContent.authenticated, true);
  assert.equal(elicited.length, 1);
  assert.equal(elicited[0].mode, 'url');
  assert.ok(elicited[0].url.startsWith(`${fake.origin}/activate/`));
  // The credential's own form, so a random id that happens to hold "ic_" is no false alarm.
  assert.doesNotMatch(JSON.stringify(login), /(^|[^A-Za-z0-9_-])ic_[A-Za-z0-9_-]{43}/, 'a credential leaked');
  // Counted on the wire: the client drops a last notification that shares a read with the result.
  const progress = s.wire.filter((m) => m.method === 'notifications/progress').map((m) => m.params);
  assert.deepEqual(progress.map((p) => [p.progress, p.total, p.message]), [
    [1, 3, '正在等待网页登录确认'], [2, 3, '网页登录已确认'], [3, 3, '正在检查项目授权'],
  ]);

  const status = await s.client.callTool({ name: 'artifact_bootstrap_status', arguments: { workspace_root: s.workspace } });
  assert.equal(status.structuredContent.authentication.authenticated, true);
  assert.equal(status.structuredContent.authentication.failure_code, undefined);
  assert.equal(status.structuredContent.workspace.bound, false);
  await s.close();
});

test('DudoRazed device login: the agent opens the page, the next call finds it approved', async () => {
  const s = await connect('dudorazed');
  await s.client.listTools();
  const first = JSON.parse(textOf(await s.client.callTool({ name: 'artifact_begin_login', arguments: {} })));
  assert.equal(first.status, 'browser_confirmation_required');
  assert.equal(first.action, 'open_login_in_dudorazed');
  assert.ok(first.verification_url.startsWith(`${fake.origin}/activate/`));
  await control('approve_device', { public_id: publicIdOf(first.verification_url) });
  const second = JSON.parse(textOf(await s.client.callTool({ name: 'artifact_begin_login', arguments: {} })));
  assert.equal(second.status, 'authenticated');
  assert.equal(second.authenticated, true);
  const status = JSON.parse(textOf(await s.client.callTool({ name: 'artifact_bootstrap_status', arguments: {} })));
  assert.equal(status.authentication.authenticated, true);
  await s.close();
});

test('Codex workspace authorization: label and fingerprint only, approved in the browser, the root is bound', async () => {
  const approve = { '/activate/': 'approve_device', '/authorize-workspace/': 'approve_workspace' };
  const elicited = [];
  const s = await connect('codex', {
    onElicit: async (params) => {
      elicited.push(params.url);
      const url = new URL(params.url);
      const page = Object.keys(approve).find((prefix) => url.pathname.startsWith(prefix));
      await control(approve[page], { public_id: publicIdOf(params.url) });
      return 'accept';
    },
  });
  await s.client.listTools();
  const login = await s.client.callTool({ name: 'artifact_begin_login', arguments: {} });
  assert.equal(login.structuredContent.status, 'authenticated');
  await control('clear_requests');

  const authorized = await s.client.callTool({ name: 'artifact_authorize_workspace',
    arguments: { workspace_root: s.workspace } });
  assert.equal(authorized.structuredContent.status, 'authorized', JSON.stringify(authorized.structuredContent));
  assert.ok(!JSON.stringify(authorized).includes(s.workspace), 'the workspace path leaked');
  assert.equal(elicited.length, 2);
  assert.ok(elicited[1].endsWith('#codex'), elicited[1]);

  const root = realpathSync(s.workspace);
  const begun = (await control('requests')).filter((r) => r.method === 'POST' && r.path === '/api/workspace-authorizations');
  assert.equal(begun.length, 1);
  assert.deepEqual(JSON.parse(begun[0].body), {
    workspace_label: basename(root),
    workspace_fingerprint: createHash('sha256').update(root).digest('hex'),
  });

  const status = await s.client.callTool({ name: 'artifact_bootstrap_status', arguments: { workspace_root: s.workspace } });
  assert.deepEqual(status.structuredContent.workspace, { bound: true });
  assert.equal(status.structuredContent.authentication.authenticated, true);
  // The fake speaks plain http, which the daemon refuses: a configuration it may not run with,
  // not an access the system denied.
  assert.deepEqual(status.structuredContent.daemon, {
    status: 'unavailable', ready: false, failure_code: 'invalid_configuration', failure_stage: 'configuration_validate',
    failure_reason: 'invalid_data',
  });
  await s.close();
});

test('artifact_retry_daemon answers its structured result without a login', async () => {
  const s = await connect('codex');
  await s.client.listTools();
  const result = await s.client.callTool({ name: 'artifact_retry_daemon', arguments: {} });
  assert.equal(result.isError, undefined);
  assert.equal(result.structuredContent.schema_version, 'morvane.daemon-retry/v1');
  assert.equal(result.structuredContent.daemon.ready, false);
  await s.close();
});

// The HTTP library is loaded when the first exchange needs it: a machine without it answers as
// one that cannot reach the service, and the server keeps serving.
test('without the HTTP library a login answers as when the service cannot be reached', async () => {
  const closed = createServer();
  closed.listen(0, '127.0.0.1');
  await once(closed, 'listening');
  const unreachable = `http://127.0.0.1:${closed.address().port}`;
  closed.close();
  const answers = [];
  for (const extra of [{ RIZIZIRU_ZEZ_AZA: unreachable }, { MORVANE_TEST_MISSING_LIBRARIES: 'libcurl.so.4' }]) {
    const environment = freshEnvironment();
    Object.assign(environment.env, extra);
    const s = await connect('dudorazed', { environment });
    answers.push(await s.client.callTool({ name: 'artifact_begin_login', arguments: {} }));
    assert.equal((await s.client.callTool({ name: 'artifact_retry_daemon', arguments: {} })).isError, undefined);
    await s.close();
  }
  assert.notEqual(answerOf(answers[0]).status, 'browser_confirmation_required', JSON.stringify(answers[0]));
  assert.deepEqual(answers[1], answers[0]);
});

function artifactRawSession(host, lines) {
  return rawSession(artifact, ['mcp', '--host', host], lines, { env: freshEnvironment().env });
}

for (const host of ['codex', 'dudorazed']) {
  test(`raw wire (${host}): single-line JSON only, one reply per id, no id on a parse error or an unusable id, exit on end of input`, async () => {
    const init = { jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } };
    const request = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });
    const { code, signal, stdout, stderr } = await artifactRawSession(host, [
      request('early', 'tools/list'),
      JSON.stringify(init),
      '{"jsonrpc":"2.0","id":2,',
      request(3, 'no/such/method'),
      request(4, 'tools/call', { name: 'artifact_no_such_tool', arguments: {} }),
      request('huge', 'ping', { pad: 'x'.repeat(11 * 1024 * 1024) }),
      request(5, 'tools/call', { name: 'artifact_bootstrap_status', arguments: host === 'codex' ? { workspace_root: '/' } : {} }),
      request(6, 'ping'),
      request(true, 'ping'),
    ]);
    assert.equal(signal, null, 'the server did not exit on its own at the end of its input');
    assert.equal(code, 0, stderr);
    assert.ok(stdout.endsWith('\n'));
    const replies = stdout.slice(0, -1).split('\n').map((line) => JSON.parse(line));
    const byId = new Map();
    for (const r of replies) {
      assert.equal(r.jsonrpc, '2.0');
      assert.deepEqual(Object.keys(r).filter((k) => !['jsonrpc', 'id', 'result', 'error'].includes(k)), []);
      if ('id' in r) {
        assert.notEqual(r.id, null);
        assert.ok(!byId.has(r.id), `two replies for id ${r.id}`);
        byId.set(r.id, r);
      }
    }
    assert.equal(byId.get('early').error.code, -32600);
    assert.equal(byId.get(1).result.serverInfo.name, 'morvane');
    assert.equal(byId.get(3).error.code, -32601);
    assert.equal(byId.get(4).error.code, -32602);
    assert.ok(!byId.has('huge'));
    assert.ok(Array.isArray(byId.get(5).result.content));
    assert.deepEqual(byId.get(6).result, {});
    const withoutId = replies.filter((r) => !('id' in r));
    assert.deepEqual(withoutId.map((r) => r.error.code), [-32700, -32700, -32600]);
    // The reference client reads every reply, the errors without an id included, as a message
    // of its protocol (it would drop an error whose id is null).
    for (const r of replies) assert.ok(JSONRPCMessageSchema.safeParse(r).success, JSON.stringify(r));
  });
}
