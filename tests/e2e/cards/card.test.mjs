// The confirmation card page in headless Chromium, with a test page playing the MCP Apps host
// over window messages. The cards are the server's own (MORVANE_CARD_FIXTURE prints them).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { cardHost } from './host_page.mjs';

const [createCard, submitCard] = execFileSync(process.env.MORVANE_CARD_FIXTURE, { encoding: 'utf8' })
  .trim().split('\n').map((line) => JSON.parse(line));
const injected = '<img src=x onerror="parent.host.pwned=true">周报';

// What the confirmation card shows.
const view = `(doc) => {
  const visible = (id) => !doc.getElementById(id).hidden;
  return {
    heading: doc.getElementById('heading').textContent,
    description: doc.getElementById('description').textContent,
    error: visible('error') ? doc.getElementById('error').textContent : '',
    confirm: visible('confirm') ? doc.getElementById('confirm').textContent : null,
    confirmDisabled: doc.getElementById('confirm').disabled,
    cancel: visible('cancel') ? doc.getElementById('cancel').textContent : null,
    titleField: visible('title-field'),
    title: doc.getElementById('artifact-title').value,
    workSummary: doc.getElementById('work-summary').textContent,
    preview: visible('preview'),
    modes: [...doc.querySelectorAll('#comment-modes label')].filter((l) => !l.hidden).map((l) => l.textContent.trim()),
    elements: doc.querySelectorAll('img, b').length,
  };
}`;

const { openCard, click } = cardHost(process.env.MORVANE_CARD_HTML, view);

const shown = (page) => page.evaluate('shown()');

test('initializes with the host protocol', async () => {
  const page = await openCard();
  const log = await page.evaluate('host.log');
  const [init, initialized] = log;
  assert.equal(init.method, 'ui/initialize');
  assert.deepEqual(init.params, {
    appInfo: { name: 'morvane-confirmation', version: '1.0.0' }, appCapabilities: {}, protocolVersion: '2026-01-26',
  });
  assert.equal(initialized.method, 'ui/notifications/initialized');
  assert.equal(await page.evaluate("document.getElementById('card').contentDocument.documentElement.dataset.theme"), 'dark');
  // The policy let the page's own style apply too.
  assert.equal(await page.evaluate(`getComputedStyle(document.getElementById('card').contentDocument
      .getElementById('confirm')).borderTopLeftRadius`), '6px');
  assert.deepEqual(page.errors, []);
});

test('shows the prepared change with remote text as text, and approve commits exactly once', async () => {
  const page = await openCard();
  const card = structuredClone(createCard);
  card._meta.morvaneConfirmation.title = injected;
  await page.evaluate(`host.hold = true; host.answers.artifact_commit_create_task = {
      content: [{ type: 'text', text: '{}' }], structuredContent: { status: 'created', next_action: 'read_task_context' } };
    deliver(${JSON.stringify(card)}); until(() => shown().confirm)`);

  let view = await shown(page);
  assert.equal(view.heading, injected);
  assert.equal(view.description, injected);
  assert.equal(view.confirm, '确认创建');
  assert.equal(view.elements, 0);

  await click(page, 'confirm');
  await click(page, 'confirm');  // a second click while the first is in flight does nothing
  await page.evaluate('until(() => host.calls.length === 1)');
  assert.equal((await shown(page)).confirmDisabled, true);
  await page.evaluate('host.release(); until(() => shown().heading === "操作已完成")');

  view = await shown(page);
  assert.equal(view.description, 'Morvane 已收到服务端成功结果。');
  assert.equal(view.confirm, null);
  assert.equal(view.cancel, '关闭');
  const calls = await page.evaluate('host.calls');
  assert.deepEqual(calls, [{ name: 'artifact_commit_create_task', arguments: createCard._meta.morvaneConfirmation.commit_args }]);
  assert.match(calls[0].arguments.idempotency_key, /^ck_e{64}$/);
  assert.equal(await page.evaluate('host.pwned'), false);
  assert.deepEqual(page.errors, []);
});

test('a task submission dispatches once, then commits, and ignores the same card again', async () => {
  const page = await openCard();
  const card = submitCard._meta.morvaneConfirmation;
  const args = { ...card.commit_args, comment_mode: 'submit_only' };
  await page.evaluate(`host.answers.artifact_mark_task_submit_dispatched = { content: [], structuredContent: {
      schema_version: 'morvane.task-submit-dispatch/v1', status: 'dispatched', next_action: 'commit_task_submit', comment_mode: 'submit_only' } };
    host.answers.artifact_commit_submit_task_output = { content: [], structuredContent: {
      status: 'submitted', next_action: 'wait_for_acceptance', summary_comment_status: 'not_requested' } };
    deliver(${JSON.stringify(submitCard)}); until(() => shown().confirm)`);

  let view = await shown(page);
  assert.equal(view.workSummary, '<b>整理</b>了数据');
  assert.equal(view.elements, 0);
  assert.deepEqual(view.modes, ['确认发布', '确认发布且发布 AI 摘要评论']);

  await click(page, 'confirm');
  await page.evaluate('until(() => shown().heading === "操作已完成")');
  view = await shown(page);
  assert.equal(view.description, '产出物已提交，未发布 AI 摘要评论。');
  assert.deepEqual(await page.evaluate('host.calls'), [
    { name: 'artifact_mark_task_submit_dispatched', arguments: args },
    { name: 'artifact_commit_submit_task_output', arguments: args },
  ]);

  await page.evaluate(`deliver(${JSON.stringify(submitCard)})`);
  await page.evaluate('new Promise((resolve) => setTimeout(resolve, 0))');
  assert.equal((await shown(page)).heading, '操作已完成');
});

test('a failed commit after the dispatch hands recovery to the conversation once', async () => {
  const page = await openCard();
  await page.evaluate(`host.answers.artifact_mark_task_submit_dispatched = { content: [], structuredContent: {
      schema_version: 'morvane.task-submit-dispatch/v1', status: 'dispatched', next_action: 'commit_task_submit', comment_mode: 'submit_only' } };
    host.answers.artifact_commit_submit_task_output = { error: { code: -32603, message: 'lost' } };
    deliver(${JSON.stringify(submitCard)}); until(() => shown().confirm)`);
  await click(page, 'confirm');
  await page.evaluate('until(() => host.messages.length === 1)');
  const view = await shown(page);
  assert.equal(view.heading, '正在恢复提交');
  assert.equal(view.description, '已交回对话继续恢复，本卡片不会重复提交。');
  assert.equal(view.confirm, null);
  const [message] = await page.evaluate('host.messages');
  assert.equal(message.role, 'user');
  assert.match(message.content[0].text, /artifact_prepare_submit_task_output/);
  assert.match(message.content[0].text, /comment_mode="submit_only"/);
  assert.equal((await page.evaluate('host.calls')).length, 2);
});

test('a target choice asks for a title, then the title card of the answer keeps it', async () => {
  const page = await openCard();
  const choice = { _meta: { morvaneConfirmation: {
    kind: 'publish', title: '发布', description: '', confirm_label: '', commit_tool: 'artifact_commit_publish',
    dispatch_tool: '', commit_args: { manifest_hash: 'h' }, title_required: false, target_choice: true,
    work_summary: '', conclusion: '', comment_modes: null } } };
  const titled = structuredClone(choice);
  Object.assign(titled._meta.morvaneConfirmation, { target_choice: false, title_required: true, commit_args: { manifest_hash: 'h2' } });
  await page.evaluate(`host.answers.artifact_commit_publish = ${JSON.stringify({ content: [], ...titled })};
    deliver(${JSON.stringify(choice)}); until(() => shown().confirm)`);

  let view = await shown(page);
  assert.equal(view.description, '请核对后继续。');
  assert.equal(view.confirm, '确认');
  await click(page, 'confirm');
  await page.evaluate('until(() => shown().error)');
  assert.equal((await shown(page)).error, '请输入新产出物标题');
  assert.equal((await page.evaluate('host.calls')).length, 0);

  await page.evaluate("focusField('artifact-title')");
  await page.type('  季度看板 ');
  await click(page, 'confirm');
  await page.evaluate('until(() => host.calls.length === 1 && !shown().confirmDisabled)');
  view = await shown(page);
  assert.equal(view.title, '  季度看板 ');
  assert.equal(view.titleField, true);

  await page.evaluate(`host.answers.artifact_commit_publish = { content: [], structuredContent: { status: 'updated' } }`);
  await click(page, 'confirm');
  await page.evaluate('until(() => host.calls.length === 2)');
  assert.deepEqual(await page.evaluate('host.calls'), [
    { name: 'artifact_commit_publish', arguments: { manifest_hash: 'h', target: 'new' } },
    { name: 'artifact_commit_publish', arguments: { manifest_hash: 'h2', title: '季度看板' } },
  ]);
});

test('a busy workspace leaves a submission retryable, with only the allowed comment mode', async () => {
  const page = await openCard();
  const card = structuredClone(submitCard);
  card._meta.morvaneConfirmation.comment_modes = card._meta.morvaneConfirmation.comment_modes.slice(0, 1);
  await page.evaluate(`host.answers.artifact_mark_task_submit_dispatched = { content: [], structuredContent: {
      schema_version: 'morvane.task-submit-dispatch/v1', status: 'workspace_busy', next_action: 'continue_in_card' } };
    deliver(${JSON.stringify(card)}); until(() => shown().confirm)`);
  assert.deepEqual((await shown(page)).modes, ['确认发布']);

  await click(page, 'confirm');
  await page.evaluate('until(() => shown().error && !shown().confirmDisabled)');
  assert.equal((await shown(page)).error, '本地工作区暂忙，尚未提交，可以在本卡片重试。');
  assert.deepEqual((await page.evaluate('host.calls')).map((c) => c.name), ['artifact_mark_task_submit_dispatched']);

  await page.evaluate(`host.answers.artifact_mark_task_submit_dispatched.structuredContent = {
      schema_version: 'morvane.task-submit-dispatch/v1', status: 'dispatched', next_action: 'commit_task_submit', comment_mode: 'submit_only' };
    host.answers.artifact_commit_submit_task_output = { content: [], structuredContent: { status: 'submitted', summary_comment_status: 'added' } }`);
  await click(page, 'confirm');
  await page.evaluate('until(() => shown().heading === "操作已完成")');
  const calls = await page.evaluate('host.calls');
  assert.deepEqual(calls.map((c) => c.name), [
    'artifact_mark_task_submit_dispatched', 'artifact_mark_task_submit_dispatched', 'artifact_commit_submit_task_output']);
  assert.equal(calls[2].arguments.comment_mode, 'submit_only');
  assert.equal((await shown(page)).description, '产出物已提交，并已发布 AI 摘要评论。');
});

test('cancel calls no tool', async () => {
  const page = await openCard();
  await page.evaluate(`deliver(${JSON.stringify(createCard)}); until(() => shown().cancel)`);
  await click(page, 'cancel');
  await page.evaluate('until(() => shown().heading === "已取消")');
  const view = await shown(page);
  assert.equal(view.description, '没有执行这次操作。');
  assert.equal(view.confirm, null);
  assert.equal(view.cancel, null);
  assert.deepEqual(await page.evaluate('host.calls'), []);
});

// Each Chinese character of the card's labels drawn in the label's own font, compared with what
// that font draws for a code point no font has a glyph for: a character drawn the same is a
// missing-glyph box, which a machine without a Chinese font shows instead of the text.
const missingGlyphs = `(ids) => {
  const doc = document.getElementById('card').contentDocument;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const draw = (text) => {
    context.clearRect(0, 0, 64, 64);
    context.fillText(text, 4, 4);
    return context.getImageData(0, 0, 64, 64).data.join();
  };
  const boxes = [];
  for (const id of ids) {
    const element = doc.getElementById(id);
    const style = doc.defaultView.getComputedStyle(element);
    context.font = [style.fontStyle, style.fontWeight, style.fontSize, style.fontFamily].join(' ');
    context.textBaseline = 'top';
    const missing = draw('\\u0378');
    for (const c of element.textContent) if (/\\p{Script=Han}/u.test(c) && draw(c) === missing) boxes.push(c);
  }
  return boxes;
}`;

test('the Chinese labels are drawn as text, not as missing-glyph boxes', async () => {
  const page = await openCard();
  await page.evaluate(`deliver(${JSON.stringify(createCard)}); until(() => shown().confirm)`);
  assert.deepEqual(await page.evaluate(`(${missingGlyphs})(['confirm', 'cancel'])`), []);
  assert.deepEqual(page.errors, []);
});
