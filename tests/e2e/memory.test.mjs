// The memory of the real `artifact mcp` around a large file, on both hosts: once the server has
// rested after each of two publishes, and after a pull, of one 20 MiB file, it holds little more
// than it held logged in, and a cheap call after that does not bring the file's size back. The server hands
// memory back some time after its last call; the test waits for that by watching the memory
// itself, so it holds however fast the machine is. A sanitizer's allocator keeps freed memory
// on purpose: under it there is nothing to measure.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { after, afterEach, before, test } from 'node:test';

import { call, closeOpenSessions, loggedIn, startService, stopService, writeTree } from './artifact_session.mjs';

before(startService);
afterEach(closeOpenSessions);
after(stopService);

const FILE_BYTES = 20 << 20;
// What a rested server may hold above its memory after the login: well below the file's size.
const ROOM_KIB = 8 << 10;
const sanitized = process.env.MORVANE_SANITIZED === 'ON' && 'a sanitizer build keeps freed memory on purpose';

const residentKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m)[1]);

// Resolves once the server's resident memory is at most `limitKiB`. A server that keeps the
// file's bytes never gets there, and the test's time limit ends the wait.
async function restsWithin(pid, limitKiB) {
  for (let now = residentKiB(pid); ; now = residentKiB(pid)) {
    if (now <= limitKiB) return now;
    await delay(200);
  }
}

for (const host of ['codex', 'dudorazed']) {
  test(`${host}: a rested server keeps no 20 MiB file, after two publishes, a pull and a next call`,
    { skip: process.platform !== 'linux' ? 'reads /proc' : sanitized, timeout: 300_000 }, async () => {
      const s = await loggedIn(host);
      const pid = s.transport.pid;
      const limit = residentKiB(pid) + ROOM_KIB;
      // Twice: an allocator that moves its bounds after the first large block was freed keeps
      // the second publish's buffers.
      let published;
      for (const target of ['new', 'bound']) {
        writeTree(s.workspace, { 'large.bin': randomBytes(FILE_BYTES) });
        const prepared = await call(s, 'artifact_prepare_publish', { workspace_root: s.root });
        assert.equal(prepared.status, target === 'new' ? 'target_choice_required' : 'prepared', JSON.stringify(prepared));
        const confirmed = target === 'new'
          ? await call(s, 'artifact_prepare_publish', { workspace_root: s.root, target: 'new' }) : prepared;
        published = await call(s, 'artifact_commit_publish',
          { manifest_hash: confirmed.manifest_hash, target, ...(target === 'new' ? { title: 'Large' } : {}) });
        assert.equal(published.status, 'published', JSON.stringify(published));
        await restsWithin(pid, limit);
      }

      const copy = join(s.environment.home, 'copy');
      mkdirSync(copy);
      const pull = await call(s, 'artifact_prepare_pull', { workspace_root: copy, artifact_slug: published.artifact_slug });
      assert.equal(pull.status, 'prepared', JSON.stringify(pull));
      const pulled = await call(s, 'artifact_commit_pull', { confirmation_hash: pull.confirmation_hash });
      assert.equal(pulled.status, 'pulled', JSON.stringify(pulled));
      await restsWithin(pid, limit);

      // A cheap call after the rest: the memory it touches was not the file's.
      await call(s, 'artifact_bootstrap_status', host === 'codex' ? { workspace_root: copy } : {});
      await restsWithin(pid, limit);
      await s.close();
    });
}
