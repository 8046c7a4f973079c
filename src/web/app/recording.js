// Recording: the picture is redrawn onto a hidden canvas, whose stream is recorded; a WebM
// gets its duration and cues written in before it is saved.
import { $, offerDownload, viewStatus } from './dom.js';
import { picture } from './screen_view.js';

const DRAW_EVERY_MS = 200;

let recorder = null;
let chunks = [];
let drawTimer = null;
let clockTimer = null;
let startedAt = 0;
let elapsedMs = 0;

function recorderMime() {
  if (typeof MediaRecorder === 'undefined') return '';
  for (const mime of ['video/webm;codecs=vp8', 'video/webm', 'video/mp4']) {
    if (MediaRecorder.isTypeSupported(mime)) return mime;
  }
  return '';
}

function drawFrame() {
  const shown = picture();
  const canvas = $('recCanvas');
  if (!shown.naturalWidth) return;
  if (canvas.width !== shown.naturalWidth || canvas.height !== shown.naturalHeight) {
    canvas.width = shown.naturalWidth;
    canvas.height = shown.naturalHeight;
  }
  canvas.getContext('2d').drawImage(shown, 0, 0);
}

// "Recording 0:07", "Recording 12:30".
function showElapsed() {
  const seconds = Math.floor((performance.now() - startedAt) / 1000);
  const rest = String(seconds % 60).padStart(2, '0');
  $('recTime').textContent = `Recording ${Math.floor(seconds / 60)}:${rest}`;
}

// The recording with its duration and cues written in; as it is when that cannot be done.
async function seekable(video, durationMs) {
  try {
    const { makeSeekable } = await import('./webm_seekable.js');
    const fixed = await makeSeekable(video, durationMs);
    return fixed instanceof Blob ? fixed : video;
  } catch (e) {
    return video;
  }
}

export function startRecording() {
  if (recorder) {
    viewStatus('Recording is already on. Press Save recording.');
    return;
  }
  const mime = recorderMime();
  if (!mime) {
    viewStatus('This browser cannot save a recording. Use Chrome.');
    return;
  }
  drawFrame();
  const stream = $('recCanvas').captureStream(5);
  const running = new MediaRecorder(stream, { mimeType: mime });
  recorder = running;
  chunks = [];
  running.ondataavailable = event => { if (event.data.size > 0) chunks.push(event.data); };
  running.onstop = async () => {
    let video = new Blob(chunks, { type: mime });
    if (mime.includes('webm')) video = await seekable(video, elapsedMs);
    offerDownload(video, 'Quarnell-screen-' + Date.now() + (mime.includes('mp4') ? '.mp4' : '.webm'));
    viewStatus('Recording saved on this computer.');
    recorder = null;
  };
  running.start(1000);
  startedAt = performance.now();
  drawTimer = setInterval(drawFrame, DRAW_EVERY_MS);
  showElapsed();
  clockTimer = setInterval(showElapsed, 1000);
  viewStatus('Recording the shared screen.');
}

export function saveRecording() {
  if (!recorder) {
    viewStatus('Start recording first.');
    return;
  }
  if (recorder.state === 'inactive') return; // a second press while it is saving
  clearInterval(drawTimer);
  clearInterval(clockTimer);
  drawTimer = clockTimer = null;
  elapsedMs = performance.now() - startedAt;
  $('recTime').textContent = '';
  recorder.stop();
}
