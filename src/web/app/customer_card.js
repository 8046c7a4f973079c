// The customer card: the help state lives in the agent; these steps only mirror it.
import { $, takeChosen } from './dom.js';
import { pollStatus, requestHelp, requestStop, uploadFile } from './console_api.js';

const PLACEHOLDER = '------';
const ADDRESS_NOTE = 'The engineer only needs this code. City does not matter.';

// Once the person has typed into the server field, the status no longer fills it in.
let serverEdited = false;

function showStatus(r) {
  const hasCode = r.code && r.code !== PLACEHOLDER;
  if (hasCode) $('code').textContent = r.code;
  if (r.status) $('helpStatus').textContent = r.status;
  const server = $('server');
  if (r.relay && !serverEdited && document.activeElement !== server) server.value = r.relay;
  if (hasCode) $('addr').textContent = ADDRESS_NOTE;
}

async function startHelp() {
  $('helpStatus').textContent = 'Connecting...';
  let r;
  try { r = await requestHelp($('server').value); } catch (e) { return; }
  if (!r || typeof r !== 'object') return;
  $('code').textContent = r.code || PLACEHOLDER;
  $('helpStatus').textContent = r.status || '';
  if (r.address) $('addr').textContent = ADDRESS_NOTE;
}

async function stopHelp() {
  try { await requestStop(); } catch (e) { return; }
  $('code').textContent = PLACEHOLDER;
  $('helpStatus').textContent = 'Stopped.';
  $('addr').textContent = '';
}

async function sendToSupport(picker) {
  const file = takeChosen(picker);
  if (!file) return;
  $('helpStatus').textContent = 'Sending file...';
  let r;
  try { r = await uploadFile(file); } catch (e) { return; }
  $('helpStatus').textContent = (r && r.status) || 'File sent.';
}

// Wires the card's controls, starts the status poll and presses Start once.
export function startCustomerCard() {
  $('help').addEventListener('click', startHelp);
  $('stop').addEventListener('click', stopHelp);
  $('customerFile').addEventListener('change', event => sendToSupport(event.target));
  $('server').addEventListener('input', () => { serverEdited = true; });
  pollStatus(showStatus);
  startHelp();
}
