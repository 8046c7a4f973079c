// How quickly the technician's viewer feels: the real quarnell-desk on a private 1920 × 1080
// Xvfb, its in-process relay, and the console page in Debian's Chromium as the technician.
//
//   click:   from the viewer's mousedown (the browser's own event time) to the button press
//            read by a test window in the X server (testwin, which stamps each event);
//   frame:   from a frame's capture to its display in the page: testwin paints the time every
//            2 ms into a strip of black and white blocks; once the page has swapped a new frame
//            in and painted it, the test reads the strip out of the shown picture.
//
// Both clocks are this machine's. Prints p50, p99 and max of each, over SAMPLES samples.
//   node bench/viewer_latency.js BUILD_DIR TESTWIN_BINARY   (bench/run-viewer-bench runs it)
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../tests/e2e/node_modules/playwright-core'));
const harness = require('../tests/e2e/harness.js');

const [build, testwinBinary] = process.argv.slice(2);
const SAMPLES = Number(process.env.SAMPLES || 250);
// STILL=1: a still screen (no time strip) and clicks alone, to tell the frames' share of the clicks' delay.
const STILL = process.env.STILL === '1';
const WARM_UP = 20;
const SCREEN = { width: 1920, height: 1080 };
const CONSOLE = 'http://127.0.0.1:8770';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-viewer-bench-'));
const children = [];
const { sleep } = harness;
const until = (what, probe, timeoutMs = 20000) => harness.until(what, probe, timeoutMs, 20);
const start = (file, args, env) => harness.startChild(children, file, args, { env, cwd: work });

function summary(name, values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const pick = q => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { name, n: sorted.length, p50: pick(0.5), p99: pick(0.99), max: sorted.at(-1) };
}

// In the page: the wall-clock time of every mousedown, and the capture-to-display delay of every
// frame shown, read from the time strip of the shown picture.
function watchViewer(screenWidth) {
  window.__downs = [];
  window.__frames = [];
  addEventListener('pointerdown', e => window.__downs.push([performance.timeOrigin + e.timeStamp,
    performance.timeOrigin + performance.now()]), true);
  const canvas = document.createElement('canvas');
  let last = null;
  window.__measureFrames = true;
  const readStrip = () => {
    if (!window.__measureFrames) return;
    const img = document.getElementById('screen');
    if (!img || !img.naturalWidth || img.src === last) return;
    last = img.src;
    const shownAt = Date.now();
    const scale = img.naturalWidth / screenWidth;
    canvas.width = Math.ceil(32 * 16 * scale);
    canvas.height = Math.ceil(16 * scale);
    const g = canvas.getContext('2d', { willReadFrequently: true });
    g.drawImage(img, 0, 0);
    let stamp = 0;
    for (let bit = 0; bit < 32; bit++) {
      const [r, gr, b] = g.getImageData(Math.floor((bit * 16 + 8) * scale), Math.floor(8 * scale), 1, 1).data;
      stamp = stamp * 2 + ((r + gr + b) / 3 < 128 ? 1 : 0);
    }
    const delay = (shownAt - stamp) % 4294967296;
    window.__frames.push(delay < 0 ? delay + 4294967296 : delay);
  };
  // A new frame is in the page once the picture's source changes (or the picture is replaced);
  // it is on screen at the next animation frame.
  new MutationObserver(() => requestAnimationFrame(readStrip))
    .observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['src'] });
}

async function main() {
  const display = await harness.startXvfb(children, SCREEN);
  const testwin = start(testwinBinary, STILL ? [] : ['stamp'], { DISPLAY: display });
  await until('the test window', () => testwin.lines.includes('ready'));
  const home = path.join(work, 'home');
  fs.mkdirSync(home);
  fs.mkdirSync(path.join(work, 'desk'));
  const program = path.join(work, 'desk', 'quarnell-desk');
  fs.copyFileSync(path.join(build, 'quarnell-desk'), program);
  fs.chmodSync(program, 0o755);
  const desk = start(program, [], { DISPLAY: display, HOME: home, PATH: path.join(work, 'bin') });
  const codeLine = await until('the code', () => desk.lines.find(l => /^Code: \d{6}$/.test(l)));
  const code = codeLine.slice(6);

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
    await context.addInitScript(watchViewer, SCREEN.width);
    const tech = await context.newPage();
    await tech.goto(CONSOLE + '/');
    await tech.fill('#techCode', code);
    await tech.click('#view');
    await tech.waitForFunction(() => document.getElementById('viewStatus').textContent === 'Connected. Screen share is on.');
    await tech.waitForFunction(() => document.getElementById('screen').naturalWidth > 0);
    await tech.locator('#screenBox').scrollIntoViewIfNeeded();

    // Frames: the screen changes all the time (the strip), so every tick sends one.
    await tech.evaluate(() => { window.__frames = []; });
    if (!STILL) {
      await until('frame samples', async () =>
        (await tech.evaluate(() => window.__frames.length)) >= SAMPLES + WARM_UP, SAMPLES * 1000);
    }
    const frames = (await tech.evaluate(() => window.__frames)).slice(WARM_UP, WARM_UP + SAMPLES);
    // The strip's reading costs the page's main thread time of its own: not while clicks are timed.
    await tech.evaluate(() => { window.__measureFrames = false; });

    // Clicks, one at a time, each at another place on the picture.
    const box = await tech.evaluate(() => {
      const { left, top, width, height } = document.getElementById('screen').getBoundingClientRect();
      return { x: left, y: top, width, height };
    });
    const clicks = [];
    const inPage = []; // of each click, the part before the page's handlers ran
    for (let i = 0; i < SAMPLES + WARM_UP; i++) {
      const before = testwin.lines.length;
      await tech.evaluate(() => { window.__downs = []; });
      const x = box.x + box.width * (0.2 + 0.6 * ((i * 37) % 100) / 100);
      const y = box.y + box.height * (0.3 + 0.5 * ((i * 61) % 100) / 100);
      await tech.mouse.move(x, y);
      if (process.env.SETTLE) await sleep(Number(process.env.SETTLE));
      await tech.mouse.down();
      await tech.mouse.up();
      const press = await until('the press in the test window', () =>
        testwin.lines.slice(before).find(l => l.startsWith('button ')), 5000);
      const [[down, handled]] = await tech.evaluate(() => window.__downs);
      if (i >= WARM_UP) {
        clicks.push(Number(press.split(' ')[5]) / 1000 - down);
        inPage.push(handled - down);
      }
      await sleep(40);
    }
    const results = [summary(`click: mousedown to X event${STILL ? ', still screen' : ''}`, clicks),
      summary('  mousedown to the page\'s handler (the browser)', inPage),
      summary('  the page\'s handler to X event (page, relay, agent, XTest)', clicks.map((c, i) => c - inPage[i]))];
    if (!STILL) results.push(summary('frame: capture to display', frames));
    for (const r of results) {
      console.log(`| ${r.name} | ${r.n} | ${r.p50.toFixed(1)} | ${r.p99.toFixed(1)} | ${r.max.toFixed(1)} |`);
    }
  } finally {
    await browser.close();
  }
}

main().catch(error => { console.error(error); process.exitCode = 1; }).finally(() => {
  for (const child of children.reverse()) child.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
});
