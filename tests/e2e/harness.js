// Processes and waits shared by the browser tests and the viewer benchmark: a private Xvfb, a
// child whose standard output is kept as lines, and polling until something holds. Every
// process started here goes into `children`, for the caller to end.
'use strict';
const { spawn } = require('node:child_process');

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// Polls `probe` until it gives a true value, and returns that value; throws once `timeoutMs`
// have passed.
async function until(what, probe, timeoutMs = 15000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

// Starts `file`; its standard output lines collect in `child.lines`, its errors are dropped.
function startChild(children, file, args, options) {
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

// A private Xvfb of `width` × `height` at depth 24; resolves to its display name (":N").
function startXvfb(children, { width, height }) {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`,
      '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    children.push(xvfb);
    let number = '';
    xvfb.stdio[3].on('data', chunk => {
      number += chunk;
      if (number.includes('\n')) resolve(':' + number.trim());
    });
    xvfb.once('exit', () => reject(new Error('Xvfb did not start')));
  });
}

module.exports = { sleep, until, startChild, startXvfb };
