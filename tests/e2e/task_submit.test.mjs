// Submitting a task output through the real `artifact mcp` and the reference client against the
// fake service, on both hosts: loose files staged as a source set, the submit prepare (and its
// repeat), the Codex card's dispatch, the commit with every mutation under the operation's key,
// and the AI summary comment.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import {
  call, closeOpenSessions, control, loggedIn, publicIdOf, startService, stopService, writeTree,
} from './artifact_session.mjs';

before(startService);
afterEach(closeOpenSessions);
after(stopService);

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const nextOf = (answer) => answer.next_action ?? answer.action;

test('dudorazed: the card\'s dispatch is refused and a submission needs a bound workspace', async (t) => {
  const s = await loggedIn('dudorazed');
  t.after(() => s.close());
  const { team_id: team } = await control('add_team', { name: 'Submitters on dudorazed', members: [s.userId] });
  const { task_public_id: task } = await control('add_task', { team_id: team, title: 'Quarterly report', owner_id: s.userId });
  const dispatched = await call(s, 'artifact_mark_task_submit_dispatched',
    { confirmation_hash: 'a'.repeat(64), idempotency_key: `ck_${'a'.repeat(64)}`, comment_mode: 'submit_only' });
  assert.equal(dispatched.status, 'host_incompatible');
  assert.equal(dispatched.action, 'stop_terminal');
  await control('clear_requests');
  const prepared = await call(s, 'artifact_prepare_submit_task_output', {
    team_id: team, task_public_id: task, source_set_id: `pf_${'A'.repeat(24)}`,
    work_summary: 'Wrote the quarterly report.', conclusion: 'Ready for review.',
  });
  assert.equal(prepared.status, 'workspace_authorization_required', JSON.stringify(prepared));
  assert.deepEqual((await control('requests')).filter((r) => r.method === 'POST'), []);
});

for (const host of ['codex', 'dudorazed']) {
  test(`${host}: a staged source set is prepared, confirmed and submitted with its summary comment`, async (t) => {
    const s = await loggedIn(host, { inWorkspace: host === 'dudorazed' });
    t.after(() => s.close());
    let authorized = await call(s, 'artifact_authorize_workspace', { workspace_root: s.workspace });
    if (authorized.status === 'browser_confirmation_required') {
      await control('approve_workspace', { public_id: publicIdOf(authorized.verification_url) });
      authorized = await call(s, 'artifact_authorize_workspace', { workspace_root: s.workspace });
    }
    assert.equal(authorized.status, 'authorized', JSON.stringify(authorized));
    const { team_id: team } = await control('add_team', { name: `Submitters on ${host}`, members: [s.userId] });
    const { task_public_id: task } = await control('add_task', { team_id: team, title: 'Quarterly report', owner_id: s.userId });
    const loose = join(s.environment.home, 'report');
    writeTree(loose, { 'index.html': `<h1>report ${host}</h1>` });
    const staged = await call(s, 'artifact_prepare_publish_files', { files: [{ source_path: join(loose, 'index.html') }] });
    assert.ok(staged.source_set_id, JSON.stringify(staged));

    const request = {
      team_id: team, task_public_id: task, source_set_id: staged.source_set_id,
      work_summary: 'Wrote the quarterly report.', conclusion: 'Ready for review.',
    };
    await control('clear_requests');
    const prepared = await call(s, 'artifact_prepare_submit_task_output', request);
    assert.equal(prepared.status, 'prepared', JSON.stringify(prepared));
    assert.equal(nextOf(prepared), host === 'codex' ? 'confirm_task_submit' : 'confirm_task_submit_in_dudorazed');
    const hash = prepared.confirmation_hash;
    assert.match(hash, /^[0-9a-f]{64}$/);
    if (host === 'codex') assert.equal(prepared.schema_version, 'morvane.task-submit-prepare/v3');
    const again = await call(s, 'artifact_prepare_submit_task_output', request);
    assert.equal(again.confirmation_hash, hash);
    assert.deepEqual((await control('requests')).filter((r) => r.method === 'POST'), [], 'a prepare changed the service');

    const key = `ck_${hash}`;
    const dispatched = await call(s, 'artifact_mark_task_submit_dispatched',
      { confirmation_hash: hash, idempotency_key: key, comment_mode: 'submit_with_ai_summary' });
    if (host === 'codex') {
      assert.equal(dispatched.status, 'dispatched');
      assert.equal(dispatched.next_action, 'commit_task_submit');
      assert.equal(dispatched.comment_mode, 'submit_with_ai_summary');
    } else {
      assert.equal(dispatched.status, 'host_incompatible');
    }

    const committed = await call(s, 'artifact_commit_submit_task_output',
      { confirmation_hash: hash, idempotency_key: key, comment_mode: 'submit_with_ai_summary' });
    assert.equal(committed.status, 'submitted', JSON.stringify(committed));
    assert.equal(nextOf(committed), 'await_task_decision');
    assert.equal(committed.summary_comment_status, 'added');
    if (host === 'codex') {
      assert.equal(committed.schema_version, 'morvane.task-submit-commit/v3');
      assert.equal(committed.stage, 'complete');
    }

    const posts = (await control('requests')).filter((r) => r.method === 'POST');
    const header = (r, name) => r.headers.find(([k]) => k.toLowerCase() === name)?.[1];
    const keyOf = (match) => posts.filter(match).map((r) => header(r, 'idempotency-key'));
    const taskPath = `/api/teams/${team}/tasks/${task}`;
    assert.deepEqual(keyOf((r) => r.path === '/api/artifacts'), [key]);
    assert.deepEqual(keyOf((r) => r.path === `${taskPath}/outputs`), [key]);
    assert.deepEqual(keyOf((r) => r.path.endsWith('/submissions')), [key]);
    assert.deepEqual(keyOf((r) => r.path === `${taskPath}/comments`),
      [`ck_task_summary_${sha256(Buffer.concat([Buffer.from('morvane/task-submit-ai-summary/v1'), Buffer.from([0]), Buffer.from(hash)]))}`]);

    await control('clear_requests');
    const repeated = await call(s, 'artifact_commit_submit_task_output',
      { confirmation_hash: hash, idempotency_key: key, comment_mode: 'submit_with_ai_summary' });
    assert.equal(repeated.status, 'submitted');
    assert.deepEqual((await control('requests')).filter((r) => r.path.startsWith('/api/')), []);
  });
}
