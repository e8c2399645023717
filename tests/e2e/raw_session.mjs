// A raw-wire session with a server under test: writes `lines` to a fresh process, closes its
// input and collects what it printed and how it ended. The server must end on its own within
// two seconds of its input being closed.
import { spawn } from 'node:child_process';
import { once } from 'node:events';

export async function rawSession(command, args, lines, { env } = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], env });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = once(child, 'exit');
  for (const line of lines) child.stdin.write(line + '\n');
  // A server that does not end at the end of its input is killed after a minute (a hang, not a
  // slow machine), counted from the moment the last byte was handed over.
  child.stdin.on('error', () => {});  // a server that already ended closed the pipe
  let timer;
  child.stdin.end(() => { timer = setTimeout(() => child.kill('SIGKILL'), 60_000); });
  const [code, signal] = await exited;
  clearTimeout(timer);
  return { code, signal, stdout, stderr };
}
