import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cell } from '../../src/state.js';
import { fakeClock } from './fake-clock.mjs';
import { createRoleEditor, isBoss, newcomerCommand, newcomerValue } from '../../src/boss/roles.js';

// The Boss Room state the editor uses; applyChange records and may refresh the lists.
function state({ custom = [], after = null, fail = '' } = {}) {
  const sent = [];
  const c = {
    roles: cell([{ id: 3, name: 'Final Boss', color: '#ff3ea5', rights: ['speak'] }]),
    custom: cell(custom),
    applyChange: async (command) => {
      sent.push(command);
      if (after) after(c, command);
      return fail;
    },
  };
  const clock = fakeClock();
  return { c, sent, clock, e: createRoleEditor({ c, clock }) };
}

test('saving a rank, the Final Boss and a custom role sends what each takes', async () => {
  const { e, sent } = state({ custom: [{ id: 7, name: 'Medic', color: '#33CC99', rights: ['kick'] }] });
  assert.equal(e.selected.peek().id, 1);
  e.select({ kind: 'rank', id: 3 });
  e.edit({ name: '  Big Boss ' });
  await e.save();
  e.select({ kind: 'rank', id: 1 });
  e.edit({ rights: [...e.copy.peek().rights, 'kick'], color: '#4fc3f7' });
  await e.save();
  e.select({ kind: 'custom', id: 7 });
  e.edit({ name: 'Medics' });
  await e.save();
  assert.deepEqual(sent, [
    { cmd: 'role.edit', role: 3, name: 'Big Boss', color: '#FF3EA5' },
    { cmd: 'role.edit', role: 1, name: 'Player', color: '#4FC3F7', rights: ['switch_channel', 'temp_channels', 'speak', 'whisper', 'images', 'kick'] },
    { cmd: 'role.update', id: 7, name: 'Medics', color: '#33CC99', rights: ['kick'] },
  ]);
  assert.deepEqual(e.result.peek(), { ok: true, key: 'br_saved' });
});

test('save stays disabled without a real change or a name', () => {
  const { e } = state({ custom: [{ id: 7, name: 'Medic', color: '#33cc99', rights: ['kick', 'ban'] }] });
  const cases = [
    [{ kind: 'rank', id: 3 }, { color: '#FF3EA5' }, false],
    [{ kind: 'rank', id: 3 }, { color: '#FF3EA6' }, true],
    [{ kind: 'custom', id: 7 }, { rights: ['ban', 'kick'] }, false],
    [{ kind: 'custom', id: 7 }, { name: ' Medic ' }, false],
    [{ kind: 'custom', id: 7 }, { rights: ['ban'] }, true],
    [{ kind: 'new' }, { name: '   ' }, false],
    [{ kind: 'new' }, { name: 'Team' }, true],
  ];
  for (const [sel, fields, can] of cases) {
    e.select(sel);
    e.edit(fields);
    assert.equal(e.canSave(), can, JSON.stringify([sel, fields]));
  }
});

test('a created role is selected once the list has come back; deleting it returns to Player', async () => {
  const { e, c, clock, sent } = state({
    custom: [{ id: 2, name: 'Old', color: '#111111', rights: [] }],
    after: (st, command) => {
      if (command.cmd === 'role.create') st.custom.set([...st.custom.peek(), { id: 9, name: command.name, color: command.color, rights: command.rights }]);
      if (command.cmd === 'role.delete') st.custom.set(st.custom.peek().filter((r) => r.id !== command.id));
    },
  });
  e.select({ kind: 'new' });
  assert.equal(e.copy.peek().color, '#7EE787');
  e.edit({ name: 'Team A' });
  await e.save();
  assert.equal(e.selected.peek().kind, 'new');
  clock.advance(400);
  assert.deepEqual(e.selected.peek(), { kind: 'custom', id: 9 });
  assert.equal(e.copy.peek().name, 'Team A');
  await e.remove();
  assert.equal(sent.length, 1);
  await e.remove();
  assert.deepEqual(sent.at(-1), { cmd: 'role.delete', id: 9 });
  assert.deepEqual(e.selected.peek(), { kind: 'rank', id: 1 });
  assert.ok(!c.custom.peek().some((r) => r.id === 9));
});

test('Final Boss of this PC and the newcomer chooser', () => {
  const me = { key: 'k', name: 'Me', fingerprint: 'ABCD1234EF' };
  const cases = [
    [[{ role: 3, fingerprint: 'abcd 1234 ef' }], true],
    [[{ role: 3, fingerprint: 'ABCD1234EF' }], true],
    [[{ role: 2, fingerprint: 'abcd1234ef' }], false],
    [[], false],
  ];
  for (const [members, boss] of cases) assert.equal(isBoss(me, members), boss, JSON.stringify(members));
  assert.equal(isBoss(null, cases[0][0]), false);
  assert.deepEqual(['default', '0', '1'].map(newcomerCommand).map((x) => x.role), [null, 0, 1]);
  assert.deepEqual([null, 0, 1].map(newcomerValue), ['default', '0', '1']);
});

test('a role list arriving after the editor opened replaces its copy unless the user edited it', () => {
  const { e, c } = state();
  c.roles.set([{ id: 1, name: 'Crew', color: '#123456', rights: ['speak'] }]);
  e.refresh();
  assert.equal(e.copy.peek().name, 'Crew');
  assert.equal(e.canSave(), false);
  e.edit({ name: 'Crew 2' });
  c.roles.set([{ id: 1, name: 'Crew X', color: '#123456', rights: ['speak'] }]);
  e.refresh();
  assert.equal(e.copy.peek().name, 'Crew 2');
});

test('the Final Boss keeps every right: a new name with rights touched still sends no "rights"', async () => {
  const { e, sent } = state();
  e.select({ kind: 'rank', id: 3 });
  e.edit({ name: 'Chief', rights: [] });
  assert.equal(e.canSave(), true);
  await e.save();
  assert.equal(sent.length, 1);
  assert.equal(sent[0].cmd, 'role.edit');
  assert.equal(sent[0].name, 'Chief');
  assert.equal(Object.hasOwn(sent[0], 'rights'), false);
});
