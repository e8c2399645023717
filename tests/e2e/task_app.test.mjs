// The task app tool through the real `artifact mcp --host dudorazed` and the reference client
// against the fake service: the snapshot made after a context read with exact bytes, verified
// again without a download, refused after each kind of tampering and ready again once the exact
// content is back, repaired after a preparation that stopped between its renames, and the files
// an agent makes in it published without a workspace authorization, only while it verifies.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import {
  linkSync, lstatSync, mkdirSync, readdirSync, readFileSync, renameSync, symlinkSync, unlinkSync, writeFileSync,
} from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import { call, closeOpenSessions, connect, control, login, startService, stopService } from './artifact_session.mjs';

before(startService);
afterEach(closeOpenSessions);
after(stopService);

const APP = '6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b';
const VERSION = '0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d';
const FILES = { 'index.html': '<h1>app</h1>', 'assets/js/app.js': 'run();\n', 'assets/logo.svg': '<svg/>' };
const shortHash = (text) => createHash('sha256').update(text).digest('hex').slice(0, 16);
const sha256 = (text) => createHash('sha256').update(text).digest('hex');

// A signed-in DudoRazed server, a team, and a task bound to the app version.
async function withTaskApp() {
  const s = await connect('dudorazed');
  await s.client.listTools();
  const userId = await login(s, 'dudorazed');
  const { team_id: team } = await control('add_team', { name: 'Team', members: [userId] });
  const { task_public_id: task } = await control('add_task', { team_id: team, title: 'Build it', owner_id: userId });
  await control('add_app_version', {
    app_id: APP, version_id: VERSION, entry: 'index.html', task_public_id: task,
    // In ascending path order, as the service lists a bundle.
    files: Object.entries(FILES).sort(([a], [b]) => (a < b ? -1 : 1)).map(([path, content]) => ({ path, content, mime: 'text/plain' })),
  });
  return { s, team, task, prepare: () => call(s, 'artifact_prepare_task_app', { team_id: team, task_public_id: task }) };
}

const blobRequests = async () => (await control('requests')).filter((r) => r.path.includes('/bundle/blobs/'));

test('listed on DudoRazed only, with its schema', async () => {
  for (const host of ['codex', 'dudorazed']) {
    const s = await connect(host);
    const { tools } = await s.client.listTools();
    const tool = tools.find((t) => t.name === 'artifact_prepare_task_app');
    if (host === 'codex') {
      assert.equal(tool, undefined);
    } else {
      assert.equal(tool.description, '只为最近一次可信 Task context 绑定的应用准备完整项目文件；不接受应用、版本、目录或入口覆盖。');
      const golden = new URL('../mcpserver/task/golden/task_tool_schemas/artifact_prepare_task_app.json', import.meta.url);
      assert.deepEqual(tool.inputSchema, JSON.parse(readFileSync(golden)));
      assert.equal(tool.outputSchema, undefined);
      assert.deepEqual(tools.map((t) => t.name).filter((n) => n.endsWith('_task') || n.endsWith('_task_app')).slice(-2),
        ['artifact_resolve_task', 'artifact_prepare_task_app']);
    }
    await s.close();
  }
});

test('materialized after a context read with exact bytes, then verified without a download', async () => {
  const { s, team, task, prepare } = await withTaskApp();
  const early = await prepare();
  assert.deepEqual(early, { message: '请先读取当前任务的完整可信上下文，再准备任务应用。', next_action: 'get_task_context',
    schema_version: 'morvane.task-app-prepare/v1', status: 'task_context_required' });
  const bad = await s.client.callTool({ name: 'artifact_prepare_task_app', arguments: { team_id: team, task_public_id: task, entry: 'x' } });
  assert.equal(bad.isError, true);

  assert.equal((await call(s, 'artifact_get_task_context', { team_id: team, task_public_id: task })).status, 'ok');
  await control('clear_requests');
  const ready = await prepare();
  assert.deepEqual(Object.keys(ready), ['entry', 'execution_root', 'file_count', 'manifest_hash', 'message', 'next_action',
    'schema_version', 'status']);
  assert.equal(ready.status, 'ready', JSON.stringify(ready));
  assert.equal(ready.next_action, 'read_app_entry');
  assert.equal(ready.message, '应用项目文件已完整校验');
  assert.equal(ready.entry, 'index.html');
  assert.equal(ready.file_count, 3);
  assert.match(ready.manifest_hash, /^[0-9a-f]{64}$/);
  const root = ready.execution_root;
  assert.ok(root.startsWith(s.environment.home), root);
  assert.match(root, /\/app-tasks\/[0-9a-f]{16}\/[0-9a-f]{16}\/root$/);
  for (const [path, content] of Object.entries(FILES)) {
    assert.equal(readFileSync(join(root, path), 'utf8'), content, path);
    assert.equal(lstatSync(join(root, path)).mode & 0o777, 0o600, path);
  }
  for (const dir of [root, join(root, 'assets'), dirname(root), dirname(dirname(dirname(root)))]) {
    assert.equal(lstatSync(dir).mode & 0o777, 0o700, dir);
  }
  // The state file, byte for byte, with the ids this test knows and the service's answers.
  const stateBytes = readFileSync(join(dirname(root), 'state.json'), 'utf8');
  const { server_origin: origin, user_id: userId, installation_id: installationId } = JSON.parse(stateBytes);
  assert.equal(stateBytes, JSON.stringify({
    schema_version: 'morvane.app-task/v1', server_origin: origin, team_id: team, task_public_id: task, user_id: userId,
    installation_id: installationId, app_id: APP, app_version_id: VERSION, manifest_hash: ready.manifest_hash,
    entry: 'index.html',
  }));
  assert.equal(basename(dirname(root)), shortHash(task));
  assert.equal(basename(dirname(dirname(root))), shortHash(origin));
  assert.equal((await blobRequests()).length, 3);

  await control('clear_requests');
  writeFileSync(join(root, 'result.html'), 'mine');
  const again = await prepare();
  assert.equal(again.status, 'ready');
  assert.equal(again.execution_root, root);
  assert.deepEqual(await blobRequests(), []);
  assert.equal((await control('requests')).filter((r) => r.path.endsWith('/bundle/prepare')).length, 1);
  await s.close();
});

test('each kind of tampering answers local_app_files_changed; the exact content is ready again', async () => {
  const { s, team, task, prepare } = await withTaskApp();
  await call(s, 'artifact_get_task_context', { team_id: team, task_public_id: task });
  const { execution_root: root } = await prepare();
  const elsewhere = join(s.environment.home, 'elsewhere');
  mkdirSync(elsewhere);
  const app = join(root, 'assets/js/app.js');
  const state = join(dirname(root), 'state.json');
  const stateBytes = readFileSync(state, 'utf8');
  const rewrite = (path, bytes) => { unlinkSync(path); writeFileSync(path, bytes, { mode: 0o600 }); };
  const rows = [
    ['a flipped byte', () => rewrite(app, 'run();\r'), () => rewrite(app, 'run();\n')],
    ['an added byte', () => rewrite(app, 'run();\n\n'), () => rewrite(app, 'run();\n')],
    ['a hard link', () => linkSync(app, join(elsewhere, 'second')), () => unlinkSync(join(elsewhere, 'second'))],
    ['a symbolic link to the same bytes',
      () => { writeFileSync(join(elsewhere, 'app.js'), 'run();\n'); unlinkSync(app); symlinkSync(join(elsewhere, 'app.js'), app); },
      () => rewrite(app, 'run();\n')],
    ['a symbolic link for a directory inside the root',
      () => { renameSync(join(root, 'assets'), join(elsewhere, 'assets')); symlinkSync(join(elsewhere, 'assets'), join(root, 'assets')); },
      () => { unlinkSync(join(root, 'assets')); renameSync(join(elsewhere, 'assets'), join(root, 'assets')); }],
    ['an extra state.json key', () => rewrite(state, `${stateBytes.slice(0, -1)},"extra":"x"}`), () => rewrite(state, stateBytes)],
  ];
  for (const [name, tamper, restore] of rows) {
    tamper();
    const changed = await prepare();
    assert.equal(changed.status, 'local_app_files_changed', name);
    assert.equal(changed.next_action, 'stop_for_user_decision', name);
    assert.equal(changed.message,
      '本地应用包文件与清单不一致，不会覆盖其中的产出。请把 execution_root 所在的任务文件夹整个移到别处保存，再重新准备任务应用。', name);
    assert.equal(changed.execution_root, root, name);
    restore();
    assert.equal((await prepare()).status, 'ready', name);
  }
  await s.close();
});

test('a process killed between the two renames is repaired while its root holds only the bundle', async () => {
  const { s, team, task } = await withTaskApp();
  await s.close();
  // The same home, served by a program that kills itself after renaming the root and before
  // renaming the state file into place.
  const { environment } = s;
  const doomed = await connect('dudorazed',
    { environment: { ...environment, env: { ...environment.env, MORVANE_TEST_KILL_TASK_APP_AT: 'between_renames' } } });
  await call(doomed, 'artifact_get_task_context', { team_id: team, task_public_id: task });
  await assert.rejects(call(doomed, 'artifact_prepare_task_app', { team_id: team, task_public_id: task }));
  await doomed.client.close().catch(() => {});
  const appTasks = join(environment.home, 'AppData', 'Local');
  const [taskDir] = findTaskDirectories(appTasks);
  assert.ok(taskDir, 'the killed preparation left its task directory');
  const left = readdirSync(taskDir).sort();
  assert.ok(left.includes('root') && !left.includes('state.json'), left.join(' '));
  assert.equal(left.filter((n) => n.startsWith('.state.tmp-')).length, 1, left.join(' '));
  // What a person might add meanwhile: a file in the half-made root, and an older attempt's
  // temporary root beside it.
  writeFileSync(join(taskDir, 'root', 'notes.md'), 'the agent wrote this');
  mkdirSync(join(taskDir, '.root.tmp-987654'));
  writeFileSync(join(taskDir, '.root.tmp-987654', 'index.html'), 'partial');

  const next = await connect('dudorazed', { environment });
  await call(next, 'artifact_get_task_context', { team_id: team, task_public_id: task });
  // The root holds someone's work: it is neither moved nor made again.
  const kept = await call(next, 'artifact_prepare_task_app', { team_id: team, task_public_id: task });
  assert.equal(kept.status, 'local_app_files_changed', JSON.stringify(kept));
  assert.equal(kept.next_action, 'stop_for_user_decision');
  assert.equal(kept.execution_root, join(taskDir, 'root'));
  assert.equal(readFileSync(join(taskDir, 'root', 'notes.md'), 'utf8'), 'the agent wrote this');
  assert.deepEqual(readdirSync(taskDir).filter((n) => n.startsWith('.root.incomplete-')), []);

  // Once the person took it out, the root is what the killed preparation wrote, and is repaired.
  unlinkSync(join(taskDir, 'root', 'notes.md'));
  const repaired = await call(next, 'artifact_prepare_task_app', { team_id: team, task_public_id: task });
  assert.equal(repaired.status, 'ready', JSON.stringify(repaired));
  assert.equal(repaired.execution_root, join(taskDir, 'root'));
  const names = readdirSync(taskDir).sort();
  assert.deepEqual(names.filter((n) => n.startsWith('.root.tmp-') || n.startsWith('.state.tmp-')), []);
  const aside = names.filter((n) => n.startsWith('.root.incomplete-'));
  assert.equal(aside.length, 1, names.join(' '));
  assert.equal(readFileSync(join(taskDir, aside[0], 'index.html'), 'utf8'), FILES['index.html']);
  assert.equal(readFileSync(join(taskDir, 'root', 'index.html'), 'utf8'), FILES['index.html']);
  assert.equal((await call(next, 'artifact_prepare_task_app', { team_id: team, task_public_id: task })).status, 'ready');
  await next.close();
});

// The task directories under an app directory: <...>/app-tasks/<server>/<task>.
function findTaskDirectories(base) {
  const found = [];
  const walk = (dir, depth) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (!lstatSync(path).isDirectory()) continue;
      if (depth > 0) walk(path, depth - 1);
      if (basename(dirname(dirname(path))) === 'app-tasks') found.push(path);
    }
  };
  walk(base, 4);
  return found;
}

test('files the agent made in the snapshot publish through the task app only while it verifies', async () => {
  const { s, team, task, prepare } = await withTaskApp();
  const outside = join(s.environment.home, 'outside.html');
  writeFileSync(outside, '<p>outside</p>');
  const files = (...paths) => ({ files: paths.map((p) => ({ source_path: p })), target: 'new' });
  // No snapshot yet: the workspace authorization the DudoRazed host lacks is asked for.
  assert.equal((await call(s, 'artifact_prepare_publish_files', files(outside))).status, 'workspace_authorization_required');

  await call(s, 'artifact_get_task_context', { team_id: team, task_public_id: task });
  const { execution_root: root } = await prepare();
  mkdirSync(join(root, 'out'));
  writeFileSync(join(root, 'out/report.html'), '<h1>report</h1>');
  const rows = [
    ['a file from outside the root', files(outside)],
    ['a bundle file', files(join(root, 'index.html'))],
    ['a bundle file in another case', files(join(root, 'INDEX.html'))],
    ['a good file with a bad one', files(join(root, 'out/report.html'), join(root, 'assets/logo.svg'))],
  ];
  for (const [name, args] of rows) {
    assert.equal((await call(s, 'artifact_prepare_publish_files', args)).status, 'workspace_authorization_required', name);
  }
  const prepared = await call(s, 'artifact_prepare_publish_files', files(join(root, 'out/report.html')));
  assert.equal(prepared.status, 'prepared', JSON.stringify(prepared));

  // A bundle file changed since: nothing is vouched for until it is restored.
  writeFileSync(join(root, 'index.html'), '<h1>APP</h1>');
  assert.equal((await call(s, 'artifact_prepare_publish_files', files(join(root, 'out/report.html')))).status,
    'workspace_authorization_required');
  writeFileSync(join(root, 'index.html'), FILES['index.html']);
  assert.equal((await call(s, 'artifact_prepare_publish_files', files(join(root, 'out/report.html')))).status, 'prepared');

  // Reading any task context withdraws the grant until the app is prepared again.
  await call(s, 'artifact_get_task_context', { team_id: team, task_public_id: task });
  assert.equal((await call(s, 'artifact_prepare_publish_files', files(join(root, 'out/report.html')))).status,
    'workspace_authorization_required');
  assert.equal((await prepare()).status, 'ready');
  assert.equal((await call(s, 'artifact_prepare_publish_files', files(join(root, 'out/report.html')))).status, 'prepared');
  assert.equal(sha256(readFileSync(join(root, 'out/report.html'))), sha256('<h1>report</h1>'));
  await s.close();
});
