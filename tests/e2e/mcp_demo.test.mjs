// The demo MCP server (tests/mcp/mcp_demo_server) against the reference MCP client, and its raw
// wire behaviour over real pipes. The binary's path comes from MCP_DEMO_SERVER.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

import { closeOpenSessions, forget, remember } from './open_sessions.mjs';
import { rawSession } from './raw_session.mjs';

const server = process.env.MCP_DEMO_SERVER;
assert.ok(server, 'MCP_DEMO_SERVER must name the demo server binary');

const APP_MIME = 'text/html;profile=mcp-app';

afterEach(closeOpenSessions);

async function connect({ elicitation = { form: {}, url: {} }, answer = 'accept' } = {}) {
  const transport = new StdioClientTransport({ command: server, args: [], env: { ...process.env }, stderr: 'inherit' });
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: { elicitation } });
  const errors = [];
  const wire = [];
  const elicited = [];
  client.onerror = (e) => errors.push(String(e));
  transport.onmessage = (m) => wire.push(m);
  client.setRequestHandler(ElicitRequestSchema, async (request) => {
    elicited.push(request.params);
    return { action: answer };
  });
  await client.connect(transport);
  remember(client);
  return {
    client,
    wire,
    elicited,
    async close() {
      forget(client);
      await client.close();
      // The client drops a final progress notification that shares a read with the result.
      assert.deepEqual(errors.filter((e) => !/unknown token/.test(e)), []);
    },
  };
}

test('the client connects and lists the tools with titles, annotations, _meta and schemas', async () => {
  const s = await connect();
  assert.equal(s.client.getServerVersion().name, 'mcp-demo');
  const { tools } = await s.client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['demo_add', 'demo_greet', 'demo_open']);
  const [add, greet] = tools;
  assert.equal(add.title, 'Add two numbers');
  assert.deepEqual(add.annotations, { title: 'Add two numbers', readOnlyHint: true, destructiveHint: false, openWorldHint: false });
  assert.deepEqual(add._meta, { ui: { resourceUri: 'ui://demo/card' } });
  assert.equal(add.outputSchema.type, 'object');
  assert.deepEqual(greet.annotations, { destructiveHint: true, openWorldHint: false });
  assert.equal(greet.inputSchema.additionalProperties, false);
  await s.close();
});

test('a tool with an output schema returns matching structured content', async () => {
  const s = await connect();
  await s.client.listTools();
  const result = await s.client.callTool({ name: 'demo_add', arguments: { a: 20, b: 22 } });
  assert.deepEqual(result.structuredContent, { sum: 42 });
  assert.deepEqual(result.content, [{ type: 'text', text: '{"sum":42}' }]);
  assert.equal(result.isError, undefined);
  await s.close();
});

test('bad arguments give a validating "arguments" tool error', async () => {
  const s = await connect();
  await s.client.listTools();
  for (const args of [{ a: 1 }, { a: 1, b: 2, c: 3 }, { a: 'one', b: 2 }, { a: 1, b: 5000 }]) {
    const result = await s.client.callTool({ name: 'demo_add', arguments: args });
    assert.equal(result.isError, true, JSON.stringify(args));
    assert.match(result.content[0].text, /^validating "arguments": /);
  }
  await s.close();
});

test('progress notifications reach the wire before the result', async () => {
  const s = await connect();
  await s.client.callTool({ name: 'demo_greet', arguments: { name: 'Ada' } }, undefined, { onprogress: () => {} });
  const progress = s.wire.filter((m) => m.method === 'notifications/progress');
  assert.equal(progress.length, 2);
  assert.deepEqual(progress.map((m) => m.params.progress), [1, 2]);
  const resultAt = s.wire.findIndex((m) => m.result?.content?.[0]?.text === 'Hello, Ada');
  assert.ok(resultAt > s.wire.indexOf(progress[1]));
  await s.close();
});

test('the app resource is listed and read with the app MIME type; an unknown one is -32002', async () => {
  const s = await connect();
  const { resources } = await s.client.listResources();
  assert.deepEqual(resources.map((r) => [r.uri, r.mimeType]), [['ui://demo/card', APP_MIME]]);
  const read = await s.client.readResource({ uri: 'ui://demo/card' });
  assert.equal(read.contents[0].mimeType, APP_MIME);
  assert.match(read.contents[0].text, /^<!doctype html>/);
  await assert.rejects(s.client.readResource({ uri: 'ui://demo/missing' }), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32002);
    assert.deepEqual(e.data, { uri: 'ui://demo/missing' });
    return true;
  });
  await s.close();
});

test('URL elicitation reaches the client in the form it accepts, and its answer comes back', async () => {
  const s = await connect({ answer: 'decline' });
  const result = await s.client.callTool({ name: 'demo_open', arguments: { url: 'https://example.com/verify' } });
  assert.deepEqual(result.content, [{ type: 'text', text: 'decline' }]);
  assert.deepEqual(s.elicited, [
    { mode: 'url', elicitationId: 'demo-0123456789abcdef', url: 'https://example.com/verify', message: 'Open the demo page' },
  ]);
  await s.close();

  const formOnly = await connect({ elicitation: {} });
  const refused = await formOnly.client.callTool({ name: 'demo_open', arguments: { url: 'https://example.com/verify' } });
  assert.deepEqual(refused.content, [{ type: 'text', text: 'unsupported' }]);
  assert.deepEqual(formOnly.elicited, []);
  await formOnly.close();
});

test('raw wire: only single-line JSON, one reply per id, no id on a parse error, exit on end of input', async () => {
  const init = { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } };
  const before = JSON.stringify({ jsonrpc: '2.0', id: 'early', method: 'tools/list' });
  const huge = JSON.stringify({ jsonrpc: '2.0', id: 'huge', method: 'ping', params: { pad: 'x'.repeat(11 * 1024 * 1024) } });
  const { code, signal, stdout } = await rawSession(server, [], [
    before,
    JSON.stringify(init),
    '{"jsonrpc":"2.0","id":2,',
    JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'no/such/method' }),
    JSON.stringify({ jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'no_such_tool', arguments: {} } }),
    huge,
    JSON.stringify({ jsonrpc: '2.0', id: 5, method: 'ping' }),
  ]);
  assert.equal(signal, null, 'the server did not exit on its own');
  assert.equal(code, 0);
  assert.ok(stdout.endsWith('\n'));
  const replies = stdout.slice(0, -1).split('\n').map((line) => JSON.parse(line));
  const byId = new Map();
  for (const r of replies) {
    assert.deepEqual(Object.keys(r).filter((k) => !['jsonrpc', 'id', 'result', 'error'].includes(k)), []);
    if ('id' in r) {
      assert.notEqual(r.id, null);
      assert.ok(!byId.has(r.id), `two replies for id ${r.id}`);
      byId.set(r.id, r);
    }
  }
  assert.equal(byId.get('early').error.code, -32600);
  assert.equal(byId.get(1).result.protocolVersion, '2025-11-25');
  assert.equal(byId.get(3).error.code, -32601);
  assert.equal(byId.get(4).error.code, -32602);
  assert.deepEqual(byId.get(5).result, {});
  assert.ok(!byId.has('huge'));
  const withoutId = replies.filter((r) => !('id' in r));
  assert.deepEqual(withoutId.map((r) => r.error.code), [-32700, -32700]);
});
