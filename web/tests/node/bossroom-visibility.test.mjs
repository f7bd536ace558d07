import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mayList, mayMakePrivate, relayErrorText, lookUpOffered, mayRequestOpen, mayRename, listingFields, saveListingCommand, maySendListing, relayLimit, directKnown, termsDeadlineText, stateNotes, SERVER_LANGS, serverLangLabel } from '../../src/boss/visibility.js';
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

test('the server name is saved only when changed and not blank', () => {
  const cases = [[null, 'Alpha', false], ['Alpha', 'Alpha', false], ['  Alpha ', 'Alpha', false], ['   ', 'Alpha', false], ['Beta', 'Alpha', true], [' Beta ', undefined, true]];
  for (const [typed, current, can] of cases) assert.equal(mayRename(typed, current), can, JSON.stringify([typed, current]));
});

test('save and send: edited fields win, an unlisted server goes as private, a contact is needed', () => {
  const settings = { mode: 'off', description: 'Old', contact: 'a@b.nl', server_lang: 'nl', terms: true, terms_version: '2026-10-29' };
  const s = status(true, settings);
  assert.deepEqual(listingFields(s, {}), { description: 'Old', contact: 'a@b.nl', server_lang: 'nl' });
  assert.deepEqual(listingFields(s, { description: '', server_lang: 'multi' }), { description: '', contact: 'a@b.nl', server_lang: 'multi' });
  const sent = saveListingCommand(s, { contact: ' me@x.org ' }, 'fr');
  assert.deepEqual(sent, { cmd: 'server.listing', mode: 'private', description: 'Old', contact: 'me@x.org', lang: 'fr', terms: true, terms_version: '2026-10-29', server_lang: 'nl' });
  assert.equal(saveListingCommand(status(true, { ...settings, mode: 'open' }), {}, 'en').mode, 'open');
  const cases = [[{}, true], [{ contact: '  ' }, false], [{ contact: 'x@y.z' }, true]];
  for (const [typed, can] of cases) assert.equal(maySendListing(s, typed), can, JSON.stringify(typed));
  assert.equal(maySendListing(status(true, { mode: 'private' }), {}), false);
});

test('relay limits stay within 1..1000, the direct-link switch reads absent as on, languages have labels', () => {
  const cases = [['30', 20, 30], ['0', 20, 1], ['5000', 20, 1000], ['abc', 20, 20], ['', 50, 50], ['12.7', 20, 12]];
  for (const [value, fallback, want] of cases) assert.equal(relayLimit(value, fallback), want, value);
  assert.equal(directKnown({}), true);
  assert.equal(directKnown({ direct_known: false }), false);
  assert.deepEqual(SERVER_LANGS.map(serverLangLabel).slice(0, 2), ['ux_serverLangNone', 'ux_serverLang_en']);
});

test('the terms deadline is told as a date, an expiry replaces it', () => {
  const t = (key, vars) => `${key}${vars ? JSON.stringify(vars) : ''}`;
  const at = Date.UTC(2027, 0, 15, 12) / 1000;
  assert.match(termsDeadlineText({ terms_deadline: at }, t, 'en'), /^ux_termsDeadline\{"date":"(15 January|January 15,) 2027"\}$/);
  assert.match(termsDeadlineText({ terms_deadline: at }, t, 'nl'), /15 januari 2027/);
  assert.equal(termsDeadlineText({ terms_deadline: at, terms_expired: true }, t), 'ux_termsExpired');
  assert.equal(termsDeadlineText({}, t), '');
});

test('the listing state tells what it still waits for', () => {
  const cases = [
    ['private', { status: 'approved', contact_confirmed: true }, []],
    ['private', { status: 'pending' }, ['ux_pendingReview']],
    ['open', { status: 'pending', contact_confirmed: false }, ['ux_pendingConfirm', 'ux_pendingOpen']],
    ['open', { status: 'approved', change_pending: true }, ['ux_changePending']],
  ];
  for (const [mode, state, want] of cases) assert.deepEqual(stateNotes(mode, state), want, JSON.stringify(state));
});
