// Files both ways on the relay connection: the customer's files collected from their
// file-begin, file-chunk and file-done messages and offered as downloads, and the
// technician's file sent in chunks.
import * as wire from './wire.js';
import { offerDownload, viewStatus } from './dom.js';
import { fileLimits } from './console_api.js';

const CHUNK_PAUSE_MS = 30;
const STOPPED = 'File transfer stopped. Send it again.';

function bytesToB64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 32768) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  }
  return btoa(text);
}

function b64ToBytes(b64) {
  const text = atob(b64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

// Transfers from the customer under way, by id.
const incoming = new Map();

export function dropIncoming() {
  incoming.clear();
}

function stopIncoming(id) {
  incoming.delete(id);
  viewStatus(STOPPED);
}

// The handlers of the customer's file messages, by kind.
export const fileHandlers = {
  'file-begin'(m) {
    const name = typeof m.name === 'string' && m.name ? m.name : 'file';
    const size = typeof m.size === 'number' && m.size > 0 ? m.size : 0;
    incoming.set(m.id, { name, size, chunks: [], got: 0, next: 0 });
    viewStatus('Receiving file ' + name);
  },
  'file-chunk'(m) {
    const entry = incoming.get(m.id);
    if (!entry) return;
    if (m.i !== entry.next) {
      stopIncoming(m.id);
      return;
    }
    let bytes;
    try { bytes = b64ToBytes(typeof m.data === 'string' ? m.data : ''); } catch (e) {
      stopIncoming(m.id);
      return;
    }
    if (entry.got + bytes.length > fileLimits.maxBytes) {
      stopIncoming(m.id);
      return;
    }
    entry.chunks.push(bytes);
    entry.got += bytes.length;
    entry.next += 1;
    if (entry.size > 0) {
      const percent = Math.min(100, Math.floor(entry.got * 100 / entry.size));
      viewStatus(`Receiving file ${entry.name} ${percent}%`);
    }
  },
  'file-done'(m) {
    const entry = incoming.get(m.id);
    if (!entry) return;
    incoming.delete(m.id);
    offerDownload(new Blob(entry.chunks), entry.name);
    viewStatus('File downloaded.');
  },
};

const pause = ms => new Promise(resolve => setTimeout(resolve, ms));

// Sends `file` to the customer over `link` (send, isOpen, and connection(): the current
// connection, which must stay the same for the whole file).
export async function sendFileToCustomer(file, link) {
  if (!file) return;
  if (!link.isOpen()) {
    viewStatus('Connect with the code first.');
    return;
  }
  if (file.size > fileLimits.maxBytes) {
    viewStatus('File is larger than 512 MB.');
    return;
  }
  const connection = link.connection();
  const stillOpen = () => link.isOpen() && link.connection() === connection;
  const chunkBytes = fileLimits.chunkBytes;
  const id = Date.now().toString(36);
  link.send(wire.fileBegin(id, file.name, file.size));
  let i = 0;
  for (let offset = 0; offset < file.size || (file.size === 0 && i === 0); offset += chunkBytes) {
    const end = Math.min(offset + chunkBytes, file.size);
    const bytes = new Uint8Array(await file.slice(offset, end).arrayBuffer());
    if (!stillOpen()) return; // the connection's end has said so already
    link.send(wire.fileChunk(id, i, bytesToB64(bytes)));
    i += 1;
    const percent = file.size === 0 ? 100 : Math.floor(end * 100 / file.size);
    viewStatus('Sending file ' + percent + '%');
    await pause(CHUNK_PAUSE_MS);
  }
  if (!stillOpen()) return;
  link.send(wire.fileDone(id));
  viewStatus('File sent. It is saved in the customer Downloads/Quarnell folder. It is not opened.');
}
