// The console page in Chromium against the real quarnell-desk: the customer card on one page,
// the technician viewer on another, joined through the desk's in-process relay, with a window
// on a private Xvfb that records the clicks and keys that the desk injects.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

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

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

async function until(what, probe, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function portTaken(port) {
  return new Promise(resolve => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function startChild(file, args, options) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  children.push(child);
  child.lines = [];
  let rest = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', text => {
    rest += text;
    const parts = rest.split('\n');
    rest = parts.pop();
    child.lines.push(...parts);
  });
  child.stderr.resume();
  return child;
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0',
      `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    children.push(xvfb);
    let number = '';
    xvfb.stdio[3].on('data', chunk => {
      number += chunk;
      if (number.includes('\n')) resolve(':' + number.trim());
    });
    xvfb.once('exit', () => reject(new Error('Xvfb did not start')));
  });
}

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

  // Whatever is typed into the server field gives way to the relay address of the next poll.
  const { relay } = await status();
  assert.ok(relay.startsWith('ws://'));
  await customer.fill('#server', 'ws://typed.example:1');
  await customer.waitForFunction(relay => document.getElementById('server').value === relay,
    relay, { timeout: 2500 });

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

test('technician: a click on the picture and keys outside the fields reach the customer', async () => {
  testWindow.lines.length = 0;
  await tech.click('#screen'); // Playwright clicks at the centre of the picture's box
  const click = await until('the click in the test window',
    () => testWindow.lines.find(l => l.startsWith('button ')));
  const [, button, x, y] = click.split(' ').map(Number);
  assert.equal(button, 1);
  assert.ok(Math.abs(x - SCREEN.width / 2) <= 1 && Math.abs(y - SCREEN.height / 2) <= 1,
    `the click landed at ${x},${y}`);
  const mouse = techSocket.sent.map(s => JSON.parse(s)).filter(m => m.type === 'mouse');
  assert.equal(mouse.length, 1);
  assert.ok(Math.abs(mouse[0].x - 0.5) < 0.002 && Math.abs(mouse[0].y - 0.5) < 0.002);
  assert.equal(mouse[0].button, 'left');
  assert.equal(mouse[0].action, 'click');

  // Typed into the code field, keys stay in the page.
  await tech.click('#techCode');
  await tech.keyboard.press('End');
  await tech.keyboard.press('Backspace');
  await tech.keyboard.type('9');
  // Outside the fields (the picture takes no focus), they go to the customer.
  await tech.click('h2');
  for (const key of ['a', 'A', 'Enter', 'Shift']) await tech.keyboard.press(key);
  await until('Return in the test window', () => testWindow.lines.includes('key Return'));
  await sleep(300);
  // The desk holds Shift for a capital letter, which the window sees as a key of its own.
  const keys = testWindow.lines.filter(l => l.startsWith('key ') && !l.startsWith('key Shift_'))
    .map(l => l.slice(4));
  assert.deepEqual(keys, ['a', 'A', 'Return']);
  const sent = techSocket.sent.map(s => JSON.parse(s)).filter(m => m.type === 'key');
  assert.deepEqual(sent, [
    { type: 'key', key: 'a', special: false },
    { type: 'key', key: 'A', special: false },
    { type: 'key', key: 'enter', special: true },
  ]);
  if (SCREENSHOTS) {
    await tech.fill('#techCode', await customer.textContent('#code'));
    await sleep(600); // a frame that shows the last key
    await tech.screenshot({ path: path.join(SCREENSHOTS, 'technician.png'), fullPage: true });
  }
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
  assert.deepEqual((await shown(tech)).filter(t => t.startsWith('Receiving file ')),
    ['Receiving file ' + name]);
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
  const download = tech.waitForEvent('download');
  await tech.click('#saveRec');
  const file = await download;
  assert.match(file.suggestedFilename(), /^Quarnell-screen-\d+\.webm$/);
  const video = fs.readFileSync(await file.path());
  assert.ok(video.length > 1000, `${video.length} bytes`);
  assert.ok(video.subarray(0, 4).equals(Buffer.from([0x1a, 0x45, 0xdf, 0xa3])), 'an EBML header');
  assert.ok(video.includes(Buffer.from('webm')), 'the WebM doc type');
  await waitText(tech, 'viewStatus', 'Recording saved on this computer.');
});

test('the technician learns when the customer stops, and when the program is killed', async () => {
  await customer.click('#stop');
  await waitText(tech, 'viewStatus', 'Customer closed the app.');

  // Killed, the program takes its own relay with it; so this session goes through a relay of
  // its own, whose address the help request passes on unchanged. Both pages stop polling, or
  // the polls would put the program's relay address back into their server fields.
  const relayProcess = startChild(RELAY, ['--listen', '127.0.0.2:0']);
  const listening = await until('the relay', () =>
    relayProcess.lines.map(l => /^quarnell-relay listening on (\S+)$/.exec(l)).find(Boolean));
  const relayURL = `ws://${listening[1]}`;
  for (const page of [customer, tech]) {
    await page.route('**/api/status', route => route.abort());
    await sleep(1100); // a poll already under way
    await page.fill('#server', relayURL);
  }
  await customer.click('#help');
  await customer.waitForFunction(() => /^\d{6}$/.test(document.getElementById('code').textContent));
  await tech.fill('#techCode', await customer.textContent('#code'));
  await tech.click('#view');
  await waitText(tech, 'viewStatus', 'Connected. Screen share is on.');

  desk.kill('SIGKILL');
  await deskExit;
  await waitText(tech, 'viewStatus', 'Customer closed the app.');
  // With the program gone, the customer page keeps its last state.
  const code = await customer.textContent('#code');
  await customer.unroute('**/api/status');
  await sleep(1500);
  assert.equal(await text(customer, 'code'), code);
});
