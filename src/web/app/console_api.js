// The console's routes as the page calls them, and the status poll.

// The file limits of the program (its chunk size and largest file), as the status reports
// them; these values until the first status arrives.
export const fileLimits = { chunkBytes: 196608, maxBytes: 536870912 };

export async function getJSON(path, options) {
  const reply = await fetch(path, options);
  return reply.json();
}

export function requestHelp(server) {
  return getJSON('/api/help', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ server }),
  });
}

export function requestStop() {
  return fetch('/api/stop', { method: 'POST' });
}

export function uploadFile(file) {
  const form = new FormData();
  form.append('file', file);
  return getJSON('/api/send-file', { method: 'POST', body: form });
}

function takeLimits(status) {
  const chunk = Number(status.fileChunkBytes);
  const max = Number(status.maxTransferBytes);
  if (Number.isSafeInteger(chunk) && chunk > 0) fileLimits.chunkBytes = chunk;
  if (Number.isSafeInteger(max) && max > 0) fileLimits.maxBytes = max;
}

// Asks for the status now and then every `everyMs`; `onStatus` gets each reply that is an
// object. Failed polls pass silently.
export function pollStatus(onStatus, everyMs = 1000) {
  const poll = async () => {
    let status;
    try { status = await getJSON('/api/status'); } catch (e) { return; }
    if (!status || typeof status !== 'object') return;
    takeLimits(status);
    onStatus(status);
  };
  poll();
  return setInterval(poll, everyMs);
}
