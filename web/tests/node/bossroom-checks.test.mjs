import { test } from 'node:test';
import assert from 'node:assert/strict';
import { peopleLimit, listablePassword, currentTerms, termsAccepted, emailOk, sameColour, normalFingerprint } from '../../src/boss/checks.js';

test('the people limit is a whole number clamped to 0..10000, anything else 0', () => {
  const cases = [['25000', 10000], ['abc', 0], ['', 0], ['-5', 0], ['12.7', 12], [' 40 ', 40], ['10000', 10000], [null, 0]];
  for (const [typed, sent] of cases) assert.equal(peopleLimit(typed), sent, String(typed));
});

test('terms accepted only for the newest version the page or the list knows', () => {
  const cases = [
    [{ terms: true, terms_version: '2026-10-29' }, undefined, true],
    [{ terms: true, terms_version: '2026-10-29' }, '2027-02-01', false],
    [{ terms: true, terms_version: '2027-02-01' }, '2027-02-01', true],
    [{ terms: true, terms_version: '2026-01-01' }, '', false],
    [{ terms: false, terms_version: '2027-02-01' }, '', false],
    [{ terms: true, terms_version: '2026-11-01' }, 'garbage', true],
  ];
  for (const [settings, reported, accepted] of cases) assert.equal(termsAccepted(settings, reported), accepted, JSON.stringify([settings, reported]));
  assert.equal(currentTerms('2025-01-01'), '2026-10-29');
});

test('small form rules: listing password, e-mail, colours and fingerprints', () => {
  assert.deepEqual(['abc', 'abcd', ''].map(listablePassword), [false, true, false]);
  const mails = [['a@b.c', true], ['ann@example.org', true], ['a@b', false], ['a b@c.d', false], ['a@b@c.d', false], ['@b.c', false], ['a@.c', false], ['a@b.c.d', true]];
  for (const [mail, ok] of mails) assert.equal(emailOk(mail), ok, mail);
  assert.ok(sameColour('#ff3ea5', '#FF3EA5'));
  assert.ok(!sameColour('#ff3ea5', '#ff3ea6'));
  assert.equal(normalFingerprint(' AB12 cd34\tEF '), 'ab12cd34ef');
});

test('invite rows: the Lobby by either id, use counts with and without a limit', async () => {
  const { inviteText } = await import('../../src/boss/access.js');
  const t = (k, p = {}) => `${k}(${Object.values(p).join(',')})`;
  const ctx = { roles: [], custom: [{ id: 7, name: 'Medic' }], channels: [{ id: 1, name: 'Lobby' }, { id: 4, name: 'Raid' }], t };
  const cases = [
    [{ hint: 'ab12', rank: 1, channel: 0, uses: 2, max_uses: 0 }, { who: 'ab12… · Player', where: 'Lobby', until: 'br_invForever()', used: 'br_invUsed(2)' }],
    [{ hint: 'cd', rank: 2, custom_roles: [7], channel: 4, note: 'for Bo', uses: 1, max_uses: 5 }, { who: 'cd… · Game Master + Medic', where: 'Raid · for Bo', until: 'br_invForever()', used: 'br_invUsed(1) / 5' }],
    [{ hint: 'ef', rank: 0, channel: 9, uses: 0, max_uses: 1 }, { who: 'ef… · Spectator', where: '?', until: 'br_invForever()', used: 'br_invUsed(0) / 1' }],
  ];
  for (const [inv, want] of cases) assert.deepEqual(inviteText(inv, ctx), want);
});
