// What the end-to-end tests of `artifact mcp` share: the fake service as a program, a fresh home
// for each server, the reference client connected to the real program, and the device login.
// Paths come from the environment: MORVANE_ARTIFACT (the program) and MORVANE_FAKESERVICE
// (tests/fakeservice); MORVANE_EMULATOR, when set, runs a program built for another system (Wine
// for the Windows build).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';

import { closeOpenSessions, forget, remember } from './open_sessions.mjs';

export { closeOpenSessions };

export const artifact = process.env.MORVANE_ARTIFACT;
const fakeservice = process.env.MORVANE_FAKESERVICE;
assert.ok(artifact, 'MORVANE_ARTIFACT must name the artifact program');
assert.ok(fakeservice, 'MORVANE_FAKESERVICE must name the fake service program');
const emulator = process.env.MORVANE_EMULATOR;
// Wine's Credential Manager is one for the whole prefix: the programs of one test file keep to a
// namespace of their own in it (test builds only), which they all share as one user's programs do.
const credentialSpace = `e2e-${process.pid}-${Date.now()}/`;

// A folder of this machine as the program names it: under Wine the root is drive Z:.
export const programPath = (path) => (emulator ? `Z:${path.replaceAll('/', '\\')}` : path);

// The command and arguments that start the program (or another of the build's, `program`) with
// `args`.
export const programCommand = (args, program = artifact) => (emulator ? [emulator, [program, ...args]] : [program, args]);

export const APP_MIME = 'text/html;profile=mcp-app';

// The fake service program: `origin` is set once `startService` returned.
export const fake = { origin: undefined, process: undefined };
const homes = [];

export async function startService() {
  fake.process = spawn(fakeservice, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: fake.process.stdout });
  for await (const line of lines) {
    if (line.startsWith('origin ')) {
      fake.origin = line.slice('origin '.length);
      break;
    }
  }
  assert.match(fake.origin, /^http:\/\/127\.0\.0\.1:\d+$/);
}

export async function stopService() {
  await closeOpenSessions();
  fake.process.stdin.end();
  await once(fake.process, 'exit');
  for (const home of homes) rmSync(home, { recursive: true, force: true });
}

// A home of its own for each server, so no credential, daemon state or app directory is shared
// with the machine or another test.
export function freshEnvironment() {
  const home = mkdtempSync(join(tmpdir(), 'artifact-e2e-'));
  homes.push(home);
  const local = join(home, 'AppData', 'Local');
  mkdirSync(local, { recursive: true });
  const workspace = join(home, 'project');
  mkdirSync(workspace);
  return {
    home,
    workspace,
    env: {
      PATH: process.env.PATH,
      HOME: home,
      LOCALAPPDATA: local,
      XDG_STATE_HOME: join(home, '.local', 'state'),
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local', 'share'),
      RIZIZIRU_ZEZ_AZA: fake.origin,
      // Wine's prefix, the credential namespace there, and the program's standard streams as
      // they are: the test talks to it over them.
      ...(emulator
        ? { WINEPREFIX: process.env.WINEPREFIX, MORVANE_TEST_CREDENTIAL_NAMESPACE: credentialSpace, MORVANE_WINE_CONVERSE: '1' }
        : {}),
    },
  };
}

// One request of the test's own to the fake service, on a connection of its own that closes with
// the answer: the fake lets an idle connection go after a second (so that the program meets one
// the service closed), and a kept one it is closing would fail the test's request instead.
// Answers { status, body } with the body as text.
export function serviceRequest(path, { method = 'GET', headers = {}, body } = {}) {
  const url = new URL(path, fake.origin);
  const sent = body === undefined ? undefined : Buffer.from(body);
  return new Promise((resolve, reject) => {
    const outgoing = httpRequest(url, {
      method, agent: false, headers: { ...headers, ...(sent ? { 'Content-Length': sent.length } : {}) },
    }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body: text }));
      response.on('error', reject);
    });
    outgoing.on('error', reject);
    outgoing.end(sent);
  });
}

// Steers the fake service through its control routes.
export async function control(command, args = {}) {
  const response = await serviceRequest(`/__control/${command}`, { method: 'POST', body: JSON.stringify(args) });
  assert.equal(response.status, 200, `${command}: ${response.body}`);
  return JSON.parse(response.body);
}

// The public id at the end of a verification URL's path.
export const publicIdOf = (url) => new URL(url).pathname.split('/').pop();

// How long each request of the reference client waits for its answer: a bound that catches only
// a hang. The client's own (a minute) is shorter than a tool call of the Windows program under
// Wine can take on a loaded machine.
export const REQUEST_BOUND = { timeout: 300_000 };

// Starts `artifact mcp --host <host>` in `environment` (a fresh one when absent), with the
// working directory `cwd` when given, and connects the reference client.
export async function connect(host, { onElicit, environment, cwd } = {}) {
  const { env, workspace, home } = environment ?? freshEnvironment();
  const [command, args] = programCommand(['mcp', '--host', host]);
  const transport = new StdioClientTransport({ command, args, env, cwd, stderr: 'inherit' });
  const client = new Client({ name: 'e2e', version: '1.0.0' },
    { capabilities: { elicitation: { form: {}, url: {} },
      extensions: { 'io.modelcontextprotocol/ui': { mimeTypes: [APP_MIME] } } } });
  const errors = [];
  const wire = [];
  client.onerror = (e) => errors.push(String(e));
  transport.onmessage = (m) => wire.push(m);
  client.setRequestHandler(ElicitRequestSchema, async (request) => ({ action: await (onElicit ?? (() => 'decline'))(request.params) }));
  await client.connect(transport, REQUEST_BOUND);
  remember(client);
  return {
    client,
    transport,
    workspace,
    environment: { env, workspace, home },
    wire,
    async close() {
      forget(client);
      await client.close();
      assert.deepEqual(errors.filter((e) => !/unknown token/.test(e)), []);
    },
  };
}

export const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

// The answer of a tool as the host reads it: the structured content on Codex, the one JSON
// text on DudoRazed.
export const answerOf = (result) => result.structuredContent ?? JSON.parse(textOf(result));

// Logs the device in: on Codex through URL elicitation (the `onElicit` of the session approves
// it), on DudoRazed by a second call once the person approved. Answers the user id.
export async function login(session, host) {
  const first = await call(session, 'artifact_begin_login', {});
  if (host === 'dudorazed') {
    assert.equal(first.status, 'browser_confirmation_required');
    const installed = await control('approve_device', { public_id: publicIdOf(first.verification_url) });
    const second = await call(session, 'artifact_begin_login', {});
    assert.equal(second.status, 'authenticated');
    return installed.user_id;
  }
  assert.equal(first.status, 'authenticated', JSON.stringify(first));
  return undefined;
}

// Approves every login and workspace page a Codex server presents by URL elicitation, and keeps
// the installation each device login made.
export function approvingElicitations(installations = []) {
  const approve = { '/activate/': 'approve_device', '/authorize-workspace/': 'approve_workspace' };
  return async (params) => {
    const url = new URL(params.url);
    const page = Object.keys(approve).find((prefix) => url.pathname.startsWith(prefix));
    installations.push(await control(approve[page], { public_id: publicIdOf(params.url) }));
    return 'accept';
  };
}

export function writeTree(root, files) {
  for (const [path, bytes] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), bytes);
  }
}

// The answer of one tool call as the host reads it.
export const call = async (s, name, args) =>
  answerOf(await s.client.callTool({ name, arguments: args }, undefined, REQUEST_BOUND));

// The control directories beside a workspace folder.
export const controlDirectories = (root) => readdirSync(dirname(root)).filter((name) => name.startsWith('.artifact-txn-'));

// A device logged in on `host`, its workspace folder and the device id the service was given.
// `inWorkspace`: the server runs in the workspace folder, as a DudoRazed host starts it (its
// workspace is its working directory).
export async function loggedIn(host, { inWorkspace = false } = {}) {
  const installations = [];
  const environment = freshEnvironment();
  const session = await connect(host, {
    onElicit: approvingElicitations(installations), environment, cwd: inWorkspace ? environment.workspace : undefined,
  });
  await session.client.listTools(undefined, REQUEST_BOUND);
  await control('clear_requests');
  session.userId = (await login(session, host)) ?? installations[0].user_id;
  const begun = (await control('requests')).find((r) => r.path === '/api/device/authorizations');
  session.deviceId = JSON.parse(begun.body).device_id;
  session.root = realpathSync(session.workspace);
  return session;
}

// The journal of the folder's pending operation, or undefined.
export function journalOf(root) {
  const [control] = controlDirectories(root);
  return control && JSON.parse(readFileSync(join(dirname(root), control, 'pending-operation.json'), 'utf8'));
}
