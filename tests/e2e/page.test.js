// The console page in Chromium with the console's replies and the relay played by the test:
// the cases that the real program seldom or never produces (failed starts, replies that are not
// JSON, transfers out of order, message layouts, keys without a message, no media recorder),
// and the viewer's input, views and frames in detail.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const WEB = path.join(__dirname, '../../src/web');
const ORIGIN = 'http://console.test';
const RELAY = 'ws://relay.test/';
const NOTE = 'The engineer only needs this code. City does not matter.';
const TYPES = { '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png' };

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

// The page's files from src/web/ as the console serves them: the page at "/", every other
// file by its path with the type of its extension.
function webFile(pathname) {
  const file = path.join(WEB, pathname === '/' ? 'index.html' : path.normalize(pathname));
  if (!file.startsWith(WEB + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return null;
  const type = pathname === '/' ? 'text/html; charset=utf-8' : TYPES[path.extname(file)];
  return { contentType: type || 'application/octet-stream', body: fs.readFileSync(file) };
}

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
// request, returning what route.fulfill takes, or a promise of it) and the page's files from
// src/web/. Every request is recorded. `options`: the viewport, and `clock` to install
// Playwright's clock before the page loads.
async function openConsole(replies = {}, init, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, viewport: options.viewport });
  await context.addInitScript(recordViewerTexts);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  if (options.clock) await page.clock.install();
  page.requests = [];
  page.downloads = [];
  page.on('download', d => page.downloads.push(d));
  page.errors = [];
  page.on('pageerror', e => page.errors.push(e));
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
    const reply = replies[pathname] || defaults[pathname];
    if (reply) return route.fulfill(await reply(request));
    const file = webFile(pathname);
    return route.fulfill(file || { status: 404, body: '' });
  });
  await page.goto(ORIGIN + '/');
  return page;
}

// Closes the page's context; no script error may have happened on it.
async function done(page) {
  await page.context().close();
  assert.deepEqual(page.errors.map(e => e.message), []);
}

const text = (page, id) => page.textContent('#' + id);
const waitText = (page, id, expected) => page.waitForFunction(([id, expected]) =>
  document.getElementById(id).textContent === expected, [id, expected]);
const requestsTo = (page, p) => page.requests.filter(r => r.path === p);
const viewerOpen = page => page.evaluate(async () => (await import('/app/viewer.js')).isOpen());
const dimmed = page => page.evaluate(() => document.getElementById('screenBox').classList.contains('dimmed'));

// A relay played by the test; `relay.got` holds the page's messages as the texts it sent,
// `relay.closed` tells whether the page closed its connection.
async function connectToFakeRelay(page, code = '123456') {
  const relay = { got: [], closed: false };
  await page.routeWebSocket(RELAY, ws => {
    relay.ws = ws;
    ws.onMessage(message => relay.got.push(message));
    ws.onClose(() => { relay.closed = true; });
  });
  await page.fill('#server', `  ${RELAY}  `);
  await page.fill('#techCode', code);
  await page.click('#view');
  await until(() => viewerOpen(page));
  await until(() => relay.got.length === 1);
  return relay;
}

// The relay's "ok": the viewer has joined.
async function join(page, relay) {
  relay.ws.send('{"status":"ok","type":"peer"}\n');
  await waitText(page, 'viewStatus', 'Connected. Screen share is on.');
}

// The page's messages after the hello (and from `from` on), as objects.
const sentSince = (relay, from = 1) => relay.got.slice(from).map(m => JSON.parse(m));

async function until(probe, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!(await probe())) {
    if (Date.now() > end) throw new Error('timed out');
    await sleep(20);
  }
}

// A JPEG of width × height made by the browser (a light quarter on a green ground).
const jpegs = new Map();
async function jpeg(page, width, height) {
  const key = `${width}x${height}`;
  if (!jpegs.has(key)) {
    const b64 = await page.evaluate(async ([w, h]) => {
      const canvas = new OffscreenCanvas(w, h);
      const g = canvas.getContext('2d');
      g.fillStyle = '#2a6';
      g.fillRect(0, 0, w, h);
      g.fillStyle = '#eee';
      g.fillRect(0, 0, w / 2, h / 2);
      const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg' })).arrayBuffer());
      let s = '';
      for (const b of bytes) s += String.fromCharCode(b);
      return btoa(s);
    }, [width, height]);
    jpegs.set(key, Buffer.from(b64, 'base64'));
  }
  return jpegs.get(key);
}

// Sends a frame from the relay and waits until the page shows it.
async function showFrame(page, relay, bytes) {
  const before = await page.evaluate(() => document.getElementById('screen').src);
  relay.ws.send(bytes);
  await page.waitForFunction(before => {
    const shown = document.getElementById('screen');
    return shown.src !== before && shown.naturalWidth > 0;
  }, before);
}

const rectOf = (page, selector) => page.evaluate(selector => {
  const r = document.querySelector(selector).getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height, right: r.right, bottom: r.bottom };
}, selector);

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
  await done(page);
});

test('customer card: the polled relay fills the server field until the person edits it', async () => {
  let relay = 'wss://one.example';
  const page = await openConsole({ '/api/status': () => json({ address: '', code: '------', relay, status: '' }) });
  const server = () => page.inputValue('#server');
  await page.waitForFunction(() => document.getElementById('server').value === 'wss://one.example');

  // Not while the field has the focus; again once it has lost it, untouched.
  await page.focus('#server');
  relay = 'wss://two.example';
  const polls = requestsTo(page, '/api/status').length;
  await until(() => requestsTo(page, '/api/status').length >= polls + 2);
  await sleep(100);
  assert.equal(await server(), 'wss://one.example');
  await page.click('h2');
  await page.waitForFunction(() => document.getElementById('server').value === 'wss://two.example');

  // Typed into, never again, with or without the focus.
  await page.fill('#server', 'ws://mine.example:1');
  await page.click('h2');
  relay = 'wss://three.example';
  await sleep(1300);
  assert.equal(await server(), 'ws://mine.example:1');
  await done(page);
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
  await done(page);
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
    ['{"status":"joined","type":"peer"}\n', []],
    // A notice is told by its status alone, whatever its kind.
    ['{"status":"ok","type":"constructor"}\n', ['Connected. Screen share is on.']],
    ['{"status":"ok"}\n', ['Connected. Screen share is on.']],
    ['{"status":"toString","type":"peer"}\n', []],
  ];
  for (const [message, shown] of cases) {
    assert.deepEqual(await relayTexts(page, relay, [message]), shown, message);
  }
  assert.equal(await page.evaluate(() => document.querySelectorAll('#viewStatus *').length), 0);
  await done(page);
});

test('viewer: files from the customer, in order, out of order and empty', async () => {
  const begin = (id, name, size = 0) => ({ type: 'file-begin', id, name, size, i: 0, data: '' });
  const chunk = (id, i, data) => ({ type: 'file-chunk', id, name: '', size: 0, i, data });
  const end = id => ({ type: 'file-done', id, name: '', size: 0, i: 0, data: '' });
  const cases = [
    { what: 'two chunks', messages: [begin('1', 'a.txt'), chunk('1', 0, 'aGVs'), chunk('1', 1, 'bG8='), end('1')],
      download: ['a.txt', 'hello'], texts: ['Receiving file a.txt', 'File downloaded.'] },
    { what: 'no chunk, no name', messages: [begin('2', ''), end('2')],
      download: ['file', ''], texts: ['Receiving file file', 'File downloaded.'] },
    { what: 'chunk 1 first', messages: [begin('3', 'b.txt'), chunk('3', 1, 'bG8='), chunk('3', 0, 'aGVs'), end('3')],
      download: null, texts: ['Receiving file b.txt', 'File transfer stopped. Send it again.'] },
    { what: 'number as text', messages: [begin('4', 'c.txt'), chunk('4', '0', 'aGVs'), end('4')],
      download: null, texts: ['Receiving file c.txt', 'File transfer stopped. Send it again.'] },
    { what: 'no begin', messages: [chunk('5', 0, 'aGVs'), end('5'), { type: 'file-ack', id: '5' }],
      download: null, texts: [] },
    // With a size announced, the progress after each chunk: 3 of 5 bytes, then all.
    { what: 'progress', messages: [begin('6', 'p.txt', 5), chunk('6', 0, 'aGVs'), chunk('6', 1, 'bG8='), end('6')],
      download: ['p.txt', 'hello'],
      texts: ['Receiving file p.txt', 'Receiving file p.txt 60%', 'Receiving file p.txt 100%', 'File downloaded.'] },
    // More bytes than announced: never beyond 100%.
    { what: 'more than announced', messages: [begin('7', 'q.txt', 2), chunk('7', 0, 'aGVs'), chunk('7', 1, 'bG8='), end('7')],
      download: ['q.txt', 'hello'],
      texts: ['Receiving file q.txt', 'Receiving file q.txt 100%', 'Receiving file q.txt 100%', 'File downloaded.'] },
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
  await done(page);
});

test('viewer: a file to the customer goes in 192 KiB chunks, 30 ms apart, in its layout', async () => {
  const page = await openConsole();
  await page.setInputFiles('#techFile', { name: 'early.bin', mimeType: 'application/octet-stream',
    buffer: Buffer.from('x') });
  assert.equal(await text(page, 'viewStatus'), 'Connect with the code first.');

  const relay = await connectToFakeRelay(page);
  await page.evaluate(() => {
    const send = WebSocket.prototype.send;
    window.__sentAt = [];
    WebSocket.prototype.send = function (data) { window.__sentAt.push(performance.now()); return send.call(this, data); };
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
  await done(page);
});

test('viewer: keys go to the customer only while the picture has the focus, mapped by a table', async () => {
  const page = await openConsole();
  const relay = await connectToFakeRelay(page);
  const key = (k, special) => ({ type: 'key', key: k, special });
  const shortcut = (k, special, { ctrl = false, alt = false, shift = false, meta = false }) =>
    ({ type: 'shortcut', key: k, special, ctrl, alt, shift, meta });
  const cases = [
    [{ key: 'a', ctrlKey: true }, shortcut('a', false, { ctrl: true })],
    [{ key: 'T', ctrlKey: true, shiftKey: true }, shortcut('t', false, { ctrl: true, shift: true })],
    [{ key: 'Tab', altKey: true }, shortcut('tab', true, { alt: true })],
    [{ key: 'r', metaKey: true }, shortcut('r', false, { meta: true })],
    [{ key: 'F4', altKey: true }, shortcut('f4', true, { alt: true })],
    [{ key: 'Tab', shiftKey: true }, shortcut('tab', true, { shift: true })],
    [{ key: 'ArrowLeft', shiftKey: true }, shortcut('left', true, { shift: true })],
    [{ key: 'F5' }, key('f5', true)],
    [{ key: 'F12' }, key('f12', true)],
    [{ key: 'Home' }, key('home', true)],
    [{ key: 'PageDown' }, key('pagedown', true)],
    [{ key: 'Insert' }, key('insert', true)],
    // AltGr: alone (X11) and as Ctrl+Alt (Windows), the character itself.
    [{ key: '€', modifierAltGraph: true }, key('€', false)],
    [{ key: '@', modifierAltGraph: true, ctrlKey: true, altKey: true }, key('@', false)],
    [{ key: 'é' }, key('é', false)],
    [{ key: 'A', shiftKey: true }, key('A', false)],
    [{ key: 'Enter' }, key('enter', true)],
    [{ key: ' ' }, key('space', true)],
    [{ key: 'Escape' }, key('esc', true)],
    [{ key: 'Backspace' }, key('backspace', true)],
    [{ key: 'Shift', shiftKey: true }, null],
    [{ key: 'Control', ctrlKey: true }, null],
    [{ key: 'Meta', metaKey: true }, null],
    [{ key: 'AltGraph', modifierAltGraph: true }, null],
    [{ key: 'Dead' }, null],
    [{ key: 'Unidentified' }, null],
    [{ key: 'Process' }, null],
    [{ key: 'F13' }, null],
    [{ key: '\u{1F600}' }, null],
  ];
  // Not focused: nothing is sent and nothing is prevented, wherever the key goes.
  await page.click('h2');
  const unfocused = await page.evaluate(inits => inits.map(init => {
    const box = document.getElementById('screenBox');
    return [box, document, window].map(target =>
      target.dispatchEvent(new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true })));
  }), cases.map(([init]) => init));
  assert.ok(unfocused.flat().every(notPrevented => notPrevented));
  await sleep(100);
  assert.deepEqual(relay.got.length, 1);

  await page.focus('#screenBox');
  for (const [init, expected] of cases) {
    const prevented = await page.evaluate(init => !document.getElementById('screenBox').dispatchEvent(
      new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true })), init);
    assert.equal(prevented, expected !== null, JSON.stringify(init));
  }
  await until(() => relay.got.length === 1 + cases.filter(([, m]) => m).length);
  assert.deepEqual(sentSince(relay), cases.map(([, m]) => m).filter(Boolean));
  // The layouts, key for key.
  assert.ok(relay.got.includes('{"type":"key","key":"enter","special":true}'));
  assert.ok(relay.got.includes('{"type":"shortcut","key":"t","special":false,"ctrl":true,"alt":false,"shift":true,"meta":false}'));

  // Real key presses: Tab and Space stay with the picture; a click elsewhere ends it.
  relay.got.length = 1;
  await page.click('#screenBox');
  for (const k of ['Tab', 'Space', 'x', 'Shift+Tab']) await page.keyboard.press(k);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'screenBox');
  await page.click('h2');
  await page.keyboard.press('y');
  await page.focus('#typeText');
  await page.keyboard.press('z');
  await sleep(100);
  assert.deepEqual(sentSince(relay), [key('tab', true), key('space', true), key('x', false),
    shortcut('tab', true, { shift: true })]);
  assert.equal(await page.inputValue('#typeText'), 'z');
  await done(page);
});

test('viewer: the keys menu and Type text', async () => {
  const page = await openConsole();
  await page.fill('#typeText', 'early');
  await page.click('#typeSend');
  assert.equal(await text(page, 'viewStatus'), 'Connect with the code first.');
  assert.equal(await page.inputValue('#typeText'), 'early');

  const relay = await connectToFakeRelay(page);
  const menu = ['Alt+Tab', 'Windows key', 'Ctrl+Esc', 'Win+R', 'Alt+F4', 'Ctrl+Shift+Esc'];
  for (const name of menu) {
    await page.click('#keysMenu summary');
    await page.click(`#keysMenu button:text-is("${name}")`);
  }
  await until(() => relay.got.length === 1 + menu.length);
  const s = (k, special, ctrl, alt, shift, meta) =>
    `{"type":"shortcut","key":"${k}","special":${special},"ctrl":${ctrl},"alt":${alt},"shift":${shift},"meta":${meta}}`;
  assert.deepEqual(relay.got.slice(1), [
    s('tab', true, false, true, false, false),
    s('', false, false, false, false, true),
    s('esc', true, true, false, false, false),
    s('r', false, false, false, false, true),
    s('f4', true, false, true, false, false),
    s('esc', true, true, false, true, false),
  ]);

  // One key message per character (code point); the field empties. Enter in the field types too.
  relay.got.length = 1;
  await page.fill('#typeText', 'aé\u{1F600}\tB');
  await page.click('#typeSend');
  assert.equal(await page.inputValue('#typeText'), '');
  await page.fill('#typeText', 'x');
  await page.press('#typeText', 'Enter');
  await until(() => relay.got.length === 7);
  assert.deepEqual(relay.got.slice(1), ['{"type":"key","key":"a","special":false}',
    '{"type":"key","key":"é","special":false}', '{"type":"key","key":"\u{1F600}","special":false}',
    '{"type":"key","key":"tab","special":true}', '{"type":"key","key":"B","special":false}',
    '{"type":"key","key":"x","special":false}']);
  // A text field holds no line feed; a pasted one would go as Enter.
  const lines = await page.evaluate(async () =>
    (await import('/app/keyboard_input.js')).typedTextMessages('a\r\nb'));
  assert.deepEqual(lines, [{ type: 'key', key: 'a', special: false }, { type: 'key', key: 'enter', special: true },
    { type: 'key', key: 'b', special: false }]);
  await done(page);
});

test('viewer: the mouse over the picture in Fit and 1:1, as fractions of the picture', async () => {
  const page = await openConsole({}, () => {
    window.__menus = [];
    window.addEventListener('contextmenu', e => window.__menus.push(e.defaultPrevented));
  }, { viewport: { width: 1280, height: 800 } });
  const relay = await connectToFakeRelay(page);
  await join(page, relay);

  // Before the first frame: nothing, whatever the mouse does.
  const box = await rectOf(page, '#screenBox');
  await page.mouse.move(box.left + 50, box.top + 50);
  await page.mouse.click(box.left + 60, box.top + 60);
  await page.mouse.wheel(0, 300);
  await sleep(100);
  assert.equal(relay.got.length, 1);

  await showFrame(page, relay, await jpeg(page, 400, 200));
  const at = (r, fx, fy) => [Math.round(r.left + r.width * fx), Math.round(r.top + r.height * fy)];
  const fraction = (r, [cx, cy]) => [(cx - r.left) / r.width, (cy - r.top) / r.height];
  const mouse = ([x, y], button, action) => JSON.stringify({ type: 'mouse', x, y, button, action });
  const pointer = ([x, y]) => JSON.stringify({ type: 'pointer', x, y });
  const wheel = ([x, y], dx, dy) => JSON.stringify({ type: 'wheel', x, y, dx, dy });

  // A drag with the left button that ends beyond the picture, in Fit.
  let r = await rectOf(page, '#screen');
  assert.ok(r.width > 400, `Fit scales the picture up to the room it has: ${r.width}`);
  const p1 = at(r, 0.25, 0.5);
  const p2 = at(r, 0.75, 0.8);
  const outside = [Math.round(r.right + 40), Math.round(r.bottom + 30)];
  await page.mouse.move(...p1);
  await sleep(50);
  await page.mouse.down();
  await page.mouse.move(...p2);
  await sleep(50);
  await page.mouse.move(...outside);
  await sleep(50);
  await page.mouse.up();
  await until(() => relay.got.length === 6);
  assert.deepEqual(relay.got.slice(1), [pointer(fraction(r, p1)), mouse(fraction(r, p1), 'left', 'down'),
    pointer(fraction(r, p2)), pointer([1, 1]), mouse([1, 1], 'left', 'up')]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'screenBox');

  // The right button, its menu kept from the page; the middle button sends nothing.
  relay.got.length = 1;
  await page.mouse.move(...p2);
  await sleep(50);
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  await page.mouse.down({ button: 'middle' });
  await page.mouse.up({ button: 'middle' });
  // The wheel: 100 pixels a notch, down and right positive.
  await page.mouse.wheel(0, 200);
  await page.mouse.wheel(-100, -100);
  await until(() => relay.got.length === 6);
  await sleep(100);
  assert.deepEqual(relay.got.slice(1), [pointer(fraction(r, p2)), mouse(fraction(r, p2), 'right', 'down'),
    mouse(fraction(r, p2), 'right', 'up'), wheel(fraction(r, p2), 0, 2), wheel(fraction(r, p2), -1, -1)]);
  assert.deepEqual(await page.evaluate(() => window.__menus), [true]);
  assert.equal(await page.evaluate(() => window.scrollY > 0), true, 'scrolled to the screen card');
  const scrollY = await page.evaluate(() => window.scrollY);

  // 1:1 with a picture larger than the room: the box scrolls, the fractions follow.
  await showFrame(page, relay, await jpeg(page, 1920, 1080));
  await page.click('#actualView');
  assert.deepEqual(await page.evaluate(() => ['fitView', 'actualView', 'fullView'].map(id =>
    document.getElementById(id).getAttribute('aria-pressed'))), ['false', 'true', 'false']);
  await page.evaluate(() => document.getElementById('screenBox').scrollTo(300, 200));
  relay.got.length = 1;
  r = await rectOf(page, '#screen');
  const b = await rectOf(page, '#screenBox');
  assert.deepEqual([r.width, r.height], [1920, 1080]);
  assert.ok(b.width < 1920 && b.height < 1080, JSON.stringify(b));
  const p3 = [Math.round(b.left + 100), Math.round(b.top + 50)];
  await page.mouse.click(...p3);
  await until(() => relay.got.length >= 3);
  await sleep(100);
  const f3 = fraction(r, p3);
  assert.ok(Math.abs(f3[0] - (p3[0] - b.left + 300) / 1920) < 1e-9);
  assert.deepEqual(relay.got.slice(1).filter(m => m.includes('"mouse"')),
    [mouse(f3, 'left', 'down'), mouse(f3, 'left', 'up')]);
  // The wheel over the picture scrolls neither the page nor the box.
  await page.mouse.wheel(0, 100);
  await sleep(100);
  assert.deepEqual(await page.evaluate(() => [window.scrollY, document.getElementById('screenBox').scrollTop]),
    [scrollY, 200]);
  await done(page);
});

test('viewer: the wheel in whole notches per delta mode, the rest kept', async () => {
  const page = await openConsole();
  const relay = await connectToFakeRelay(page);
  await join(page, relay);
  await showFrame(page, relay, await jpeg(page, 200, 100));
  // One after another: each row's events, then the notches they send (none: no message).
  const rows = [
    [[[0, 0, 100]], [[0, 1]]],
    [[[0, 0, 40], [0, 0, 40], [0, 0, 40]], [[0, 1]]],
    [[[0, 0, 80]], [[0, 1]]], // with the 20 left over
    [[[0, 0, -250]], [[0, -2]]],
    [[[0, 0, -50]], [[0, -1]]],
    [[[0, 300, 0]], [[3, 0]]],
    [[[1, 0, 1], [1, 0, 1], [1, 0, 1]], [[0, 1]]], // lines: 3 a notch
    [[[1, 0, -6]], [[0, -2]]],
    [[[2, 0, 1]], [[0, 1]]], // pages: 1 a notch
    [[[2, -2, 0]], [[-2, 0]]],
  ];
  for (const [events, notches] of rows) {
    const from = relay.got.length;
    const prevented = await page.evaluate(events => {
      const box = document.getElementById('screenBox');
      const r = document.getElementById('screen').getBoundingClientRect();
      return events.map(([deltaMode, deltaX, deltaY]) => !box.dispatchEvent(new WheelEvent('wheel', {
        deltaMode, deltaX, deltaY, clientX: r.left + r.width / 2, clientY: r.top + r.height / 4,
        bubbles: true, cancelable: true })));
    }, events);
    assert.ok(prevented.every(Boolean));
    await sleep(50);
    const sent = sentSince(relay, from);
    assert.deepEqual(sent.map(m => [m.dx, m.dy]), notches, JSON.stringify(events));
    for (const m of sent) assert.deepEqual(Object.keys(m), ['type', 'x', 'y', 'dx', 'dy']);
    // A wheel event's position is in whole pixels.
    for (const m of sent) assert.ok(Math.abs(m.x - 0.5) < 0.01 && Math.abs(m.y - 0.25) < 0.01, JSON.stringify(m));
  }
  await done(page);
});

test('viewer: pointer moves at most one per 33 ms, the last one always sent', async () => {
  const page = await openConsole();
  const relay = await connectToFakeRelay(page);
  await join(page, relay);
  await showFrame(page, relay, await jpeg(page, 200, 100));
  // 100 moves in four bursts 30 ms apart, from left to right along the middle.
  const last = await page.evaluate(async () => {
    const box = document.getElementById('screenBox');
    const r = document.getElementById('screen').getBoundingClientRect();
    let n = 0;
    for (let burst = 0; burst < 4; burst++) {
      for (let i = 0; i < 25; i++, n++) {
        box.dispatchEvent(new PointerEvent('pointermove', { clientX: r.left + r.width * n / 99,
          clientY: r.top + r.height / 2, pointerId: 1, pointerType: 'mouse', button: -1, buttons: 0, bubbles: true }));
      }
      await new Promise(resolve => setTimeout(resolve, 30));
    }
    return [(r.left + r.width - r.left) / r.width, 0.5];
  });
  await sleep(150);
  const moves = sentSince(relay);
  assert.ok(moves.length >= 2 && moves.length <= 5, `${moves.length} moves`);
  assert.ok(moves.every(m => m.type === 'pointer'));
  assert.deepEqual([moves.at(-1).x, moves.at(-1).y], last);
  await done(page);
});

test('viewer: keep-alive every 20 s while the connection is open', async () => {
  const page = await openConsole({}, null, { clock: true });
  const relay = await connectToFakeRelay(page);
  // A second ahead of the page's clock, so that a slow machine cannot have passed it already.
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  const keepAlives = () => relay.got.filter(m => m === '{"type":"keepalive"}').length;
  await page.clock.runFor(18000);
  await sleep(50);
  assert.equal(keepAlives(), 0);
  await page.clock.runFor(2500);
  await until(() => keepAlives() === 1);
  await page.clock.runFor(60000);
  await until(() => keepAlives() === 4);
  // Closed, no more.
  await page.click('#disconnect');
  await page.clock.runFor(60000);
  await sleep(50);
  assert.equal(keepAlives(), 4);
  await done(page);
});

test('viewer: how a connection ends: Disconnect, the relay, an error, the customer', async () => {
  const cases = [
    { what: 'Disconnect', joined: true, end: (page) => page.click('#disconnect'),
      text: 'Disconnected.', dimmed: true },
    { what: 'the relay closes', joined: true, end: (page, relay) => relay.ws.close(),
      text: 'Connection to the customer ended.', dimmed: true },
    { what: 'the relay drops the connection', joined: true, end: (page, relay) => relay.ws.close({ code: 1011 }),
      text: 'Connection to the customer ended.', dimmed: true },
    { what: 'an error, then the close', joined: false,
      end: (page, relay) => { relay.ws.send('{"message":"Code not found","type":"error"}\n'); relay.ws.close(); },
      text: 'Code not found', dimmed: false },
    { what: 'the customer left', joined: true, end: (page, relay) => relay.ws.send('{"status":"left","type":"peer"}\n'),
      text: 'Customer closed the app.', dimmed: true },
  ];
  const page = await openConsole();
  for (const { what, joined, end, text: expected, dimmed: dim } of cases) {
    const relay = await connectToFakeRelay(page);
    assert.equal(await dimmed(page), false, what);
    if (joined) {
      await join(page, relay);
      await showFrame(page, relay, await jpeg(page, 200, 100));
    }
    await end(page, relay);
    await until(async () => !(await viewerOpen(page)));
    await until(() => relay.closed);
    await sleep(100);
    assert.equal(await text(page, 'viewStatus'), expected, what);
    assert.equal(await dimmed(page), dim, what);
    // Ended, the picture takes no input.
    relay.got.length = 0;
    await page.mouse.click(...Object.values(await page.evaluate(() => {
      const r = document.getElementById('screenBox').getBoundingClientRect();
      return [r.left + 10, r.top + 10];
    })));
    await sleep(50);
    assert.deepEqual(relay.got, [], what);
    await page.unrouteAll();
  }
  await done(page);
});

test('viewer: Fit shows the whole remote screen in the window, 1:1 and full screen', async () => {
  const page = await openConsole({}, null, { viewport: { width: 1280, height: 800 } });
  const relay = await connectToFakeRelay(page);
  await join(page, relay);
  await showFrame(page, relay, await jpeg(page, 1920, 1080));
  const pressed = () => page.evaluate(() => ['fitView', 'actualView', 'fullView'].map(id =>
    document.getElementById(id).getAttribute('aria-pressed')));
  // Inside the window, its aspect kept, the picture's box no larger than the picture.
  const fitsIn = async (width, height, what) => {
    const r = await rectOf(page, '#screen');
    const b = await rectOf(page, '#screenBox');
    assert.ok(r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height, `${what}: ${JSON.stringify(r)}`);
    assert.ok(Math.abs(r.width / r.height - 1920 / 1080) < 0.01, `${what}: ${r.width} × ${r.height}`);
    assert.deepEqual([b.width, b.height], [r.width, r.height], what);
    return r;
  };
  assert.deepEqual(await pressed(), ['true', 'false', 'false']);
  const fit = await fitsIn(1280, 800, 'Fit');
  assert.ok(fit.height > 400, `Fit uses the room it has: ${fit.height}`);

  await page.setViewportSize({ width: 900, height: 600 });
  await page.evaluate(() => document.getElementById('screenCard').scrollIntoView());
  await until(async () => (await rectOf(page, '#screen')).right <= 900);
  await fitsIn(900, 600, 'Fit in a smaller window');

  await page.click('#actualView');
  assert.deepEqual(await pressed(), ['false', 'true', 'false']);
  const actual = await rectOf(page, '#screen');
  assert.deepEqual([actual.width, actual.height], [1920, 1080]);
  assert.ok(await page.evaluate(() => {
    const box = document.getElementById('screenBox');
    return box.scrollWidth > box.clientWidth && box.scrollHeight > box.clientHeight;
  }));

  // Full screen: the screen card alone, the picture fitted; leaving it returns to 1:1.
  await page.click('#fullView');
  await page.waitForFunction(() => document.fullscreenElement === document.getElementById('screenCard'));
  await until(async () => (await pressed())[2] === 'true');
  const screen = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
  await fitsIn(screen[0], screen[1], 'Full screen');
  await page.evaluate(() => document.exitFullscreen());
  await until(async () => (await pressed())[1] === 'true');
  assert.deepEqual((await rectOf(page, '#screen')).width, 1920);
  await page.click('#fitView');
  await fitsIn(900, 600, 'Fit again');
  await done(page);
});

test('viewer: the frame size and rate line', async () => {
  const page = await openConsole();
  const relay = await connectToFakeRelay(page);
  await join(page, relay);
  assert.equal(await text(page, 'frameInfo'), '');
  const frame = await jpeg(page, 320, 180);
  for (let i = 0; i < 12; i++) {
    relay.ws.send(frame);
    await sleep(200);
  }
  assert.equal(await text(page, 'frameInfo'), '320 \u00d7 180, 5 fps');
  await done(page);
});

test('viewer: frames leave no object URL behind, and a bad frame keeps the last good one', async () => {
  const page = await openConsole({}, () => {
    const live = new Set();
    window.__urls = { live, created: 0 };
    const create = URL.createObjectURL;
    const revoke = URL.revokeObjectURL;
    URL.createObjectURL = object => {
      const url = create.call(URL, object);
      live.add(url);
      window.__urls.created += 1;
      return url;
    };
    URL.revokeObjectURL = url => {
      live.delete(url);
      return revoke.call(URL, url);
    };
  });
  const relay = await connectToFakeRelay(page);
  await join(page, relay);
  const small = await jpeg(page, 160, 90);
  for (let i = 0; i < 199; i++) relay.ws.send(small);
  relay.ws.send(await jpeg(page, 320, 180));
  await page.waitForFunction(() => document.getElementById('screen').naturalWidth === 320);
  const urls = () => page.evaluate(() => ({ live: [...window.__urls.live], created: window.__urls.created,
    shown: document.getElementById('screen').src, count: document.querySelectorAll('img#screen').length }));
  let now = await urls();
  assert.deepEqual(now.live, [now.shown]);
  assert.ok(now.created <= 200, `${now.created} URLs`);
  assert.equal(now.count, 1);
  assert.equal(await page.getAttribute('#screen', 'alt'), 'Remote screen');

  const before = now;
  relay.ws.send(Buffer.from('not a picture'));
  await until(async () => (await urls()).created === before.created + 1);
  await sleep(100);
  now = await urls();
  assert.deepEqual(now.live, [before.shown]);
  assert.equal(now.shown, before.shown);
  assert.equal(await page.evaluate(() => document.getElementById('screen').naturalWidth), 320);
  await done(page);
});

test('viewer: file limits come from the console status', async () => {
  const page = await openConsole({ '/api/status': () => json({ address: '', code: '------',
    fileChunkBytes: '4', maxTransferBytes: '10', relay: '', status: '' }) });
  await until(() => requestsTo(page, '/api/status').length > 0);
  await sleep(100);
  const relay = await connectToFakeRelay(page);
  await page.setInputFiles('#techFile', { name: 'ten.bin', mimeType: 'application/octet-stream',
    buffer: Buffer.from('0123456789') });
  await waitText(page, 'viewStatus',
    'File sent. It is saved in the customer Downloads/Quarnell folder. It is not opened.');
  assert.deepEqual(sentSince(relay).filter(m => m.type === 'file-chunk').map(m => m.data),
    ['MDEyMw==', 'NDU2Nw==', 'ODk=']);
  relay.got.length = 1;
  await page.setInputFiles('#techFile', { name: 'eleven.bin', mimeType: 'application/octet-stream',
    buffer: Buffer.from('0123456789A') });
  assert.equal(await text(page, 'viewStatus'), 'File is larger than 512 MB.');
  assert.equal(relay.got.length, 1);
  await done(page);
});

test('viewer: recording shows its time and saves a WebM with its duration and cues', async () => {
  const page = await openConsole();
  const relay = await connectToFakeRelay(page);
  await join(page, relay);
  await showFrame(page, relay, await jpeg(page, 320, 180));
  assert.equal(await text(page, 'recTime'), '');
  await page.click('#record');
  assert.equal(await text(page, 'recTime'), 'Recording 0:00');
  const frame = await jpeg(page, 320, 180);
  for (let i = 0; i < 11; i++) {
    relay.ws.send(frame);
    await sleep(200);
  }
  assert.equal(await text(page, 'recTime'), 'Recording 0:02');
  await page.click('#saveRec');
  assert.equal(await text(page, 'recTime'), '');
  await waitText(page, 'viewStatus', 'Recording saved on this computer.');
  await until(() => page.downloads.length === 1);
  const video = fs.readFileSync(await page.downloads[0].path());
  assert.ok(video.subarray(0, 4).equals(Buffer.from([0x1a, 0x45, 0xdf, 0xa3])), 'an EBML header');
  assert.ok(video.includes(Buffer.from([0x1c, 0x53, 0xbb, 0x6b])), 'Cues');
  assert.ok(video.includes(Buffer.from([0x44, 0x89])), 'a Duration');
  await done(page);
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
  await done(page);
});
