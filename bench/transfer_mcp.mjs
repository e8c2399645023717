// Publish and pull through the real `artifact mcp`, as a host drives it, against the fake service,
// beside the references of the same run: `openssl dgst -sha256` of the same files for the publish
// prepare (which reads and hashes the folder), `curl` sending the same blobs one after another on
// one kept-alive connection for the publish commit, and `curl` fetching them into files under a
// pull of its own for the pull's commit into an empty folder (its prepare is given beside). Then the memory: the peak of a publish above
// the logged-in server's, and the rested server after a publish, a pull and a next call.
//
//   node bench/transfer_mcp.mjs ARTIFACT FAKESERVICE SCRATCH [REPS] [SHAPES]
//
// SHAPES is files:bytes,... (default 1000:102400,20:5242880). Each shape runs over http and over
// TLS; a first round warms up and is not counted; medians of REPS rounds (default 5), each ratio
// to the reference of the same round. SCRATCH decides the file system measured (a disk, or tmpfs
// such as /dev/shm). The end-to-end tests' node_modules folder provides the MCP client.
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath, pathToFileURL } from 'node:url';

const modules = join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'e2e', 'node_modules');
const load = (path) => import(pathToFileURL(join(modules, path)).href);
const { Client } = await load('@modelcontextprotocol/sdk/dist/esm/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/dist/esm/client/stdio.js');
const { ElicitRequestSchema } = await load('@modelcontextprotocol/sdk/dist/esm/types.js');

const [artifactBin, fakeBin, scratch, repsArg = '5', shapesArg = '1000:102400,20:5242880'] = process.argv.slice(2);
const REPS = Number(repsArg);
const shapes = shapesArg.split(',').map((s) => s.split(':').map(Number));
// The server hands freed memory back this long after its last call, and a little more.
const REST_MS = 8000;

const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const load3 = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const statusKiB = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1]);
const MiB = (kib) => Math.round(kib / 102.4) / 10;

async function startFake(dir, tls) {
  const args = tls ? ['--tls', join(dir, 'tls'), '--name', 'morvane.localhost', '--public-origin', 'https://morvane.localhost'] : [];
  const proc = spawn(fakeBin, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  const info = {};
  while (!(info.origin && (!tls || info.ca))) {
    const [key, value] = (await lines.next()).value.split(' ');
    info[key] = value;
  }
  let chain = Promise.resolve();
  const control = (command, body = {}) => {
    const answer = chain.then(async () => {
      proc.stdin.write(`${command} ${JSON.stringify(body)}\n`);
      return JSON.parse((await lines.next()).value);
    });
    chain = answer.catch(() => {});
    return answer;
  };
  return {
    control,
    env: tls
      ? { RIZIZIRU_ZEZ_AZA: 'https://morvane.localhost', MORVANE_TEST_CONNECT_TO: `morvane.localhost:443:127.0.0.1:${info.port}`,
        MORVANE_TEST_CA_FILE: info.ca }
      : { RIZIZIRU_ZEZ_AZA: info.origin },
    curlArgs: tls ? ['--cacert', info.ca, '--connect-to', `morvane.localhost:443:127.0.0.1:${info.port}`] : [],
    base: tls ? 'https://morvane.localhost' : info.origin,
    async stop() { proc.stdin.end(); await new Promise((done) => proc.on('exit', done)); },
  };
}

// A logged-in `artifact mcp --host <host>` in a home of its own under `root`.
async function loggedInServer(root, host, fake) {
  const home = mkdtempSync(join(root, 'home-'));
  mkdirSync(join(home, 'AppData', 'Local'), { recursive: true });
  const env = { PATH: process.env.PATH, HOME: home, LOCALAPPDATA: join(home, 'AppData', 'Local'),
    XDG_STATE_HOME: join(home, '.local', 'state'), XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'), ...fake.env };
  const installations = [];
  const transport = new StdioClientTransport({ command: artifactBin, args: ['mcp', '--host', host], env, stderr: 'inherit' });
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

function timed(command, args) {
  const t0 = process.hrtime.bigint();
  const run = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (run.status !== 0) throw new Error(`${command}: ${run.stderr}`);
  return { seconds: seconds(t0), out: run.stdout };
}

async function transfers(root, tls, files, bytes) {
  const fake = await startFake(root, tls);
  const server = await loggedInServer(root, 'codex', fake);
  const curl = (args) => timed('curl', [...fake.curlArgs, '-sS', '--fail', '-H', `Authorization: Bearer ${server.credential}`,
    '-H', 'Accept: application/json', ...args]);
  const post = (path, body) => JSON.parse(curl(['-H', 'Content-Type: application/json', '--data', JSON.stringify(body),
    `${fake.base}${path}`]).out);
  const rows = [];
  for (let round = 0; round <= REPS; round++) {
    const dir = join(root, `round-${round}`);
    const site = join(dir, 'site');
    const written = writeFolder(site, files, bytes);
    const row = { load: load3() };

    row.dgst = timed('openssl', ['dgst', '-sha256', ...written.map((f) => f.path)]).seconds;
    let t0 = process.hrtime.bigint();
    const prepared = await server.call('artifact_prepare_publish', { workspace_root: site, target: 'new' });
    row.prepare = seconds(t0);
    if (prepared.status !== 'prepared') throw new Error(JSON.stringify(prepared));
    t0 = process.hrtime.bigint();
    const published = await server.call('artifact_commit_publish', { manifest_hash: prepared.manifest_hash, target: 'new', title: 'Bench' });
    row.commit = seconds(t0);
    if (published.status !== 'published') throw new Error(JSON.stringify(published));
    const slug = published.artifact_slug;

    const workspace = post(`/api/artifacts/${slug}/workspaces`,
      { idempotency_key: `ck_bench_${round}`, registration_mode: 'create_or_replay', device_name: 'bench' });
    const upload = ['header = "Content-Type: application/octet-stream"', 'header = "Expect:"'];
    for (const f of written) {
      upload.push(`url = "${fake.base}/api/artifacts/${slug}/blobs/${f.sha256}?workspace_id=${workspace.workspace_id}"`,
        `upload-file = "${f.path}"`);
    }
    writeFileSync(join(dir, 'up.curl'), upload.join('\n') + '\n');
    row.curlUp = curl(['--config', join(dir, 'up.curl')]).seconds;

    const copy = join(dir, 'copy');
    mkdirSync(copy);
    spawnSync('sync');
    t0 = process.hrtime.bigint();
    const pull = await server.call('artifact_prepare_pull', { workspace_root: copy, artifact_slug: slug });
    row.pullPrepare = seconds(t0);
    if (pull.status !== 'prepared') throw new Error(JSON.stringify(pull));
    t0 = process.hrtime.bigint();
    const pulled = await server.call('artifact_commit_pull', { confirmation_hash: pull.confirmation_hash });
    row.pull = seconds(t0);
    if (pulled.status !== 'pulled') throw new Error(JSON.stringify(pulled));

    const token = 'benchbenchbenchbenchbenchbenchbenchbench123';
    const begun = post(`/api/artifacts/${slug}/pulls`, { workspace_id: workspace.workspace_id, idempotency_key: `ck_benchpull_${round}`,
      token_hash: createHash('sha256').update(token).digest('hex') });
    const fetched = join(dir, 'fetched');
    mkdirSync(fetched);
    const download = [`header = "Voraveva-Pull-Token: ${token}"`];
    written.forEach((f, n) => download.push(`url = "${fake.base}/api/artifacts/${slug}/pulls/${begun.public_id ?? begun.pull_id ?? begun.id}/blobs/${f.sha256}"`,
      `output = "${join(fetched, String(n))}"`));
    writeFileSync(join(dir, 'down.curl'), download.join('\n') + '\n');
    spawnSync('sync');
    row.curlDown = curl(['--config', join(dir, 'down.curl')]).seconds;

    if (round > 0) rows.push(row);
    rmSync(dir, { recursive: true, force: true });
  }
  await server.client.close();
  await fake.stop();
  const m = (key) => median(rows.map((r) => r[key]));
  const ratio = (a, b) => Math.round(median(rows.map((r) => r[a] / r[b])) * 100) / 100;
  const r2 = (x) => Math.round(x * 100) / 100;
  return { tls, files, bytes, load: `${rows[0].load} … ${rows.at(-1).load}`,
    prepare: `${r2(m('prepare'))} s / dgst ${r2(m('dgst'))} s = ${ratio('prepare', 'dgst')} ×`,
    commit: `${r2(m('commit'))} s / curl ${r2(m('curlUp'))} s = ${ratio('commit', 'curlUp')} ×`,
    pull: `${r2(m('pull'))} s / curl ${r2(m('curlDown'))} s = ${ratio('pull', 'curlDown')} × (its prepare ${r2(m('pullPrepare'))} s)` };
}

// Resident memory around a publish of `files` × `bytes` and a pull of it into an empty folder.
async function memory(root, host, files, bytes) {
  const fake = await startFake(root, false);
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
  const pulled = await server.call('artifact_commit_pull', { confirmation_hash: pull.confirmation_hash });
  if (pulled.status !== 'pulled') throw new Error(JSON.stringify(pulled));
  await delay(REST_MS);
  const restedAfterPull = statusKiB(server.pid, 'VmRSS');
  await server.call('artifact_bootstrap_status', host === 'codex' ? { workspace_root: copy } : {});
  const afterNextCall = statusKiB(server.pid, 'VmRSS');
  await server.client.close();
  await fake.stop();
  return { host, files, bytes, load: load3(), login_MiB: MiB(login), prepare_peak_above_login_MiB: MiB(preparePeak - login),
    peak_above_login: `${MiB(peak - login)} MiB (${Math.round(((peak - login) * 1024 / (files * bytes)) * 100) / 100} × the bytes)`,
    rested_after_publish_MiB: MiB(restedAfterPublish), rested_after_pull_MiB: MiB(restedAfterPull),
    after_next_call_MiB: MiB(afterNextCall) };
}

const root = mkdtempSync(join(scratch, 'transfer-mcp-'));
if (process.env.MEMORY_ONLY) {
  console.log(JSON.stringify(await memory(root, 'codex', 5, 20 << 20)));
  process.exit(0);
}
console.log(JSON.stringify({ scratch, filesystem: timed('df', ['-T', scratch]).out.split('\n')[1], cores: spawnSync('nproc').stdout.toString().trim() }));
for (const [files, bytes] of shapes) {
  for (const tls of [false, true]) console.log(JSON.stringify(await transfers(root, tls, files, bytes)));
}
for (const host of ['codex', 'dudorazed']) {
  console.log(JSON.stringify(await memory(root, host, 5, 20 << 20)));
  console.log(JSON.stringify(await memory(root, host, 1, 20 << 20)));
}
rmSync(root, { recursive: true, force: true });
