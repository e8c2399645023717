// Publish and pull through the real `artifact mcp`, as a host drives it, against the fake service,
// beside the references of the same run: `openssl dgst -sha256` of the same files for the publish
// prepare (which reads and hashes the folder), `curl` sending the same blobs one after another on
// one kept-alive connection for the publish commit, and `curl` fetching them into files under a
// pull of its own for the pull's commit into an empty folder (its prepare is given beside). Each
// round publishes twice: once with the commit right after its prepare, once with the commit after
// the server rested 10 s (and gave its freed memory back), each beside its own `curl`. Every figure
// has the CPU seconds (user and system) of the server during the call, and of the reference, beside
// its wall time. Then the memory: the peak of a publish above the logged-in server's, and the rested
// server after a publish, a pull and a next call.
//
//   node bench/transfer_mcp.mjs ARTIFACT FAKESERVICE SCRATCH [REPS] [SHAPES]
//
// SHAPES is files:bytes,... (default 1000:102400,20:5242880). Each shape runs over http and over
// TLS; a first round warms up and is not counted; medians of REPS rounds (default 5), each ratio
// to the reference of the same round; the load average at the start of each round is printed with
// the figures. SCRATCH decides the file system measured (a disk, or tmpfs such as /dev/shm). The
// end-to-end tests' node_modules folder provides the MCP client.
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { checkReferences, cpuSeconds, freshHome, load3, median, MiB, round2, seconds, startFake, statusKiB, timed } from './bench_support.mjs';

const modules = join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'e2e', 'node_modules');
const load = (path) => import(pathToFileURL(join(modules, path)).href);
const { Client } = await load('@modelcontextprotocol/sdk/dist/esm/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/dist/esm/client/stdio.js');
const { ElicitRequestSchema } = await load('@modelcontextprotocol/sdk/dist/esm/types.js');

const [artifactBin, fakeBin, scratch, repsArg = '5', shapesArg = '1000:102400,20:5242880'] = process.argv.slice(2);
const REPS = Number(repsArg);
checkReferences();
const shapes = shapesArg.split(',').map((s) => s.split(':').map(Number));
// The server hands freed memory back this long after its last call, and a little more.
const REST_MS = 8000;
// A commit after the server has rested this long finds the memory it gave back gone.
const RESTED_COMMIT_MS = 10000;

// A logged-in `artifact mcp --host <host>` in a home of its own under `root`.
async function loggedInServer(root, host, fake) {
  const { home, env } = freshHome(root);
  const installations = [];
  const transport = new StdioClientTransport({ command: artifactBin, args: ['mcp', '--host', host], env: { ...env, ...fake.env },
    stderr: 'inherit' });
  const client = new Client({ name: 'bench', version: '1.0.0' }, { capabilities: { elicitation: { form: {}, url: {} } } });
  client.setRequestHandler(ElicitRequestSchema, async (request) => {
    const url = new URL(request.params.url);
    const command = url.pathname.startsWith('/activate/') ? 'approve_device' : 'approve_workspace';
    installations.push(await fake.control(command, { public_id: url.pathname.split('/').pop() }));
    return { action: 'accept' };
  });
  await client.connect(transport);
  const server = { client, home, pid: transport.pid };
  server.call = async (name, args) => {
    const result = await client.callTool({ name, arguments: args });
    return result.structuredContent ?? JSON.parse(result.content[0].text);
  };
  // A call's wall time and the server's CPU seconds during it, and its answer.
  server.timedCall = async (name, args) => {
    const cpu0 = cpuSeconds(server.pid);
    const t0 = process.hrtime.bigint();
    const answer = await server.call(name, args);
    return { seconds: seconds(t0), cpu: cpuSeconds(server.pid) - cpu0, answer };
  };
  await client.listTools();
  let login = await server.call('artifact_begin_login', {});
  if (login.status === 'browser_confirmation_required') {
    installations.push(await fake.control('approve_device', { public_id: new URL(login.verification_url).pathname.split('/').pop() }));
    login = await server.call('artifact_begin_login', {});
  }
  if (login.status !== 'authenticated') throw new Error(JSON.stringify(login));
  server.credential = installations[0].credential;
  return server;
}

function writeFolder(site, files, bytes) {
  const written = [];
  for (let i = 0; i < files; i++) {
    const rel = files > 20 ? `section-${i % 20}/page-${i}.bin` : `file-${i}.bin`;
    mkdirSync(join(site, rel, '..'), { recursive: true });
    const content = randomBytes(bytes);
    writeFileSync(join(site, rel), content);
    written.push({ path: join(site, rel), sha256: createHash('sha256').update(content).digest('hex') });
  }
  spawnSync('sync');
  return written;
}

async function transfers(root, tls, files, bytes) {
  const fake = await startFake(fakeBin, root, tls);
  const server = await loggedInServer(root, 'codex', fake);
  const curl = (args) => timed('curl', [...fake.curlArgs, '-sS', '--fail', '-H', `Authorization: Bearer ${server.credential}`,
    '-H', 'Accept: application/json', ...args]);
  const post = (path, body) => JSON.parse(curl(['-H', 'Content-Type: application/json', '--data', JSON.stringify(body),
    `${fake.base}${path}`]).out);
  // A new artifact published from a fresh folder of `dir` (its commit after `restMs` of rest), then
  // `curl` sending the same blobs to it one after another on one connection.
  const publish = async (dir, restMs) => {
    const site = join(dir, 'site');
    const written = writeFolder(site, files, bytes);
    const dgst = timed('openssl', ['dgst', '-sha256', ...written.map((f) => f.path)]);
    const prepare = await server.timedCall('artifact_prepare_publish', { workspace_root: site, target: 'new' });
    if (prepare.answer.status !== 'prepared') throw new Error(JSON.stringify(prepare.answer));
    await delay(restMs);
    const commit = await server.timedCall('artifact_commit_publish', { manifest_hash: prepare.answer.manifest_hash, target: 'new', title: 'Bench' });
    if (commit.answer.status !== 'published') throw new Error(JSON.stringify(commit.answer));
    const slug = commit.answer.artifact_slug;
    const workspace = post(`/api/artifacts/${slug}/workspaces`,
      { idempotency_key: `ck_bench_${dir.split('-').pop()}_${restMs}`, registration_mode: 'create_or_replay', device_name: 'bench' });
    const upload = ['header = "Content-Type: application/octet-stream"', 'header = "Expect:"'];
    for (const f of written) {
      upload.push(`url = "${fake.base}/api/artifacts/${slug}/blobs/${f.sha256}?workspace_id=${workspace.workspace_id}"`,
        `upload-file = "${f.path}"`);
    }
    writeFileSync(join(dir, `up-${restMs}.curl`), upload.join('\n') + '\n');
    spawnSync('sync');
    const curlUp = curl(['--config', join(dir, `up-${restMs}.curl`)]);
    return { dgst, prepare, commit, curlUp, slug, workspace, written };
  };
  const rows = [];
  for (let round = 0; round <= REPS; round++) {
    const dir = join(root, `round-${round}`);
    const row = { load: load3() };
    const hot = await publish(join(dir, 'hot'), 0);
    Object.assign(row, { dgst: hot.dgst.seconds, dgstCpu: hot.dgst.cpu, prepare: hot.prepare.seconds, prepareCpu: hot.prepare.cpu,
      commit: hot.commit.seconds, commitCpu: hot.commit.cpu, curlUp: hot.curlUp.seconds, curlUpCpu: hot.curlUp.cpu });

    const copy = join(dir, 'copy');
    mkdirSync(copy);
    spawnSync('sync');
    const pull = await server.timedCall('artifact_prepare_pull', { workspace_root: copy, artifact_slug: hot.slug });
    if (pull.answer.status !== 'prepared') throw new Error(JSON.stringify(pull.answer));
    const pulled = await server.timedCall('artifact_commit_pull', { confirmation_hash: pull.answer.confirmation_hash });
    if (pulled.answer.status !== 'pulled') throw new Error(JSON.stringify(pulled.answer));
    Object.assign(row, { pullPrepare: pull.seconds, pull: pulled.seconds, pullCpu: pulled.cpu });
    const token = 'benchbenchbenchbenchbenchbenchbenchbench123';
    const begun = post(`/api/artifacts/${hot.slug}/pulls`, { workspace_id: hot.workspace.workspace_id, idempotency_key: `ck_benchpull_${round}`,
      token_hash: createHash('sha256').update(token).digest('hex') });
    const fetched = join(dir, 'fetched');
    mkdirSync(fetched);
    const download = [`header = "Voraveva-Pull-Token: ${token}"`];
    hot.written.forEach((f, n) => download.push(`url = "${fake.base}/api/artifacts/${hot.slug}/pulls/${begun.public_id ?? begun.pull_id ?? begun.id}/blobs/${f.sha256}"`,
      `output = "${join(fetched, String(n))}"`));
    writeFileSync(join(dir, 'down.curl'), download.join('\n') + '\n');
    spawnSync('sync');
    const curlDown = curl(['--config', join(dir, 'down.curl')]);
    Object.assign(row, { curlDown: curlDown.seconds, curlDownCpu: curlDown.cpu });

    const rested = await publish(join(dir, 'rested'), RESTED_COMMIT_MS);
    Object.assign(row, { restedLoad: load3(), rested: rested.commit.seconds, restedCpu: rested.commit.cpu, curlRested: rested.curlUp.seconds,
      curlRestedCpu: rested.curlUp.cpu });
    if (round > 0) rows.push(row);
    rmSync(dir, { recursive: true, force: true });
  }
  await server.client.close();
  await fake.stop();
  const m = (key) => round2(median(rows.map((r) => r[key])));
  const ratio = (a, b) => round2(median(rows.map((r) => r[a] / r[b])));
  // "<ours> s / <reference> <its> s = <ratio> ×, CPU <ours> s / <its> s = <ratio> ×"
  const figure = (ours, reference, name) => `${m(ours)} s / ${name} ${m(reference)} s = ${ratio(ours, reference)} ×, CPU ${m(`${ours}Cpu`)} s / ${m(`${reference}Cpu`)} s = ${ratio(`${ours}Cpu`, `${reference}Cpu`)} ×`;
  return { tls, files, bytes, loads: rows.map((r) => r.load),
    prepare: figure('prepare', 'dgst', 'dgst'),
    commit: figure('commit', 'curlUp', 'curl'),
    commit_after_10s_rest: figure('rested', 'curlRested', 'curl'),
    pull: `${figure('pull', 'curlDown', 'curl')} (its prepare ${m('pullPrepare')} s)` };
}

// Resident memory around a publish of `files` × `bytes` and a pull of it into an empty folder.
async function memory(root, host, files, bytes) {
  const fake = await startFake(fakeBin, root, false);
  const server = await loggedInServer(root, host, fake);
  const login = statusKiB(server.pid, 'VmHWM');
  const site = join(server.home, 'site');
  writeFolder(site, files, bytes);
  const prepared = await server.call('artifact_prepare_publish', { workspace_root: site, target: 'new' });
  const preparePeak = statusKiB(server.pid, 'VmHWM');
  const published = await server.call('artifact_commit_publish', { manifest_hash: prepared.manifest_hash, target: 'new', title: 'Memory' });
  if (published.status !== 'published') throw new Error(JSON.stringify(published));
  const peak = statusKiB(server.pid, 'VmHWM');
  await delay(REST_MS);
  const restedAfterPublish = statusKiB(server.pid, 'VmRSS');
  const copy = join(server.home, 'copy');
  mkdirSync(copy);
  const pull = await server.call('artifact_prepare_pull', { workspace_root: copy, artifact_slug: published.artifact_slug });
  if (pull.status !== 'prepared') throw new Error(JSON.stringify(pull));
  const pulled = await server.call('artifact_commit_pull', { confirmation_hash: pull.confirmation_hash });
  if (pulled.status !== 'pulled') throw new Error(JSON.stringify(pulled));
  await delay(REST_MS);
  const restedAfterPull = statusKiB(server.pid, 'VmRSS');
  await server.call('artifact_bootstrap_status', host === 'codex' ? { workspace_root: copy } : {});
  const afterNextCall = statusKiB(server.pid, 'VmRSS');
  await server.client.close();
  await fake.stop();
  return { host, files, bytes, load: load3(), login_MiB: MiB(login), prepare_peak_above_login_MiB: MiB(preparePeak - login),
    peak_above_login: `${MiB(peak - login)} MiB (${round2((peak - login) * 1024 / (files * bytes))} × the bytes)`,
    rested_after_publish_MiB: MiB(restedAfterPublish), rested_after_pull_MiB: MiB(restedAfterPull),
    after_next_call_MiB: MiB(afterNextCall) };
}

const root = mkdtempSync(join(resolve(scratch), 'transfer-mcp-'));
if (process.env.MEMORY_ONLY) {
  console.log(JSON.stringify(await memory(root, 'codex', 5, 20 << 20)));
  process.exit(0);
}
console.log(JSON.stringify({ scratch, filesystem: timed('df', ['-T', scratch]).out.split('\n')[1], cores: spawnSync('nproc').stdout.toString().trim(),
  affinity: spawnSync('taskset', ['-cp', String(process.pid)]).stdout.toString().trim() }));
for (const [files, bytes] of shapes) {
  for (const tls of [false, true]) console.log(JSON.stringify(await transfers(root, tls, files, bytes)));
}
for (const host of ['codex', 'dudorazed']) {
  console.log(JSON.stringify(await memory(root, host, 5, 20 << 20)));
  console.log(JSON.stringify(await memory(root, host, 1, 20 << 20)));
}
rmSync(root, { recursive: true, force: true });
