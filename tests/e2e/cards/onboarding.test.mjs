// The onboarding card page in headless Chromium, with a test page playing the MCP Apps host over
// window messages. The cards are the server's own (MORVANE_CARD_FIXTURE onboarding prints a
// login and a workspace authorization that the card owns, and an authorized answer).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { cardHost } from './host_page.mjs';

const [loginCard, workspaceCard, authorizedCard] = execFileSync(process.env.MORVANE_CARD_FIXTURE, ['onboarding'], { encoding: 'utf8' })
  .trim().split('\n').map((line) => JSON.parse(line));
const injected = '<img src=x onerror="parent.host.pwned=true">失败';

// What the onboarding card shows.
const view = `(doc) => {
  const visible = (id) => !doc.getElementById(id).hidden;
  return {
    heading: doc.getElementById('heading').textContent,
    status: doc.getElementById('status').textContent,
    error: visible('error') ? doc.getElementById('error').textContent : '',
    open: visible('open') ? doc.getElementById('open').textContent : null,
    check: visible('check') ? doc.getElementById('check').textContent : null,
    checkDisabled: doc.getElementById('check').disabled,
    elements: doc.querySelectorAll('img, b').length,
  };
}`;

const { openCard, click } = cardHost(process.env.MORVANE_ONBOARDING_HTML, view);

const shown = (page) => page.evaluate('shown()');

test('initializes with the host protocol and waits for a result', async () => {
  const page = await openCard();
  const [init, initialized] = await page.evaluate('host.log');
  assert.equal(init.method, 'ui/initialize');
  assert.deepEqual(init.params, {
    appInfo: { name: 'morvane-onboarding', version: '1.0.0' }, appCapabilities: {}, protocolVersion: '2026-01-26',
  });
  assert.equal(initialized.method, 'ui/notifications/initialized');
  const view = await shown(page);
  assert.equal(view.heading, 'Morvane');
  assert.equal(view.status, '正在准备操作...');
  assert.equal(view.open, null);
  assert.equal(view.check, null);
  assert.deepEqual(page.errors, []);
});

test('a login the card owns shows open and check, and open asks the host to open the URL', async () => {
  const page = await openCard();
  await page.evaluate(`deliver(${JSON.stringify(loginCard)}); until(() => shown().check)`);
  const view = await shown(page);
  assert.equal(view.heading, '第 1 步：设备登录');
  assert.equal(view.status, '请打开登录页完成邮箱登录，完成后回到这张卡片检查结果。');
  assert.equal(view.open, '打开页面');
  assert.equal(view.check, '我已完成，检查结果');

  await click(page, 'open');
  await page.evaluate('until(() => host.links.length === 1)');
  assert.deepEqual(await page.evaluate('host.links'), [loginCard._meta.morvane.url]);
  assert.deepEqual(await page.evaluate('host.calls'), []);
});

test('open is offered only for the URL the server vouched for, and only while the card owns the challenge', async () => {
  const page = await openCard();
  const cases = [
    { name: 'another origin', change: (m) => { m.url = 'https://evil.test/activate/da_1'; }, open: null, check: '我已完成，检查结果' },
    { name: 'user information', change: (m) => { m.url = 'https://user@svc.test/activate/da_1'; }, open: null, check: '我已完成，检查结果' },
    { name: 'no origin given', change: (m) => { delete m.origin; }, open: null, check: '我已完成，检查结果' },
    { name: 'owned by the elicitation', change: (m) => { m.presentation_owner = 'elicitation_owned'; }, open: null, check: null },
    { name: 'no challenge id', change: (m) => { delete m.challenge_id; }, open: '打开页面', check: null },
  ];
  for (const c of cases) {
    const card = structuredClone(loginCard);
    c.change(card._meta.morvane);
    await page.evaluate(`deliver(${JSON.stringify(card)})`);
    const view = await shown(page);
    assert.equal(view.open, c.open, c.name);
    assert.equal(view.check, c.check, c.name);
  }
});

test('one click checks exactly once, with the tool input and the challenge id, and shows the answer', async () => {
  const page = await openCard();
  await page.evaluate(`host.hold = true; host.answers.artifact_authorize_workspace = ${JSON.stringify(authorizedCard)};
    deliverInput({ workspace_root: '/home/a/proj' }); deliver(${JSON.stringify(workspaceCard)}); until(() => shown().check)`);
  assert.equal((await shown(page)).heading, '第 2 步：授权当前项目');

  await click(page, 'check');
  await click(page, 'check');  // a second click while the first is in flight does nothing
  await page.evaluate('until(() => host.calls.length === 1)');
  assert.equal((await shown(page)).checkDisabled, true);
  await page.evaluate('host.release(); until(() => shown().check === null)');

  const view = await shown(page);
  assert.equal(view.status, '第 2 步：授权当前项目已完成，本机连接也已就绪。');
  assert.equal(view.open, null);
  assert.deepEqual(await page.evaluate('host.calls'), [{
    name: 'artifact_authorize_workspace',
    arguments: { workspace_root: '/home/a/proj', challenge_id: workspaceCard._meta.morvane.challenge_id },
  }]);
  assert.deepEqual(page.errors, []);
});

test('text from an answer is shown as text, never as markup', async () => {
  const page = await openCard();
  await page.evaluate(`host.answers.artifact_begin_login = { content: [{ type: 'text', text: ${JSON.stringify(injected)} }], isError: true };
    deliver(${JSON.stringify(loginCard)}); until(() => shown().check)`);
  await click(page, 'check');
  await page.evaluate('until(() => shown().error)');
  const view = await shown(page);
  assert.equal(view.error, injected);
  assert.equal(view.elements, 0);
  assert.equal(await page.evaluate('host.pwned'), false);
  assert.equal(view.checkDisabled, false, 'the card can check again');
});
