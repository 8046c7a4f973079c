// The mouse over the remote picture: buttons down and up, pointer moves (at most one per
// MOVE_GAP_MS, the last one always sent), the wheel in whole notches. Positions are fractions
// of the picture's box, clamped to 0..1. Nothing is sent before a frame of this connection is
// on show.
import * as wire from './wire.js';
import { hasFrame, picture } from './screen_view.js';

const MOVE_GAP_MS = 33;
const BUTTON_NAMES = { 0: 'left', 2: 'right' };
const BUTTON_BITS = { 0: 1, 2: 2 }; // in PointerEvent.buttons
// The wheel's deltas per notch for each deltaMode: pixels, lines, pages.
const PER_NOTCH = { 0: 100, 1: 3, 2: 1 };

const clamp = v => (v > 0 ? (v < 1 ? v : 1) : 0);

export function startPointerInput(box, send) {
  const held = new Set(); // the buttons that went down over the picture and are not up yet
  let last = [0, 0];      // the last position sent or queued
  let pendingMove = null;
  let lastMoveAt = -Infinity;
  let moveTimer = null;
  const wheelRest = { mode: 0, x: 0, y: 0 }; // what is left of the deltas after whole notches

  const place = event => {
    const r = picture().getBoundingClientRect();
    last = [clamp((event.clientX - r.left) / r.width), clamp((event.clientY - r.top) / r.height)];
    return last;
  };
  const overPicture = event => {
    const r = picture().getBoundingClientRect();
    return event.clientX >= r.left && event.clientX <= r.right && event.clientY >= r.top &&
      event.clientY <= r.bottom;
  };

  function flushMove() {
    if (moveTimer !== null) {
      clearTimeout(moveTimer);
      moveTimer = null;
    }
    if (!pendingMove) return;
    send(wire.pointer(pendingMove[0], pendingMove[1]));
    pendingMove = null;
    lastMoveAt = performance.now();
  }

  function queueMove(position) {
    pendingMove = position;
    const wait = lastMoveAt + MOVE_GAP_MS - performance.now();
    if (wait <= 0) flushMove();
    else if (moveTimer === null) moveTimer = setTimeout(flushMove, wait);
  }

  function press(name, [x, y]) {
    flushMove();
    held.add(name);
    send(wire.mouse(x, y, name, 'down'));
  }

  function release(name, [x, y]) {
    flushMove();
    held.delete(name);
    send(wire.mouse(x, y, name, 'up'));
  }

  box.addEventListener('pointerdown', event => {
    box.focus({ preventScroll: true });
    const name = BUTTON_NAMES[event.button];
    if (!name || !hasFrame() || !overPicture(event)) return;
    // Captured, the pointer's release reaches the box wherever it happens.
    box.setPointerCapture(event.pointerId);
    press(name, place(event));
  });

  box.addEventListener('pointermove', event => {
    if (!hasFrame()) return;
    const position = place(event);
    queueMove(position);
    // A second button pressed or released while another is held comes as a move.
    const name = BUTTON_NAMES[event.button];
    if (!name) return;
    const down = (event.buttons & BUTTON_BITS[event.button]) !== 0;
    if (down && !held.has(name) && overPicture(event)) press(name, position);
    else if (!down && held.has(name)) release(name, position);
  });

  box.addEventListener('pointerup', event => {
    const name = BUTTON_NAMES[event.button];
    if (name && held.has(name)) release(name, place(event));
  });

  // The capture taken away (the window lost the focus, say): no button stays down remotely.
  const releaseAll = () => {
    for (const name of [...held]) release(name, last);
  };
  box.addEventListener('pointercancel', releaseAll);
  box.addEventListener('lostpointercapture', releaseAll);

  box.addEventListener('wheel', event => {
    if (!hasFrame()) return;
    event.preventDefault();
    const perNotch = PER_NOTCH[event.deltaMode] || PER_NOTCH[0];
    if (wheelRest.mode !== event.deltaMode) Object.assign(wheelRest, { mode: event.deltaMode, x: 0, y: 0 });
    wheelRest.x += event.deltaX;
    wheelRest.y += event.deltaY;
    const dx = Math.trunc(wheelRest.x / perNotch);
    const dy = Math.trunc(wheelRest.y / perNotch);
    wheelRest.x -= dx * perNotch;
    wheelRest.y -= dy * perNotch;
    if (dx === 0 && dy === 0) return;
    const [x, y] = place(event);
    flushMove();
    send(wire.wheel(x, y, dx, dy));
  }, { passive: false });

  box.addEventListener('contextmenu', event => event.preventDefault());
  box.addEventListener('dragstart', event => event.preventDefault());
}
