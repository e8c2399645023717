// Pulling and edit leases through the real `artifact mcp` and the reference client against the
// fake service, both hosts: a published folder pulled into an empty one, then into a changed one
// only with the person's confirmation; arguments that do not decode; the edit lease taken, its
// handle kept secret, and given back, after which the folder is pulled and published as before,
// by the other host and the command line too; a control directory another account could have made
// first, refused; and a pull whose completion answer was lost, finished by the next prepare and
// commit, or by the command line once the server is gone.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import {
  answerOf, call, closeOpenSessions, connect, control, controlDirectories, journalOf, loggedIn, programCommand,
  programPath, publicIdOf, startService, stopService, writeTree,
} from './artifact_session.mjs';

before(startService);
afterEach(closeOpenSessions);
after(stopService);

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Publishes the session's workspace as it is now, as a new artifact or as the next revision of
// the one it is bound to, and answers the artifact's slug.
async function publish(s, { first }) {
  const prepared = await call(s, 'artifact_prepare_publish',
    first ? { workspace_root: s.workspace, target: 'new' } : { workspace_root: s.workspace });
  assert.equal(prepared.status, 'prepared', JSON.stringify(prepared));
  const published = await call(s, 'artifact_commit_publish', first
    ? { manifest_hash: prepared.manifest_hash, target: 'new', title: 'Pulled site' }
    : { manifest_hash: prepared.manifest_hash, target: 'bound' });
  assert.equal(published.status, 'published', JSON.stringify(published));
  return published.artifact_slug;
}

for (const host of ['codex', 'dudorazed']) {
  const nextOf = (answer) => answer[host === 'codex' ? 'next_action' : 'action'];

  test(`${host}: an empty folder is pulled at once, a changed one only once confirmed`, async () => {
    const s = await loggedIn(host);
    writeTree(s.workspace, { 'index.html': `<h1>pull ${host}</h1>`, 'css/site.css': `a{} /* ${host} */` });
    const slug = await publish(s, { first: true });
    const copy = join(s.environment.home, 'copy');
    mkdirSync(copy);

    const raw = await s.client.callTool({ name: 'artifact_prepare_pull', arguments: { workspace_root: copy, artifact_slug: slug } });
    assert.equal(raw._meta, undefined, 'an empty folder needs no card');
    const empty = answerOf(raw);
    assert.equal(empty.status, 'prepared', JSON.stringify(empty));
    assert.equal(nextOf(empty), 'commit_pull');
    assert.deepEqual(empty.paths, ['css/site.css', 'index.html']);
    assert.equal(empty.target_revision, 1);
    assert.match(empty.confirmation_hash, /^[0-9a-f]{64}$/);
    const pulled = await call(s, 'artifact_commit_pull', { confirmation_hash: empty.confirmation_hash });
    assert.equal(pulled.status, 'pulled', JSON.stringify(pulled));
    assert.equal(nextOf(pulled), 'done');
    assert.equal(readFileSync(join(copy, 'index.html'), 'utf8'), `<h1>pull ${host}</h1>`);
    const again = await call(s, 'artifact_commit_pull', { confirmation_hash: empty.confirmation_hash });
    assert.equal(again.status, 'prepare_required');

    // A local change in the copy and a new revision on the service.
    writeFileSync(join(copy, 'index.html'), 'mine');
    writeFileSync(join(s.workspace, 'index.html'), `<h1>second ${host}</h1>`);
    await publish(s, { first: false });
    const changedRaw = await s.client.callTool({ name: 'artifact_prepare_pull', arguments: { workspace_root: copy } });
    const changed = answerOf(changedRaw);
    assert.equal(changed.status, 'confirmation_required', JSON.stringify(changed));
    if (host === 'codex') {
      assert.equal(changed.next_action, 'confirm_pull');
      assert.deepEqual(changedRaw._meta.morvaneConfirmation.commit_args, { confirmation_hash: changed.confirmation_hash });
    } else {
      const text = changedRaw.content[0].text;
      assert.deepEqual(Object.keys(JSON.parse(text)), Object.keys(JSON.parse(text)).sort());
      assert.equal(changed.action, 'confirm_pull');
      assert.equal(changed.fallback_action, 'await_dudorazed_manual_input');
      assert.equal(changed.message,
        '拉取摘要已经准备好，本地更改将在覆盖前备份。优先使用 DudoRazed 原生选项框确认拉取或取消；控件不可用时可直接输入决定或补充信息。');
    }
    const confirmed = await call(s, 'artifact_commit_pull', { confirmation_hash: changed.confirmation_hash });
    assert.equal(confirmed.status, 'pulled', JSON.stringify(confirmed));
    assert.equal(confirmed.backup_created, true);
    assert.equal(readFileSync(join(copy, 'index.html'), 'utf8'), `<h1>second ${host}</h1>`);

    // Where a parent is open to another account, it may make a folder's control directory before
    // the folder exists (0777, a journal that reads as nothing, a tree of its own). No prepare
    // takes it for an operation to recover, and the folder is not made from its tree.
    const squatted = join(s.environment.home, 'squatted');
    const planted = join(s.environment.home, `.artifact-txn-${sha256(squatted)}`);
    mkdirSync(join(planted, 'old-root'), { recursive: true });
    writeFileSync(join(planted, 'pending-operation.json'), '{}');
    writeFileSync(join(planted, 'old-root', 'planted.html'), 'planted');
    chmodSync(planted, 0o777);
    const refused = await call(s, 'artifact_prepare_pull', { workspace_root: squatted, artifact_slug: slug });
    assert.equal(refused.status, 'workspace_control_unavailable', JSON.stringify(refused));
    assert.equal(nextOf(refused), 'choose_safe_workspace');
    const status = await call(s, 'artifact_get_sync_status', { workspace_root: squatted });
    assert.equal(status.status, 'workspace_control_unavailable', JSON.stringify(status));
    assert.equal(existsSync(squatted), false);
    assert.deepEqual(readdirSync(planted).sort(), ['old-root', 'pending-operation.json']);
    assert.equal(readFileSync(join(planted, 'old-root', 'planted.html'), 'utf8'), 'planted');
    await s.close();
  });

  test(`${host}: arguments that do not decode send nothing`, async () => {
    const s = await loggedIn(host);
    await control('clear_requests');
    for (const args of [{}, { workspace_root: s.workspace, extra: 1 }, { workspace_root: 7 }]) {
      const result = await s.client.callTool({ name: 'artifact_prepare_pull', arguments: args });
      if (host === 'dudorazed') {
        assert.equal(answerOf(result).status, 'invalid_input', JSON.stringify(args));
      } else {
        assert.equal(result.isError, true, JSON.stringify(args));
      }
    }
    assert.deepEqual(await control('requests'), []);
    await s.close();
  });

  test(`${host}: the edit lease is taken with a secret handle and given back`, async () => {
    const s = await loggedIn(host);
    writeTree(s.workspace, { 'index.html': `<h1>edit ${host}</h1>` });
    const slug = await publish(s, { first: true });
    const key = `ck_edit_${host}`;
    const acquired = await call(s, 'artifact_request_edit',
      { workspace_root: s.workspace, artifact_slug: slug, resume_action: 'prepare_publish', idempotency_key: key });
    assert.equal(acquired.status, 'acquired_publish', JSON.stringify(acquired));
    assert.match(acquired.lease_handle, /^lh_[A-Za-z0-9_-]{22}$/);
    const journal = journalOf(s.root);
    assert.equal(journal.phase, 'edit_acquired');
    assert.equal(journal.lease_handle_hash, sha256(acquired.lease_handle));
    assert.ok(!JSON.stringify(journal).includes(acquired.lease_handle), 'the handle was journaled');

    const release = { workspace_root: s.workspace, lease_handle: acquired.lease_handle, idempotency_key: `ck_release_${host}` };
    const released = await call(s, 'artifact_release_edit', release);
    assert.equal(released.status, 'released', JSON.stringify(released));
    assert.equal(journalOf(s.root).phase, 'edit_release_terminal');
    await control('clear_requests');
    assert.equal((await call(s, 'artifact_release_edit', release)).status, 'released');
    assert.deepEqual((await control('requests')).filter((r) => r.path.includes('/lease')), []);

    // The intent is over: it keeps neither a publish nor a pull of the folder away.
    writeFileSync(join(s.workspace, 'index.html'), `<h1>after the edit ${host}</h1>`);
    const publishing = await call(s, 'artifact_prepare_publish', { workspace_root: s.workspace });
    assert.equal(publishing.status, 'prepared', JSON.stringify(publishing));
    assert.deepEqual(controlDirectories(s.root), []);
    const again = await call(s, 'artifact_request_edit',
      { workspace_root: s.workspace, artifact_slug: slug, resume_action: 'prepare_pull', idempotency_key: `${key}_2` });
    assert.equal(again.status, 'acquired_pull', JSON.stringify(again));
    const releasedAgain = await call(s, 'artifact_release_edit',
      { workspace_root: s.workspace, lease_handle: again.lease_handle, idempotency_key: `ck_release2_${host}` });
    assert.equal(releasedAgain.status, 'released', JSON.stringify(releasedAgain));
    const pulling = await call(s, 'artifact_prepare_pull', { workspace_root: s.workspace });
    assert.equal(pulling.status, 'confirmation_required', JSON.stringify(pulling));
    assert.equal(nextOf(pulling), 'confirm_pull');
    assert.deepEqual(controlDirectories(s.root), []);
    assert.equal((await control('active_lease', { slug })).held, false);
    await s.close();
  });
}

// `artifact pull` in `folder` with `args`, as a person types it: its exit code and JSON answer.
function commandLinePull(env, folder, args = []) {
  const [command, commandArgs] = programCommand(['pull', '--workspace', programPath(folder), ...args, '--json']);
  return new Promise((resolve) => {
    execFile(command, commandArgs, { env, encoding: 'utf8' }, (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
}

// Codex takes the edit lease of its folder and gives it back; the same person then works on the
// folder from DudoRazed and at the command line, whose profiles have devices of their own. The
// ended intent keeps neither away: DudoRazed prepares a pull of the folder, and `artifact pull`
// pulls it.
test('an edit ended on Codex keeps neither DudoRazed nor the command line from the folder', async () => {
  const s = await loggedIn('codex');
  writeTree(s.workspace, { 'index.html': '<h1>one</h1>' });
  const slug = await publish(s, { first: true });
  const endEdit = async (n) => {
    const acquired = await call(s, 'artifact_request_edit',
      { workspace_root: s.workspace, artifact_slug: slug, resume_action: 'prepare_publish', idempotency_key: `ck_codex_edit${n}` });
    assert.equal(acquired.status, 'acquired_publish', JSON.stringify(acquired));
    const released = await call(s, 'artifact_release_edit',
      { workspace_root: s.workspace, lease_handle: acquired.lease_handle, idempotency_key: `ck_codex_release${n}` });
    assert.equal(released.status, 'released', JSON.stringify(released));
    assert.equal(journalOf(s.root).phase, 'edit_release_terminal');
  };
  writeFileSync(join(s.workspace, 'index.html'), '<h1>two</h1>');
  await publish(s, { first: false });
  writeFileSync(join(s.workspace, 'index.html'), '<h1>mine</h1>');
  await endEdit(1);

  // DudoRazed, logged in as the same person.
  const d = await connect('dudorazed', { environment: s.environment });
  await d.client.listTools();
  const begun = await call(d, 'artifact_begin_login', {});
  assert.equal(begun.status, 'browser_confirmation_required', JSON.stringify(begun));
  await control('approve_device', { public_id: publicIdOf(begun.verification_url), user_id: s.userId });
  assert.equal((await call(d, 'artifact_begin_login', {})).status, 'authenticated');
  const prepared = await call(d, 'artifact_prepare_pull', { workspace_root: s.workspace });
  assert.equal(prepared.status, 'confirmation_required', JSON.stringify(prepared));
  assert.equal(prepared.target_revision, 2);
  assert.deepEqual(controlDirectories(s.root), []);
  await d.close();

  // Ended once more on Codex, then the command line, which shares DudoRazed's login.
  await endEdit(2);
  await s.close();
  const pulled = await commandLinePull(s.environment.env, s.workspace, ['--force']);
  assert.equal(pulled.code, 0, `${pulled.stdout} ${pulled.stderr}`);
  const answer = JSON.parse(pulled.stdout);
  assert.equal(answer.status, 'pulled', pulled.stdout);
  assert.equal(answer.revision, 2);
  assert.equal(readFileSync(join(s.workspace, 'index.html'), 'utf8'), '<h1>two</h1>');
  assert.equal(readFileSync(join(s.workspace, answer.backup, 'index.html'), 'utf8'), '<h1>mine</h1>');
  assert.deepEqual(controlDirectories(s.root), []);
});

// The backups a pull made in the folder's `.artifact/backup`, each as {path: bytes}.
function backupsOf(root) {
  const dir = join(root, '.artifact', 'backup');
  if (!existsSync(dir)) return [];
  const read = (base, rel = '') => Object.assign({}, ...readdirSync(join(base, rel), { withFileTypes: true }).map((e) => {
    const path = rel ? `${rel}/${e.name}` : e.name;
    return e.isDirectory() ? read(base, path) : { [path]: readFileSync(join(base, path), 'utf8') };
  }));
  return readdirSync(dir).map((name) => read(join(dir, name)));
}

// A folder pulled at revision 1 on `host`, an unsynced file added to it and revision 2 published;
// then a forced pull whose completion the service carries out while its answer is lost.
async function loseAPullCompletion(host) {
  const s = await loggedIn(host);
  writeTree(s.workspace, { 'index.html': '<h1>one</h1>', 'css/site.css': 'a{}' });
  const slug = await publish(s, { first: true });
  mkdirSync(join(s.environment.home, 'pulls'));
  const copy = join(s.environment.home, 'pulls', 'copy');
  mkdirSync(copy);
  const first = await call(s, 'artifact_prepare_pull', { workspace_root: copy, artifact_slug: slug });
  assert.equal((await call(s, 'artifact_commit_pull', { confirmation_hash: first.confirmation_hash })).status, 'pulled');
  writeFileSync(join(copy, 'notes.txt'), 'unsynced notes');
  writeFileSync(join(s.workspace, 'index.html'), '<h1>two</h1>');
  await publish(s, { first: false });

  const forced = await call(s, 'artifact_prepare_pull', { workspace_root: copy });
  assert.equal(forced.status, 'confirmation_required', JSON.stringify(forced));
  await control('fault', { method: 'POST', path: `/api/artifacts/${slug}/pulls/*/complete`, kind: 'apply_then_drop' });
  const lost = await call(s, 'artifact_commit_pull', { confirmation_hash: forced.confirmation_hash });
  assert.equal(lost.status, 'retryable', JSON.stringify(lost));
  assert.equal(journalOf(copy).phase, 'complete_requested');
  return { s, copy, lost };
}

test('a pull whose completion answer was lost is finished by the next prepare and commit', async () => {
  const { s, copy, lost } = await loseAPullCompletion('codex');
  assert.equal(lost.next_action, 'retry_sync');

  // The artifact moves on meanwhile; the next prepare finishes the interrupted pull first.
  writeFileSync(join(s.workspace, 'index.html'), '<h1>three</h1>');
  await publish(s, { first: false });
  const next = await call(s, 'artifact_prepare_pull', { workspace_root: copy });
  assert.equal(next.status, 'prepared', JSON.stringify(next));
  assert.equal(next.target_revision, 3);
  assert.deepEqual(controlDirectories(copy), []);
  const pulled = await call(s, 'artifact_commit_pull', { confirmation_hash: next.confirmation_hash });
  assert.equal(pulled.status, 'pulled', JSON.stringify(pulled));
  assert.equal(pulled.revision, 3);
  assert.equal(readFileSync(join(copy, 'index.html'), 'utf8'), '<h1>three</h1>');
  assert.equal(existsSync(join(copy, 'notes.txt')), false);
  assert.ok(backupsOf(copy).some((b) => b['notes.txt'] === 'unsynced notes'), JSON.stringify(backupsOf(copy)));
  assert.deepEqual(controlDirectories(copy), []);
  await s.close();
});

// The same lost answer under DudoRazed, whose login and device the command line shares, then the
// server killed: after the person logs the command line in again, `artifact pull` finishes the
// interrupted pull and names the backup of the person's unsynced file.
test('a pull whose completion answer was lost is finished by the command line after the server is gone', async () => {
  const { s, copy } = await loseAPullCompletion('dudorazed');
  process.kill(s.transport.pid, 'SIGKILL');
  await s.client.close().catch(() => {});

  // `artifact login`, the person approving the page for the same account.
  const { env } = s.environment;
  const [command, args] = programCommand(['login']);
  const login = spawn(command, args, { env: { ...env, BROWSER: '/bin/true' }, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = once(login, 'exit');
  let said = '';
  let approved;
  login.stdout.on('data', (chunk) => {
    said += chunk;
    const address = said.match(/https?:\/\/\S+\/activate\/\S+(?=\n)/)?.[0];
    if (address && !approved) approved = control('approve_device', { public_id: publicIdOf(address), user_id: s.userId });
  });
  assert.equal((await exited)[0], 0, said);
  assert.equal((await approved).user_id, s.userId);

  const [pullCommand, pullArgs] = programCommand(['pull', '--workspace', programPath(copy), '--json']);
  const pulled = await new Promise((resolve) => {
    execFile(pullCommand, pullArgs, { env, encoding: 'utf8' }, (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
  assert.equal(pulled.code, 0, `${pulled.stdout} ${pulled.stderr}`);
  const answer = JSON.parse(pulled.stdout);
  assert.equal(answer.status, 'pulled', pulled.stdout);
  assert.equal(answer.revision, 2);
  assert.equal(readFileSync(join(copy, 'index.html'), 'utf8'), '<h1>two</h1>');
  assert.equal(existsSync(join(copy, 'notes.txt')), false);
  assert.equal(readFileSync(join(copy, answer.backup, 'notes.txt'), 'utf8'), 'unsynced notes');
  assert.deepEqual(controlDirectories(copy), []);
});
