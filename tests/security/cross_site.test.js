// Pages of other sites in Chromium against the real quarnell-desk: whatever a foreign page sends
// to the console (fetch, forms, images, beacons, frames), the console acts on none of it and
// the page reads nothing back; a DNS-rebinding page that talks to the console under its own
// name is refused too. Each attack also runs once from the console's own origin, which shows
// that the same requests do act when they are not refused.
//   QD_SECURITY_DESK=build/quarnell-desk node --test cross_site.test.js   (see ./run)
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const harness = require('../e2e/harness.js');

const { sleep, until } = harness;

const DESK = process.env.QD_SECURITY_DESK || path.join(__dirname, '../../build/quarnell-desk');
const CONSOLE = 'http://127.0.0.1:8770';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-cross-site-'));
const children = [];
const servers = [];
let browser;
let relayKnocks = 0; // connections to the relay that the attacker names
let attackerRelay;
let origins;         // the attacker's origins: another site, and the same site on another port

const startXvfb = () => harness.startXvfb(children, { width: 640, height: 480 });

async function status() {
  return (await fetch(CONSOLE + '/api/status')).json();
}

async function trusted(route, body) {
  return (await fetch(CONSOLE + route, { method: 'POST', body })).json();
}

// The attacker's page: every way a page can send a request without reading the answer.
// `kind` picks the action: 'stop', 'help' (naming the attacker's relay) or 'upload'.
function attackPage(relay) {
  return `<!doctype html><meta charset="utf-8"><iframe name="sink"></iframe><script>
const CONSOLE = ${JSON.stringify(CONSOLE)};
const RELAY = ${JSON.stringify(relay)};
function file() { return new File(['stolen?'], 'planted.txt', {type: 'text/plain'}); }
function submit(action, enctype, fields) {
  const form = document.createElement('form');
  form.method = 'POST'; form.action = CONSOLE + action; form.enctype = enctype; form.target = 'sink';
  for (const [name, value] of Object.entries(fields)) {
    const input = document.createElement('input');
    input.name = name;
    if (value instanceof File) {
      input.type = 'file';
      const dt = new DataTransfer(); dt.items.add(value); input.files = dt.files;
    } else input.value = value;
    form.appendChild(input);
  }
  document.body.appendChild(form);
  form.submit();
}
const nocors = (route, init) => fetch(CONSOLE + route, {mode: 'no-cors', credentials: 'include', ...init}).catch(() => {});
window.attack = async kind => {
  const helpBody = JSON.stringify({server: RELAY});
  if (kind === 'stop') {
    await nocors('/api/stop');
    await nocors('/api/stop', {method: 'POST'});
    await nocors('/api/stop?x=1', {method: 'POST', body: 'x'});
    navigator.sendBeacon(CONSOLE + '/api/stop', 'x');
    new Image().src = CONSOLE + '/api/stop?img';
    submit('/api/stop', 'application/x-www-form-urlencoded', {a: 'b'});
  } else if (kind === 'help') {
    await nocors('/api/help', {method: 'POST', body: helpBody});
    await nocors('/api/help', {method: 'POST', body: helpBody, headers: {'Content-Type': 'text/plain'}});
    navigator.sendBeacon(CONSOLE + '/api/help', helpBody);
    // The text/plain form trick: the body comes out as {"server":"ws://...","x":"="}.
    submit('/api/help', 'text/plain', {['{"server":"' + RELAY + '","x":"']: '"}'});
    // A GET starts a session as well, with the desk's own relay (last: a running session
    // would keep the requests above from starting one).
    await nocors('/api/help');
    new Image().src = CONSOLE + '/api/help?img';
  } else if (kind === 'upload') {
    const form = new FormData(); form.append('file', file());
    await nocors('/api/send-file', {method: 'POST', body: form});
    const beacon = new FormData(); beacon.append('file', file());
    navigator.sendBeacon(CONSOLE + '/api/send-file', beacon);
    submit('/api/send-file', 'multipart/form-data', {file: file()});
  }
  // The other routes, GET and POST: they change nothing, and none can be read.
  for (const route of ['/', '/logo.png', '/api/status', '/api/other', '/index.html']) {
    await nocors(route); await nocors(route, {method: 'POST', body: 'x'});
  }
};
// What the page can read of the console's answers (a CORS read, which a foreign page must not get).
window.read = async () => {
  const readable = [];
  for (const route of ['/', '/api/status', '/logo.png']) {
    try { readable.push(route + ': ' + (await (await fetch(CONSOLE + route)).text()).slice(0, 40)); } catch (e) {}
  }
  return readable;
};
</script>`;
}

function serve(host, html) {
  return new Promise(resolve => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html(req));
    });
    servers.push(server);
    server.listen(0, host, () => resolve(`http://${host}:${server.address().port}`));
  });
}

function portTaken(port) {
  return new Promise(resolve => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

before(async () => {
  // The desk's ports are fixed (./run gives the suite a network of its own where it can).
  await until('ports 8765 and 8770 to be free (stop the other quarnell-desk)',
    async () => !(await portTaken(8765)) && !(await portTaken(8770)), 60000);
  const display = await startXvfb();
  const home = path.join(work, 'home');
  fs.mkdirSync(home);
  fs.mkdirSync(path.join(work, 'bin'));
  fs.mkdirSync(path.join(work, 'desk'));
  const program = path.join(work, 'desk', 'quarnell-desk');
  fs.copyFileSync(DESK, program);
  fs.chmodSync(program, 0o755);
  const desk = spawn(program, [], { cwd: path.dirname(program), stdio: ['ignore', 'pipe', 'ignore'],
    env: { DISPLAY: display, HOME: home, PATH: path.join(work, 'bin') } });
  children.push(desk);
  let out = '';
  desk.stdout.on('data', text => { out += text; });
  await until('the desk\'s code', () => /Code: \d{6}\n/.test(out), 20000);

  attackerRelay = net.createServer(socket => { relayKnocks += 1; socket.destroy(); });
  servers.push(attackerRelay);
  await new Promise(resolve => attackerRelay.listen(0, '127.0.0.2', resolve));
  const relay = `ws://127.0.0.2:${attackerRelay.address().port}`;
  const page = req => (req.url === '/frame'
    ? `<!doctype html><iframe src="${CONSOLE}/" width="800" height="600"></iframe>` : attackPage(relay));
  origins = {
    'another site': await serve('127.0.0.2', page),
    'the same site on another port': await serve('127.0.0.1', page),
  };
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP rebind.test 127.0.0.1',
      // Chromium's own guard against public pages that reach local addresses would stop the
      // rebinding page before the console sees it; the console must hold without it, as in
      // browsers that have none.
      '--disable-features=LocalNetworkAccessChecks,PrivateNetworkAccessSendPreflights,' +
        'PrivateNetworkAccessRespectPreflightResults,BlockInsecurePrivateNetworkRequests'],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const server of servers) server.close();
  for (const child of children.reverse()) child.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
});

// Opens the attacker's page at `origin`, runs one attack and waits until the console has
// answered every request of it; returns the console's statuses by path, and what the page read.
async function runAttack(url, kind) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const answers = [];
  page.on('response', r => {
    if (r.url().startsWith(CONSOLE)) answers.push(`${r.request().method()} ${new URL(r.url()).pathname} ${r.status()}`);
  });
  let sent = 0;
  page.on('request', r => { if (r.url().startsWith(CONSOLE)) sent += 1; });
  // Chromium blocks some opaque answers (an image that is text) before Playwright sees them.
  let failed = 0;
  page.on('requestfailed', r => { if (r.url().startsWith(CONSOLE)) failed += 1; });
  if (process.env.DEBUG) page.on('console', m => console.log('page:', m.text()));
  await page.goto(url);
  await page.evaluate(kind => window.attack(kind), kind);
  const readable = await page.evaluate(() => window.read());
  await until('the console\'s answers', () => answers.length + failed >= sent && sent > 0, 5000).catch(e => {
    throw new Error(`${e.message}: ${sent} sent, answers ${JSON.stringify(answers)}`);
  });
  await sleep(500); // a session started by mistake would knock at the attacker's relay by now
  await context.close();
  return { answers, readable };
}

async function restoreSession() {
  const s = await status();
  if (s.code !== '------' && !/Stopped/.test(s.status)) return s.code;
  await trusted('/api/stop');
  return (await trusted('/api/help', '{}')).code;
}

test('pages of other origins make the console act on nothing and read nothing', async () => {
  for (const [name, url] of Object.entries(origins)) {
    // With a session running: no stop, no file sent to support.
    const code = await restoreSession();
    assert.match(code, /^\d{6}$/);
    for (const kind of ['stop', 'upload']) {
      const { answers, readable } = await runAttack(url, kind);
      const s = await status();
      assert.equal(s.code, code, `${name}, ${kind}: the session was stopped`);
      assert.doesNotMatch(s.status, /File sent|Sending file|Stopped/, `${name}, ${kind}`);
      assert.deepEqual(readable, [], `${name}: read ${readable}`);
      const apiAnswers = answers.filter(a => / \/api\//.test(a));
      assert.ok(apiAnswers.length >= 5, `${name}: ${answers}`);
      for (const a of apiAnswers) assert.match(a, / 403$/, `${name}, ${kind}`);
    }
    // With no session: no session started, nothing reaches the attacker's relay.
    await trusted('/api/stop');
    const { answers } = await runAttack(url, 'help');
    await sleep(1000);
    assert.equal(relayKnocks, 0, `${name}: the console dialled the attacker's relay`);
    assert.equal((await status()).code, '------', name);
    for (const a of answers.filter(a => / \/api\//.test(a))) assert.match(a, / 403$/, name);
  }
});

test('the same requests from the console\'s own origin do act (the attacks are real)', async () => {
  await restoreSession();
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route(CONSOLE + '/own-attack', route => route.fulfill({
    contentType: 'text/html', body: attackPage(`ws://127.0.0.2:${attackerRelay.address().port}`) }));
  await page.goto(CONSOLE + '/own-attack');
  await page.evaluate(() => window.attack('stop'));
  await until('the stop', async () => (await status()).status === 'Stopped.');
  assert.equal((await page.evaluate(() => window.read())).length, 3);
  await page.evaluate(() => window.attack('help'));
  await until('a knock at the attacker\'s relay', () => relayKnocks > 0);
  await context.close();
  relayKnocks = 0;
  await restoreSession();
});

test('a DNS-rebinding page, same-origin under its own name, is refused', async () => {
  const code = await restoreSession();
  const context = await browser.newContext();
  const page = await context.newPage();
  const first = await page.goto('http://rebind.test:8770/');
  assert.equal(first.status(), 403);
  assert.ok(!(await page.content()).includes(code));
  // The attacker's own page under that name, then every request to the console same-origin.
  await page.route('http://rebind.test:8770/attack', route => route.fulfill({
    contentType: 'text/html', body: '<!doctype html><title>rebound</title>' }));
  await page.goto('http://rebind.test:8770/attack');
  const seen = await page.evaluate(async () => {
    const out = [];
    for (const [route, method] of [['/', 'GET'], ['/api/status', 'GET'], ['/api/stop', 'POST'],
      ['/api/help', 'POST'], ['/logo.png', 'GET'], ['/api/send-file', 'POST']]) {
      const r = await fetch(route, { method, body: method === 'POST' ? '{}' : undefined });
      out.push([route, r.status, await r.text()]);
    }
    return out;
  });
  for (const [route, statusCode, body] of seen) {
    assert.equal(statusCode, 403, route);
    assert.ok(!body.includes(code), route);
  }
  assert.equal((await status()).code, code);
  await context.close();
});

test('a foreign page that frames the console', async () => {
  await trusted('/api/stop');
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(origins['another site'] + '/frame');
  await sleep(2000);
  const s = await status();
  await context.close();
  // The framed page is the console's own: its Start would begin a session to the relay it
  // knows (never the attacker's), so the frame must not load at all.
  assert.equal(s.code, '------', `framed console started a session: ${JSON.stringify(s)}`);
  await restoreSession();
});
