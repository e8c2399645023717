// The memory of the real programs around large files. `artifact mcp` on both hosts: once the
// server has rested after each of two publishes, and after a pull, of one 20 MiB file, it holds
// little more than it held logged in, and a cheap call after that does not bring the file's size
// back. A foreground `artifact watch` of a large folder: a one-line save holds no copy of the
// folder on its way to the published revision, and afterwards the watch returns to its size
// before the save. The programs hand memory back some time after their work; the tests wait for
// that by watching the memory itself, so they hold however fast the machine is. A sanitizer's
// allocator keeps freed memory on purpose: under it there is nothing to measure.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';
import { after, afterEach, before, test } from 'node:test';

import { artifact, call, closeOpenSessions, freshEnvironment, loggedIn, startService, stopService, writeTree } from './artifact_session.mjs';

before(startService);
afterEach(closeOpenSessions);
after(stopService);

const FILE_BYTES = 20 << 20;
// What a rested server may hold above its memory after the login: well below the file's size.
const ROOM_KIB = 8 << 10;
const sanitized = process.env.MORVANE_SANITIZED === 'ON' && 'a sanitizer build keeps freed memory on purpose';

const statusKiB = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB$`, 'm'))[1]);
const residentKiB = (pid) => statusKiB(pid, 'VmRSS');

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

// A watched folder of 600 files of 100 KiB, the artifact a watch holds: one save of 40 bytes.
const WATCHED_FILES = 600;
const WATCHED_BYTES = WATCHED_FILES * 100 << 10;
const FAKE_HOST = 'morvane.localhost';

test('a watch saves a line of a large folder without holding the folder, and keeps nothing of it after',
  { skip: process.platform !== 'linux' ? 'reads /proc' : sanitized, timeout: 300_000 }, async () => {
    const children = [];
    const started = (child) => { children.push(child); return child; };
    try {
      // A watch speaks only https: the fake over TLS, under the build's test routing.
      const { env: base, workspace } = freshEnvironment();
      const fake = started(spawn(process.env.MORVANE_FAKESERVICE, ['--tls', join(base.HOME, 'tls'), '--name', FAKE_HOST,
        '--public-origin', `https://${FAKE_HOST}`], { stdio: ['pipe', 'pipe', 'inherit'] }));
      const fakeSays = createInterface({ input: fake.stdout })[Symbol.asyncIterator]();
      const said = async (prefix) => {
        for (;;) {
          const { value, done } = await fakeSays.next();
          assert.ok(!done, 'the fake service ended');
          if (value.startsWith(prefix)) return value;
        }
      };
      const port = (await said('port ')).slice('port '.length);
      const ca = (await said('ca ')).slice('ca '.length);
      const typeToFake = async (command, args) => {
        fake.stdin.write(`${command} ${JSON.stringify(args)}\n`);
        return JSON.parse(await said('{'));
      };
      const env = { ...base, BROWSER: '/bin/true', RIZIZIRU_ZEZ_AZA: `https://${FAKE_HOST}`,
        MORVANE_TEST_CONNECT_TO: `${FAKE_HOST}:443:127.0.0.1:${port}`, MORVANE_TEST_CA_FILE: ca };

      const login = started(spawn(artifact, ['login'], { env, stdio: ['ignore', 'pipe', 'inherit'] }));
      const loginEnded = once(login, 'exit');
      for await (const line of createInterface({ input: login.stdout })) {
        const approval = line.match(/\/activate\/(da_[\w-]+)/);
        if (approval) await typeToFake('approve_device', { public_id: approval[1] });
      }
      assert.equal((await loginEnded)[0], 0);
      const files = [];
      for (let i = 0; i < WATCHED_FILES; i += 1) {
        files.push({ path: `pages-${i % 30}/page-${i}.html`, content: randomBytes(76800).toString('base64') });
      }
      const { slug } = await typeToFake('add_artifact', { title: 'Site', files });
      const pull = started(spawn(artifact, ['pull', '--workspace', workspace, '--artifact', slug], { env, stdio: 'ignore' }));
      assert.equal((await once(pull, 'exit'))[0], 0);

      const watch = started(spawn(artifact, ['watch', '--workspace', workspace, '--foreground', '--json'],
        { env, stdio: ['ignore', 'pipe', 'inherit'] }));
      const events = createInterface({ input: watch.stdout })[Symbol.asyncIterator]();
      const reported = async (status) => {
        for (;;) {
          const { value, done } = await events.next();
          assert.ok(!done, `the watch ended before it reported ${status}`);
          if (JSON.parse(value).status === status) return JSON.parse(value);
        }
      };
      await reported('watching');
      const idle = residentKiB(watch.pid);
      // Its highest memory from here on.
      writeFileSync(`/proc/${watch.pid}/clear_refs`, '5');

      const page = join(workspace, 'pages-7', 'page-7.html');
      writeFileSync(`${page}.new`, '<h1>one line saved over the page</h1>\n');
      renameSync(`${page}.new`, page);
      assert.equal((await reported('published')).revision, 2);
      // Comparing needs no copy of the folder, and the frozen copy the publish makes passes
      // through a small buffer: far less than the folder, let alone twice it.
      const peak = statusKiB(watch.pid, 'VmHWM') - idle;
      assert.ok(peak * 1024 < WATCHED_BYTES / 4, `the save took ${peak} KiB above the idle watch`);
      // And the watch, which may wait for days, gives back what the save used.
      await restsWithin(watch.pid, idle + ROOM_KIB);

      watch.kill('SIGINT');
      assert.equal((await once(watch, 'exit'))[0], 0);
      fake.stdin.end();
      await once(fake, 'exit');
    } finally {
      for (const child of children) {
        if (child.exitCode === null && child.signalCode === null) {
          child.kill('SIGKILL');
          await once(child, 'exit');
        }
      }
    }
  });
