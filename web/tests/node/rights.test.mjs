import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as r from '../../src/rights.js';

const me = (rank, extra = {}) => ({
  rank,
  rights: new Set(extra.rights ?? r.defaultRoles[rank].rights),
  custom: extra.custom ?? [],
});

test('acting on others: actor rank × target rank × right', () => {
  const cases = [
    // actor, target, right, target is me, offered
    [2, 1, 'kick', false, true],
    [2, 2, 'kick', false, false],
    [2, 3, 'ban', false, false],
    [3, 3, 'kick', false, true],
    [3, 1, 'kick', true, false],
    [2, 0, 'move', false, true],
    [1, 1, 'kick', false, false], // no right
    [1, 0, 'speak', false, true],
  ];
  for (const [actor, target, right, self, want] of cases) {
    assert.equal(r.mayActOn(me(actor), right, target, self), want, `${actor} ${right} ${target}`);
  }
});

test('ranks and custom roles that may be given, and the invite and admit ranks', () => {
  const playerWithGiveRank = me(1, { rights: [...r.defaultRoles[1].rights, 'give_rank'] });
  assert.deepEqual(r.ranksToGive(playerWithGiveRank, 1, false), [0, 1]);
  assert.deepEqual(r.ranksToGive(playerWithGiveRank, 2, false), []);
  assert.deepEqual(r.ranksToGive(me(2), 1, false), [0, 1]);
  assert.deepEqual(r.ranksToGive(me(2), 2, false), []);
  assert.deepEqual(r.ranksToGive(me(3), 3, false), [0, 1, 2, 3]);
  assert.deepEqual(r.ranksToGive(me(3), 0, true), []);

  const roles = [{ id: 5, rights: ['kick'] }, { id: 6, rights: ['bot'] }];
  assert.deepEqual(r.customRolesToGive(me(2), roles, 1, false).map((x) => x.id), [5]);
  assert.deepEqual(r.customRolesToGive(me(2), roles, 2, false), []);
  assert.deepEqual(r.customRolesToGive(me(2), roles, 2, true).map((x) => x.id), [5]); // myself: no outrank test
  assert.deepEqual(r.customRolesToGive(me(3), roles, 1, false).map((x) => x.id), [5, 6]);
  assert.deepEqual(r.customRolesToGive(me(1), roles, 0, false), []);

  assert.deepEqual(r.inviteRanks(me(2)), [0, 1]);
  assert.deepEqual(r.inviteRanks(me(3)), [0, 1, 2, 3]);
  assert.deepEqual(r.inviteRanks(me(0, { rights: ['invite'] })), [0]);
  assert.deepEqual(r.admitRanks(me(1)), []);
});

test('moving with move_in_own only', () => {
  const channels = [
    { id: 1, allowed_roles: [] },
    { id: 2, allowed_roles: [9] },
    { id: 3, allowed_roles: [8] },
  ];
  const mover = me(1, { rights: ['move_in_own'], custom: [9] });
  const ids = (list) => list.map((c) => c.id);
  assert.deepEqual(ids(r.moveTargets(mover, { rank: 1, isMe: false }, channels[0], channels)), [2]);
  assert.deepEqual(ids(r.moveTargets(mover, { rank: 1, isMe: false }, channels[1], channels)), [1, 2, 3]);
  assert.deepEqual(r.moveTargets(mover, { rank: 2, isMe: false }, channels[1], channels), []);
  assert.deepEqual(r.moveTargets(mover, { rank: 1, isMe: true }, channels[1], channels), []);
  assert.deepEqual(ids(r.moveTargets(me(2), { rank: 1, isMe: false }, channels[0], channels)), [1, 2, 3]);
});

test('entering channels and their passwords', () => {
  const locked = { min_role: 2, allowed_roles: [] };
  const mine = { min_role: 0, allowed_roles: [4], has_password: true };
  assert.equal(r.mayEnter(me(1), locked), false);
  assert.equal(r.mayEnter(me(1, { rights: ['enter_locked'] }), locked), true);
  assert.equal(r.mayEnter(me(1), mine), false);
  assert.equal(r.mayEnter(me(1, { custom: [4] }), mine), true);
  assert.equal(r.needsChannelPassword(me(1), mine), true);
  assert.equal(r.needsChannelPassword(me(1, { custom: [4] }), mine), false);
  assert.equal(r.needsChannelPassword(me(2), mine), false);
});

test('refusal texts: case and outer blanks match, a trailing full stop does not', () => {
  const cases = [
    ['your role cannot kick this person', 'refuse_kick'],
    ['  Your Role Cannot KICK this person \n', 'refuse_kick'],
    ['your role cannot change this role', 'refuse_roles'],
    ['Waiting to be admitted', 'refuse_waiting'],
    ['your role cannot kick this person.', null],
    ['your  role cannot kick this person', null],
    ['something else', null],
  ];
  for (const [text, key] of cases) assert.equal(r.refusalKey(text), key, JSON.stringify(text));
});

test('roles fall back to the default table, then to the number', () => {
  assert.equal(r.roleOf(2).name, 'Game Master');
  assert.equal(r.roleOf(2, [{ id: 2, name: 'Mod', color: '#fff' }]).name, 'Mod');
  assert.deepEqual(r.roleOf(7), { id: 7, name: '7', color: null });
  assert.equal(r.rankIcon(9), 'joystick');
  assert.equal(r.banUntil(3600, 1_000_500), 1000 + 3600);
  assert.equal(r.banUntil(0, 1_000_500), 0);
});
