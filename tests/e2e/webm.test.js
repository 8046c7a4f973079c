// makeSeekable (src/web/app/webm_seekable.js) on a real recording from Debian's Chromium: the
// raw file has no length, the rewritten one has its length, Cues and seeking, and the same
// frames; blobs it cannot read come back as they were, and a recording cut short comes back
// playable with its complete frames.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const MODULE = path.join(__dirname, '../../src/web/app/webm_seekable.js');
const ORIGIN = 'http://recorder.test';

// The page records a changing canvas as the console does (VP8, 1 s timeslice) and plays files
// back in a <video>. The console's recordings start a Cluster only at the encoder's occasional
// keyframes; a keyframe each second gives this 3 s recording several Clusters to index and seek.
const PAGE = `<!doctype html><meta charset="utf-8"><canvas id="c" width="320" height="240"></canvas>
<script type="module">
import { makeSeekable } from '/app/webm_seekable.js';
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
const toBase64 = async blob => {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
};
const fromBase64 = text => new Blob([Uint8Array.from(atob(text), c => c.charCodeAt(0))], { type: 'video/webm' });

window.record = async ms => {
  const canvas = document.getElementById('c');
  const g = canvas.getContext('2d');
  let n = 0;
  const draw = () => {
    g.fillStyle = 'hsl(' + (n * 37) % 360 + ',70%,50%)';
    g.fillRect(0, 0, 320, 240);
    g.fillStyle = '#000';
    g.font = '40px sans-serif';
    g.fillText(String(n), 20 + (n++ * 7) % 200, 120);
  };
  draw();
  const recorder = new MediaRecorder(canvas.captureStream(5),
    { mimeType: 'video/webm;codecs=vp8', videoKeyFrameIntervalDuration: 1000 });
  const chunks = [];
  recorder.ondataavailable = e => { if (e.data.size > 0) chunks.push(e.data); };
  const timer = setInterval(draw, 200);
  const stopped = new Promise(resolve => { recorder.onstop = resolve; });
  const start = performance.now();
  recorder.start(1000);
  await sleep(ms);
  recorder.stop();
  await stopped;
  const recordedMs = performance.now() - start;
  clearInterval(timer);
  const raw = new Blob(chunks, { type: recorder.mimeType });
  const seekable = await makeSeekable(raw, recordedMs);
  window.files = { raw, seekable };
  return { recordedMs, raw: await toBase64(raw), seekable: await toBase64(seekable), type: seekable.type };
};

// Loads a file into a <video>: its duration, then a seek to seekTo (if given) and where it went.
async function play(blob, seekTo) {
  const video = document.createElement('video');
  video.muted = true;
  const url = URL.createObjectURL(blob);
  const event = (name, ms = 5000) => new Promise((resolve, reject) => {
    video.addEventListener(name, resolve, { once: true });
    video.addEventListener('error', () => reject(new Error('media error ' + video.error.code)), { once: true });
    setTimeout(() => reject(new Error('no ' + name + ' event')), ms);
  });
  try {
    const loaded = event('loadedmetadata');
    video.src = url;
    await loaded;
    const result = { duration: video.duration };
    if (seekTo !== undefined) {
      const seeked = event('seeked');
      video.currentTime = seekTo;
      await seeked;
      result.currentTime = video.currentTime;
      result.seekable = [...Array(video.seekable.length).keys()].map(i => [video.seekable.start(i), video.seekable.end(i)]);
    }
    return result;
  } finally {
    URL.revokeObjectURL(url);
  }
}
window.play = (name, seekTo) => play(window.files[name], seekTo);
window.playBytes = (base64, seekTo) => play(fromBase64(base64), seekTo);
window.seekableOf = async (base64, durationMs) => toBase64(await makeSeekable(fromBase64(base64), durationMs));
window.ready = true;
</script>`;

let browser;
let page;
let recording; // { recordedMs, raw, seekable } with the files as Buffers
let makeSeekable;

before(async () => {
  ({ makeSeekable } = await import(MODULE));
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  await page.route(ORIGIN + '/**', route => {
    const { pathname } = new URL(route.request().url());
    if (pathname === '/') return route.fulfill({ contentType: 'text/html; charset=utf-8', body: PAGE });
    if (pathname === '/app/webm_seekable.js') {
      return route.fulfill({ contentType: 'text/javascript; charset=utf-8', body: fs.readFileSync(MODULE) });
    }
    return route.fulfill({ status: 404, body: '' });
  });
  await page.goto(ORIGIN + '/');
  await page.waitForFunction(() => window.ready);
  const r = await page.evaluate(ms => window.record(ms), 3000);
  assert.equal(r.type, 'video/webm');
  recording = { recordedMs: r.recordedMs, raw: Buffer.from(r.raw, 'base64'), seekable: Buffer.from(r.seekable, 'base64') };
});

after(async () => {
  if (browser) await browser.close();
});

// A small EBML reader of its own: every element in file order, entering the masters in
// CONTAINERS whatever their size (unknown sizes included) and stepping over the rest.
const CONTAINERS = new Set([0x18538067, 0x114d9b74, 0x4dbb, 0x1549a966, 0x1c53bb6b, 0xbb, 0xb7,
  0x1f43b675, 0xa0]);
const CLUSTER = 0x1f43b675;

function elements(bytes) {
  const list = [];
  const vintLength = b => Math.clz32(b) - 23;
  for (let pos = 0; pos < bytes.length;) {
    const idLength = vintLength(bytes[pos]);
    const id = bytes.readUIntBE(pos, idLength);
    const sizeLength = vintLength(bytes[pos + idLength]);
    let size = bytes[pos + idLength] & (0xff >> sizeLength);
    let unknown = size === 0xff >> sizeLength;
    for (let i = 1; i < sizeLength; i++) {
      unknown = unknown && bytes[pos + idLength + i] === 0xff;
      size = size * 256 + bytes[pos + idLength + i];
    }
    const dataPos = pos + idLength + sizeLength;
    const e = { id, pos, dataPos, size: unknown ? null : size, data: unknown ? null : bytes.subarray(dataPos, dataPos + size) };
    e.uint = () => [...e.data].reduce((value, b) => value * 256 + b, 0);
    list.push(e);
    pos = CONTAINERS.has(id) ? dataPos : dataPos + size;
  }
  return list;
}

const ofId = (list, id) => list.filter(e => e.id === id);

// Each Cluster: where it is, and its blocks (Block or SimpleBlock) with their times.
function clustersOf(list) {
  const clusters = ofId(list, CLUSTER);
  return clusters.map((cluster, i) => {
    const inside = list.filter(e => e.pos > cluster.pos && (i + 1 === clusters.length || e.pos < clusters[i + 1].pos));
    const timecode = ofId(inside, 0xe7)[0].uint();
    const blocks = inside.filter(e => e.id === 0xa1 || e.id === 0xa3)
      .map(e => ({ time: timecode + e.data.readInt16BE(1), data: e.data }));
    return { pos: cluster.pos, size: cluster.size, blocks };
  });
}

// The frames: each Cluster's Timecode with its blocks' bytes, in order.
function frames(bytes) {
  const list = elements(bytes);
  return { timecodes: ofId(list, 0xe7).map(e => e.uint()), blocks: list.filter(e => e.id === 0xa1 || e.id === 0xa3).map(e => e.data) };
}

function assertSameFrames(actual, expected, message) {
  const a = frames(actual);
  const e = frames(expected);
  assert.deepEqual(a.timecodes, e.timecodes, message);
  assert.equal(a.blocks.length, e.blocks.length, message);
  a.blocks.forEach((block, i) => assert.ok(block.equals(e.blocks[i]), `${message}: block ${i} differs`));
}

const durationOf = bytes => ofId(elements(bytes), 0x4489)[0].data.readDoubleBE(0);

async function seekableInNode(bytes, durationMs) {
  const out = await makeSeekable(new Blob([bytes]), durationMs);
  return Buffer.from(await out.arrayBuffer());
}

test('in Chromium: the raw recording has no length, the rewritten one has it and seeks', async () => {
  const raw = await page.evaluate(() => window.play('raw'));
  assert.equal(raw.duration, Infinity);

  const played = await page.evaluate(() => window.play('seekable', 2));
  const recorded = recording.recordedMs / 1000;
  assert.ok(Math.abs(played.duration - recorded) < 0.25, `duration ${played.duration}, recorded ${recorded}`);
  assert.ok(Math.abs(played.currentTime - 2) < 0.25, `seeked to ${played.currentTime}`);
  assert.equal(played.seekable.length, 1);
  assert.ok(Math.abs(played.seekable[0][1] - played.duration) < 0.05, JSON.stringify(played));
});

test('the rewritten file: known sizes, SeekHead, Duration and Cues over the same frames', async () => {
  const { raw, seekable, recordedMs } = recording;
  assertSameFrames(seekable, raw, 'the frames');
  const list = elements(seekable);
  const [segment] = ofId(list, 0x18538067);
  assert.equal(segment.dataPos + segment.size, seekable.length);
  const clusters = clustersOf(list);
  for (const cluster of clusters) assert.notEqual(cluster.size, null);
  const duration = durationOf(seekable); // TimecodeScale is 1 ms
  assert.ok(duration >= recordedMs && duration < recordedMs + 200, `${duration}, recorded ${recordedMs}`);

  // The SeekHead names Info, Tracks and Cues where they are.
  const seekIds = ofId(list, 0x53ab).map(e => e.data.readUIntBE(0, e.size));
  const seekPositions = ofId(list, 0x53ac).map(e => e.uint());
  assert.deepEqual(seekIds, [0x1549a966, 0x1654ae6b, 0x1c53bb6b]);
  seekIds.forEach((id, i) => assert.equal(seekable.readUInt32BE(segment.dataPos + seekPositions[i]), id));

  // A CuePoint for each Cluster (each starts at a keyframe here), pointing at it, at its first block's time.
  assert.ok(clusters.length >= 2, `${clusters.length} clusters`);
  const cueTimes = ofId(list, 0xb3).map(e => e.uint());
  const cuePositions = ofId(list, 0xf1).map(e => e.uint());
  assert.deepEqual(ofId(list, 0xf7).map(e => e.uint()), clusters.map(() => 1));
  assert.deepEqual(cuePositions.map(p => p + segment.dataPos), clusters.map(c => c.pos));
  assert.deepEqual(cueTimes, clusters.map(c => c.blocks[0].time));

  // Its own output reads back as the same file.
  assert.ok((await seekableInNode(seekable, recordedMs)).equals(seekable));
});

test('Duration: the larger of durationMs and the end of the last frame', async () => {
  const last = Math.max(...clustersOf(elements(recording.raw)).flatMap(c => c.blocks.map(b => b.time)));
  const frame = 200; // captureStream(5), drawn every 200 ms
  for (const [durationMs, expected] of [[undefined, last + frame], [NaN, last + frame], [0, last + frame],
    [1000, last + frame], [60000, 60000]]) {
    const duration = durationOf(await seekableInNode(recording.raw, durationMs));
    assert.ok(Math.abs(duration - expected) <= 5, `durationMs ${durationMs}: ${duration}, expected ${expected}`);
  }
  // A recorder's clock gives fractions of a millisecond: the Duration is never a rounding below it.
  const fractional = 63338.94717096835;
  assert.equal(durationOf(await seekableInNode(recording.raw, fractional)), fractional);
});

test('the shorter all-ones forms of an unknown size read like the 8-byte one', async () => {
  const raw = recording.raw;
  const list = elements(raw);
  const unknownSizes = list.filter(e => e.size === null);
  assert.deepEqual(new Set(unknownSizes.map(e => e.id)), new Set([0x18538067, CLUSTER]));
  for (const short of [[0xff], [0x7f, 0xff], [0x1f, 0xff, 0xff, 0xff]]) {
    const parts = [];
    let from = 0;
    for (const e of unknownSizes) {
      parts.push(raw.subarray(from, e.pos + 4), Buffer.from(short));
      from = e.dataPos;
    }
    parts.push(raw.subarray(from));
    const variant = Buffer.concat(parts);
    assert.ok((await seekableInNode(variant, recording.recordedMs)).equals(recording.seekable), `size ${short}`);
  }
});

test('blobs it cannot read come back unchanged; a recording cut short comes back playable', async () => {
  const raw = recording.raw;
  const list = elements(raw);
  const at = id => ofId(list, id);
  const lastBlockGroup = at(0xa0).at(-1);
  const secondCluster = at(CLUSTER)[1];
  const damaged = (pos, bytes) => Buffer.concat([raw.subarray(0, pos), Buffer.from(bytes), raw.subarray(pos + bytes.length)]);

  const unchanged = [
    ['not WebM', Buffer.from('GIF89a: this is no recording at all\n')],
    ['empty', Buffer.alloc(0)],
    ['another EBML document type', Buffer.from(raw.toString('latin1').replace('webm', 'mkvx'), 'latin1')],
    ['cut in the EBML header', raw.subarray(0, 20)],
    ['cut in Tracks', raw.subarray(0, at(0x1654ae6b)[0].dataPos + 10)],
    ['cut before the first block ends', raw.subarray(0, at(0xa0)[0].dataPos + 10)],
    ['a block whose ID is not one', damaged(lastBlockGroup.pos, [0x00])],
    ['two recordings in one blob', Buffer.concat([raw, raw])],
    ['a Cluster child of unknown size', damaged(lastBlockGroup.pos + 1, [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff])],
  ];
  for (const [what, bytes] of unchanged) {
    const blob = new Blob([bytes], { type: 'video/webm' });
    assert.equal(await makeSeekable(blob, 3000), blob, what);
  }

  // Cut inside the last block, or inside the second Cluster's header: the complete blocks stay.
  const cuts = [
    ['cut in the last block', lastBlockGroup.pos + 20, at(0xa1).slice(0, -1)],
    ['cut in a Cluster header', secondCluster.pos + 6, at(0xa1).filter(b => b.pos < secondCluster.pos)],
  ];
  for (const [what, length, kept] of cuts) {
    const cut = raw.subarray(0, length);
    const out = await seekableInNode(cut, undefined);
    assert.deepEqual(frames(out).blocks.map(b => b.toString('hex')), kept.map(b => b.data.toString('hex')), what);
    const played = await page.evaluate(([b64, at]) => window.playBytes(b64, at), [out.toString('base64'), 0.5]);
    assert.ok(Number.isFinite(played.duration) && played.duration > 0, `${what}: ${JSON.stringify(played)}`);
    assert.ok(Math.abs(played.currentTime - 0.5) < 0.25, `${what}: ${JSON.stringify(played)}`);
  }

  // The browser's Blob slices read the same as Node's.
  const cut = raw.subarray(0, cuts[0][1]);
  const inPage = await page.evaluate(([b64, ms]) => window.seekableOf(b64, ms), [cut.toString('base64'), 3000]);
  assert.ok(Buffer.from(inPage, 'base64').equals(await seekableInNode(cut, 3000)));
});
