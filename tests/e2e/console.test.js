// The console page in Chromium against the real quarnell-desk: the customer card on one page,
// the technician viewer on another, joined through the desk's in-process relay, with a window
// on a private Xvfb that records the clicks and keys that the desk injects.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const harness = require('./harness.js');

const { sleep, until } = harness;

const DESK = process.env.QD_E2E_DESK || path.join(__dirname, '../../build/quarnell-desk');
const RELAY = process.env.QD_E2E_RELAY || path.join(__dirname, '../../build/quarnell-relay');
const SCREENSHOTS = process.env.SCREENSHOTS || '';
const CONSOLE = 'http://127.0.0.1:8770';
const PLACEHOLDER = '------';
const SCREEN = { width: 1024, height: 768 };

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-e2e-'));
const home = path.join(work, 'home');
const inbox = path.join(home, 'Downloads', 'Quarnell');
const children = [];
let display;
let desk;
let deskExit;
let testWindow;
let browser;
let customer;   // the page on the customer's side
let tech;       // the page on the technician's side
let techSocket; // the technician page's relay connection, as Playwright sees it

function portTaken(port) {
  return new Promise(resolve => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

const startChild = (file, args, options) => harness.startChild(children, file, args, options);
const startXvfb = () => harness.startXvfb(children, SCREEN);

async function status() {
  return (await fetch(CONSOLE + '/api/status')).json();
}

// A status line keeps only its latest text; the pages record every text that their two status
// lines show (the viewer's in __shown, the customer card's in __help).
function recordStatusTexts() {
  window.__shown = [];
  window.__help = [];
  const watch = (id, list) => {
    const line = document.getElementById(id);
    new MutationObserver(() => window[list].push(line.textContent))
      .observe(line, { childList: true, characterData: true, subtree: true });
  };
  document.addEventListener('DOMContentLoaded', () => {
    watch('viewStatus', '__shown');
    watch('helpStatus', '__help');
  });
}

const shown = page => page.evaluate(() => window.__shown);
const text = (page, id) => page.textContent('#' + id);

async function waitText(page, id, expected, timeout = 15000) {
  await page.waitForFunction(([id, expected]) =>
    document.getElementById(id).textContent === expected, [id, expected], { timeout });
}

// The width and height in a JPEG's start-of-frame segment.
function jpegSize(bytes) {
  for (let at = 2; at + 9 < bytes.length;) {
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    }
    at += 2 + length;
  }
  throw new Error('no frame header in JPEG');
}

// The TCP ports on which process `pid` listens, as "address:port" in hexadecimal as /proc has them.
function listeningOn(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .map(line => line.trim().split(/\s+/))
    .filter(f => f.length > 9 && f[3] === '0A' && inodes.has(f[9])).map(f => f[1]);
}

// A copy of the program in a folder of its own (it writes its code file beside itself), a HOME
// of its own, and an empty PATH: no message box and no browser of its own to open. Resolves
// to the process once it has printed its code, or to null when another copy of the program
// holds one of its fixed ports after all.
async function startDesk() {
  const program = path.join(work, 'desk', 'quarnell-desk');
  if (!fs.existsSync(program)) {
    fs.mkdirSync(path.dirname(program));
    fs.copyFileSync(DESK, program);
    fs.chmodSync(program, 0o755);
  }
  const child = startChild(program, [], {
    cwd: path.dirname(program),
    env: { DISPLAY: display, HOME: home, PATH: path.join(work, 'bin') },
  });
  const exited = new Promise(resolve => child.once('exit', resolve));
  await until('the code on stdout', () => child.lines.some(l => /^Code: \d{6}$/.test(l)), 20000);
  const ports = listeningOn(child.pid);
  if (ports.includes('0100007F:2242') && ports.includes('00000000:223D')) { // 8770, 8765
    child.exited = exited;
    return child;
  }
  child.kill('SIGKILL');
  await exited;
  return null;
}

before(async () => {
  display = await startXvfb();
  execFileSync('cc', ['-O2', '-o', path.join(work, 'testwin'), path.join(__dirname, 'testwin.c'),
    '-lX11']);
  testWindow = startChild(path.join(work, 'testwin'), [], { env: { DISPLAY: display } });
  await until('the test window', () => testWindow.lines.includes('ready'));
  fs.mkdirSync(home);
  fs.mkdirSync(path.join(work, 'bin'));

  // The program's ports are fixed: wait a while for another copy (another test run) to end.
  const free = async () => !(await portTaken(8765)) && !(await portTaken(8770));
  const end = Date.now() + 120000;
  for (;;) {
    if (!(await free())) {
      console.log('# waiting for ports 8765 and 8770 to be free');
      await until('ports 8765 and 8770 to be free (stop the other quarnell-desk)', free,
        Math.max(end - Date.now(), 0));
    }
    desk = await startDesk();
    if (desk) break;
    if (Date.now() > end) throw new Error('another quarnell-desk keeps taking ports 8765 and 8770');
  }
  deskExit = desk.exited;

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
  fs.rmSync(work, { recursive: true, force: true });
});

async function newPage(viewport) {
  const context = await browser.newContext({ acceptDownloads: true, viewport });
  await context.addInitScript(recordStatusTexts);
  return context.newPage();
}

test('the served page carries the running code before any script runs', async () => {
  const { code } = await status();
  assert.match(code, /^\d{6}$/);
  const served = await (await fetch(CONSOLE + '/')).text();
  assert.equal(served.split(`>${code}<`).length, 2, 'the code appears once, in the code box');

  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(CONSOLE + '/');
  assert.equal(await text(page, 'code'), code);
  assert.equal(await text(page, 'helpStatus'), 'Press Start.');
  const logo = await page.evaluate(async () => {
    const image = document.querySelector('header img');
    await image.decode();
    return [image.naturalWidth, image.naturalHeight];
  });
  assert.deepEqual(logo, [640, 147]);
  await context.close();
});

test('customer card: a code after the automatic Start, Stop, and the relay address', async () => {
  await fetch(CONSOLE + '/api/stop', { method: 'POST' });
  customer = await newPage({ width: 1180, height: 860 });
  await customer.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
    window.__atLoad = [document.getElementById('code').textContent,
      document.getElementById('helpStatus').textContent];
  }));
  await customer.goto(CONSOLE + '/');
  assert.deepEqual(await customer.evaluate(() => window.__atLoad), [PLACEHOLDER, 'Connecting...']);
  await customer.waitForFunction(() => /^\d{6}$/.test(document.getElementById('code').textContent));
  assert.equal(await text(customer, 'code'), (await status()).code);
  assert.equal(await text(customer, 'addr'),
    'The engineer only needs this code. City does not matter.');

  // A relay address that the technician typed is theirs: the polls leave it alone.
  const { relay } = await status();
  assert.ok(relay.startsWith('ws://'));
  await customer.fill('#server', 'ws://typed.example:1');
  await sleep(2200); // two polls
  assert.equal(await customer.inputValue('#server'), 'ws://typed.example:1');
  await customer.fill('#server', relay);

  await customer.click('#stop');
  await waitText(customer, 'helpStatus', 'Stopped.');
  assert.equal(await text(customer, 'code'), PLACEHOLDER);
  assert.equal(await text(customer, 'addr'), '');
  await sleep(2200); // two polls
  assert.deepEqual([await text(customer, 'code'), await text(customer, 'helpStatus')],
    [PLACEHOLDER, 'Stopped.']);

  await customer.click('#help');
  await customer.waitForFunction(() => /^\d{6}$/.test(document.getElementById('code').textContent));
  if (SCREENSHOTS) {
    await customer.mouse.move(1, 1); // no hover colour on Start
    await sleep(1200);
    await customer.screenshot({ path: path.join(SCREENSHOTS, 'customer.png') });
  }
});

test('technician: a wrong code is refused, the right one shows the screen', async () => {
  tech = await newPage({ width: 1180, height: 1100 });
  tech.on('websocket', socket => { techSocket = socket; socket.frames = []; socket.sent = [];
    socket.on('framereceived', f => { if (typeof f.payload !== 'string') socket.frames.push(f.payload); });
    socket.on('framesent', f => socket.sent.push(f.payload));
  });
  await tech.goto(CONSOLE + '/');
  const code = await customer.textContent('#code');
  assert.match(code, /^\d{6}$/);

  await tech.fill('#techCode', code === '000000' ? '000001' : '000000');
  await tech.click('#view');
  await waitText(tech, 'viewStatus', 'Code not found');

  await tech.fill('#techCode', code);
  await tech.click('#view');
  await waitText(tech, 'viewStatus', 'Connected. Screen share is on.');
  assert.deepEqual(JSON.parse(techSocket.sent[0]), { role: 'tech', code });

  await tech.waitForFunction(() => document.getElementById('screen').naturalWidth > 0);
  const [naturalWidth, naturalHeight] = await tech.evaluate(() =>
    [document.getElementById('screen').naturalWidth, document.getElementById('screen').naturalHeight]);
  const frame = jpegSize(techSocket.frames.at(-1));
  assert.deepEqual({ width: naturalWidth, height: naturalHeight }, frame);
  assert.deepEqual(frame, SCREEN);
});

// The test window's input events since `from` (an index into its lines), as records.
function windowEvents(from = 0) {
  return testWindow.lines.slice(from).map(line => {
    const f = line.split(' ');
    switch (f[0]) {
      case 'button': case 'release':
        return { kind: f[0], button: +f[1], x: +f[2], y: +f[3], state: +f[4] };
      case 'motion':
        return { kind: 'motion', x: +f[1], y: +f[2], state: +f[3] };
      case 'key': case 'keyup':
        return { kind: f[0], name: f[1], state: +f[2] };
      default:
        return { kind: f[0] };
    }
  });
}

const SHIFT = 1, CONTROL = 4, ALT = 8, SUPER = 64, BUTTON1 = 256;

// The page point over remote pixel (x, y) of the shown picture, and the pixel it should land on.
async function pagePoint(fx, fy) {
  const box = await shownPicture();
  return { x: box.x + fx * box.width, y: box.y + fy * box.height,
    remote: { x: Math.floor(fx * SCREEN.width), y: Math.floor(fy * SCREEN.height) } };
}

// The shown picture's box in page pixels. Each frame is a new picture, so it is read in one step.
async function shownPicture() {
  return tech.evaluate(() => {
    const { left, top, width, height } = document.getElementById('screen').getBoundingClientRect();
    return { x: left, y: top, width, height };
  });
}

const near = (event, point, slack = 2) =>
  Math.abs(event.x - point.x) <= slack && Math.abs(event.y - point.y) <= slack;

test('technician: the picture fits the window, 1:1 shows frame pixels, the frame line says what arrives', async () => {
  await tech.setViewportSize({ width: 1280, height: 800 });
  await tech.click('#fitView');
  await tech.locator('#screenBox').scrollIntoViewIfNeeded();
  await sleep(300);
  const fit = await shownPicture();
  assert.ok(fit.width <= 1280 && fit.height <= 800, `fit: ${JSON.stringify(fit)}`);
  assert.ok(fit.y >= 0 && fit.y + fit.height <= 800.5, `fit box inside the window: ${JSON.stringify(fit)}`);
  assert.ok(Math.abs(fit.width / fit.height - SCREEN.width / SCREEN.height) < 0.01);

  await tech.click('#actualView');
  await sleep(200);
  const actual = await shownPicture();
  assert.deepEqual([Math.round(actual.width), Math.round(actual.height)], [SCREEN.width, SCREEN.height]);
  await tech.click('#fitView');
  await tech.waitForFunction(() => /^1024 × 768, [1-9]\d* fps$/.test(document.getElementById('frameInfo').textContent));
});

test('technician: clicks, right clicks, drags, the wheel and pointer moves land where they are aimed', async () => {
  await tech.locator('#screenBox').scrollIntoViewIfNeeded();
  const from = testWindow.lines.length;

  // A left click at the centre: a press and a release there.
  const centre = await pagePoint(0.5, 0.5);
  await tech.mouse.click(centre.x, centre.y);
  // A right click.
  const right = await pagePoint(0.25, 0.25);
  await tech.mouse.click(right.x, right.y, { button: 'right' });
  // A drag from one place to another.
  const start = await pagePoint(0.2, 0.6), end = await pagePoint(0.7, 0.3);
  await tech.mouse.move(start.x, start.y);
  await tech.mouse.down();
  for (let step = 1; step <= 4; step++) { // slower than the page's throttle of moves
    await tech.mouse.move(start.x + (end.x - start.x) * step / 4, start.y + (end.y - start.y) * step / 4);
    await sleep(60);
  }
  await tech.mouse.up();
  // The wheel: three notches down, one up, two right, one left.
  const wheelAt = await pagePoint(0.6, 0.6);
  await tech.mouse.move(wheelAt.x, wheelAt.y);
  for (const [dx, dy] of [[0, 300], [0, -100], [200, 0], [-100, 0]]) {
    await tech.mouse.wheel(dx, dy);
    await sleep(150);
  }
  // A plain move, no button.
  const hover = await pagePoint(0.9, 0.1);
  await tech.mouse.move(hover.x, hover.y);

  const want = [
    e => e.kind === 'button' && e.button === 1 && near(e, centre.remote),
    e => e.kind === 'release' && e.button === 1 && near(e, centre.remote),
    e => e.kind === 'button' && e.button === 3 && near(e, right.remote),
    e => e.kind === 'release' && e.button === 3 && near(e, right.remote),
    e => e.kind === 'button' && e.button === 1 && near(e, start.remote),
    e => e.kind === 'motion' && (e.state & BUTTON1) !== 0 && !near(e, start.remote, 20) && !near(e, end.remote, 20),
    e => e.kind === 'release' && e.button === 1 && near(e, end.remote),
    ...[5, 5, 5, 4, 7, 7, 6].flatMap(b => [
      e => e.kind === 'button' && e.button === b && near(e, wheelAt.remote),
      e => e.kind === 'release' && e.button === b]),
    e => e.kind === 'motion' && e.state === 0 && near(e, hover.remote),
  ];
  await until('every mouse event in the test window', () => {
    const seen = windowEvents(from);
    let at = 0;
    for (const e of seen) if (at < want.length && want[at](e)) at++;
    return at === want.length;
  }, 10000).catch(error => {
    throw new Error(`${error.message}: ${JSON.stringify(windowEvents(from))}`);
  });

  const sent = techSocket.sent.map(s => JSON.parse(s));
  assert.ok(sent.some(m => m.type === 'mouse' && m.button === 'right' && m.action === 'down'));
  assert.ok(sent.some(m => m.type === 'wheel' && m.dy === 3 && m.dx === 0));
  assert.ok(!sent.some(m => m.type === 'mouse' && m.action === 'click'));
});

test('technician: keys, shortcuts, the keys menu, an AltGr character and typed text reach the customer', async () => {
  // Typed into the code field, keys stay in the page.
  await tech.click('#techCode');
  await tech.keyboard.press('End');
  await tech.keyboard.press('Backspace');
  await tech.keyboard.type('9');
  await tech.fill('#techCode', await customer.textContent('#code'));
  const sentBefore = techSocket.sent.length;

  // With the picture focused, everything goes to the customer and nothing to the page.
  await tech.focus('#screenBox');
  const scrolled = await tech.evaluate(() => window.scrollY);
  const from = testWindow.lines.length;
  for (const key of ['a', 'A', 'Enter', 'Tab', 'Space', 'Control+a', 'Control+Shift+T', 'F5', 'Home',
    'PageDown', 'Shift+Tab']) {
    await tech.keyboard.press(key);
  }
  assert.equal(await tech.evaluate(() => document.activeElement.id), 'screenBox');
  assert.equal(await tech.evaluate(() => window.scrollY), scrolled);
  // AltGr+E on a European layout: the browser reports the character and AltGraph.
  await tech.evaluate(() => document.getElementById('screenBox').dispatchEvent(new KeyboardEvent('keydown',
    { key: '€', code: 'KeyE', ctrlKey: true, altKey: true, modifierAltGraph: true, bubbles: true, cancelable: true })));
  // Shortcuts the technician's own system keeps, from the keys menu.
  await tech.click('#keysMenu summary');
  await tech.click('#keysMenu button:text-is("Alt+Tab")');
  await tech.click('#keysMenu summary');
  await tech.click('#keysMenu button:text-is("Windows key")');
  // Text typed as characters.
  await tech.fill('#typeText', 'Hi!');
  await tech.click('#typeSend');

  const want = [
    ['a', 0], ['A', SHIFT], ['Return', 0], ['Tab', 0], ['space', 0], ['a', CONTROL], ['T', CONTROL | SHIFT],
    ['F5', 0], ['Home', 0], ['Next', 0], ['ISO_Left_Tab', SHIFT], ['EuroSign', null], ['Tab', ALT],
    ['Super_L', 0], ['H', SHIFT], ['i', 0], ['exclam', SHIFT],
  ];
  // Key presses other than the modifiers held around them; the Windows key alone is one.
  const pressed = () => windowEvents(from).filter(e => e.kind === 'key' &&
    (!/^(Shift|Control|Alt|Super|Meta)_[LR]$/.test(e.name) || e.name === 'Super_L'));
  await until('every key in the test window', () => pressed().length >= want.length, 10000)
    .catch(error => { throw new Error(`${error.message}: ${JSON.stringify(pressed())}`); });
  const got = pressed().map(e => [e.name, e.state]);
  for (let i = 0; i < want.length; i++) {
    const [name, state] = want[i];
    // Shift+Tab types ISO_Left_Tab or Tab depending on the keymap.
    if (name === 'ISO_Left_Tab') assert.ok(['ISO_Left_Tab', 'Tab'].includes(got[i][0]), JSON.stringify(got[i]));
    // A keyboard without € gets it on a borrowed key, as its Unicode keysym.
    else if (name === 'EuroSign') assert.ok(['EuroSign', 'U20AC'].includes(got[i][0]), JSON.stringify(got[i]));
    else assert.equal(got[i][0], name, `key ${i}: ${JSON.stringify(got)}`);
    if (state !== null) assert.equal(got[i][1] & (SHIFT | CONTROL | ALT | SUPER), state, `state of ${name}: ${JSON.stringify(got)}`);
  }
  await sleep(300);
  // No modifier stays down: the last key event of every modifier is its release.
  const last = new Map();
  for (const e of windowEvents(from)) if (/_[LR]$/.test(e.name || '')) last.set(e.name, e.kind);
  for (const [name, kind] of last) assert.equal(kind, 'keyup', `${name} left pressed`);

  const sent = techSocket.sent.slice(sentBefore).map(s => JSON.parse(s)).filter(m => m.type !== 'keepalive');
  assert.deepEqual(sent.slice(0, 3), [
    { type: 'key', key: 'a', special: false },
    { type: 'key', key: 'A', special: false },
    { type: 'key', key: 'enter', special: true },
  ]);
  assert.ok(sent.some(m => m.type === 'shortcut' && m.key === 'a' && m.ctrl && !m.shift));
  if (SCREENSHOTS) {
    await tech.setViewportSize({ width: 1280, height: 900 });
    await tech.mouse.move(1, 1);
    await sleep(600); // a frame that shows the last key
    await tech.screenshot({ path: path.join(SCREENSHOTS, 'technician.png'), fullPage: true });
  }
});

test('technician: one who only watches stays connected past the relay\'s 60 s deadline', async () => {
  const sentBefore = techSocket.sent.length;
  await sleep(65000);
  assert.equal(await text(tech, 'viewStatus'), 'Connected. Screen share is on.');
  const keepalives = techSocket.sent.slice(sentBefore).map(s => JSON.parse(s));
  assert.ok(keepalives.length >= 3 && keepalives.every(m => m.type === 'keepalive'), JSON.stringify(keepalives));
  const from = testWindow.lines.length;
  const at = await pagePoint(0.4, 0.4);
  await tech.mouse.click(at.x, at.y);
  await until('the click after a minute of watching', () =>
    windowEvents(from).some(e => e.kind === 'button' && near(e, at.remote)));
});

test('files from the technician are saved in Downloads/Quarnell with the same bytes', async () => {
  const cases = [
    { name: 'two-chunks.bin', bytes: crypto.randomBytes(196608 + 1),
      progress: ['Sending file 99%', 'Sending file 100%'] },
    { name: 'empty.txt', bytes: Buffer.alloc(0), progress: ['Sending file 100%'] },
  ];
  for (const { name, bytes, progress } of cases) {
    await tech.evaluate(() => { window.__shown = window.__shown.slice(-1); });
    await tech.setInputFiles('#techFile', { name, mimeType: 'application/octet-stream', buffer: bytes });
    await waitText(tech, 'viewStatus',
      'File sent. It is saved in the customer Downloads/Quarnell folder. It is not opened.');
    const texts = (await shown(tech)).filter(t => t.startsWith('Sending file'));
    assert.deepEqual(texts, progress, name);
    const saved = path.join(inbox, name);
    await until(`${name} saved`, async () => (await status()).status.endsWith(': ' + name));
    assert.ok(fs.readFileSync(saved).equals(bytes), name);
  }
  assert.equal(await tech.evaluate(() => document.getElementById('techFile').value), '');
});

test('a file from the customer reaches the technician as a download, its name as text', async () => {
  // Written into the page as markup, "&amp;" would show as "&".
  const name = 'Q&amp;A notes.bin';
  const bytes = crypto.randomBytes(300000);
  await tech.evaluate(() => { window.__shown = []; });
  const download = tech.waitForEvent('download');
  await customer.setInputFiles('#customerFile', { name, mimeType: 'application/octet-stream', buffer: bytes });
  const file = await download;
  assert.ok(fs.readFileSync(await file.path()).equals(bytes));
  await waitText(tech, 'viewStatus', 'File downloaded.');
  const receiving = (await shown(tech)).filter(t => t.startsWith('Receiving file '));
  assert.equal(receiving[0], 'Receiving file ' + name);
  // Then its progress after each chunk, up to all of it.
  const percents = receiving.slice(1).map(t => {
    assert.ok(t.startsWith(`Receiving file ${name} `) && t.endsWith('%'), t);
    return Number(t.slice(`Receiving file ${name} `.length, -1));
  });
  assert.ok(percents.length >= 2 && percents.at(-1) === 100, receiving.join(' | '));
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
  await customer.waitForFunction(() => window.__help.includes('File sent to support.'));
  const help = await customer.evaluate(() => window.__help);
  assert.ok(help.indexOf('Sending file...') < help.indexOf('File sent to support.'), help.join(' | '));
  assert.equal(await customer.evaluate(() => document.getElementById('customerFile').value), '');
});

test('recording saves a WebM file of the shared screen', async () => {
  await tech.click('#saveRec');
  assert.equal(await text(tech, 'viewStatus'), 'Start recording first.');
  await tech.click('#record');
  assert.equal(await text(tech, 'viewStatus'), 'Recording the shared screen.');
  await tech.click('#record');
  assert.equal(await text(tech, 'viewStatus'), 'Recording is already on. Press Save recording.');
  await sleep(2500);
  assert.match(await text(tech, 'recTime'), /^Recording 0:0[2-3]$/);
  const download = tech.waitForEvent('download');
  await tech.click('#saveRec');
  const file = await download;
  assert.match(file.suggestedFilename(), /^Quarnell-screen-\d+\.webm$/);
  const video = fs.readFileSync(await file.path());
  assert.ok(video.length > 1000, `${video.length} bytes`);
  assert.ok(video.subarray(0, 4).equals(Buffer.from([0x1a, 0x45, 0xdf, 0xa3])), 'an EBML header');
  assert.ok(video.includes(Buffer.from('webm')), 'the WebM doc type');
  await waitText(tech, 'viewStatus', 'Recording saved on this computer.');
  // A player knows its length and can seek in it.
  const played = await tech.evaluate(async base64 => {
    const bytes = Uint8Array.from(atob(base64), c => c.charCodeAt(0));
    const video = document.createElement('video');
    video.muted = true;
    video.src = URL.createObjectURL(new Blob([bytes], { type: 'video/webm' }));
    await new Promise((resolve, reject) => { video.onloadedmetadata = resolve; video.onerror = reject; });
    const duration = video.duration;
    video.currentTime = duration / 2;
    await new Promise(resolve => { video.onseeked = resolve; });
    return { duration, at: video.currentTime, seekable: video.seekable.length ? video.seekable.end(0) : 0 };
  }, video.toString('base64'));
  assert.ok(Number.isFinite(played.duration) && played.duration > 2 && played.duration < 5, JSON.stringify(played));
  assert.ok(played.at > 0.5 && played.seekable > 2, JSON.stringify(played));
  assert.equal(await text(tech, 'recTime'), '');
});

test('the technician learns when the customer stops, when the relay goes and when the program is killed', async () => {
  await customer.click('#stop');
  await waitText(tech, 'viewStatus', 'Customer closed the app.');
  assert.ok(await tech.evaluate(() => document.getElementById('screenBox').className.length > 0),
    'the picture is dimmed');

  // These sessions go through relays of their own, whose address the help request passes on
  // unchanged. Both pages stop polling, or the polls would put the program's relay address back
  // into their server fields.
  async function ownRelay() {
    const relayProcess = startChild(RELAY, ['--listen', '127.0.0.2:0']);
    const listening = await until('the relay', () =>
      relayProcess.lines.map(l => /^quarnell-relay listening on (\S+)$/.exec(l)).find(Boolean));
    relayProcess.url = `ws://${listening[1]}`;
    return relayProcess;
  }
  async function joinThrough(relayProcess) {
    for (const page of [customer, tech]) await page.fill('#server', relayProcess.url);
    // After a session that the relay's loss ended, Start answers at once with the old code
    // and "Connecting..."; the page, polling no more, would keep it. Ask the program instead.
    const before = (await status()).code;
    await customer.click('#help');
    const { code } = await until('a new code', async () => {
      const now = await status();
      return /^\d{6}$/.test(now.code) && now.code !== before &&
        now.status === 'Give this code to Quarnell support. It works from any city.' ? now : null;
    });
    await tech.fill('#techCode', code);
    await tech.click('#view');
    await waitText(tech, 'viewStatus', 'Connected. Screen share is on.').catch(async error => {
      throw new Error(`${error.message}; the viewer showed ${JSON.stringify(await shown(tech))}, ` +
        `the customer card ${JSON.stringify(await customer.evaluate(() => window.__help))} ` +
        `with the code ${await customer.textContent('#code')}, the program ${JSON.stringify(await status())}`);
    });
  }
  for (const page of [customer, tech]) await page.route('**/api/status', route => route.abort());
  await sleep(1100); // a poll already under way

  // The relay is killed under a running session.
  const first = await ownRelay();
  await joinThrough(first);
  first.kill('SIGKILL');
  await waitText(tech, 'viewStatus', 'Connection to the customer ended.');
  // The program notices at its next frame write, and then takes a new Start.
  await sleep(1000);

  // Killed, the program takes its own relay with it; the relay tells the technician.
  const second = await ownRelay();
  await joinThrough(second);
  desk.kill('SIGKILL');
  await deskExit;
  await waitText(tech, 'viewStatus', 'Customer closed the app.');
  // With the program gone, the customer page keeps its last state.
  const code = await customer.textContent('#code');
  await customer.unroute('**/api/status');
  await sleep(1500);
  assert.equal(await text(customer, 'code'), code);
});
