// The Windows build of `artifact` under Wine, against the fake service on this machine: through
// the reference client on both hosts (initialize, the tool list, device login, workspace
// authorization, publish, a pull into an empty folder that must arrive byte for byte, a pull and
// a restore, into the folder it runs in on DudoRazed), and at the command line (`version`,
// `doctor`, and `pull` with the login a server stored), its text both in files and pipes (UTF-8
// bytes) and at a console as a person reads it, questions answered there included. The program
// runs as one Windows user: Wine gives every program of a prefix the same profile folders,
// whatever the environment says, so the hosts' sessions share them as they would on a desktop.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { userInfo } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { promisify } from 'node:util';

import { TOOLS, offeredTo } from './artifact_tools.mjs';
import {
  REQUEST_BOUND, approvingElicitations, artifact, call, closeOpenSessions, connect, control, fake, freshEnvironment, login,
  programCommand, programPath, publicIdOf, startService, stopService, writeTree,
} from './artifact_session.mjs';

// The stand-in for the watch's daemon that asks both of its questions (tests/cli/prompt_driver.cc).
const promptDriver = process.env.MORVANE_PROMPT_DRIVER;
assert.ok(promptDriver, 'MORVANE_PROMPT_DRIVER must name the prompt driver program');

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

// The program at the command line, in `env`: its exit code and output, as text or, with
// `encoding` 'buffer', as the bytes written.
async function run(args, env, { encoding = 'utf8' } = {}) {
  const [command, commandArgs] = programCommand(args);
  try {
    const { stdout, stderr } = await promisify(execFile)(command, commandArgs, { env, encoding });
    return { code: 0, stdout, stderr };
  } catch (e) {
    return { code: e.code, stdout: e.stdout, stderr: e.stderr };
  }
}

// What a terminal shows of `text`: the lines of its screen, with carriage returns, line feeds,
// erasing to the end of a line and moving the cursor forward obeyed, every other escape sequence
// (the cursor shown and hidden) left out, and the blanks a person cannot see at the ends of lines
// dropped.
function screenOf(text) {
  const lines = [[]];
  let row = 0;
  let column = 0;
  const chars = Array.from(text);
  for (let i = 0; i < chars.length; i += 1) {
    const c = chars[i];
    if (c === '\x1b' && chars[i + 1] === '[') {
      let end = i + 2;
      while (end < chars.length && /[0-9;?]/.test(chars[end])) end += 1;
      const count = Number(chars.slice(i + 2, end).join('')) || 1;
      if (chars[end] === 'K') lines[row].length = Math.min(lines[row].length, column);
      if (chars[end] === 'C') column += count;
      i = end;
    } else if (c === '\r') {
      column = 0;
    } else if (c === '\n') {
      row += 1;
      column = 0;
      lines[row] ??= [];
    } else {
      while (lines[row].length < column) lines[row].push(' ');
      lines[row][column] = c;
      column += 1;
    }
  }
  const shown = lines.map((line) => line.join('').trimEnd());
  while (shown.length > 0 && shown.at(-1) === '') shown.pop();
  return shown;
}

const quoted = (word) => `'${word.replaceAll("'", "'\\''")}'`;

// `program` with `args` at a console, as a person at a terminal runs it: Wine makes the program's
// console of the pseudo-terminal `script` gives it (wide enough that no line wraps). Each of
// `answers`, [question, line], types its line and Enter once the question is on the screen. The
// terminal passes keys on as they are from the start (Wine's console echoes them itself), so that
// Enter pressed before Wine has taken the terminal over still reaches the console as Enter. Ended
// with the case (`signal`). Answers the exit code and the screen's lines.
async function atConsole(program, args, env, { answers = [], signal } = {}) {
  const [command, commandArgs] = programCommand(args, program);
  const line = `stty raw -echo cols 300 rows 100; exec ${[command, ...commandArgs].map(quoted).join(' ')}`;
  const child = spawn('script', ['-qefc', line, '/dev/null'], { env: { ...env, SHELL: '/bin/sh' }, signal });
  child.on('error', () => {});  // the case ended first: its own failure says why
  let output = '';
  let pending = [...answers];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    output += chunk;
    while (pending.length > 0 && screenOf(output).join('\n').includes(pending[0][0])) {
      child.stdin.write(`${pending[0][1]}\r`);
      pending = pending.slice(1);
    }
  });
  const [code] = await once(child, 'close');
  return { code, screen: screenOf(output) };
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
    const { tools } = await s.client.listTools(undefined, REQUEST_BOUND);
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
      // The fake speaks plain http, which the daemon refuses: a configuration it may not run
      // with, not an access the system denied.
      const readiness = await call(s, 'artifact_bootstrap_status', { workspace_root: workspace });
      assert.deepEqual(readiness.daemon, {
        status: 'unavailable', ready: false, failure_code: 'invalid_configuration',
        failure_stage: 'configuration_validate', failure_reason: 'invalid_data',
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

    // The command line keeps DudoRazed's login: it pulls the latest revision into another folder,
    // its line in a pipe the UTF-8 bytes Linux writes; at a console, as a person reads it there (the
    // progress line drawn meanwhile erased again).
    if (host === 'dudorazed') {
      const other = join(environment.home, 'other');
      mkdirSync(other);
      const cli = await run(['pull', '--workspace', programPath(other), '--artifact', slug], environment.env, { encoding: 'buffer' });
      assert.equal(cli.code, 0, cli.stderr.toString());
      assert.deepEqual(cli.stdout, Buffer.from(`产出物 ${slug} 已安全拉取到修订版 3。\n`));
      assert.deepEqual(treeOf(other), bytesOf(FIRST));

      const seen = join(environment.home, 'seen');
      mkdirSync(seen);
      const shown = await atConsole(artifact, ['pull', '--workspace', programPath(seen), '--artifact', slug], environment.env,
        { signal: t.signal });
      assert.equal(shown.code, 0, shown.screen.join('\n'));
      assert.deepEqual(shown.screen, [`产出物 ${slug} 已安全拉取到修订版 3。`]);
      assert.deepEqual(treeOf(seen), bytesOf(FIRST));

      // Started from a shell whose locale is not UTF-8, Wine cannot name the Chinese folder of the
      // revision: the pull says this folder cannot hold it (as for a name Windows refuses), not
      // that a retry may help, and leaves nothing behind.
      const plain = join(environment.home, 'plain-locale');
      mkdirSync(plain);
      const refused = await run(['pull', '--workspace', programPath(plain), '--artifact', slug],
        { ...environment.env, MORVANE_WINE_LOCALE: 'C' });
      assert.equal(refused.code, 1, refused.stdout);
      assert.equal(refused.stderr,
        'pull 未完成：unsafe_remote_manifest；下一步：contact_artifact_owner（告诉产出物的所有者：这一修订版无法拉取到这里）\n');
      assert.deepEqual(readdirSync(plain), []);
      assert.deepEqual(readdirSync(environment.home).filter((name) => name.startsWith('.artifact-txn-')), []);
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
  await s.client.listTools(undefined, REQUEST_BOUND);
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

// The usage text, written apart from the program's.
const USAGE = [
  '用法：',
  '  artifact version [--json]',
  '  artifact doctor [--server URL] [--json] [--timeout 5s]',
  '  artifact login [--server URL] [--timeout 10m]',
  '  artifact pull [--workspace DIR] [--artifact SLUG] [--force] [--server URL] [--json]',
  '  artifact watch [--workspace DIR] [--foreground] [--enable-notifications|--disable-notifications] [--server URL] [--json]',
  '  artifact mcp [--host dudorazed|codex]  # 由 DudoRazed 或 Codex 以 stdio MCP server 方式启动',
  '',
  '确认式发布由 DudoRazed 经 artifact mcp 的 MCP 工具提供。',
  '独立 CLI 已提供安全 pull 与自动 watch；删除仍交给 DudoRazed 确认式发布。',
  'watch 默认请求已配置的操作系统后台服务管理器；未安装时安全失败。临时前台运行及目录确认使用 --foreground。',
];

// In a pipe (as a script reads it) every line is the UTF-8 bytes Linux writes, on standard output
// and standard error alike.
test('command line in pipes: version, help, doctor and an unknown command as UTF-8 bytes', async () => {
  const { env } = freshEnvironment();
  const version = await run(['version', '--json'], env);
  assert.equal(version.code, 0, version.stderr);
  const { version: number, commit } = JSON.parse(version.stdout);
  const text = await run(['version'], env);
  assert.equal(text.stdout.startsWith(`artifact ${number} (${commit}, `), true, text.stdout);

  const bytes = (lines) => Buffer.from(lines.map((line) => `${line}\n`).join(''));
  const help = await run(['--help'], env, { encoding: 'buffer' });
  assert.equal(help.code, 0);
  assert.deepEqual(help.stdout, bytes(USAGE));
  const doctor = await run(['doctor'], env, { encoding: 'buffer' });
  assert.equal(doctor.code, 0, doctor.stderr.toString());
  assert.deepEqual(doctor.stdout, bytes([`Voraveva Server 可用：${fake.origin}（fake）`]));
  const down = await run(['doctor', '--server', 'http://127.0.0.1:1'], env);
  assert.equal(down.code, 1);
  assert.match(down.stderr, /^Voraveva Server 检查失败：server_unreachable\n/);
  const unknown = await run(['同步'], env, { encoding: 'buffer' });
  assert.equal(unknown.code, 2);
  assert.deepEqual(unknown.stderr, bytes(['未知命令：同步', '', ...USAGE]));
});

// At a console a person reads the same lines as on Linux, and what they type, Chinese included,
// reaches the program as typed: the watch's questions are asked by the prompt driver, the
// program's own watch in front of a stand-in daemon (the real one speaks only https).
// A hang fails the case under its own name, long after it would have passed.
test('command line at a console: help, doctor and the watch\'s questions read as a person reads them',
  { timeout: 600_000 }, async (t) => {
  const { env } = freshEnvironment();
  const help = await atConsole(artifact, ['--help'], env, { signal: t.signal });
  assert.equal(help.code, 0, help.screen.join('\n'));
  assert.deepEqual(help.screen, USAGE);
  const doctor = await atConsole(artifact, ['doctor'], env, { signal: t.signal });
  assert.equal(doctor.code, 0, doctor.screen.join('\n'));
  assert.deepEqual(doctor.screen, [`Voraveva Server 可用：${fake.origin}（fake）`]);

  const root = 'C:\\文档\\项目';
  const asked = await atConsole(promptDriver, [], env, {
    answers: [['启用 Morvane 原生桌面通知？[y/N]', 'y'], ['请输入绝对路径：', root], ['确认绑定？[y/N]', 'yes']],
    signal: t.signal,
  });
  assert.equal(asked.code, 0, asked.screen.join('\n'));
  assert.deepEqual(asked.screen, [
    '启用 Morvane 原生桌面通知？[y/N] y',
    '服务：https://app.morvane.test',
    'Team：0b7f3c52-6d43-4c1e-9a59-5e2f0d7c8a11',
    '任务：t_AAAAAAAAAAAAAAAA',
    '需要确认本地根目录。',
    `请输入绝对路径：${root}`,
    `规范化目录：${root}`,
    '确认绑定？[y/N] yes',
    `正在监听产出物 ${root}，当前修订版 1。`,
  ]);
});

// `artifact mcp` started by a person at a console ends with the keys its first line names, at
// once and without taking them for a message; the notifier run by hand says what it is, in the
// language of every other line for a person.
test('at a console: artifact mcp ends with the keys it names, and the notifier says what it is',
  { timeout: 600_000 }, async (t) => {
  const { env } = freshEnvironment();
  const waiting = 'artifact mcp 正在等待 MCP 宿主（DudoRazed 或 Codex）经标准输入输出连接；按 Ctrl-Z Enter 结束。';
  const served = await atConsole(artifact, ['mcp'], env, { answers: [[waiting, '\x1a']], signal: t.signal });
  assert.equal(served.code, 0, served.screen.join('\n'));
  assert.equal(served.screen[0], waiting);
  assert.ok(!served.screen.some((line) => line.includes('jsonrpc')), served.screen.join('\n'));

  // A person who types requests at that console reads the answers there as its own characters,
  // the Chinese of a DudoRazed message included (a host's pipe keeps the bytes, as every other test
  // here reads them).
  const initialize = JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'console', version: '1' } },
  });
  const status = JSON.stringify({
    jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'artifact_get_sync_status', arguments: { workspace_root: 'site' } },
  });
  const answered = await atConsole(artifact, ['mcp'], env, {
    answers: [[waiting, initialize], ['"serverInfo"', status], ['"content"', '\x1a']], signal: t.signal,
  });
  assert.equal(answered.code, 0, answered.screen.join('\n'));
  assert.ok(answered.screen.join('').includes('请按 action 字段处理 Morvane 当前状态。'), answered.screen.join('\n'));

  const notifier = join(dirname(artifact), 'MorvaneNotifier.exe');
  const told = await atConsole(notifier, ['--help'], env, { signal: t.signal });
  assert.equal(told.code, 1, told.screen.join('\n'));
  assert.deepEqual(told.screen,
    ['Morvane notifier unavailable', 'MorvaneNotifier 由 artifact 启动，用来显示通知或更改通知设置，无需手动运行。']);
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
