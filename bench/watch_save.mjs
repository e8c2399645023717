// A one-line save in a watched folder, through the real `artifact watch --foreground --json`
// against the fake service over TLS (a watch speaks only https), beside `sha256sum` of the
// artifact's files in the same round. The folder: the artifact's 1,000 files of 100 KiB in 50
// folders (the service's limits, 97.7 MiB), pulled there, and 9,000 files of 2 KiB in 450 folders
// under node_modules/ (walked, never published): 135 MiB on the disk.
//
// Each round starts a watch, lets it idle after "watching", saves 40 bytes over one file (written
// beside it and renamed over it, as editors save) and waits for the revision it publishes:
// - CPU seconds from the save to the "published" line, beside those of `sha256sum` over the
//   artifact's files, and the wall time beside (it includes the watch's 2 s of quiet after the
//   last change, and the flush of each file of the frozen copy);
// - the peak resident memory from the save on (VmHWM, started afresh just before the save) above
//   the idle watch's;
// - the resident memory 15 s after the "published" line above the idle watch's.
//
//   node bench/watch_save.mjs ARTIFACT FAKESERVICE SCRATCH [REPS]
//
// Medians of REPS rounds (default 5), each ratio to the reference of the same round; the load
// average of each round is printed with it. SCRATCH decides the file system (people's folders are
// on a disk).
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';

import { checkReferences, cpuSeconds, freshHome, load3, median, MiB, resetPeak, round2, seconds, startFake, statusKiB, timed } from './bench_support.mjs';

const [artifactBin, fakeBin, scratch, repsArg = '5'] = process.argv.slice(2);
const REPS = Number(repsArg);
checkReferences();
const FILES = 1000;
// Base64 text of 76,800 random bytes: 100 KiB a file.
const RANDOM_BYTES = 76800;
const IDLE_MS = 5000;
const AFTER_SAVE_MS = 15000;

const root = mkdtempSync(join(resolve(scratch), 'watch-save-'));
const fake = await startFake(fakeBin, root, true);
const { home, env: homeEnv } = freshHome(root);
const env = { ...homeEnv, ...fake.env };

// The command line's login, approved at the fake.
{
  const login = spawn(artifactBin, ['login'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((done) => login.on('exit', done));
  createInterface({ input: login.stdout }).on('line', (line) => {
    const id = line.match(/\/activate\/(da_[A-Za-z0-9_-]+)/);
    if (id) fake.control('approve_device', { public_id: id[1] });
  });
  const code = await ended;
  if (code !== 0) throw new Error(`login: exit ${code}`);
}

const files = [];
for (let i = 0; i < FILES; i++) files.push({ path: `section-${i % 50}/page-${i}.html`, content: randomBytes(RANDOM_BYTES).toString('base64') });
const { slug } = await fake.control('add_artifact', { title: 'Site', files });
files.length = 0;
const site = join(home, 'site');
mkdirSync(site);
const pulled = spawnSync(artifactBin, ['pull', '--workspace', site, '--artifact', slug], { env, encoding: 'utf8' });
if (pulled.status !== 0) throw new Error(`pull: ${pulled.stderr}`);
for (let d = 0; d < 450; d++) {
  const dir = join(site, 'node_modules', `pkg-${d}`);
  mkdirSync(dir, { recursive: true });
  for (let f = 0; f < 20; f++) writeFileSync(join(dir, `f-${f}.js`), randomBytes(1536).toString('base64'));
}
spawnSync('sync');
const artifactFiles = readdirSync(site, { recursive: true }).filter((p) => p.startsWith('section-') && p.endsWith('.html'))
  .map((p) => join(site, p));
const artifactBytes = FILES * Math.ceil(RANDOM_BYTES / 3) * 4;
console.log(JSON.stringify({ scratch, filesystem: timed('df', ['-T', scratch]).out.split('\n')[1], cores: spawnSync('nproc').stdout.toString().trim(),
  folder: spawnSync('du', ['-sh', site]).stdout.toString().trim(), artifact_files: artifactFiles.length, artifact_MiB: MiB(artifactBytes / 1024) }));

const rows = [];
for (let round = 0; round < REPS; round++) {
  const sum = timed('sha256sum', artifactFiles);
  const watch = spawn(artifactBin, ['watch', '--workspace', site, '--foreground', '--json'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const events = [];
  let waiting = null;
  createInterface({ input: watch.stdout }).on('line', (line) => {
    const event = { ...JSON.parse(line), at: process.hrtime.bigint() };
    events.push(event);
    if (waiting && waiting.wanted(event)) waiting.found(event);
  });
  const next = (wanted) => new Promise((found) => {
    const seen = events.find(wanted);
    if (seen) found(seen);
    else waiting = { wanted, found };
  });
  await next((e) => e.status === 'watching');
  await delay(IDLE_MS);
  const row = { load: load3() };
  const idle = statusKiB(watch.pid, 'VmRSS');
  resetPeak(watch.pid);
  const cpu0 = cpuSeconds(watch.pid);
  const page = join(site, 'section-7', 'page-7.html');
  const count = events.length;
  const t0 = process.hrtime.bigint();
  writeFileSync(`${page}.new`, `<h1>saved in round ${String(round).padStart(3, '0')}</h1>\n`.padEnd(40, ' '));
  renameSync(`${page}.new`, page);
  const published = await next((e) => e.status === 'published' && events.indexOf(e) >= count);
  row.cpu = cpuSeconds(watch.pid) - cpu0;
  row.wall = Number(published.at - t0) / 1e9;
  row.peakAbove = statusKiB(watch.pid, 'VmHWM') - idle;
  await delay(AFTER_SAVE_MS);
  row.afterAbove = statusKiB(watch.pid, 'VmRSS') - idle;
  row.idle = idle;
  row.sumCpu = sum.cpu;
  row.sumWall = sum.seconds;
  watch.kill('SIGINT');
  await new Promise((done) => watch.on('exit', done));
  console.log(JSON.stringify({ round, load: row.load, cpu_s: round2(row.cpu), wall_s: round2(row.wall), sha256sum_cpu_s: round2(row.sumCpu),
    idle_MiB: MiB(row.idle), peak_above_idle_MiB: MiB(row.peakAbove), after_15s_above_idle_MiB: MiB(row.afterAbove) }));
  rows.push(row);
}
await fake.stop();
rmSync(root, { recursive: true, force: true });

const m = (key) => median(rows.map((r) => r[key]));
const ratio = (a, b) => round2(median(rows.map((r) => r[a] / r[b])));
console.log(JSON.stringify({
  loads: rows.map((r) => r.load),
  save_to_published_cpu: `${round2(m('cpu'))} s / sha256sum ${round2(m('sumCpu'))} s = ${ratio('cpu', 'sumCpu')} ×`,
  save_to_published_wall: `${round2(m('wall'))} s (sha256sum ${round2(m('sumWall'))} s)`,
  peak_above_idle: `${MiB(m('peakAbove'))} MiB = ${round2(median(rows.map((r) => r.peakAbove * 1024 / artifactBytes)))} × the artifact's bytes`,
  after_15s_above_idle: `${MiB(m('afterAbove'))} MiB (idle ${MiB(m('idle'))} MiB)`,
}));
