import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BUSY_TEXT, closeEnding, endedEvent, pinRelay, learnDirectLink, storedDirectLink } from '../../src/browser/connection.js';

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
    ['a busy server', null, 0, 'busy', 'rejected', BUSY_TEXT],
    ['busy under another code', null, 1, 'busy', 'lost', ''],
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

// Fingerprints for the tests: the key's bytes as letters, padded to 32.
const fp = (key) => Array.from(key, (b) => 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'[b % 32]).join('').padEnd(32, 'A');
const KEY = Uint8Array.from('HELLOWORLD', (ch) => 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'.indexOf(ch));
const OTHER = Uint8Array.from('HELLOWORLDZ', (ch) => 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'.indexOf(ch));
const ID = 'HELLOWORLD';
// A parser that knows two links by name.
const parse = (text) => ({ good: { k: KEY }, other: { k: OTHER } })[text] ?? null;

test('a relay id pins its key once and refuses another under the same id', () => {
  assert.equal(fp(KEY).slice(0, 10), fp(OTHER).slice(0, 10), 'both keys share the id');
  const first = pinRelay({ 'x:1': 'F' }, ID, fp(KEY));
  assert.deepEqual(first, { known: { 'x:1': 'F', ['relay:' + ID]: fp(KEY) } });
  assert.deepEqual(pinRelay(first.known, ID, fp(KEY)), first);
  assert.deepEqual(pinRelay(first.known, ID, fp(OTHER)), {
    keyChanged: { address: 'relay:' + ID, expected: fp(KEY), actual: fp(OTHER) },
  });
});

test('direct links are learned and used only for the whole pinned key', () => {
  const learned = [
    ['the session key', ID, 'good', { [ID]: 'good' }],
    ['same id, other key', ID, 'other', null],
    ['no web link', ID, 'junk', null],
    ['not over a relay id', null, 'good', null],
  ];
  for (const [name, id, text, want] of learned) assert.deepEqual(learnDirectLink({}, id, text, parse, KEY), want, name);

  const pinned = { ['relay:' + ID]: fp(KEY) };
  const stored = [
    ['none stored', {}, pinned, null],
    ['the pinned key', { [ID]: 'good' }, pinned, { link: { k: KEY } }],
    ['another key under the id', { [ID]: 'other' }, pinned, { remove: true }],
    ['no web link', { [ID]: 'junk' }, pinned, { remove: true }],
    ['nothing pinned', { [ID]: 'good' }, {}, { remove: true }],
    ['a key of another id', { LOWORLDHEL: 'good' }, { 'relay:LOWORLDHEL': fp(KEY) }, { remove: true }],
  ];
  for (const [name, direct, known, want] of stored) {
    const id = Object.keys(direct)[0] ?? ID;
    assert.deepEqual(storedDirectLink(direct, known, id, parse, fp), want, name);
  }
});
