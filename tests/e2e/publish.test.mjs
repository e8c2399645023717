// Publishing through the real `artifact mcp` and the reference client against the fake service:
// a folder's first and next revision on both hosts, with the manifest hash, the workspace files
// and the requests checked against values computed here; chosen files; an uncertain and a
// definite refusal of the change set; and a server killed after the change set was requested.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import {
  call, closeOpenSessions, connect, control, controlDirectories, fake, journalOf, loggedIn, serviceRequest, startService,
  stopService, writeTree,
} from './artifact_session.mjs';

before(startService);
afterEach(closeOpenSessions);
after(stopService);

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const MIME = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.txt': 'text/plain; charset=utf-8' };
const mimeOf = (path) => MIME[path.slice(path.lastIndexOf('.'))];

// The compact manifest of files { path: bytes } as the service computes it.
function manifestOf(files) {
  const entries = Object.keys(files).sort().map((path) => ({
    path, sha256: sha256(files[path]), size: Buffer.byteLength(files[path]), mime_type: mimeOf(path),
  }));
  return { entries, json: JSON.stringify(entries), hash: sha256(JSON.stringify(entries)) };
}

// The fake's requests of the artifact family since the last clear, as short words.
async function steps() {
  const words = [];
  for (const r of await control('requests')) {
    const m = r.path.match(/^\/api\/artifacts(?:\/a_[A-Za-z0-9_-]{16})?(\/.*)?$/);
    if (!m) continue;
    const tail = m[1] ?? '';
    const word = r.path === '/api/artifacts' ? 'create'
      : tail === '' ? 'artifact'
        : tail === '/workspaces' ? 'register'
          : tail.startsWith('/workspaces/') ? 'workspace'
            : tail === '/blobs/negotiate' ? 'negotiate'
              : tail.startsWith('/blobs/') ? 'upload'
                : tail === '/manifest' ? 'manifest'
                  : tail === '/changesets' ? 'changesets'
                    : tail.replace(/^\/lease\//, '');
    words.push({ word, body: word === 'upload' || !r.body ? undefined : JSON.parse(r.body), path: r.path });
  }
  return words;
}

for (const host of ['codex', 'dudorazed']) {
  test(`${host}: a folder becomes revision 1, then revision 2 with one upload and a confirmed deletion`, async () => {
    const s = await loggedIn(host);
    // Content of this test's own: the fake keeps blobs by digest across artifacts.
    const files = { 'index.html': `<h1>hello ${host}</h1>`, 'css/site.css': `body{} /* ${host} */`, 'old.txt': `old ${host}` };
    writeTree(s.workspace, { ...files, '.git/config': '[core]' });
    const manifest = manifestOf(files);

    const prepared = await call(s, 'artifact_prepare_publish', { workspace_root: s.workspace, target: 'new' });
    assert.equal(prepared.status, 'prepared');
    if (host === 'codex') {
      assert.equal(prepared.next_action, 'confirm_publish');
    } else {
      assert.equal(prepared.action, 'confirm_publish_in_dudorazed');
      assert.equal(prepared.fallback_action, 'await_dudorazed_manual_input');
    }
    assert.equal(prepared.manifest_hash, manifest.hash);
    assert.deepEqual(prepared.paths, ['css/site.css', 'index.html', 'old.txt']);
    assert.deepEqual(prepared.ignored, ['.git/']);
    assert.equal(prepared.deletions, null);
    assert.ok(!JSON.stringify(prepared).includes(s.root), 'the workspace path leaked');

    await control('clear_requests');
    const published = await call(s, 'artifact_commit_publish', { manifest_hash: prepared.manifest_hash, target: 'new', title: 'E2E site' });
    assert.equal(published.status, 'published', JSON.stringify(published));
    assert.equal(published[host === 'codex' ? 'next_action' : 'action'], 'open_room');
    assert.equal(published.revision, 1);
    assert.equal(published.room_url, `${fake.origin}/artifacts/${published.artifact_slug}`);

    const sent = await steps();
    assert.deepEqual(sent.map((r) => r.word),
      ['create', 'register', 'negotiate', 'upload', 'upload', 'upload', 'acquire', 'changesets', 'release']);
    const commit = sent.find((r) => r.word === 'changesets').body;
    assert.equal(commit.kind, 'full_manifest');
    assert.equal(commit.change_summary, 'Published from DudoRazed');
    assert.equal(commit.confirmed_deletion_hash, '');
    assert.deepEqual(commit.changes, manifest.entries.map((e) => ({ path: e.path, op: 'upsert', sha256: e.sha256, size: e.size, mime_type: e.mime_type })));

    const state = `{"schema_version":"morvane.local-state/v1","server_origin":"${fake.origin}","artifact_slug":"${published.artifact_slug}",`
      + `"workspace_id":"${commit.workspace_id}","device_id":"${s.deviceId}","baseline_revision":1,"manifest_hash":"${manifest.hash}"}`;
    assert.equal(readFileSync(join(s.root, '.artifact', 'state.json'), 'utf8'), state);
    assert.equal(readFileSync(join(s.root, '.artifact', 'baseline.json'), 'utf8'),
      `{"schema_version":"morvane.local-baseline/v1","revision":1,"manifest_hash":"${manifest.hash}","files":${manifest.json}}`);
    assert.deepEqual(controlDirectories(s.root), []);

    // The next revision: one file changed, one deleted.
    writeFileSync(join(s.root, 'index.html'), `<h1>hello again ${host}</h1>`);
    rmSync(join(s.root, 'old.txt'));
    const next = await call(s, 'artifact_prepare_publish', { workspace_root: s.workspace });
    assert.equal(next.status, 'prepared', JSON.stringify(next));
    assert.equal(next.target.status, 'bound');
    assert.equal(next.target.base_revision, 1);
    assert.deepEqual(next.deletions, ['old.txt']);
    assert.equal(next.deletion_hash, sha256(JSON.stringify(['old.txt'])));
    await control('clear_requests');
    const second = await call(s, 'artifact_commit_publish', { manifest_hash: next.manifest_hash, target: 'bound' });
    assert.equal(second.status, 'published', JSON.stringify(second));
    assert.equal(second.revision, 2);
    const again = await steps();
    assert.equal(again.filter((r) => r.word === 'upload').length, 1);
    assert.ok(again.find((r) => r.word === 'upload').path.endsWith(sha256(`<h1>hello again ${host}</h1>`)));
    assert.equal(again.find((r) => r.word === 'changesets').body.confirmed_deletion_hash, next.deletion_hash);

    const status = await call(s, 'artifact_get_sync_status', { workspace_root: s.workspace });
    assert.equal(status.status, 'metadata_ready');
    assert.equal(status.local_revision, 2);
    assert.equal(status.remote_revision, 2);
    await s.close();
  });
}

test('codex: chosen files are staged, reused by id and published; protected names are refused', async () => {
  const s = await loggedIn('codex');
  const authorized = await call(s, 'artifact_authorize_workspace', { workspace_root: s.workspace });
  assert.equal(authorized.status, 'authorized', JSON.stringify(authorized));
  const loose = join(s.environment.home, 'loose');
  writeTree(loose, { 'Report.html': '<h1>report</h1>', '.env': 'SECRET=1', 'a.txt': 'a', 'b.txt': 'b' });

  const single = await call(s, 'artifact_prepare_publish_files', { files: [{ source_path: join(loose, 'Report.html') }], target: 'new' });
  assert.equal(single.status, 'prepared', JSON.stringify(single));
  assert.deepEqual(single.paths, ['index.html']);
  assert.equal(single.entry_path, 'index.html');
  assert.equal(single.target.title, 'Report');
  assert.deepEqual(single.ignored, []);
  const published = await call(s, 'artifact_commit_publish',
    { manifest_hash: single.manifest_hash, target: 'new', source_set_id: single.source_set_id });
  assert.equal(published.status, 'published', JSON.stringify(published));

  const refused = await call(s, 'artifact_prepare_publish_files', { files: [{ source_path: join(loose, '.env') }] });
  assert.equal(refused.status, 'invalid_source_set');
  assert.equal(refused.next_action, 'fix_workspace_files');

  const staged = await call(s, 'artifact_prepare_publish_files', {
    files: [{ source_path: join(loose, 'a.txt') }, { source_path: join(loose, 'b.txt') }], entry_path: 'a.txt',
  });
  assert.equal(staged.status, 'target_choice_required');
  const reused = await call(s, 'artifact_prepare_publish_files', { source_set_id: staged.source_set_id, target: 'new' });
  assert.equal(reused.status, 'prepared');
  assert.equal(reused.source_set_id, staged.source_set_id);
  assert.deepEqual(reused.paths, ['a.txt', 'b.txt']);
  assert.ok(!JSON.stringify([single, staged, reused]).includes(loose), 'a local path leaked');
  await s.close();
});

// An artifact made by another person and shared with `userId` as editor, at revision 0.
async function sharedArtifact(userId) {
  const owner = await control('add_installation');
  const made = await serviceRequest('/api/artifacts', {
    method: 'POST', headers: { Authorization: `Bearer ${owner.credential}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ title: 'Shared' }),
  });
  assert.equal(made.status, 201);
  const slug = JSON.parse(made.body).artifact.public_slug;
  await control('grant_artifact', { slug, user_id: userId, permission: 'editor' });
  return { slug, owner };
}

async function revisionsOf({ slug, owner }) {
  const got = await serviceRequest(`/api/artifacts/${slug}`, { headers: { Authorization: `Bearer ${owner.credential}` } });
  return JSON.parse(got.body).artifact.current_revision;
}

test('codex: a 503 on the change set is resent unchanged; a 409 leaves nothing pending', async () => {
  const s = await loggedIn('codex');
  const shared = await sharedArtifact(s.userId);
  writeTree(s.workspace, { 'index.html': '<p>one</p>' });
  const route = `/api/artifacts/${shared.slug}/changesets`;

  const prepared = await call(s, 'artifact_prepare_publish', { workspace_root: s.workspace, target: 'existing', artifact_slug: shared.slug });
  assert.equal(prepared.status, 'prepared', JSON.stringify(prepared));
  await control('clear_requests');
  await control('fault', { method: 'POST', path: route, kind: 'status', status: 503, code: 'unavailable' });
  const down = await call(s, 'artifact_commit_publish', { manifest_hash: prepared.manifest_hash, target: 'existing' });
  assert.deepEqual([down.status, down.next_action], ['server_unavailable', 'retry_recovery']);
  assert.equal(journalOf(s.root).phase, 'publish_requested');
  const published = await call(s, 'artifact_commit_publish', { manifest_hash: prepared.manifest_hash, target: 'existing' });
  assert.equal(published.status, 'published', JSON.stringify(published));
  const commits = (await control('requests')).filter((r) => r.path === route);
  assert.equal(commits.length, 2);
  assert.equal(commits[0].body, commits[1].body);
  assert.equal(await revisionsOf(shared), 1);

  writeFileSync(join(s.root, 'index.html'), '<p>two</p>');
  const next = await call(s, 'artifact_prepare_publish', { workspace_root: s.workspace });
  assert.equal(next.status, 'prepared', JSON.stringify(next));
  await control('clear_requests');
  await control('fault', { method: 'POST', path: route, kind: 'status', status: 409, code: 'revision_conflict' });
  const refused = await call(s, 'artifact_commit_publish', { manifest_hash: next.manifest_hash, target: 'bound' });
  assert.deepEqual([refused.status, refused.next_action], ['revision_conflict', 'choose_new_or_existing']);
  assert.equal(journalOf(s.root), undefined);
  assert.deepEqual((await steps()).map((r) => r.word).slice(-2), ['changesets', 'release']);
  assert.equal(await revisionsOf(shared), 1);
  await s.close();
});

test('dudorazed: a server killed after the change set was requested is finished by the next prepare', async () => {
  const s = await loggedIn('dudorazed');
  const shared = await sharedArtifact(s.userId);
  writeTree(s.workspace, { 'index.html': '<p>crash</p>' });

  const prepared = await call(s, 'artifact_prepare_publish', { workspace_root: s.workspace, target: 'existing', artifact_slug: shared.slug });
  assert.equal(prepared.status, 'prepared', JSON.stringify(prepared));
  const route = `/api/artifacts/${shared.slug}/changesets`;
  await control('clear_requests');
  // The service commits the change set, but its answer never arrives.
  await control('fault', { method: 'POST', path: route, kind: 'apply_then_drop' });
  const lost = await call(s, 'artifact_commit_publish', { manifest_hash: prepared.manifest_hash, target: 'existing' });
  assert.deepEqual([lost.status, lost.action], ['server_unavailable', 'retry_recovery']);
  assert.equal(journalOf(s.root).phase, 'publish_requested');

  process.kill(s.transport.pid, 'SIGKILL');
  await s.client.close().catch(() => {});

  const again = await connect('dudorazed', { environment: s.environment });
  await again.client.listTools();
  const recovered = await call(again, 'artifact_prepare_publish', { workspace_root: s.workspace, target: 'new' });
  assert.equal(recovered.status, 'publish_recovered', JSON.stringify(recovered));
  assert.equal(recovered.action, 'open_room');
  assert.equal(recovered.target.base_revision, 1);
  const commits = (await control('requests')).filter((r) => r.path === route);
  assert.equal(commits.length, 2);
  assert.equal(commits[0].body, commits[1].body);
  assert.equal(await revisionsOf(shared), 1);
  assert.equal(journalOf(s.root), undefined);
  await again.close();
});
