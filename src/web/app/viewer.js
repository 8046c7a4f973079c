// The technician's connection to the relay: the hello, what each message from the relay does
// (one handler per kind), the keep-alive, and how the connection ends.
import * as wire from './wire.js';
import { viewStatus } from './dom.js';
import * as screen from './screen_view.js';
import { dropIncoming, fileHandlers } from './file_transfer.js';

const KEEPALIVE_MS = 20000;

// The connection in use: { socket, joined ("ok" came), refused (the relay said why), keepAlive },
// or null. Events of a connection that is no longer this one are ignored.
let current = null;

export const connection = () => current;

export function isOpen() {
  return current !== null && current.socket.readyState === WebSocket.OPEN;
}

export function send(message) {
  if (isOpen()) current.socket.send(wire.encode(message));
}

// The relay's answers to the hello.
const peerNotices = {
  ok() {
    current.joined = true;
    viewStatus('Connected. Screen share is on.');
    screen.joined();
  },
  left() {
    // Nothing more comes on this connection.
    viewStatus('Customer closed the app.');
    screen.setDimmed(true);
    closeOnPurpose();
  },
};

// Text messages by their kind. A file message goes to the transfers and nothing else.
const kindHandlers = {
  error(m) {
    current.refused = true;
    viewStatus(m.message == null ? '' : String(m.message));
  },
};

function onRelayMessage(data) {
  if (data instanceof ArrayBuffer) {
    screen.frameArrived(data);
    return;
  }
  const m = wire.parseText(data);
  if (!m) return;
  if (wire.isFileMessage(m)) {
    if (Object.hasOwn(fileHandlers, m.type)) fileHandlers[m.type](m);
    return;
  }
  if (Object.hasOwn(kindHandlers, m.type)) kindHandlers[m.type](m);
  // Notices are told by their status alone, whatever else the message holds.
  if (current && Object.hasOwn(peerNotices, m.status)) peerNotices[m.status](m);
}

function stopKeepAlive(c) {
  if (c.keepAlive !== null) clearInterval(c.keepAlive);
  c.keepAlive = null;
}

// Ends the connection in use without a word: the page ended it.
function closeOnPurpose() {
  const c = current;
  if (!c) return;
  current = null;
  stopKeepAlive(c);
  dropIncoming();
  c.socket.close();
}

// The relay or the network ended the connection.
function onClosed(c) {
  if (current !== c) return;
  current = null;
  stopKeepAlive(c);
  dropIncoming();
  if (c.joined) {
    viewStatus('Connection to the customer ended.');
    screen.setDimmed(true);
  }
}

export function connect(server, code) {
  closeOnPurpose();
  screen.beginSession();
  viewStatus('Connecting...');
  let socket;
  try { socket = new WebSocket(server); } catch (e) { return; }
  const c = { socket, joined: false, refused: false, keepAlive: null };
  current = c;
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    if (current !== c) return;
    socket.send(wire.encode(wire.techHello(code)));
    c.keepAlive = setInterval(() => { if (current === c) send(wire.keepalive()); }, KEEPALIVE_MS);
  };
  socket.onmessage = event => { if (current === c) onRelayMessage(event.data); };
  socket.onerror = () => {
    if (current === c && !c.joined && !c.refused) viewStatus('Server not reachable.');
  };
  socket.onclose = () => onClosed(c);
}

// The Disconnect button.
export function disconnect() {
  if (!current) return;
  closeOnPurpose();
  viewStatus('Disconnected.');
  screen.setDimmed(true);
}
