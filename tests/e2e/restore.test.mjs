// Restoring a retained revision through the real `artifact mcp` and the reference client against
// the fake service, both hosts: the prepare holds the edit lease and a newer prepare or a wrong
// hash gives it back, as does an acquisition answer it cannot use; the commit makes the next revision from the old content and installs it; a
// restore whose answer was lost is offered again with its own hash, and when the folder changed
// meanwhile a person confirms the overwrite anew.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import {
  answerOf, call, closeOpenSessions, control, controlDirectories, journalOf, loggedIn, startService, stopService,
  writeTree,
} from './artifact_session.mjs';

before(startService);
afterEach(closeOpenSessions);
after(stopService);

// Publishes the session's workspace as it is now and answers the artifact's slug.
async function publishRevision(s, first) {
  const prepared = await call(s, 'artifact_prepare_publish',
    first ? { workspace_root: s.workspace, target: 'new' } : { workspace_root: s.workspace });
  assert.equal(prepared.status, 'prepared', JSON.stringify(prepared));
  const published = await call(s, 'artifact_commit_publish', first
    ? { manifest_hash: prepared.manifest_hash, target: 'new', title: 'Restored site' }
    : { manifest_hash: prepared.manifest_hash, target: 'bound' });
  assert.equal(published.status, 'published', JSON.stringify(published));
  return published.artifact_slug;
}

// An artifact with two revisions, the folder bound at the second.
async function twoRevisions(s, host) {
  writeTree(s.workspace, { 'index.html': `<h1>first ${host}</h1>`, 'old.txt': 'old' });
  const slug = await publishRevision(s, true);
  writeTree(s.workspace, { 'index.html': `<h1>second ${host}</h1>` });
  rmSync(join(s.workspace, 'old.txt'));
  await publishRevision(s, false);
  return slug;
}

const stateOf = (s) => JSON.parse(readFileSync(join(s.workspace, '.artifact', 'state.json'), 'utf8'));
const releases = async () => (await control('requests')).filter((r) => r.method === 'POST' && r.path.endsWith('/lease/release'));

for (const host of ['codex', 'dudorazed']) {
  const nextOf = (answer) => answer[host === 'codex' ? 'next_action' : 'action'];
  const prepare = (s) => s.client.callTool({
    name: 'artifact_prepare_restore_revision', arguments: { workspace_root: s.workspace, source_revision: 1 },
  });

  test(`${host}: a retained revision becomes the next one once confirmed`, async () => {
    const s = await loggedIn(host);
    const slug = await twoRevisions(s, host);

    const firstRaw = await prepare(s);
    const first = answerOf(firstRaw);
    assert.equal(first.status, 'confirmation_required', JSON.stringify(first));
    assert.equal(nextOf(first), 'confirm_restore');
    assert.equal(first.base_revision, 2);
    assert.equal(first.result_revision, 3);
    assert.equal(first.dirty, false);
    assert.deepEqual(first.paths, ['index.html', 'old.txt']);
    assert.match(first.confirmation_hash, /^[0-9a-f]{64}$/);
    if (host === 'codex') {
      assert.deepEqual(firstRaw._meta.morvaneConfirmation.commit_args, { confirmation_hash: first.confirmation_hash });
    } else {
      assert.equal(firstRaw._meta, undefined);
      assert.equal(first.fallback_action, 'await_dudorazed_manual_input');
      assert.equal(first.message, '恢复摘要已经准备好。优先使用 DudoRazed 原生选项框确认恢复或取消；控件不可用时可直接输入决定或补充信息。');
    }
    const held = await control('active_lease', { slug });
    assert.equal(held.held, true);

    // A second prepare gives the first one's lease back before taking its own.
    await control('clear_requests');
    const second = answerOf(await prepare(s));
    assert.equal(second.status, 'confirmation_required');
    assert.notEqual(second.confirmation_hash, first.confirmation_hash);
    assert.equal((await releases()).length, 1);
    const renewed = await control('active_lease', { slug });
    assert.equal(renewed.held, true);
    assert.notEqual(renewed.lease_id, held.lease_id);

    // The first hash is spent; trying it ends the second prepare too, and gives its lease back.
    const stale = await call(s, 'artifact_commit_restore_revision', { confirmation_hash: first.confirmation_hash });
    assert.equal(stale.status, 'prepare_required');
    assert.equal(nextOf(stale), 'prepare_restore');
    assert.equal((await control('active_lease', { slug })).held, false);

    const third = answerOf(await prepare(s));
    const restored = await call(s, 'artifact_commit_restore_revision', { confirmation_hash: third.confirmation_hash });
    assert.equal(restored.status, 'restored', JSON.stringify(restored));
    assert.equal(nextOf(restored), 'done');
    assert.equal(restored.schema_version, 'morvane.restore-commit/v1');
    assert.equal(restored.revision, 3);
    assert.equal(restored.source_revision, 1);
    assert.equal(restored.backup_created, false);
    if (host === 'dudorazed') assert.equal(restored.message, '指定版本已经恢复到本地。');
    assert.equal(readFileSync(join(s.workspace, 'index.html'), 'utf8'), `<h1>first ${host}</h1>`);
    assert.equal(readFileSync(join(s.workspace, 'old.txt'), 'utf8'), 'old');
    const state = stateOf(s);
    assert.equal(state.schema_version, 'morvane.local-state/v1');
    assert.equal(state.baseline_revision, 3);
    assert.equal((await control('active_lease', { slug })).held, false);
    assert.deepEqual(controlDirectories(s.root), []);
    await s.close();
  });

  test(`${host}: an acquisition answer that cannot be used gives the lease it names back`, async () => {
    const s = await loggedIn(host);
    const slug = await twoRevisions(s, host);
    const leaseId = '7b0c6a52-1f3e-4c1d-9a53-2a7e5d0f4b11';
    await control('fault', {
      method: 'POST', path: `/api/artifacts/${slug}/lease/acquire`, kind: 'raw', status: 200,
      content_type: 'application/json',
      body: JSON.stringify({ lease_id: leaseId, lease_epoch: 0, expires_at: '2030-01-01T00:00:00Z' }),
    });
    await control('clear_requests');
    const refused = answerOf(await prepare(s));
    assert.equal(refused.status, 'retryable', JSON.stringify(refused));
    assert.equal(nextOf(refused), 'retry_later');
    const given = await releases();
    assert.equal(given.length, 1);
    assert.equal(JSON.parse(given[0].body).lease_id, leaseId);
    await s.close();
  });

  test(`${host}: a lost answer is offered again, and a folder changed meanwhile is confirmed anew`, async () => {
    const s = await loggedIn(host);
    const slug = await twoRevisions(s, host);
    const prepared = answerOf(await prepare(s));
    assert.equal(prepared.status, 'confirmation_required', JSON.stringify(prepared));
    await control('fault', { method: 'POST', path: `/api/artifacts/${slug}/revisions/1/restore`, kind: 'apply_then_drop' });
    const lost = await call(s, 'artifact_commit_restore_revision', { confirmation_hash: prepared.confirmation_hash });
    assert.equal(lost.status, 'retryable', JSON.stringify(lost));
    const journal = journalOf(s.root);
    assert.equal(journal.kind, 'restore');
    assert.equal(journal.phase, 'restore_requested');

    // The journal's own hash is offered again.
    const pendingRaw = await prepare(s);
    const pending = answerOf(pendingRaw);
    assert.equal(pending.status, 'recovery_pending', JSON.stringify(pending));
    assert.equal(nextOf(pending), 'commit_restore');
    assert.equal(pending.confirmation_hash, journal.confirmation_hash);
    assert.equal(pending.result_revision, 3);
    assert.deepEqual(pending.paths, []);
    if (host === 'codex') assert.ok(pendingRaw._meta.morvaneConfirmation);

    // The person edits the folder before the restore goes on: it stops before overwriting.
    writeFileSync(join(s.workspace, 'index.html'), 'mine');
    const paused = await call(s, 'artifact_commit_restore_revision', { confirmation_hash: pending.confirmation_hash });
    assert.equal(paused.status, 'prepare_required', JSON.stringify(paused));
    assert.equal(journalOf(s.root).phase, 'restore_local_confirmation_required');
    assert.equal(readFileSync(join(s.workspace, 'index.html'), 'utf8'), 'mine');

    const overwrite = answerOf(await prepare(s));
    assert.equal(overwrite.status, 'local_confirmation_required', JSON.stringify(overwrite));
    assert.equal(nextOf(overwrite), 'confirm_local_overwrite');
    assert.equal(overwrite.dirty, true);
    assert.match(overwrite.confirmation_hash, /^[0-9a-f]{64}$/);
    assert.notEqual(overwrite.confirmation_hash, journal.confirmation_hash);
    const restored = await call(s, 'artifact_commit_restore_revision', { confirmation_hash: overwrite.confirmation_hash });
    assert.equal(restored.status, 'restored', JSON.stringify(restored));
    assert.equal(restored.revision, 3);
    assert.equal(restored.backup_created, true);
    assert.equal(readFileSync(join(s.workspace, 'index.html'), 'utf8'), `<h1>first ${host}</h1>`);
    assert.equal(stateOf(s).baseline_revision, 3);
    assert.equal((await control('active_lease', { slug })).held, false);
    await s.close();
  });
}
