import { test } from 'node:test';
import assert from 'node:assert/strict';
import { matchesCombo, readCombo, readMouseCombo } from '../../src/keys.js';
import { favouriteKey } from '../../src/favourites.js';

const key = (code, mods = {}) => ({ code, ctrlKey: false, shiftKey: false, altKey: false, ...mods });

test('key combinations: numbers and labels', () => {
  const cases = [
    [key('F5', { shiftKey: true, altKey: true }), [16, 18, 116], 'Shift+Alt+F5'],
    [key('ShiftLeft', { shiftKey: true }), null],
    [key('AltRight', { altKey: true }), null],
    [key('KeyV', { ctrlKey: true }), [17, 86], 'Ctrl+V'],
    [key('Digit3'), [51], '3'],
    [key('Numpad7'), [103], 'Numpad7'],
    [key('F24'), [135], 'F24'],
    [key('MetaLeft'), [91], 'Meta L'],
    [key('ControlRight', { shiftKey: true }), null],
    [key('CapsLock', { ctrlKey: true, shiftKey: true, altKey: true }), [17, 16, 18, 20], 'Ctrl+Shift+Alt+CapsLock'],
    [key('ArrowUp'), [38], 'Up'],
    [key('Lang1'), null],
  ];
  for (const [event, keys, label] of cases) {
    const got = readCombo(event);
    if (keys === null) assert.equal(got, null, event.code);
    else assert.deepEqual(got, { keys, label }, event.code);
  }
});

test('mouse buttons and matching a stored combination', () => {
  const mouse = (button, mods = {}) => ({ button, ctrlKey: false, shiftKey: false, altKey: false, ...mods });
  assert.deepEqual(readMouseCombo(mouse(1)), { keys: [4], label: 'Mouse 3' });
  assert.deepEqual(readMouseCombo(mouse(3, { ctrlKey: true })), { keys: [17, 5], label: 'Ctrl+Mouse 4' });
  assert.deepEqual(readMouseCombo(mouse(4)), { keys: [6], label: 'Mouse 5' });
  assert.equal(readMouseCombo(mouse(0)), null);
  assert.equal(readMouseCombo(mouse(2)), null);

  assert.equal(matchesCombo(key('F5', { shiftKey: true, altKey: true }), [16, 18, 116]), true);
  assert.equal(matchesCombo(key('F5', { altKey: true, shiftKey: true }), [18, 16, 116]), false);
  assert.equal(matchesCombo(key('F5', { shiftKey: true }), [16, 18, 116]), false);
  assert.equal(matchesCombo(mouse(4), [6]), true);
});

test('favourite keys: relay ids in any case, web links by k, else the address', () => {
  const cases = [
    ['relay:abcde12345', 'ABCDE12345'],
    ['RELAY:AbCdE12345', 'ABCDE12345'],
    ['https://web.example/#a=lan.example&k=KEY1&h=x', 'k:KEY1'],
    ['  Lan.Example:33700 ', 'lan.example:33700'],
    ['relay:short', 'relay:short'],
  ];
  for (const [address, want] of cases) assert.equal(favouriteKey(address), want, address);
});
