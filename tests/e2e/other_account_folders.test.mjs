// The program's own folders that another account of this computer reached first, through the real
// `artifact mcp --host codex` against the fake service over TLS (so that its daemon starts):
// - an app directory another account made under the host's plug-in data folder, open to all with
//   a daemon.json anybody may write: the tools put nothing in it, and the daemon refuses it and
//   says why;
// - the person's credential folder found open to all, with the other account's copies of the
//   records in it: not made private and trusted, the next server is not logged in through them.
// The test runs as root (as CI does) and acts as the other account, "nobody", through setpriv;
// elsewhere it is skipped with the reason.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';

import { Started, startFake } from './desktop_session.mjs';

const artifact = process.env.MORVANE_ARTIFACT;
const fakeservice = process.env.MORVANE_FAKESERVICE;
assert.ok(artifact && fakeservice, 'MORVANE_ARTIFACT and MORVANE_FAKESERVICE must be set');

const SETPRIV = '/usr/bin/setpriv';

function whyNoOtherAccount() {
  if (process.getuid() !== 0) return 'only root may act as a second account of this computer here (as CI runs the tests)';
  if (!existsSync(SETPRIV)) return `${SETPRIV} is missing`;
  if (spawnSync('id', ['-u', 'nobody']).status !== 0) return 'the user database has no account "nobody"';
  return undefined;
}
const skip = whyNoOtherAccount();

// Runs a shell script as "nobody", with a file-creation mask of 0.
function asOtherAccount(script) {
  const id = (flag) => execFileSync('id', [flag, 'nobody'], { encoding: 'utf8' }).trim();
  execFileSync(SETPRIV, [`--reuid=${id('-u')}`, `--regid=${id('-g')}`, '--clear-groups', '/bin/sh', '-ec', `umask 0\n${script}`],
    { stdio: 'inherit' });
}

const ownerAndMode = (path) => {
  const info = lstatSync(path);
  return `${info.uid} ${(info.mode & 0o7777).toString(8)}`;
};
// Every entry below `dir` with its owner and permission bits.
const listing = (dir) => readdirSync(dir, { recursive: true }).sort().map((name) => `${name} ${ownerAndMode(join(dir, name))}`);

let root;
let fake;
const started = new Started();

before(async () => {
  if (skip) return;
  root = mkdtempSync(join(tmpdir(), 'other-account-folders-'));
  // Reachable by the other account, as a shared folder is.
  chmodSync(root, 0o755);
  fake = await startFake(started, join(root, 'tls'));
});

after(async () => {
  if (skip) return;
  await started.end();
  rmSync(root, { recursive: true, force: true });
});

// A home of the person's own, open for the other account to pass through, and the server's
// environment as a Codex entry gives it.
function personEnvironment(name, extra = {}) {
  const home = join(root, name);
  mkdirSync(join(home, 'project'), { recursive: true });
  chmodSync(home, 0o755);
  return {
    home,
    workspace: join(home, 'project'),
    env: {
      PATH: process.env.PATH, HOME: home, LOCALAPPDATA: join(home, 'AppData', 'Local'),
      XDG_STATE_HOME: join(home, '.local', 'state'), XDG_CONFIG_HOME: join(home, '.config'),
      ...fake.variables, ...extra,
    },
  };
}

// The real program as the Codex host starts it; the login and workspace pages it presents are
// approved.
async function connect(env) {
  const transport = new StdioClientTransport({ command: artifact, args: ['mcp', '--host', 'codex'], env, stderr: 'inherit' });
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: { elicitation: { form: {}, url: {} } } });
  const approve = { '/activate/': 'approve_device', '/authorize-workspace/': 'approve_workspace' };
  client.setRequestHandler(ElicitRequestSchema, async ({ params }) => {
    const url = new URL(params.url);
    const page = Object.keys(approve).find((prefix) => url.pathname.startsWith(prefix));
    await fake.type(approve[page], { public_id: url.pathname.split('/').pop() });
    return { action: 'accept' };
  });
  await client.connect(transport);
  return client;
}

const call = async (client, name, args = {}) => (await client.callTool({ name, arguments: args })).structuredContent;

test('an app directory another account made first is neither used nor taken over', { skip }, async (t) => {
  const shared = join(root, 'shared');
  mkdirSync(shared);
  chmodSync(shared, 0o1777);
  const pluginData = join(shared, 'plugin-data');
  const app = join(pluginData, 'morvane', 'hosts', 'codex');
  asOtherAccount(`mkdir -p '${app}'\nprintf '{}' > '${app}/daemon.json'`);
  const before = listing(pluginData);
  assert.deepEqual(before.map((line) => line.split(' ')[0]),
    ['morvane', 'morvane/hosts', 'morvane/hosts/codex', 'morvane/hosts/codex/daemon.json']);

  const person = personEnvironment('person-app', { PLUGIN_DATA: pluginData });
  const client = await connect(person.env);
  t.after(() => client.close());
  assert.equal((await call(client, 'artifact_begin_login')).status, 'authenticated');
  const status = await call(client, 'artifact_bootstrap_status', { workspace_root: person.workspace });
  assert.equal(status.authentication.authenticated, true, JSON.stringify(status));
  assert.deepEqual(status.daemon, {
    status: 'unavailable', ready: false, failure_code: 'app_directory_create_failed',
    failure_stage: 'app_directory_create', failure_reason: 'permission_denied',
  });
  // The file tools keep their staged copies in the app directory: they have none.
  mkdirSync(join(person.home, 'loose'));
  execFileSync('/bin/sh', ['-c', `printf '<h1>report</h1>' > '${join(person.home, 'loose', 'Report.html')}'`]);
  assert.equal((await call(client, 'artifact_authorize_workspace', { workspace_root: person.workspace })).status, 'authorized');
  const staged = await call(client, 'artifact_prepare_publish_files',
    { files: [{ source_path: join(person.home, 'loose', 'Report.html') }], target: 'new' });
  assert.equal(staged.status, 'managed_source_unavailable', JSON.stringify(staged));
  assert.deepEqual(listing(pluginData), before);
});

test('a credential folder found open, holding another account\'s copies of the records, is not trusted', { skip }, async (t) => {
  const person = personEnvironment('person-credentials');
  const first = await connect(person.env);
  assert.equal((await call(first, 'artifact_begin_login')).status, 'authenticated');
  await first.close();
  const credentials = join(person.env.LOCALAPPDATA, 'Morvane', 'credentials');
  const records = readdirSync(credentials).filter((name) => /^[0-9a-f]{64}$/.test(name));
  assert.ok(records.length >= 2, readdirSync(credentials).join(' '));

  // Copies of the records as the other account would hold them (of its own login, say), put over
  // the person's while the folder was open.
  const copies = join(root, 'copies');
  mkdirSync(copies);
  for (const name of records) {
    copyFileSync(join(credentials, name), join(copies, name));
    chmodSync(join(copies, name), 0o644);
  }
  for (const dir of [join(person.home, 'AppData'), person.env.LOCALAPPDATA, join(person.env.LOCALAPPDATA, 'Morvane')]) {
    chmodSync(dir, 0o755);
  }
  chmodSync(credentials, 0o777);
  asOtherAccount(records.map((name) => `cp '${join(copies, name)}' '${credentials}/${name}.new'\n` +
    `mv -f '${credentials}/${name}.new' '${credentials}/${name}'`).join('\n'));
  const planted = listing(credentials);

  const second = await connect(person.env);
  t.after(() => second.close());
  const status = await call(second, 'artifact_bootstrap_status', { workspace_root: person.workspace });
  assert.deepEqual(status.authentication, { authenticated: false, failure_code: 'credential_store_unavailable' });
  assert.equal(status.next_action, 'credential_store_unavailable');
  assert.equal(ownerAndMode(credentials).split(' ')[1], '777');
  assert.deepEqual(listing(credentials), planted);
});
