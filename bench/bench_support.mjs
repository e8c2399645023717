// What the node benchmarks share: the fake service as a child steered through its standard input,
// a fresh home, commands timed with their CPU seconds, the CPU and memory of a running program
// from /proc, the machine's load, and medians.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;
export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
export const round2 = (x) => Math.round(x * 100) / 100;
// The load average over the last minute, five and fifteen minutes.
export const load3 = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
export const MiB = (kib) => Math.round(kib / 102.4) / 10;

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM, RssAnon, ...).
export const statusKiB = (pid, field) =>
  Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1]);

// The CPU seconds (user and system) a running process has used so far; the kernel counts them in
// ticks of 10 ms.
export function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Starts the peak resident memory (VmHWM) of a process of this user afresh from its present size.
export const resetPeak = (pid) => spawnSync('sh', ['-c', `echo 5 > /proc/${pid}/clear_refs`]);

// Runs a command to its end: its wall time, its CPU seconds (user and system, as the shell's
// `times` counts its children) and what it printed.
export function timed(command, args) {
  const t0 = process.hrtime.bigint();
  const run = spawnSync('bash', ['-c', '"$@"; status=$?; times >&2; exit $status', 'bash', command, ...args],
    { encoding: 'utf8', maxBuffer: 1 << 26 });
  const wall = seconds(t0);
  if (run.status !== 0) throw new Error(`${command}: ${run.stderr}`);
  const children = run.stderr.trim().split('\n').at(-1).match(/(\d+)m([\d.]+)s (\d+)m([\d.]+)s/);
  const cpu = Number(children[1]) * 60 + Number(children[2]) + Number(children[3]) * 60 + Number(children[4]);
  return { seconds: wall, cpu, out: run.stdout };
}

// The fake service on loopback, over plain http or its TLS listener, with the variables that
// point a test build of `artifact` at it and the arguments that point curl there.
export async function startFake(fakeBin, dir, tls) {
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

// A home of its own under `root`, and the environment that points a program there.
export function freshHome(root) {
  const home = mkdtempSync(join(root, 'home-'));
  mkdirSync(join(home, 'AppData', 'Local'), { recursive: true });
  return { home, env: { PATH: process.env.PATH, HOME: home, LOCALAPPDATA: join(home, 'AppData', 'Local'),
    XDG_STATE_HOME: join(home, '.local', 'state'), XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share') } };
}
