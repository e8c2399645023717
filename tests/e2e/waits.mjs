// Waiting on what the end-to-end tests' processes print and on what a probe answers.
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';

// Each output line of a process, awaited one at a time.
export function linesOf(stream) {
  const iterator = createInterface({ input: stream })[Symbol.asyncIterator]();
  return async () => {
    const { value, done } = await iterator.next();
    assert.ok(!done, 'the output ended early');
    return value;
  };
}

// The first line `next` gives that `predicate` accepts.
export async function until(next, predicate) {
  for (;;) {
    const line = await next();
    if (predicate(line)) return line;
  }
}

// Waits, within a bound far beyond need, until `probe` answers something other than undefined.
export async function eventually(probe, what) {
  for (let i = 0; i < 1200; i += 1) {
    const value = await probe();
    if (value !== undefined) return value;
    await delay(100);
  }
  assert.fail(`gave up waiting for ${what}`);
}
