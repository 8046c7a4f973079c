// The keyboard: keys pressed while the picture's box has the focus go to the customer (their
// releases do not), the keys menu's shortcuts, and the Type text field.
import * as wire from './wire.js';

// Key names of KeyboardEvent.key that travel as special keys.
const SPECIAL_KEYS = {
  'Enter': 'enter', 'Tab': 'tab', 'Backspace': 'backspace', 'Escape': 'esc', ' ': 'space',
  'ArrowLeft': 'left', 'ArrowUp': 'up', 'ArrowRight': 'right', 'ArrowDown': 'down',
  'Delete': 'delete', 'Home': 'home', 'End': 'end', 'PageUp': 'pageup', 'PageDown': 'pagedown',
  'Insert': 'insert',
};
for (let n = 1; n <= 12; n++) SPECIAL_KEYS['F' + n] = 'f' + n;

// Presses that send nothing: modifiers alone, and keys still being composed.
const SILENT_KEYS = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'OS', 'Super', 'Hyper',
  'Fn', 'FnLock', 'CapsLock', 'NumLock', 'ScrollLock', 'Symbol', 'SymbolLock', 'Dead',
  'Unidentified', 'Process']);

// The message for one key press, or null when it sends nothing.
export function keyMessage(event) {
  const name = typeof event.key === 'string' ? event.key : '';
  if (SILENT_KEYS.has(name)) return null;
  const special = Object.hasOwn(SPECIAL_KEYS, name) ? SPECIAL_KEYS[name] : null;
  const character = name.length === 1 ? name : null;
  if (!special && !character) return null;
  // AltGr gives characters of its own (€, @ on European layouts): they travel as characters.
  if (!special && event.getModifierState && event.getModifierState('AltGraph')) {
    return wire.key(character, false);
  }
  const modifiers = { ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey, meta: event.metaKey };
  if (modifiers.ctrl || modifiers.alt || modifiers.meta) {
    return special ? wire.shortcut(special, true, modifiers) : wire.shortcut(character.toLowerCase(), false, modifiers);
  }
  if (special) return modifiers.shift ? wire.shortcut(special, true, { shift: true }) : wire.key(special, true);
  return wire.key(character, false);
}

// The keys menu's shortcuts, by the text of their buttons.
export const MENU_SHORTCUTS = {
  'Alt+Tab': wire.shortcut('tab', true, { alt: true }),
  'Windows key': wire.shortcut('', false, { meta: true }),
  'Ctrl+Esc': wire.shortcut('esc', true, { ctrl: true }),
  'Win+R': wire.shortcut('r', false, { meta: true }),
  'Alt+F4': wire.shortcut('f4', true, { alt: true }),
  'Ctrl+Shift+Esc': wire.shortcut('esc', true, { ctrl: true, shift: true }),
};

// A text as key messages, one per character (code point); line feeds and tabs as the keys.
export function typedTextMessages(text) {
  const messages = [];
  for (const c of text) {
    if (c === '\n') messages.push(wire.key('enter', true));
    else if (c === '\t') messages.push(wire.key('tab', true));
    else if (c !== '\r') messages.push(wire.key(c, false));
  }
  return messages;
}

// `link` sends a message (send) and tells whether the connection is open (isOpen); `noLink`
// is called when text is to be typed with no connection.
export function startKeyboardInput({ box, menu, textField, typeButton, link, noLink }) {
  box.addEventListener('keydown', event => {
    if (document.activeElement !== box) return;
    const message = keyMessage(event);
    if (!message) return;
    event.preventDefault();
    link.send(message);
  });

  for (const button of menu.querySelectorAll('button[data-combo]')) {
    button.addEventListener('click', () => {
      const message = MENU_SHORTCUTS[button.dataset.combo];
      if (message) link.send(message);
      menu.open = false;
      box.focus({ preventScroll: true });
    });
  }

  const typeText = () => {
    if (!textField.value) return;
    if (!link.isOpen()) {
      noLink();
      return;
    }
    for (const message of typedTextMessages(textField.value)) link.send(message);
    textField.value = '';
  };
  typeButton.addEventListener('click', typeText);
  textField.addEventListener('keydown', event => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    typeText();
  });
}
