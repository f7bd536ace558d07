import { test } from 'node:test';
import assert from 'node:assert/strict';
import { closeEnding, endedEvent } from '../../src/browser/connection.js';

test('a closed transport ends as replaced, kicked or lost', () => {
  const cases = [
    ['code 5', null, 5, 'whatever', 'replaced', ''],
    ['the session was replaced', { replaced: true }, 0, 'kicked: x', 'replaced', ''],
    ['the session heard the kick', { kickReason: 'spam' }, 0, '', 'kicked', 'spam'],
    ['code 4', null, 4, '', 'kicked', ''],
    ['code 4 with a reason', null, 4, 'kicked: be nice ', 'kicked', 'be nice'],
    ['the word without a code', null, 0, 'kicked: x', 'kicked', 'x'],
    ['the word without a colon', null, 0, 'you were kicked', 'kicked', ''],
    ['a longer word is no kick', null, 0, 'unkickedness', 'lost', ''],
    ['a code keeps its reason out', null, 1, 'server stopped', 'lost', ''],
    ['no code gives the reason', null, null, 'WebRTC connection failed', 'lost', 'WebRTC connection failed'],
  ];
  for (const [name, session, code, text, reason, detail] of cases) assert.deepEqual(closeEnding(session, code, text), { reason, detail }, name);
});

test('the ended event flags every reason the user has to act on', () => {
  const cases = [
    ['web_link_needed', true],
    ['web_link_expired', true],
    ['key_changed', true],
    ['failed', true],
    ['lost', true],
    ['kicked', true],
    ['untrusted', false],
    ['replaced', false],
    ['disconnected', false],
  ];
  for (const [reason, error] of cases) assert.deepEqual(endedEvent(reason, 'd'), { type: 'ended', reason, detail: 'd', error }, reason);
});
