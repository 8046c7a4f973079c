// The console page: the customer card, and the technician's viewer with its screen card.
import { $, takeChosen, viewStatus } from './dom.js';
import { startCustomerCard } from './customer_card.js';
import * as viewer from './viewer.js';
import { startScreenView } from './screen_view.js';
import { startPointerInput } from './pointer_input.js';
import { startKeyboardInput } from './keyboard_input.js';
import { sendFileToCustomer } from './file_transfer.js';
import { saveRecording, startRecording } from './recording.js';

startCustomerCard();

$('view').addEventListener('click', () => viewer.connect($('server').value.trim(), $('techCode').value.trim()));
$('disconnect').addEventListener('click', viewer.disconnect);
$('techFile').addEventListener('change', () => sendFileToCustomer(takeChosen($('techFile')), viewer));

startScreenView();
startPointerInput($('screenBox'), viewer.send);
startKeyboardInput({
  box: $('screenBox'),
  menu: $('keysMenu'),
  textField: $('typeText'),
  typeButton: $('typeSend'),
  link: viewer,
  noLink: () => viewStatus('Connect with the code first.'),
});

$('record').addEventListener('click', startRecording);
$('saveRec').addEventListener('click', saveRecording);
