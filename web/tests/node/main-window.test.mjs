import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setLanguage } from '../../src/i18n.js';
import { retryLine } from '../../src/views/main/connect.js';
import { kickedText, grouped } from '../../src/views/main/dialogs.js';
import { keyAction } from '../../src/views/main/frame.js';

test('the retry bar counts whole seconds up, never below 0, and names the next attempt', () => {
  setLanguage('en');
  const cases = [
    [{ attempt: 0, at: 10000 }, 8001, 'Connecting again in 2 s · attempt 1'],
    [{ attempt: 0, at: 10000 }, 8000, 'Connecting again in 2 s · attempt 1'],
    [{ attempt: 3, at: 10000 }, 9999, 'Connecting again in 1 s · attempt 4'],
    [{ attempt: 3, at: 10000 }, 12000, 'Connecting again in 0 s · attempt 4'],
    [{ attempt: 4, at: 0 }, 5, 'Connecting again… · attempt 5'],
    [null, 0, null],
  ];
  for (const [retry, now, want] of cases) assert.equal(retryLine(retry, now), want, JSON.stringify([retry, now]));
});

test('the kicked reason: known reasons by their texts, others quoted', () => {
  setLanguage('en');
  const cases = [
    ['server password changed', 'The server password changed; sign in again with the new one.'],
    ['banned', 'You are banned from this server.'],
    [' banned:  ', 'You are banned from this server.'],
    ['banned: spam links', 'You are banned from this server: spam links'],
    ['too loud', 'Reason: “too loud”'],
  ];
  for (const [reason, want] of cases) assert.equal(kickedText(reason), want, reason);
  assert.equal(grouped('ABCDEFGHIJ'), 'ABCD EFGH IJ');
});

test('keys on the call screen: whisper and push-to-talk down and up, repeats and other keys nothing', () => {
  const ev = (type, code, extra = {}) => ({ type, code, repeat: false, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...extra });
  const audio = { mode: 'push_to_talk', ptt_key: 84, whisper_key: 87, mute_keys: [162, 77], deaf_keys: [] };
  const view = { mute: false, deaf: false };
  const cases = [
    [ev('keydown', 'KeyW'), audio, false, ['push_to_whisper', { down: true }]],
    [ev('keyup', 'KeyW'), audio, false, ['push_to_whisper', { down: false }]],
    [ev('keydown', 'KeyW', { repeat: true }), audio, false, null],
    [ev('keydown', 'KeyT'), audio, false, ['push_to_talk', { down: true }]],
    [ev('keydown', 'KeyT'), { ...audio, mode: 'voice' }, false, null],
    [ev('keydown', 'KeyQ'), audio, false, null],
    [ev('keydown', 'KeyW'), null, false, null],
  ];
  for (const [event, a, browser, want] of cases) assert.deepEqual(keyAction(event, { audio: a, view, browser }), want, `${event.type} ${event.code}`);
});

test('keys in a browser: the mute and deafen combinations toggle from the view and keep their key from whisper', () => {
  const ev = (type, code, extra = {}) => ({ type, code, repeat: false, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...extra });
  const audio = { mode: 'push_to_talk', ptt_key: 68, whisper_key: 77, mute_keys: [17, 77], deaf_keys: [18, 68] };
  const quiet = { mute: false, deaf: false };
  const muted = { mute: true, deaf: true };
  // [steps of [event, view, browser, want]] run over one set of taken keys
  const runs = [
    ['mute, then its release', [
      [ev('keydown', 'KeyM', { ctrlKey: true }), quiet, true, ['set_mute', { on: true }]],
      [ev('keyup', 'KeyM', { ctrlKey: true }), quiet, true, null],
      [ev('keydown', 'KeyM'), quiet, true, ['push_to_whisper', { down: true }]],
      [ev('keyup', 'KeyM'), quiet, true, ['push_to_whisper', { down: false }]],
    ]],
    ['deafen from the view', [
      [ev('keydown', 'KeyD', { altKey: true }), muted, true, ['set_deaf', { on: false }]],
      [ev('keyup', 'KeyD'), muted, true, null],
      [ev('keyup', 'KeyD'), muted, true, ['push_to_talk', { down: false }]],
    ]],
    ['held: repeats send nothing', [
      [ev('keydown', 'KeyM', { ctrlKey: true }), muted, true, ['set_mute', { on: false }]],
      [ev('keydown', 'KeyM', { ctrlKey: true, repeat: true }), muted, true, null],
    ]],
    ['no view: the whisper key as before', [
      [ev('keydown', 'KeyM', { ctrlKey: true }), null, true, ['push_to_whisper', { down: true }]],
    ]],
    ['the desktop owns the combinations', [
      [ev('keydown', 'KeyM', { ctrlKey: true }), quiet, false, ['push_to_whisper', { down: true }]],
      [ev('keyup', 'KeyM'), quiet, false, ['push_to_whisper', { down: false }]],
    ]],
    ['another modifier is another combination', [
      [ev('keydown', 'KeyM', { ctrlKey: true, shiftKey: true }), quiet, true, ['push_to_whisper', { down: true }]],
    ]],
  ];
  for (const [name, steps] of runs) {
    const taken = new Set();
    steps.forEach(([event, view, browser, want], i) => assert.deepEqual(keyAction(event, { audio, view, browser, taken }), want, `${name}, step ${i + 1}`));
  }
});
