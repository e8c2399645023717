import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { Browser } from './cdp.mjs';

// The browser and the host page of one test file, for the card page at `cardHtmlPath`: set up
// before its tests and removed after them. `openCard` opens a fresh page with the card loaded and
// initialized; `click` presses the card element with that id with a real mouse click.
export function cardHost(cardHtmlPath, view) {
  let browser;
  let dir;
  let hostUrl;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'morvane-card-'));
    const file = path.join(dir, 'host.html');
    writeFileSync(file, hostPage(readFileSync(cardHtmlPath, 'utf8'), view));
    hostUrl = pathToFileURL(file).href;
    browser = await Browser.launch(process.env.MORVANE_CHROMIUM);
  });
  after(async () => {
    try {
      await browser?.close();
    } finally {
      if (dir) rmSync(dir, { recursive: true, force: true });
    }
  });
  return {
    openCard: () => openHostPage(browser, hostUrl),
    click: clickCard,
  };
}

// Opens the host page at `url` in a new tab and waits until the card has been initialized.
export async function openHostPage(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  assert.equal(await page.evaluate('cardReady'), true);
  return page;
}

// A real mouse click at the centre of a card element.
export async function clickCard(page, id) {
  const { x, y } = await page.evaluate(`centre(${JSON.stringify(id)})`);
  await page.click(x, y);
}

// The test page that plays the MCP Apps host for a card page: it loads the page in a frame,
// answers `ui/initialize`, delivers tool inputs and results, records every `tools/call`,
// `ui/message` and `ui/open-link`, and answers tool calls with what the test has set up (held back
// until released, when asked). `view` is the source of a function from the card's document to
// what the card shows, which the test reads as window.shown().
export function hostPage(cardHtml, view) {
  // The card text goes into a script as JSON; "<" is escaped so it cannot close the script.
  const card = JSON.stringify(cardHtml).replace(/</g, '\\u003c');
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>card host</title>
<style>body{margin:0} iframe{border:0;width:480px;height:640px}</style></head>
<body><iframe id="card"></iframe>
<script>
const frame = document.getElementById('card');
const host = window.host = {
  log: [], calls: [], messages: [], links: [], sizes: 0, pwned: false,
  answers: {}, hold: false, held: [],
};
let markReady;
window.cardReady = new Promise((resolve) => { markReady = resolve; });
function send(message) { frame.contentWindow.postMessage(message, '*'); }
function answerCall(message) {
  const answer = host.answers[message.params.name];
  if (answer && answer.error) send({ jsonrpc: '2.0', id: message.id, error: answer.error });
  else send({ jsonrpc: '2.0', id: message.id, result: answer || { content: [{ type: 'text', text: 'no answer' }], isError: true } });
}
host.release = () => { for (const message of host.held.splice(0)) answerCall(message); };
window.addEventListener('message', (event) => {
  if (event.source !== frame.contentWindow) return;
  const message = event.data;
  host.log.push(message);
  switch (message.method) {
    case 'ui/initialize':
      send({ jsonrpc: '2.0', id: message.id, result: {
        protocolVersion: '2026-01-26', hostInfo: { name: 'card-test-host', version: '1.0.0' },
        hostCapabilities: {}, hostContext: { theme: 'dark' } } });
      break;
    case 'ui/notifications/initialized': markReady(true); break;
    case 'ui/notifications/size-changed': host.sizes++; break;
    case 'ui/message':
      host.messages.push(message.params);
      send({ jsonrpc: '2.0', id: message.id, result: {} });
      break;
    case 'ui/open-link':
      host.links.push(message.params.url);
      send({ jsonrpc: '2.0', id: message.id, result: {} });
      break;
    case 'tools/call':
      host.calls.push(message.params);
      if (host.hold) host.held.push(message); else answerCall(message);
      break;
  }
});
window.deliver = (result) => send({ jsonrpc: '2.0', method: 'ui/notifications/tool-result', params: result });
window.deliverInput = (args) => send({ jsonrpc: '2.0', method: 'ui/notifications/tool-input', params: { arguments: args } });
// What the card shows, read from its document.
window.shown = () => (${view})(frame.contentDocument);
// The centre of a card element in page coordinates, for a real mouse click.
window.centre = (id) => {
  const outer = frame.getBoundingClientRect();
  const inner = frame.contentDocument.getElementById(id).getBoundingClientRect();
  return { x: outer.left + inner.left + inner.width / 2, y: outer.top + inner.top + inner.height / 2 };
};
window.focusField = (id) => frame.contentDocument.getElementById(id).focus();
// Waits until a condition on the page holds; a bound against hanging, not a timing.
window.until = (check) => new Promise((resolve, reject) => {
  const deadline = Date.now() + 10000;
  (function poll() {
    let value;
    try { value = check(); } catch (error) { reject(error); return; }
    if (value) resolve(value);
    else if (Date.now() > deadline) reject(new Error('condition not reached: ' + check));
    else setTimeout(poll, 10);
  })();
});
frame.srcdoc = ${card};
</script></body></html>`;
}
