// Reading key combinations for the key settings. Keys are named by the
// numbers the desktop stores (the Windows virtual-key codes).

const named = {
  Backspace: 8, Tab: 9, Enter: 13, ShiftLeft: 160, ShiftRight: 161, ControlLeft: 162, ControlRight: 163,
  AltLeft: 164, AltRight: 165, Pause: 19, CapsLock: 20, Escape: 27, Space: 32, PageUp: 33, PageDown: 34,
  End: 35, Home: 36, ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40, Insert: 45, Delete: 46,
  MetaLeft: 91, MetaRight: 92, ContextMenu: 93, NumpadMultiply: 106, NumpadAdd: 107, NumpadSubtract: 109,
  NumpadDecimal: 110, NumpadDivide: 111, NumLock: 144, ScrollLock: 145, Semicolon: 186, Equal: 187,
  Comma: 188, Minus: 189, Period: 190, Slash: 191, Backquote: 192, BracketLeft: 219, Backslash: 220,
  BracketRight: 221, Quote: 222, IntlBackslash: 226,
};

const modifierCodes = new Set(['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight']);

// { number, label } for a key's code, or null when it has no number.
export function keyOf(code) {
  if (typeof code !== 'string') return null;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return { number: m[1].charCodeAt(0), label: m[1] };
  m = /^Digit([0-9])$/.exec(code);
  if (m) return { number: m[1].charCodeAt(0), label: m[1] };
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return { number: 96 + Number(m[1]), label: code };
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= 24) return { number: 111 + Number(m[1]), label: code };
  if (Object.prototype.hasOwnProperty.call(named, code)) {
    const arrow = /^Arrow(\w+)$/.exec(code);
    if (arrow) return { number: named[code], label: arrow[1] };
    return { number: named[code], label: code.replace(/(Left|Right)$/, (side) => ' ' + side[0]) };
  }
  return null;
}

const mouseButtons = { 1: [4, 'Mouse 3'], 3: [5, 'Mouse 4'], 4: [6, 'Mouse 5'] };

function withModifiers(event, number, label) {
  const keys = [];
  const parts = [];
  if (event.ctrlKey) keys.push(17), parts.push('Ctrl');
  if (event.shiftKey) keys.push(16), parts.push('Shift');
  if (event.altKey) keys.push(18), parts.push('Alt');
  keys.push(number);
  parts.push(label);
  return { keys, label: parts.join('+') };
}

// From a keyboard event: { keys, label } or null (a modifier alone, or a key without a number).
export function readCombo(event) {
  if (!event || modifierCodes.has(event.code)) return null;
  const key = keyOf(event.code);
  return key ? withModifiers(event, key.number, key.label) : null;
}

// From a mouse event: the middle, back and forward buttons.
export function readMouseCombo(event) {
  const b = event ? mouseButtons[event.button] : undefined;
  return b ? withModifiers(event, b[0], b[1]) : null;
}

export function matchesCombo(event, stored) {
  const got = event && 'button' in event && !('code' in event) ? readMouseCombo(event) : readCombo(event);
  return Boolean(got && Array.isArray(stored) && got.keys.length === stored.length && got.keys.every((k, i) => k === stored[i]));
}
