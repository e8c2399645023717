// Publishing a task update through the real `artifact mcp` on DudoRazed and the reference client
// against the fake service: the prepare's token, hash and key and its journal record, the commit
// that publishes the staged files and then the update, a repeat (also after a restart) that sends
// nothing, one resend after a lost answer, two programs committing one operation at once, and a
// commit cancelled while the service holds its snapshot, published by the next one.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import {
  call, closeOpenSessions, connect, control, loggedIn, publicIdOf, startService, stopService, writeTree,
} from './artifact_session.mjs';

before(startService);
afterEach(closeOpenSessions);
after(stopService);

const header = (r, name) => r.headers.find(([k]) => k.toLowerCase() === name)?.[1];

// Every file below `dir` whose parent directory is named `parent`.
function filesIn(dir, parent) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...filesIn(path, parent));
    else if (dir.endsWith(`/${parent}`)) found.push(path);
  }
  return found;
}

// A logged-in DudoRazed program in its authorized workspace, a task of a team of its user, the
// task read as the agent's context and, when `files`, one loose file staged as a source set.
async function updateSession(title) {
  const s = await loggedIn('dudorazed', { inWorkspace: true });
  let authorized = await call(s, 'artifact_authorize_workspace', { workspace_root: s.workspace });
  if (authorized.status === 'browser_confirmation_required') {
    await control('approve_workspace', { public_id: publicIdOf(authorized.verification_url) });
    authorized = await call(s, 'artifact_authorize_workspace', { workspace_root: s.workspace });
  }
  assert.equal(authorized.status, 'authorized', JSON.stringify(authorized));
  const { team_id: team } = await control('add_team', { name: `Team of ${title}`, members: [s.userId] });
  const { task_public_id: task } = await control('add_task', { team_id: team, title, owner_id: s.userId });
  const context = await call(s, 'artifact_get_task_context', { team_id: team, task_public_id: task });
  assert.match(context.update_origin_public_id, /^tu_/, JSON.stringify(context));
  return { s, team, task, origin: context.update_origin_public_id, path: `/api/teams/${team}/tasks/${task}/updates` };
}

async function prepare({ s, team, task, origin }, files) {
  let source_set_id = null;
  if (files) {
    const loose = join(s.environment.home, 'draft');
    writeTree(loose, { 'index.html': `<h1>draft of ${task}</h1>` });
    const staged = await call(s, 'artifact_prepare_publish_files', { files: [{ source_path: join(loose, 'index.html') }] });
    assert.ok(staged.source_set_id, JSON.stringify(staged));
    source_set_id = staged.source_set_id;
  }
  const prepared = await call(s, 'artifact_prepare_submit_task_update', {
    team_id: team, task_public_id: task, parent_update_public_id: origin, kind: files ? 'goal' : 'progress',
    branch_name: null, title: 'Draft ready', body: 'The first draft is up.', source_set_id,
  });
  assert.equal(prepared.status, 'prepared', JSON.stringify(prepared));
  assert.equal(prepared.action, 'confirm_task_update_in_dudorazed');
  assert.match(prepared.operation_token, /^[A-Za-z0-9_-]{43}$/);
  assert.match(prepared.confirmation_hash, /^[0-9a-f]{64}$/);
  assert.equal(prepared.idempotency_key, `ck_${prepared.confirmation_hash}`);
  return prepared;
}

const commitArgs = (p) => ({ operation_token: p.operation_token, confirmation_hash: p.confirmation_hash, idempotency_key: p.idempotency_key });
const updatesOf = async (task) => (await control('task_updates', { task_public_id: task })).updates;
const postsTo = async (path) => (await control('requests')).filter((r) => r.method === 'POST' && r.path === path);

test('a prepared update is committed once and repeated from its record, also after a restart', async (t) => {
  const u = await updateSession('Update once');
  let { s } = u;
  t.after(() => s.close());
  const prepared = await prepare(u, true);
  const records = filesIn(s.environment.home, 'task-update-submit-operations');
  assert.equal(records.length, 1);
  const record = JSON.parse(readFileSync(records[0], 'utf8'));
  assert.equal(record.stage, 'prepared');
  assert.equal(record.confirmation_hash, prepared.confirmation_hash);
  assert.equal(JSON.stringify(record).includes(prepared.operation_token), false, 'the token was written');

  await control('clear_requests');
  const published = await call(s, 'artifact_commit_submit_task_update', commitArgs(prepared));
  assert.equal(published.status, 'published', JSON.stringify(published));
  assert.equal(published.action, 'task_update_published');
  assert.match(published.update_public_id, /^tu_/);
  const [update, ...others] = await updatesOf(u.task);
  assert.deepEqual(others, []);
  assert.equal(update.public_id, published.update_public_id);
  assert.equal(update.parent_public_id, u.origin);
  assert.match(update.snapshot.artifact_slug, /^a_/);
  assert.deepEqual((await postsTo(u.path)).map((r) => header(r, 'idempotency-key')), [prepared.idempotency_key]);
  assert.equal(JSON.parse(readFileSync(records[0], 'utf8')).stage, 'published');

  for (const restart of [false, true]) {
    if (restart) {
      await s.close();
      s = await connect('dudorazed', { environment: s.environment, cwd: s.environment.workspace });
    }
    await control('clear_requests');
    const again = await call(s, 'artifact_commit_submit_task_update', commitArgs(prepared));
    assert.deepEqual(again, published);
    assert.deepEqual((await control('requests')).filter((r) => r.path.startsWith('/api/')), [], `restart ${restart}`);
  }
});

test('an update whose answer was lost is sent once more under the same key', async (t) => {
  const u = await updateSession('Lost answer');
  t.after(() => u.s.close());
  const prepared = await prepare(u, false);
  await control('fault', { method: 'POST', path: u.path, kind: 'apply_then_drop' });
  await control('clear_requests');
  const lost = await call(u.s, 'artifact_commit_submit_task_update', commitArgs(prepared));
  assert.equal(lost.status, 'server_unavailable', JSON.stringify(lost));
  assert.equal(lost.action, 'retry_commit_task_update');
  const resent = await call(u.s, 'artifact_commit_submit_task_update', commitArgs(prepared));
  assert.equal(resent.status, 'published', JSON.stringify(resent));
  const posts = await postsTo(u.path);
  assert.deepEqual(posts.map((r) => header(r, 'idempotency-key')), [prepared.idempotency_key, prepared.idempotency_key]);
  assert.equal(posts[0].body, posts[1].body);
  const updates = await updatesOf(u.task);
  assert.deepEqual(updates.map((x) => x.public_id), [resent.update_public_id]);
});

test('two programs committing one operation at once send one request', async (t) => {
  const u = await updateSession('Two programs');
  const other = await connect('dudorazed', { environment: u.s.environment, cwd: u.s.environment.workspace });
  t.after(async () => {
    await other.close();
    await u.s.close();
  });
  const prepared = await prepare(u, false);
  // The request is held long enough for the second commit to reach the operation's lock.
  await control('fault', { method: 'POST', path: u.path, kind: 'delay', delay_ms: 1000 });
  await control('clear_requests');
  const answers = await Promise.all([u.s, other].map((s) => call(s, 'artifact_commit_submit_task_update', commitArgs(prepared))));
  for (const answer of answers) assert.equal(answer.status, 'published', JSON.stringify(answer));
  assert.equal(answers[0].update_public_id, answers[1].update_public_id);
  assert.equal((await postsTo(u.path)).length, 1);
  assert.equal((await updatesOf(u.task)).length, 1);
});

// Until the fake holds `count` requests (bounded, so that a request that never comes fails the
// test instead of hanging it).
async function held(count) {
  for (let tries = 0; tries < 600; tries += 1) {
    if ((await control('held')).held >= count) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`the service never held ${count} requests`);
}

test('an update commit cancelled behind another commit\'s slow publish is published by its next commit', async (t) => {
  const u1 = await updateSession('Slow publish');
  const { s } = u1;
  t.after(() => s.close());
  const first = await prepare(u1, true);
  // An update of another task of the same person, prepared in the same program after its context read.
  const { task_public_id: task } = await control('add_task', { team_id: u1.team, title: 'Cancelled commit', owner_id: s.userId });
  const context = await call(s, 'artifact_get_task_context', { team_id: u1.team, task_public_id: task });
  const u2 = { s, team: u1.team, task, origin: context.update_origin_public_id };
  const second = await prepare(u2, true);

  // The service holds both change sets: the first commit's, then the second one's.
  await control('fault', { method: 'POST', path: '/api/artifacts/*/changesets', kind: 'hold', times: 2 });
  await control('clear_requests');
  const slow = call(s, 'artifact_commit_submit_task_update', commitArgs(first));
  await held(1);
  const person = new AbortController();
  const cancelled = s.client.callTool({ name: 'artifact_commit_submit_task_update', arguments: commitArgs(second) },
    undefined, { signal: person.signal });
  await held(2);
  person.abort('the person closed the card');
  await assert.rejects(cancelled);

  await control('release_held');
  const published = await slow;
  assert.equal(published.status, 'published', JSON.stringify(published));
  const again = await call(s, 'artifact_commit_submit_task_update', commitArgs(second));
  assert.equal(again.status, 'published', JSON.stringify(again));
  for (const [u, answer] of [[u1, published], [u2, again]]) {
    const updates = await updatesOf(u.task);
    assert.deepEqual(updates.map((x) => x.public_id), [answer.update_public_id]);
    assert.equal(updates[0].snapshot.revision, 1);
  }
  // Each snapshot was created once; the cancelled one's change set went out again under its key.
  const created = (await control('requests')).filter((r) => r.method === 'POST' && r.path === '/api/artifacts');
  assert.equal(created.length, 2);
});
