// The remote screen: each frame decoded off-screen before it replaces the shown one, the
// three views (Fit, 1:1, Full screen), the dimmed picture of an ended session, and the frame
// size and rate line.
import { $ } from './dom.js';

const RATE_WINDOW_MS = 2000;
const MIN_FIT_HEIGHT = 120;

let shownURL = null;   // the object URL of the picture on show
let waiting = null;    // the newest frame that came while another one was decoding
let decoding = false;
let session = 0;       // counts connections; a frame belongs to the one it came on
let sessionShown = false;
let arrivals = [];     // arrival times of the frames of the last RATE_WINDOW_MS
let rateTimer = null;
let view = 'fit';      // 'fit', 'actual' or 'full'
let viewBeforeFull = 'fit';
let scrollOnFrame = false;

const box = () => $('screenBox');
const card = () => $('screenCard');

// The <img> on show (a new element for every frame, always with id "screen").
export const picture = () => $('screen');

// True once a frame of the current connection is on show.
export const hasFrame = () => sessionShown;

// A new connection: its frames are awaited afresh and the picture is bright again.
export function beginSession() {
  session += 1;
  sessionShown = false;
  waiting = null;
  arrivals = [];
  setDimmed(false);
}

export function setDimmed(dimmed) {
  box().classList.toggle('dimmed', dimmed);
}

// The viewer has joined: the screen card comes into view, and again once its first frame has
// given the picture its size.
export function joined() {
  card().scrollIntoView({ block: 'start' });
  scrollOnFrame = true;
}

// One binary message: a JPEG of the customer's screen.
export function frameArrived(data) {
  arrivals.push(performance.now());
  waiting = { data, session };
  if (!decoding) decodeWaiting();
}

async function decodeWaiting() {
  decoding = true;
  while (waiting) {
    const frame = waiting;
    waiting = null;
    const url = URL.createObjectURL(new Blob([frame.data], { type: 'image/jpeg' }));
    const next = new Image();
    next.src = url;
    try {
      await next.decode();
    } catch (e) {
      URL.revokeObjectURL(url); // not a picture: the last good frame stays
      continue;
    }
    show(next, url, frame.session === session);
  }
  decoding = false;
}

function show(next, url, ofThisSession) {
  const shown = picture();
  const resized = next.naturalWidth !== shown.naturalWidth || next.naturalHeight !== shown.naturalHeight;
  next.id = 'screen';
  next.alt = shown.alt;
  next.draggable = false;
  next.style.cssText = shown.style.cssText;
  shown.replaceWith(next);
  if (shownURL) URL.revokeObjectURL(shownURL);
  shownURL = url;
  if (ofThisSession) sessionShown = true;
  if (resized) layout();
  if (scrollOnFrame && ofThisSession) {
    scrollOnFrame = false;
    card().scrollIntoView({ block: 'start' });
  }
  showFrameInfo();
  if (!rateTimer) rateTimer = setInterval(showFrameInfo, 1000);
}

// Frames per second over the arrivals of the last RATE_WINDOW_MS.
function frameRate() {
  const now = performance.now();
  arrivals = arrivals.filter(t => now - t <= RATE_WINDOW_MS);
  if (arrivals.length < 2) return arrivals.length * 1000 / RATE_WINDOW_MS;
  const span = arrivals.at(-1) - arrivals[0];
  return span > 0 ? (arrivals.length - 1) * 1000 / span : 0;
}

function showFrameInfo() {
  const shown = picture();
  if (!shown.naturalWidth) return;
  const rate = frameRate();
  const rounded = rate >= 3 ? Math.round(rate) : Math.round(rate * 10) / 10;
  $('frameInfo').textContent = `${shown.naturalWidth} \u00d7 ${shown.naturalHeight}, ${rounded} fps`;
}

// Sizes the picture's box for the view. Fit and Full screen: the whole picture, its aspect
// kept, in the room the card leaves it in the window (the card's parts above and below the
// picture and its scroll margin included, so the card scrolled into view shows it all).
// 1:1: one frame pixel per CSS pixel in a box of at most that room, which scrolls.
export function layout() {
  const shown = picture();
  const frame = box();
  const width = shown.naturalWidth;
  const height = shown.naturalHeight;
  if (!width || !height) return;
  const cardBox = card().getBoundingClientRect();
  const style = getComputedStyle(card());
  const roomWidth = card().clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const above = frame.getBoundingClientRect().top - cardBox.top;
  const below = card().querySelector('.recording').getBoundingClientRect().bottom -
    frame.getBoundingClientRect().bottom + parseFloat(style.paddingBottom);
  const margin = view === 'full' ? 0 : parseFloat(style.scrollMarginTop) || 0;
  const roomHeight = Math.max(MIN_FIT_HEIGHT, window.innerHeight - margin - above - below);
  let boxWidth;
  let boxHeight;
  let pictureWidth;
  let pictureHeight;
  if (view === 'actual') {
    pictureWidth = width;
    pictureHeight = height;
    boxWidth = Math.min(roomWidth, width);
    boxHeight = Math.min(roomHeight, height);
  } else {
    const scale = Math.min(roomWidth / width, roomHeight / height);
    pictureWidth = boxWidth = Math.max(1, Math.floor(width * scale));
    pictureHeight = boxHeight = Math.max(1, Math.floor(height * scale));
  }
  setSize(frame, boxWidth, boxHeight);
  setSize(shown, pictureWidth, pictureHeight);
}

function setSize(element, width, height) {
  const w = `${width}px`;
  const h = `${height}px`;
  if (element.style.width !== w) element.style.width = w;
  if (element.style.height !== h) element.style.height = h;
}

function showView(next) {
  view = next;
  for (const [id, name] of [['fitView', 'fit'], ['actualView', 'actual'], ['fullView', 'full']]) {
    $(id).setAttribute('aria-pressed', String(view === name));
  }
  box().classList.toggle('actual', view === 'actual');
  layout();
}

function chooseView(next) {
  if (document.fullscreenElement === card()) {
    // Leaving full screen returns to the chosen view.
    if (next !== 'full') viewBeforeFull = next;
    document.exitFullscreen().catch(() => {});
    return;
  }
  if (next !== 'full') {
    showView(next);
    return;
  }
  viewBeforeFull = view;
  card().requestFullscreen().catch(() => {});
}

function onFullscreenChange() {
  if (document.fullscreenElement === card()) showView('full');
  else if (view === 'full') showView(viewBeforeFull);
}

// Wires the view buttons and the events that change the room for the picture.
export function startScreenView() {
  $('fitView').addEventListener('click', () => chooseView('fit'));
  $('actualView').addEventListener('click', () => chooseView('actual'));
  $('fullView').addEventListener('click', () => chooseView('full'));
  document.addEventListener('fullscreenchange', onFullscreenChange);
  window.addEventListener('resize', layout);
  // The tools wrap onto more lines as the card narrows, and the card narrows with the window.
  new ResizeObserver(layout).observe(card().querySelector('.tools'));
}

// The current view, for tests and the other parts of the page.
export const currentView = () => view;
