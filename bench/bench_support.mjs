// What the node benchmarks share: the fake service as a child steered through its standard input,
// a fresh home, commands timed with their CPU seconds (and the check that such timing is sound
// here), the CPU and memory of a running program from /proc, the machine's load, and medians.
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

// Runs a command to its end as a person runs it from a shell and times it there: the shell's
// `time` of the command alone (wall, user and system seconds), with nothing on its standard input,
// a shell that reads no start-up file (bash reads ~/.bashrc when its standard input is a socket, as
// node's are), and what the command printed. Timing from this process instead would count the
// fork of node itself, tens of milliseconds of CPU.
const shellEnv = Object.fromEntries(Object.entries(process.env).filter(([key]) => key !== 'BASH_ENV' && key !== 'ENV'));
export function timed(command, args) {
  const run = spawnSync('bash', ['--norc', '--noprofile', '-c', 'TIMEFORMAT="%3R %3U %3S"; time "$@"', 'bash', command, ...args],
    { stdio: ['ignore', 'pipe', 'pipe'], env: shellEnv, encoding: 'utf8', maxBuffer: 1 << 26 });
  if (run.error) throw run.error;
  if (run.status !== 0) throw new Error(`${command}: ${run.stderr}`);
  const [wall, user, system] = run.stderr.trim().split('\n').at(-1).split(' ').map(Number);
  return { seconds: wall, cpu: user + system, out: run.stdout };
}

// Ends the run, saying why, when starting a program that does nothing (`true`) costs more than a
// few milliseconds here: every reference would carry that cost, and each ratio would be off by it.
export function checkReferences() {
  const runs = Array.from({ length: 5 }, () => timed('true', []));
  const cpu = median(runs.map((r) => r.cpu));
  const wall = median(runs.map((r) => r.seconds));
  if (cpu > 0.005 || wall > 0.05) {
    console.error(`\`true\` costs ${Math.round(cpu * 1000)} ms of CPU and ${Math.round(wall * 1000)} ms of wall time here: ` +
      'the references would not be what a person measures from a shell; not running');
    process.exit(2);
  }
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
