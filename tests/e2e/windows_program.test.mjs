// The Windows build of `artifact` under Wine, against the fake service on this machine: through
// the reference client on both hosts (initialize, the tool list, device login, workspace
// authorization, publish, a pull into an empty folder that must arrive byte for byte, a pull and
// a restore, into the folder it runs in on DudoRazed), and at the command line (`version`,
// `doctor`, and `pull` with the login a server stored). The program runs as one Windows user:
// Wine gives every program of a prefix the same profile folders, whatever the environment says,
// so the hosts' sessions share them as they would on a desktop.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { userInfo } from 'node:os';
import { join, relative } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { promisify } from 'node:util';

import { TOOLS, offeredTo } from './artifact_tools.mjs';
import {
  approvingElicitations, call, closeOpenSessions, connect, control, fake, freshEnvironment, login, programCommand,
  programPath, publicIdOf, startService, stopService, writeTree,
} from './artifact_session.mjs';

// Every run starts as a user the program has not met: the profile's folders outlive a run in a
// prefix kept between runs.
before(async () => {
  if (process.env.MORVANE_EMULATOR) {
    assert.ok(process.env.WINEPREFIX, 'WINEPREFIX must name the Wine prefix');
    const profile = join(process.env.WINEPREFIX, 'drive_c', 'users', userInfo().username, 'AppData');
    for (const dir of ['Local', 'Roaming']) rmSync(join(profile, dir, 'Morvane'), { recursive: true, force: true });
  }
  await startService();
});
afterEach(closeOpenSessions);
after(stopService);

// Every byte value, both line ends, an empty file and names beyond ASCII: what a text-mode write,
// a narrow path or a lost byte would change.
const allBytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
const FIRST = {
  'index.html': '<h1>hello</h1>\r\n<p>crlf</p>\n<p>lf</p>',
  'data/all-bytes.bin': allBytes,
  'data/empty.txt': '',
  '文档/说明.txt': '中文内容\r\n',
};
const SECOND = { 'index.html': '<h1>changed</h1>\n', 'data/all-bytes.bin': Buffer.from(allBytes).reverse() };

// The files under `root`, { path: bytes }, without the program's control folder.
function treeOf(root) {
  const files = {};
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        if (dir !== root || entry.name !== '.artifact') walk(path);
      } else {
        files[relative(root, path)] = readFileSync(path);
      }
    }
  };
  walk(root);
  return files;
}

const bytesOf = (files) => Object.fromEntries(Object.entries(files).map(([path, bytes]) => [path, Buffer.from(bytes)]));

// The program at the command line, in `env`: its exit code and output.
async function run(args, env) {
  const [command, commandArgs] = programCommand(args);
  try {
    const { stdout, stderr } = await promisify(execFile)(command, commandArgs, { env, encoding: 'utf8' });
    return { code: 0, stdout, stderr };
  } catch (e) {
    return { code: e.code, stdout: e.stdout, stderr: e.stderr };
  }
}

for (const host of ['codex', 'dudorazed']) {
  test(`${host}: logs in, authorizes its folder, publishes, pulls into an empty folder and restores`, async (t) => {
    const installations = [];
    const environment = freshEnvironment();
    const s = await connect(host, {
      onElicit: approvingElicitations(installations), environment, cwd: host === 'dudorazed' ? environment.workspace : undefined,
    });
    t.after(() => s.close());
    assert.equal(s.client.getServerVersion().name, 'morvane');
    const { tools } = await s.client.listTools();
    const names = new Set(tools.map((tool) => tool.name));
    for (const tool of TOOLS) assert.equal(names.has(tool.name), offeredTo(tool, host), tool.name);

    await login(s, host);
    const workspace = programPath(s.workspace);
    let authorized = await call(s, 'artifact_authorize_workspace', { workspace_root: workspace });
    if (host === 'dudorazed') {
      assert.equal(authorized.status, 'browser_confirmation_required', JSON.stringify(authorized));
      await control('approve_workspace', { public_id: publicIdOf(authorized.verification_url) });
      authorized = await call(s, 'artifact_authorize_workspace', { workspace_root: workspace });
    }
    assert.equal(authorized.status, 'authorized', JSON.stringify(authorized));
    if (host === 'codex') {
      // The fake speaks plain http, which the daemon refuses: the agent is told so, not that the
      // configuration is broken.
      const readiness = await call(s, 'artifact_bootstrap_status', { workspace_root: workspace });
      assert.deepEqual(readiness.daemon, {
        status: 'unavailable', ready: false, failure_code: 'invalid_configuration',
        failure_stage: 'configuration_validate', failure_reason: 'permission_denied',
      });
    }

    writeTree(s.workspace, FIRST);
    const prepared = await call(s, 'artifact_prepare_publish', { workspace_root: workspace, target: 'new' });
    assert.equal(prepared.status, 'prepared', JSON.stringify(prepared));
    assert.deepEqual(prepared.paths, Object.keys(FIRST).sort());
    const published = await call(s, 'artifact_commit_publish', { manifest_hash: prepared.manifest_hash, target: 'new', title: host });
    assert.equal(published.status, 'published', JSON.stringify(published));
    assert.equal(published.revision, 1);
    const slug = published.artifact_slug;

    const copy = join(environment.home, 'copy');
    mkdirSync(copy);
    const pull = await call(s, 'artifact_prepare_pull', { workspace_root: programPath(copy), artifact_slug: slug });
    assert.equal(pull.status, 'prepared', JSON.stringify(pull));
    const pulled = await call(s, 'artifact_commit_pull', { confirmation_hash: pull.confirmation_hash });
    assert.equal(pulled.status, 'pulled', JSON.stringify(pulled));
    assert.deepEqual(treeOf(copy), bytesOf(FIRST));

    // The copy, bound to the artifact by the pull, makes revision 2: a file changed and the rest
    // deleted. Restoring revision 1 makes revision 3. A DudoRazed server pulls revision 2 into the
    // folder it runs in and restores there: a pull or restore replaces the folder whole, which
    // Windows refuses for a folder that is any program's current directory.
    for (const path of Object.keys(FIRST)) rmSync(join(copy, path));
    writeTree(copy, SECOND);
    const next = await call(s, 'artifact_prepare_publish', { workspace_root: programPath(copy) });
    assert.equal(next.status, 'prepared', JSON.stringify(next));
    const second = await call(s, 'artifact_commit_publish', { manifest_hash: next.manifest_hash, target: 'bound' });
    assert.equal(second.revision, 2, JSON.stringify(second));
    assert.equal(second.artifact_slug, slug);
    let target = copy;
    if (host === 'dudorazed') {
      target = s.workspace;
      const own = await call(s, 'artifact_prepare_pull', { workspace_root: workspace });
      assert.equal(own.status, 'prepared', JSON.stringify(own));
      const ownPulled = await call(s, 'artifact_commit_pull', { confirmation_hash: own.confirmation_hash });
      assert.equal(ownPulled.status, 'pulled', JSON.stringify(ownPulled));
      assert.equal(ownPulled.revision, 2);
      assert.deepEqual(treeOf(target), bytesOf(SECOND));
    }
    const restore = await call(s, 'artifact_prepare_restore_revision', { workspace_root: programPath(target), source_revision: 1 });
    assert.equal(restore.status, 'confirmation_required', JSON.stringify(restore));
    const restored = await call(s, 'artifact_commit_restore_revision', { confirmation_hash: restore.confirmation_hash });
    assert.equal(restored.status, 'restored', JSON.stringify(restored));
    assert.equal(restored.revision, 3);
    assert.deepEqual(treeOf(target), bytesOf(FIRST));

    // The command line keeps DudoRazed's login: it pulls the latest revision into another folder.
    if (host === 'dudorazed') {
      const other = join(environment.home, 'other');
      mkdirSync(other);
      const cli = await run(['pull', '--workspace', programPath(other), '--artifact', slug], environment.env);
      assert.equal(cli.code, 0, cli.stderr);
      assert.equal(cli.stdout, `产出物 ${slug} 已安全拉取到修订版 3。\n`);
      assert.deepEqual(treeOf(other), bytesOf(FIRST));
    }
  });
}

// A folder whose Windows path is 200 characters, holding a file 512 bytes deep (the longest path an
// artifact may hold): the control folder beside it and the trees in that add their own length to
// that, far past the 260 characters of a plain Windows path.
test('a long folder path with a deep tree is published, pulled, edited and restored', async (t) => {
  const environment = freshEnvironment();
  const s = await connect('codex', { onElicit: approvingElicitations([]), environment });
  t.after(() => s.close());
  await s.client.listTools();
  await login(s, 'codex');
  // A folder whose program path is exactly 200 characters, in a folder of 198 beside it.
  const parent = join(environment.home, 'p'.repeat(198 - programPath(environment.home).length - 1));
  const longFolder = (letter) => {
    const path = join(parent, letter);
    mkdirSync(path, { recursive: true });
    assert.equal(programPath(path).length, 200);
    return path;
  };
  const segment = (letter) => letter.repeat(100);
  const deep = [segment('a'), segment('b'), segment('c'), segment('d'), `${'e'.repeat(100 - '.txt'.length)}.txt`].join('/');
  assert.equal(Buffer.byteLength(deep), 504);
  const deepest = `${deep.slice(0, -'.txt'.length)}${'f'.repeat(8)}.txt`;
  assert.equal(Buffer.byteLength(deepest), 512);
  const FIRST_TREE = { 'index.html': '<h1>long</h1>', [deep]: 'one', [deepest]: 'deepest' };
  const EDITS = { 'index.html': '<h1>longer</h1>', [deep]: 'two' };

  const source = longFolder('s');
  assert.equal((await call(s, 'artifact_authorize_workspace', { workspace_root: programPath(source) })).status, 'authorized');
  writeTree(source, FIRST_TREE);
  const prepared = await call(s, 'artifact_prepare_publish', { workspace_root: programPath(source), target: 'new' });
  assert.equal(prepared.status, 'prepared', JSON.stringify(prepared));
  const published = await call(s, 'artifact_commit_publish', { manifest_hash: prepared.manifest_hash, target: 'new', title: 'long' });
  assert.equal(published.status, 'published', JSON.stringify(published));
  const slug = published.artifact_slug;

  const copy = longFolder('c');
  const pull = await call(s, 'artifact_prepare_pull', { workspace_root: programPath(copy), artifact_slug: slug });
  assert.equal(pull.status, 'prepared', JSON.stringify(pull));
  const pulled = await call(s, 'artifact_commit_pull', { confirmation_hash: pull.confirmation_hash });
  assert.equal(pulled.status, 'pulled', JSON.stringify(pulled));
  assert.deepEqual(treeOf(copy), bytesOf(FIRST_TREE));

  writeTree(copy, EDITS);
  const next = await call(s, 'artifact_prepare_publish', { workspace_root: programPath(copy) });
  assert.equal(next.status, 'prepared', JSON.stringify(next));
  const second = await call(s, 'artifact_commit_publish', { manifest_hash: next.manifest_hash, target: 'bound' });
  assert.equal(second.revision, 2, JSON.stringify(second));

  const restore = await call(s, 'artifact_prepare_restore_revision', { workspace_root: programPath(copy), source_revision: 1 });
  assert.equal(restore.status, 'confirmation_required', JSON.stringify(restore));
  const restored = await call(s, 'artifact_commit_restore_revision', { confirmation_hash: restore.confirmation_hash });
  assert.equal(restored.status, 'restored', JSON.stringify(restored));
  assert.deepEqual(treeOf(copy), bytesOf(FIRST_TREE));
  assert.deepEqual(readdirSync(parent).filter((name) => name.startsWith('.artifact-txn-')), []);
});

test('command line: version and doctor', async () => {
  const { env } = freshEnvironment();
  const version = await run(['version', '--json'], env);
  assert.equal(version.code, 0, version.stderr);
  const { version: number, commit } = JSON.parse(version.stdout);
  const text = await run(['version'], env);
  assert.equal(text.stdout.startsWith(`artifact ${number} (${commit}, `), true, text.stdout);

  const doctor = await run(['doctor'], env);
  assert.equal(doctor.code, 0, doctor.stderr);
  assert.equal(doctor.stdout, `Voraveva Server 可用：${fake.origin}（fake）\n`);
  const down = await run(['doctor', '--server', 'http://127.0.0.1:1'], env);
  assert.equal(down.code, 1);
  assert.match(down.stderr, /^Voraveva Server 检查失败：server_unreachable\n/);
});

// A name Windows cannot create: the artifact is refused at the prepare, before the person is asked
// anything, as one naming a device is, and nothing is written.
test('codex: an artifact naming a file Windows cannot hold is refused at the prepare', async (t) => {
  const environment = freshEnvironment();
  const s = await connect('codex', { onElicit: approvingElicitations([]), environment });
  t.after(() => s.close());
  await login(s, 'codex');
  const { slug } = await control('add_artifact', {
    files: [{ path: 'index.html', content: '<h1>x</h1>' }, { path: 'a?b.txt', content: 'y' }],
  });
  const folder = join(environment.home, 'odd');
  mkdirSync(folder);
  const pull = await call(s, 'artifact_prepare_pull', { workspace_root: programPath(folder), artifact_slug: slug });
  assert.equal(pull.status, 'unsafe_remote_manifest', JSON.stringify(pull));
  assert.equal(pull.next_action, 'contact_artifact_owner');
  assert.equal(pull.confirmation_hash, undefined);
  assert.deepEqual(readdirSync(folder), []);
});
