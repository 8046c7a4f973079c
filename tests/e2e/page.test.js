// The console page in Chromium with the console's replies and the relay played by the test:
// the cases that the real program seldom or never produces (failed starts, replies that are not
// JSON, transfers out of order, message layouts, keys without a message, no media recorder).
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const PAGE = fs.readFileSync(path.join(__dirname, '../../src/web/index.html'));
const ORIGIN = 'http://console.test';
const RELAY = 'ws://relay.test/';
const NOTE = 'The engineer only needs this code. City does not matter.';

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
});

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
const json = body => ({ contentType: 'application/json', body: JSON.stringify(body) + '\n' });
const notJSON = { status: 500, contentType: 'text/plain; charset=utf-8', body: 'missing page\n' };

// The viewer status line keeps only its latest text; the page records every text in __shown.
function recordViewerTexts() {
  window.__shown = [];
  document.addEventListener('DOMContentLoaded', () => {
    const line = document.getElementById('viewStatus');
    new MutationObserver(() => window.__shown.push(line.textContent)).observe(line, { childList: true });
  });
}

// Sends `messages` from the fake relay, then an error message as a marker, and returns the
// viewer texts that the messages left, once the page has handled them all.
let markers = 0;
async function relayTexts(page, relay, messages) {
  const marker = `marker ${++markers}`;
  await page.evaluate(() => { window.__shown = []; });
  for (const m of messages) relay.ws.send(m);
  relay.ws.send(JSON.stringify({ type: 'error', message: marker }));
  await page.waitForFunction(marker => window.__shown.at(-1) === marker, marker);
  return (await page.evaluate(() => window.__shown)).slice(0, -1);
}

// Opens the page with the console's four routes answered by `replies` (each a function of the
// request, returning what route.fulfill takes, or a promise of it). Every request is recorded.
async function openConsole(replies = {}, init) {
  const context = await browser.newContext({ acceptDownloads: true });
  await context.addInitScript(recordViewerTexts);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.requests = [];
  page.downloads = [];
  page.on('download', d => page.downloads.push(d));
  const defaults = {
    '/api/status': () => json({ address: '', code: '------', relay: '', status: '' }),
    '/api/help': () => json({ code: '------', status: 'Connecting...' }),
    '/api/stop': () => json({ status: 'Stopped.' }),
    '/api/send-file': () => json({ status: 'File sent to support.' }),
  };
  await page.route(ORIGIN + '/**', async route => {
    const request = route.request();
    const { pathname } = new URL(request.url());
    page.requests.push({ path: pathname, method: request.method(), headers: request.headers(),
      body: request.postDataBuffer() });
    if (pathname === '/') return route.fulfill({ contentType: 'text/html; charset=utf-8', body: PAGE });
    const reply = replies[pathname] || defaults[pathname];
    if (!reply) return route.fulfill({ status: 404, body: '' });
    return route.fulfill(await reply(request));
  });
  await page.goto(ORIGIN + '/');
  return page;
}

const text = (page, id) => page.textContent('#' + id);
const waitText = (page, id, expected) => page.waitForFunction(([id, expected]) =>
  document.getElementById(id).textContent === expected, [id, expected]);
const requestsTo = (page, p) => page.requests.filter(r => r.path === p);

// A relay played by the test; `relay.got` holds the page's messages as the texts it sent.
async function connectToFakeRelay(page, code = '123456') {
  const relay = { got: [] };
  await page.routeWebSocket(RELAY, ws => {
    relay.ws = ws;
    ws.onMessage(message => relay.got.push(message));
  });
  await page.fill('#server', `  ${RELAY}  `);
  await page.fill('#techCode', code);
  await page.click('#view');
  await page.waitForFunction(() => viewSocket && viewSocket.readyState === WebSocket.OPEN);
  await until(() => relay.got.length === 1);
  return relay;
}

async function until(probe, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!probe()) {
    if (Date.now() > end) throw new Error('timed out');
    await sleep(20);
  }
}

test('customer card: the help request, failed starts and polls that bring no code', async () => {
  let status = { address: 'ws://10.0.0.5:8765', code: '123456', relay: '', status: 'Waiting for support.' };
  let help = () => json({ address: 'ws://10.0.0.5:8765', code: '123456', status: 'Waiting for support.' });
  const page = await openConsole({ '/api/status': () => json(status), '/api/help': r => help(r) });

  // The automatic Start sends the field's first value, compact, as JSON.
  await until(() => requestsTo(page, '/api/help').length === 1);
  const [first] = requestsTo(page, '/api/help');
  assert.equal(first.method, 'POST');
  assert.equal(first.headers['content-type'], 'application/json');
  assert.equal(first.body.toString(), '{"server":"ws://127.0.0.1:8765"}');
  await waitText(page, 'code', '123456');
  assert.equal(await text(page, 'addr'), NOTE);

  // The session ends by itself: polls without a code leave the code box and the note alone.
  status = { address: '', code: '------', relay: '', status: 'Could not connect. Press Start again.' };
  await waitText(page, 'helpStatus', 'Could not connect. Press Start again.');
  assert.equal(await text(page, 'code'), '123456');

  // A failed Start puts the placeholder back but keeps the note; the field goes untrimmed.
  status = { address: '', code: '------', relay: '', status: '' };
  help = () => json({ code: '------', status: 'Could not connect. Press Start again.' });
  await page.fill('#server', ' ws://relay.test:1 ');
  await page.click('#help');
  await waitText(page, 'code', '------');
  assert.equal(await text(page, 'helpStatus'), 'Could not connect. Press Start again.');
  assert.equal(await text(page, 'addr'), NOTE);
  assert.equal(requestsTo(page, '/api/help').at(-1).body.toString(), '{"server":" ws://relay.test:1 "}');

  // A reply that is not JSON ends the step: "Connecting..." stays while polls bring no text.
  help = () => notJSON;
  await page.click('#help');
  await until(() => requestsTo(page, '/api/help').length === 3);
  await sleep(1300);
  assert.equal(await text(page, 'helpStatus'), 'Connecting...');

  // A poll that names a relay overwrites the server field.
  status = { address: '', code: '------', relay: 'wss://relay.quarnell.example', status: '' };
  await page.waitForFunction(() => document.getElementById('server').value === 'wss://relay.quarnell.example');
  await page.context().close();
});

test('customer card: each choice in the file picker is uploaded, also the same file again', async () => {
  const replies = [json({ status: 'File sent to support.' }), json({ status: '' }), notJSON];
  const page = await openConsole({ '/api/send-file': () => replies.shift() });
  const file = { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('line one\nline two\n') };
  const expected = ['File sent to support.', 'File sent.', 'Sending file...'];
  for (let n = 1; n <= 3; n++) {
    await page.setInputFiles('#customerFile', file);
    await until(() => requestsTo(page, '/api/send-file').length === n);
    await waitText(page, 'helpStatus', expected[n - 1]);
    assert.equal(await page.evaluate(() => document.getElementById('customerFile').value), '');
  }
  for (const upload of requestsTo(page, '/api/send-file')) {
    assert.equal(upload.method, 'POST');
    assert.match(upload.headers['content-type'], /^multipart\/form-data; boundary=/);
    const body = upload.body.toString();
    assert.ok(body.includes('Content-Disposition: form-data; name="file"; filename="notes.txt"'), body);
    assert.ok(body.includes('\r\n\r\nline one\nline two\n\r\n'), body);
  }
  await page.context().close();
});

test('viewer: the hello and what each relay message shows', async () => {
  const page = await openConsole();
  const relay = await connectToFakeRelay(page);
  assert.deepEqual(relay.got, ['{"role":"tech","code":"123456"}']);
  const cases = [
    ['{"message":"Code not found","type":"error"}\n', ['Code not found']],
    ['{"status":"ok","type":"peer"}\n', ['Connected. Screen share is on.']],
    ['not JSON', []],
    ['{"message":"<b>Unknown role</b>","type":"error"}\n', ['<b>Unknown role</b>']],
    ['{"status":"left","type":"peer"}\n', ['Customer closed the app.']],
    ['{"status":"joined","type":"peer"}\n', []],
  ];
  for (const [message, shown] of cases) {
    assert.deepEqual(await relayTexts(page, relay, [message]), shown, message);
  }
  assert.equal(await page.evaluate(() => document.querySelectorAll('#viewStatus *').length), 0);
  await page.context().close();
});

test('viewer: files from the customer, in order, out of order and empty', async () => {
  const begin = (id, name) => ({ type: 'file-begin', id, name, size: 0, i: 0, data: '' });
  const chunk = (id, i, data) => ({ type: 'file-chunk', id, name: '', size: 0, i, data });
  const done = id => ({ type: 'file-done', id, name: '', size: 0, i: 0, data: '' });
  const cases = [
    { what: 'two chunks', messages: [begin('1', 'a.txt'), chunk('1', 0, 'aGVs'), chunk('1', 1, 'bG8='), done('1')],
      download: ['a.txt', 'hello'], texts: ['Receiving file a.txt', 'File downloaded.'] },
    { what: 'no chunk, no name', messages: [begin('2', ''), done('2')],
      download: ['file', ''], texts: ['Receiving file file', 'File downloaded.'] },
    { what: 'chunk 1 first', messages: [begin('3', 'b.txt'), chunk('3', 1, 'bG8='), chunk('3', 0, 'aGVs'), done('3')],
      download: null, texts: ['Receiving file b.txt', 'File transfer stopped. Send it again.'] },
    { what: 'number as text', messages: [begin('4', 'c.txt'), chunk('4', '0', 'aGVs'), done('4')],
      download: null, texts: ['Receiving file c.txt', 'File transfer stopped. Send it again.'] },
    { what: 'no begin', messages: [chunk('5', 0, 'aGVs'), done('5'), { type: 'file-ack', id: '5' }],
      download: null, texts: [] },
  ];
  const page = await openConsole();
  const relay = await connectToFakeRelay(page);
  for (const { what, messages, download, texts } of cases) {
    page.downloads.length = 0;
    assert.deepEqual(await relayTexts(page, relay, messages.map(m => JSON.stringify(m))), texts, what);
    if (download) {
      await until(() => page.downloads.length > 0);
      // The browser may add an extension to a name without one.
      assert.ok(page.downloads[0].suggestedFilename().startsWith(download[0]), what);
      assert.equal(fs.readFileSync(await page.downloads[0].path()).toString(), download[1], what);
    }
    await sleep(100);
    assert.equal(page.downloads.length, download ? 1 : 0, what);
  }
  await page.context().close();
});

test('viewer: a file to the customer goes in 192 KiB chunks, 30 ms apart, in its layout', async () => {
  const page = await openConsole();
  await page.setInputFiles('#techFile', { name: 'early.bin', mimeType: 'application/octet-stream',
    buffer: Buffer.from('x') });
  assert.equal(await text(page, 'viewStatus'), 'Connect with the code first.');

  const relay = await connectToFakeRelay(page);
  await page.evaluate(() => {
    const send = viewSocket.send;
    window.__sentAt = [];
    viewSocket.send = function (data) { window.__sentAt.push(performance.now()); return send.call(this, data); };
  });
  const bytes = Buffer.alloc(196608 + 1, 7);
  bytes[196608] = 0xff;
  await page.setInputFiles('#techFile', { name: 'two.bin', mimeType: 'application/octet-stream', buffer: bytes });
  await waitText(page, 'viewStatus',
    'File sent. It is saved in the customer Downloads/Quarnell folder. It is not opened.');
  const [, beginText, chunk0, chunk1, doneText] = relay.got;
  const id = JSON.parse(beginText).id;
  assert.match(id, /^[0-9a-z]{8}$/);
  assert.equal(beginText, `{"type":"file-begin","id":"${id}","name":"two.bin","size":196609}`);
  assert.equal(chunk0, `{"type":"file-chunk","id":"${id}","i":0,"data":"${bytes.subarray(0, 196608).toString('base64')}"}`);
  assert.equal(JSON.parse(chunk0).data.length, 262144);
  assert.equal(chunk1, `{"type":"file-chunk","id":"${id}","i":1,"data":"/w=="}`);
  assert.equal(doneText, `{"type":"file-done","id":"${id}"}`);
  const sentAt = await page.evaluate(() => window.__sentAt);
  assert.ok(sentAt[2] - sentAt[1] >= 29 && sentAt[3] - sentAt[2] >= 29, `sent at ${sentAt.join(', ')}`);
  assert.equal(relay.got.length, 5);

  relay.got.length = 0;
  await page.setInputFiles('#techFile', { name: 'empty', mimeType: 'text/plain', buffer: Buffer.alloc(0) });
  await until(() => relay.got.length === 3);
  await sleep(100);
  assert.deepEqual(relay.got.map(m => JSON.parse(m)).map(({ type, i, data, size }) => [type, i, data, size]),
    [['file-begin', undefined, undefined, 0], ['file-chunk', 0, '', undefined], ['file-done', undefined, undefined, undefined]]);
  await page.context().close();
});

test('viewer: which key presses become key messages', async () => {
  const page = await openConsole();
  const relay = await connectToFakeRelay(page);
  const cases = [
    ['Enter', 'enter'], ['Tab', 'tab'], ['Backspace', 'backspace'], ['Escape', 'esc'], [' ', 'space'],
    ['ArrowUp', 'up'], ['ArrowDown', 'down'], ['ArrowLeft', 'left'], ['ArrowRight', 'right'],
    ['Delete', 'delete'], ['é', 'é', false], ['"', '"', false],
    ['F5', null], ['Shift', null], ['Dead', null], ['\u{1F600}', null],
  ];
  await page.click('h2'); // the focus away from the fields
  await page.evaluate(keys => {
    for (const [key] of keys) window.dispatchEvent(new KeyboardEvent('keydown', { key }));
  }, cases);
  // Keys while a field or a file picker has the focus stay in the page.
  for (const field of ['#techCode', '#techFile']) {
    await page.focus(field);
    await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'x' })));
  }
  await sleep(200);
  const expected = cases.filter(([, name]) => name !== null)
    .map(([, key, special = true]) => ({ type: 'key', key, special }));
  assert.deepEqual(relay.got.slice(1).map(m => JSON.parse(m)), expected);
  assert.equal(relay.got[1], '{"type":"key","key":"enter","special":true}');
  await page.context().close();
});

test('viewer: an unreachable relay, an address that is none, and no media recorder', async () => {
  const page = await openConsole({}, () => { delete window.MediaRecorder; });
  await page.fill('#server', 'ws://127.0.0.1:9');
  await page.click('#view');
  await waitText(page, 'viewStatus', 'Server not reachable.');
  await page.fill('#server', 'ws://[::1');
  await page.click('#view');
  await sleep(300);
  assert.equal(await text(page, 'viewStatus'), 'Connecting...');
  await page.click('#record');
  assert.equal(await text(page, 'viewStatus'), 'This browser cannot save a recording. Use Chrome.');
  await page.context().close();
});
