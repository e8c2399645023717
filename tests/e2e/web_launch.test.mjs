// A web launch end to end: the real `artifact mcp` logs in and authorizes a workspace against the
// fake service (served over TLS under the build's own origins), its daemon reports ready, and a
// page of the fake's web app in headless Chromium sends the preflight and the POST to the
// daemon's loopback endpoint, which binds the approved folder and starts the stub host in it.
//
// Chromium no longer sends the private-network request header of a preflight (its local-network
// checks replaced that preflight with a permission); the endpoint requires it, so the test adds it
// to the preflight on the browser's side, as the browsers the endpoint was made for send it.
//
// The program starts under a soft limit of 40 open files and a hard one of 64: it raises the soft
// limit to 64, the smallest it serves the launch endpoint at (below it the endpoint does not
// open). The connections of a flood from any local account once filled the table, and the
// heartbeat, the tools' files and every later launch failed with it; later, at such a limit, a
// publish failed for want of a descriptor. The flood holds idle connections and connections that
// pipeline requests without ever reading an answer; launches, the heartbeat and a publish go on
// through it.
//
// From the environment: MORVANE_ARTIFACT, MORVANE_FAKESERVICE, MORVANE_STUB_HOST,
// MORVANE_CHROMIUM, and the build's MORVANE_SERVER_ORIGIN and MORVANE_APP_ORIGIN.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';

import { Browser } from './cards/cdp.mjs';

const env = (name) => {
  assert.ok(process.env[name], `${name} must be set`);
  return process.env[name];
};
const serverOrigin = env('MORVANE_SERVER_ORIGIN');
const appOrigin = env('MORVANE_APP_ORIGIN');

let home;
let service;
let port;
let ca;
let caPath;

// Waits, within a bound, until `probe` answers something other than undefined.
async function eventually(probe, what) {
  for (let i = 0; i < 600; i += 1) {
    const value = await probe();
    if (value !== undefined) return value;
    await delay(50);
  }
  assert.fail(`gave up waiting for ${what}`);
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'artifact-launch-'));
  const names = [...new Set([new URL(serverOrigin).hostname, new URL(appOrigin).hostname])];
  service = spawn(env('MORVANE_FAKESERVICE'),
    ['--tls', join(home, 'tls'), ...names.flatMap((n) => ['--name', n]), '--public-origin', serverOrigin],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  for await (const line of createInterface({ input: service.stdout })) {
    if (line.startsWith('port ')) port = Number(line.slice(5));
    if (line.startsWith('ca ')) {
      caPath = line.slice(3);
      ca = readFileSync(caPath);
      break;
    }
  }
  assert.ok(port > 0 && ca);
});

after(async () => {
  service.stdin.end();
  await once(service, 'exit');
  rmSync(home, { recursive: true, force: true });
});

// Steers the fake service through its control routes (over its TLS, trusting its CA), each request
// on a connection of its own: the fake lets idle connections go after a second, and a kept one it
// is closing would fail the request.
function control(command, args = {}) {
  const body = JSON.stringify(args);
  return new Promise((resolve, reject) => {
    const request = https.request({ host: '127.0.0.1', port, servername: 'localhost', ca, method: 'POST', agent: false,
      path: `/__control/${command}`, headers: { 'content-length': Buffer.byteLength(body) } }, (response) => {
      let text = '';
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => (response.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(text))));
    });
    request.on('error', reject);
    request.end(body);
  });
}

const publicIdOf = (url) => new URL(url).pathname.split('/').pop();

// A launch as the web app's page sends it, on a connection of its own.
function rawLaunch(port, token) {
  const body = JSON.stringify({ capability: token });
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/v1/launch', agent: false,
      headers: { origin: appOrigin, 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } },
    (response) => {
      let text = '';
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body: text }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

test('a page of the web app launches the stub host on the approved folder through the daemon', async (t) => {
  const local = join(home, 'AppData', 'Local');
  const workspace = join(home, 'project');
  mkdirSync(workspace, { recursive: true });
  const stub = join(local, 'DudoRazed', 'DudoRazed.exe');
  mkdirSync(dirname(stub), { recursive: true });
  copyFileSync(env('MORVANE_STUB_HOST'), stub);
  chmodSync(stub, 0o700);
  const launches = () => readdirSync(dirname(stub)).filter((n) => n.startsWith('DudoRazed.exe.launched-'));

  let installation;
  const approve = { '/activate/': 'approve_device', '/authorize-workspace/': 'approve_workspace' };
  const transport = new StdioClientTransport({
    command: '/bin/sh', args: ['-c', 'ulimit -S -n 40 && ulimit -H -n 64 && exec "$0" "$@"', env('MORVANE_ARTIFACT'), 'mcp', '--host', 'codex'],
    stderr: 'inherit',
    env: {
      PATH: process.env.PATH, HOME: home, LOCALAPPDATA: local,
      XDG_STATE_HOME: join(home, '.local', 'state'), XDG_CONFIG_HOME: join(home, '.config'),
      MORVANE_TEST_CONNECT_TO: `${new URL(serverOrigin).hostname}:443:127.0.0.1:${port}`,
      MORVANE_TEST_CA_FILE: caPath,
      MORVANE_HOST_SECRET: 'the desktop host keeps this to itself',
    },
  });
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: { elicitation: { form: {}, url: {} } } });
  client.setRequestHandler(ElicitRequestSchema, async ({ params }) => {
    const page = Object.keys(approve).find((prefix) => new URL(params.url).pathname.startsWith(prefix));
    const answer = await control(approve[page], { public_id: publicIdOf(params.url) });
    if (page === '/activate/') installation = answer;
    return { action: 'accept' };
  });
  await client.connect(transport);
  // Also when the case fails on the way: the program would keep the file from ending.
  t.after(() => client.close());
  await client.listTools();
  const login = await client.callTool({ name: 'artifact_begin_login', arguments: {} });
  assert.equal(login.structuredContent.status, 'authenticated', JSON.stringify(login.structuredContent));
  const authorized = await client.callTool({ name: 'artifact_authorize_workspace', arguments: { workspace_root: workspace } });
  assert.equal(authorized.structuredContent.status, 'authorized', JSON.stringify(authorized.structuredContent));

  // The daemon comes up once the approved folder may bind a task.
  const daemon = await eventually(async () => {
    const status = await client.callTool({ name: 'artifact_bootstrap_status', arguments: { workspace_root: workspace } });
    return status.structuredContent.daemon.ready ? status.structuredContent.daemon : undefined;
  }, 'the daemon to report ready');
  assert.equal(daemon.status, 'ready');

  const app = join(local, 'Morvane', 'hosts', 'codex');
  const state = readFileSync(join(app, 'daemon.json'), 'utf8');
  const match = state.match(/^\{"schema_version":"morvane\.daemon\/v1","boot_id":"([0-9a-f-]{36})","port":(\d+),"process_id":(\d+),"started_at":"[^"]+Z"\}\n$/);
  assert.ok(match, state);
  const [, bootId, loopbackPort, processId] = match;
  const registered = (await control('requests')).filter((r) => r.method === 'POST' && r.path === '/api/daemon/registrations');
  assert.deepEqual(JSON.parse(registered.at(-1).body), { boot_id: bootId, port: Number(loopbackPort) });

  const { team_id: team } = await control('add_team', { name: 'Reports', members: [installation.user_id] });
  const { task_public_id: task } = await control('add_task', { team_id: team, title: 'Write the report' });
  const mint = async () => (await control('mint_launch_token', {
    user_id: installation.user_id, installation_id: installation.installation_id, boot_id: bootId,
    team_id: team, task_public_id: task, host: 'dudorazed', origin: appOrigin,
  })).capability;

  const mapped = [...new Set([new URL(serverOrigin).hostname, new URL(appOrigin).hostname])]
    .map((name) => `MAP ${name}:443 127.0.0.1:${port}`).join(',');
  const browser = await Browser.launch(env('MORVANE_CHROMIUM'), [`--host-resolver-rules=${mapped}`, '--ignore-certificate-errors']);
  try {
    // The program raised its soft limit to its hard one.
    assert.match(readFileSync(`/proc/${processId}/limits`, 'utf8'), /^Max open files +64 +64 /m);
    const page = await browser.newPage();
    const answers = [];
    browser.listeners.add(async (message) => {
      if (message.sessionId !== page.sessionId) return;
      if (message.method === 'Network.responseReceived' && message.params.response.url.endsWith('/v1/launch')) {
        answers.push(`${message.params.type === 'Preflight' ? 'OPTIONS' : 'POST'} ${message.params.response.status}`);
      }
      if (message.method !== 'Fetch.requestPaused') return;
      const { requestId, request } = message.params;
      const headers = Object.entries(request.headers).map(([name, value]) => ({ name, value }));
      if (request.method === 'OPTIONS') headers.push({ name: 'Access-Control-Request-Private-Network', value: 'true' });
      await page.send('Fetch.continueRequest', { requestId, headers });
    });
    await page.send('Network.enable');
    await page.send('Fetch.enable', { patterns: [{ urlPattern: 'http://*/v1/launch' }] });
    await page.goto(`${appOrigin}/web/launch`);

    const token = await mint();
    const launched = await page.evaluate(`launch(${loopbackPort}, ${JSON.stringify(token)})`);
    assert.deepEqual(launched, { status: 200, body: '{"status":"launched"}' });
    assert.deepEqual(answers, ['OPTIONS 204', 'POST 200']);

    const root = realpathSync(workspace);
    const [record] = await eventually(() => (launches().length === 1 ? launches() : undefined), 'the stub host');
    const started = JSON.parse(readFileSync(join(dirname(stub), record), 'utf8'));
    const contextFile = join(app, 'context', team, `${task}.json`);
    assert.equal(started.cwd, root);
    assert.equal(started.env.at(-1), `MORVANE_TASK_CONTEXT=${contextFile}`);
    assert.ok(!started.env.some((entry) => entry.startsWith('MORVANE_HOST_SECRET=')), 'the host environment leaked');
    assert.equal(JSON.parse(readFileSync(contextFile, 'utf8')).task.public_id, task);
    const bindings = JSON.parse(readFileSync(join(app, 'bindings.json'), 'utf8'));
    assert.deepEqual(bindings.bindings.map((b) => [b.task_public_id, b.root]), [[task, root]]);

    // A refusal carries no CORS header, so the page sees only a failed fetch; the wire says 403.
    answers.length = 0;
    const replay = await page.evaluate(`launch(${loopbackPort}, ${JSON.stringify(token)})`);
    assert.match(replay.error, /TypeError/);
    const elsewhere = await page.evaluate(`launch(${loopbackPort}, ${JSON.stringify(await mint())}, 'localhost')`);
    assert.match(elsewhere.error, /TypeError/);
    assert.ok(answers.includes('POST 403') || answers.includes('OPTIONS 403'), answers.join());
    assert.equal(launches().length, 1);

    // 400 connections that each hold one byte of a request, and 70 that pipeline requests (refused
    // ones, or the preflight a browser sends) and never read an answer: no token needed.
    const heartbeats = async () => (await control('requests'))
      .filter((r) => r.method === 'POST' && r.path === '/api/daemon/registrations/heartbeat').length;
    const beatsBefore = await heartbeats();
    const host = `127.0.0.1:${loopbackPort}`;
    const refused = `GET / HTTP/1.1\r\nHost: ${host}\r\n\r\n`.repeat(300);
    const preflights = (`OPTIONS /v1/launch HTTP/1.1\r\nHost: ${host}\r\nOrigin: ${appOrigin}\r\n`
      + 'Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n'
      + 'Access-Control-Request-Private-Network: true\r\n\r\n').repeat(300);
    const flood = [];
    const attack = (bytes) => {
      // Never read: the socket stays paused, with no data listener.
      const socket = net.connect(Number(loopbackPort), '127.0.0.1');
      socket.on('error', () => {});
      socket.write(bytes);
      flood.push(socket);
    };
    for (let i = 0; i < 400; i += 1) attack('P');
    for (let i = 0; i < 70; i += 1) attack(i % 2 === 0 ? refused : preflights);
    try {
      await Promise.all(flood.map((socket) => (socket.connecting ? once(socket, 'connect') : undefined)));
      const during = await client.callTool({ name: 'artifact_bootstrap_status', arguments: { workspace_root: workspace } });
      assert.equal(during.structuredContent.daemon.status, 'ready', JSON.stringify(during.structuredContent.daemon));
      const flooded = await rawLaunch(Number(loopbackPort), await mint());
      assert.deepEqual(flooded, { status: 200, body: '{"status":"launched"}' });
      await eventually(() => (launches().length === 2 ? true : undefined), 'the second launch');

      // The next heartbeat (every 60 s) and a publish, with the flood still open.
      for (let waited = 0; (await heartbeats()) === beatsBefore; waited += 1) {
        assert.ok(waited < 1800, 'no heartbeat after the flood');
        await delay(50);
      }
      writeFileSync(join(workspace, 'index.html'), '<h1>published through a flood</h1>');
      const prepared = (await client.callTool({ name: 'artifact_prepare_publish', arguments: { workspace_root: workspace, target: 'new' } })).structuredContent;
      assert.equal(prepared.status, 'prepared', JSON.stringify(prepared));
      const published = (await client.callTool({ name: 'artifact_commit_publish',
        arguments: { manifest_hash: prepared.manifest_hash, target: 'new', title: 'Through a flood' } })).structuredContent;
      assert.equal(published.status, 'published', JSON.stringify(published));

      const after = await client.callTool({ name: 'artifact_bootstrap_status', arguments: { workspace_root: workspace } });
      assert.equal(after.structuredContent.daemon.status, 'ready', JSON.stringify(after.structuredContent.daemon));
      assert.equal(readFileSync(join(app, 'daemon.json'), 'utf8'), state, 'the daemon was not restarted');
      assert.deepEqual(await rawLaunch(Number(loopbackPort), await mint()), { status: 200, body: '{"status":"launched"}' });
    } finally {
      for (const socket of flood) socket.destroy();
    }
  } finally {
    await browser.close();
  }
});
