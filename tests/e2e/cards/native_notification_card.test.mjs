// The native-notification confirmation card in headless Chromium. The card data comes from the
// test server (MORVANE_NOTIFICATION_SERVER, the real tools over a scripted notifier), the page
// is the one the server serves, and a confirm goes back to the server as the card's own
// tools/call: the whole road from prepare to a change applied by the notifier.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { Browser } from './cdp.mjs';
import { clickCard, hostPage, openHostPage } from './host_page.mjs';

const CARD = 'ui://morvane/confirmation-v4';

// What the notification card shows.
const view = `(doc) => {
  const element = (id) => doc.getElementById(id);
  const visible = (id) => element(id) !== null && !element(id).hidden;
  const text = (id) => (element(id) !== null ? element(id).textContent : '');
  return {
    heading: text('heading'),
    description: text('description'),
    identity: text('identity'),
    error: visible('error') ? text('error') : '',
    confirm: visible('confirm') ? text('confirm') : null,
    confirmDisabled: element('confirm').disabled,
    cancel: visible('cancel') ? text('cancel') : null,
    cancelDisabled: element('cancel').disabled,
    elements: doc.querySelectorAll('img, b').length,
  };
}`;
let browser;
let dir;
let client;
let hostUrl;
let stateFile;

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'morvane-notify-card-'));
  const app = path.join(dir, 'app');
  const bin = path.join(dir, 'bin');
  mkdirSync(app, { mode: 0o700 });
  mkdirSync(bin, { mode: 0o700 });
  // The notifier's pipe is made in the test's directory, not in the user's home.
  const run = path.join(dir, 'run');
  mkdirSync(run, { mode: 0o700 });
  const notifier = path.join(bin, 'MorvaneCodexNotifier');
  copyFileSync(process.env.MORVANE_SCRIPTED_NOTIFIER, notifier);
  chmodSync(notifier, 0o700);
  const sha256 = createHash('sha256').update(readFileSync(notifier)).digest('hex');
  const release = `codex:1.2.0:${'c'.repeat(40)}`;
  writeFileSync(path.join(bin, 'notifier-script.json'), JSON.stringify({ host: 'codex', release, sha256, app_directory: app }));
  writeFileSync(path.join(app, 'daemon.json'), JSON.stringify({
    schema_version: 'morvane.daemon/v1', boot_id: randomUUID(), port: 41234, process_id: process.pid,
    started_at: '2026-03-01T08:00:00Z',
  }));
  const clock = path.join(dir, 'clock');
  writeFileSync(clock, '2026-03-01T08:00:00Z');
  stateFile = path.join(app, 'native-notifier', 'state.json');
  client = new Client({ name: 'card-e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(new StdioClientTransport({
    command: process.env.MORVANE_NOTIFICATION_SERVER,
    args: ['codex', app, notifier, sha256, release, clock],
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/', XDG_RUNTIME_DIR: run },
    stderr: 'inherit',
  }));
  const page = (await client.readResource({ uri: CARD })).contents[0].text;
  const file = path.join(dir, 'host.html');
  writeFileSync(file, hostPage(page, view));
  hostUrl = pathToFileURL(file).href;
  browser = await Browser.launch(process.env.MORVANE_CHROMIUM);
});

after(async () => {
  try {
    await client?.close();
    await browser?.close();
  } finally {
    if (dir) rmSync(dir, { recursive: true, force: true });
  }
});

const openCard = () => openHostPage(browser, hostUrl);

const shown = (page) => page.evaluate('shown()');
const prepare = (change) => client.callTool({ name: 'artifact_prepare_native_notification_change', arguments: { change } });


// Answers every tools/call the card made with what the server answers for it.
async function forwardCalls(page) {
  const calls = await page.evaluate('host.calls.splice(0)');
  for (const call of calls) {
    const result = await client.callTool(call);
    await page.evaluate(`host.answers[${JSON.stringify(call.name)}] = ${JSON.stringify(result)}; host.release()`);
  }
  return calls;
}

test('initializes as the native-notification card and shows nothing before card data', async () => {
  const page = await openCard();
  const [init] = await page.evaluate('host.log');
  assert.deepEqual(init.params, {
    appInfo: { name: 'morvane-native-notification-confirmation', version: '1.0.0' }, appCapabilities: {},
    protocolVersion: '2026-01-26',
  });
  const view = await shown(page);
  assert.equal(view.heading, '请确认原生通知设置');
  assert.equal(view.confirm, null);
  assert.equal(view.cancel, null);
  assert.deepEqual(page.errors, []);
});

test('confirm commits the prepared change once through the server', async () => {
  const page = await openCard();
  const prepared = await prepare('enable');
  await page.evaluate(`host.hold = true; deliver(${JSON.stringify(prepared)}); until(() => shown().confirm)`);
  let view = await shown(page);
  assert.equal(view.heading, '启用原生通知');
  assert.equal(view.description, '请核对当前宿主的原生通知设置。');
  // The notifier's platform is the program's own: this Linux machine's.
  assert.equal(view.identity, `linux-${process.arch === 'arm64' ? 'arm64' : 'amd64'} / Morvane.Codex.Notifier`);
  assert.equal(view.confirm, '确认启用');

  await clickCard(page, 'confirm');
  await clickCard(page, 'confirm');
  await page.evaluate('until(() => host.calls.length === 1)');
  const calls = await forwardCalls(page);
  assert.deepEqual(calls, [{
    name: 'artifact_commit_native_notification_change',
    arguments: prepared._meta.morvaneNativeNotificationConfirmation.commit_args,
  }]);
  await page.evaluate("until(() => shown().heading === '原生通知已启用')");
  view = await shown(page);
  assert.equal(view.description, '系统授权与本机配置已经完成。');
  assert.equal(view.identity, '');
  assert.equal(view.confirm, null);
  assert.equal(view.cancel, '关闭');
  assert.ok(existsSync(stateFile), 'the notifier wrote its state');

  // The finished operation is not offered again; closing hides the last button.
  await page.evaluate(`deliver(${JSON.stringify(prepared)})`);
  assert.equal((await shown(page)).heading, '原生通知已启用');
  await clickCard(page, 'cancel');
  assert.equal((await shown(page)).cancel, null);
  assert.deepEqual(page.errors, []);
});

test('a stopped commit says so and never commits again', async () => {
  const page = await openCard();
  const first = await prepare('disable');
  await prepare('disable');  // supersedes the first
  await page.evaluate(`host.hold = true; deliver(${JSON.stringify(first)}); until(() => shown().confirm)`);
  await clickCard(page, 'confirm');
  await page.evaluate('until(() => host.calls.length === 1)');
  await forwardCalls(page);
  await page.evaluate("until(() => shown().heading === '操作已停止')");
  const view = await shown(page);
  assert.equal(view.description, 'Morvane 返回 operation_superseded，本卡片不会再次提交。');
  assert.equal(view.confirm, null);
});

test('cancel commits nothing; the same card data is ignored afterwards, a new one renders', async () => {
  const page = await openCard();
  const first = await prepare('disable');
  await page.evaluate(`deliver(${JSON.stringify(first)}); until(() => shown().confirm)`);
  await clickCard(page, 'cancel');
  let view = await shown(page);
  assert.equal(view.heading, '已取消');
  assert.equal(view.description, '没有执行这次原生通知变更。');
  await page.evaluate(`deliver(${JSON.stringify(first)})`);
  assert.equal((await shown(page)).heading, '已取消');
  const second = await prepare('disable');
  await page.evaluate(`deliver(${JSON.stringify(second)}); until(() => shown().confirm)`);
  view = await shown(page);
  assert.equal(view.heading, '禁用原生通知');
  assert.equal(await page.evaluate('host.calls.length'), 0);
});

test('card data that breaks a rule is ignored', async () => {
  const prepared = await prepare('disable');
  const card = prepared._meta.morvaneNativeNotificationConfirmation;
  const variants = [
    { ...card, change: 'enable', commit_args: { ...card.commit_args, change: 'enable' }, previous_version: '1.2.0' },
    { ...card, commit_args: { ...card.commit_args, extra: 'x' } },
    { ...card, identity: 'Morvane.Desktop.Notifier' },
    { ...card, change: 'update', commit_args: { ...card.commit_args, change: 'update' }, previous_version: card.next_version },
    { ...card, commit_args: { ...card.commit_args, confirmation_hash: card.commit_args.confirmation_hash.toUpperCase() } },
    { ...card, platform: 'linux' },
  ];
  const page = await openCard();
  const sizes = await page.evaluate('host.sizes');
  for (const variant of variants) {
    await page.evaluate(`deliver(${JSON.stringify({ ...prepared, _meta: { ...prepared._meta, morvaneNativeNotificationConfirmation: variant } })})`);
  }
  // The card reports its size after every result it was handed, shown or not.
  await page.evaluate(`until(() => host.sizes >= ${sizes} + ${variants.length})`);
  assert.equal((await shown(page)).confirm, null);
  assert.deepEqual(page.errors, []);
});

test('a commit call that fails leaves the result to be checked', async () => {
  const page = await openCard();
  const prepared = await prepare('disable');
  await page.evaluate(`host.answers.artifact_commit_native_notification_change = { error: { code: -32000, message: 'gone' } };
    deliver(${JSON.stringify(prepared)}); until(() => shown().confirm)`);
  await clickCard(page, 'confirm');
  await page.evaluate("until(() => shown().heading === '结果待确认')");
  const view = await shown(page);
  assert.equal(view.description, '传输结果未知，本卡片不会再次提交。请回到对话先检查原生通知状态，不要重试旧操作。');
  assert.equal(view.confirm, null);
  assert.equal(await page.evaluate('host.calls.length'), 1);
});
