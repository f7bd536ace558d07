import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mayList, mayMakePrivate, relayErrorText, lookUpOffered, mayRequestOpen } from '../../src/boss/visibility.js';
import { TERMS } from '../../src/boss/terms.js';

const status = (password, settings, state = {}) => ({ password, listing: { settings: { mode: 'off', ...settings }, state } });

test('a private listing needs a password and terms accepted for the current version', () => {
  const cases = [
    [status(false, { terms: true, terms_version: '2026-10-29' }), false],
    [status(true, { terms: true, terms_version: '2026-10-29' }), true],
    [status(true, { terms: false, terms_version: '2026-10-29' }), false],
    [status(true, { terms: true, terms_version: '2026-10-29' }, { terms_current: '2027-01-15' }), false],
    [status(true, { terms: true, terms_version: '2027-01-15' }, { terms_current: '2027-01-15' }), true],
    [status(true, { terms: true, terms_version: '2026-10-29' }, { terms_current: '2025-01-01' }), true],
  ];
  for (const [s, can] of cases) assert.equal(mayList(s), can, JSON.stringify(s));
});

test('making the server private while staying listed needs a password of 4 or more', () => {
  const cases = [
    [{ typed: 'abc', stayListed: true, hasPassword: false }, false],
    [{ typed: 'abc', stayListed: false, hasPassword: true }, false],
    [{ typed: 'abcd', stayListed: true, hasPassword: false }, true],
    [{ typed: '', stayListed: true, hasPassword: false }, false],
    [{ typed: '', stayListed: true, hasPassword: true }, true],
    [{ typed: '', stayListed: false, hasPassword: false }, true],
  ];
  for (const [input, can] of cases) assert.equal(mayMakePrivate(input), can, JSON.stringify(input));
});

test('open needs accepted terms and a contact address', () => {
  assert.equal(mayRequestOpen({ accepted: true, contact: 'me@example.net' }), true);
  assert.equal(mayRequestOpen({ accepted: false, contact: 'me@example.net' }), false);
  assert.equal(mayRequestOpen({ accepted: true, contact: 'me@example' }), false);
});

test('relay errors: known codes are told, others shown as they are; no look-up for a remote server', () => {
  const t = (key) => `<${key}>`;
  assert.equal(relayErrorText('rate', t), '<br_relayErr_rate>');
  assert.equal(relayErrorText('relay_full', t), '<br_relayErr_relay_full>');
  assert.equal(relayErrorText('weird_code', t), 'weird_code');
  assert.equal(lookUpOffered(true), false);
  assert.equal(lookUpOffered(false), true);
});

test('the built-in terms have an opening and seven sections, one untitled', () => {
  assert.ok(TERMS.opening);
  assert.equal(TERMS.sections.length, 7);
  assert.deepEqual(TERMS.sections.map(([title]) => title).filter((x) => !x).length, 1);
});
