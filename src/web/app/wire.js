// Every message the viewer sends (docs/PROTOCOL.md), built with its keys in their exact order,
// and the reading of the relay's text messages.

export const techHello = code => ({ role: 'tech', code });

// x and y are fractions of the picture: 0 at the left (top) edge, 1 at the right (bottom).
export const mouse = (x, y, button, action) => ({ type: 'mouse', x, y, button, action });
export const pointer = (x, y) => ({ type: 'pointer', x, y });
// dx and dy in whole notches: dy > 0 down, dx > 0 right.
export const wheel = (x, y, dx, dy) => ({ type: 'wheel', x, y, dx, dy });

export const key = (name, special) => ({ type: 'key', key: name, special });
export const shortcut = (name, special, { ctrl = false, alt = false, shift = false, meta = false } = {}) =>
  ({ type: 'shortcut', key: name, special, ctrl, alt, shift, meta });

export const keepalive = () => ({ type: 'keepalive' });

export const fileBegin = (id, name, size) => ({ type: 'file-begin', id, name, size });
export const fileChunk = (id, i, data) => ({ type: 'file-chunk', id, i, data });
export const fileDone = id => ({ type: 'file-done', id });

export const encode = message => JSON.stringify(message);

export const isFileMessage = m => typeof m.type === 'string' && m.type.startsWith('file-');

// A text message as an object, or null when it is not a JSON object.
export function parseText(text) {
  let message;
  try { message = JSON.parse(text); } catch (e) { return null; }
  return message && typeof message === 'object' && !Array.isArray(message) ? message : null;
}
