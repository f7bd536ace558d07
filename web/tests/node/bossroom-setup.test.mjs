import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSetup, changeText, base64Of } from '../../src/boss/setup.js';

// The desktop's setup calls, scripted: dry runs answer `dry`, real runs `real`.
function scripted({ dry = [], real = dry, fail = null } = {}) {
  const calls = [];
  let polls = 0;
  const request = async (call, fields) => {
    calls.push({ call, ...fields });
    if (fail) throw new Error(fail);
    if (call === 'setup_export') return { path: `/home/a/setup.${fields.format}` };
    return { changes: fields.dry_run ? dry : real };
  };
  const s = createSetup({ request, server: () => '10.0.0.2:7300', poll: () => polls++ });
  return { s, calls, polls: () => polls };
}

const CHANGES = [
  { action: 'create', kind: 'channel', name: 'Team A', detail: '' },
  { action: 'rename', kind: 'role', name: 'Mods', detail: 'was Helpers' },
];

test('reading the same file twice offers the preview twice, and apply sends the same bytes', async () => {
  const { s, calls, polls } = scripted({ dry: CHANGES });
  for (let i = 0; i < 2; i++) {
    await s.read('setup.csv', 'data:text/csv;base64,QUJD');
    assert.equal(s.preview.peek()?.changes.length, 2);
    s.cancel();
    assert.equal(s.preview.peek(), null);
  }
  await s.read('setup.csv', 'data:text/csv;base64,QUJD');
  await s.apply();
  assert.deepEqual(calls.map((x) => [x.call, x.dry_run, x.data, x.name, x.server]), [
    ['setup_import', true, 'QUJD', 'setup.csv', '10.0.0.2:7300'],
    ['setup_import', true, 'QUJD', 'setup.csv', '10.0.0.2:7300'],
    ['setup_import', true, 'QUJD', 'setup.csv', '10.0.0.2:7300'],
    ['setup_import', false, 'QUJD', 'setup.csv', '10.0.0.2:7300'],
  ]);
  assert.deepEqual(s.result.peek(), { ok: true, key: 'br_importDone', params: { n: 2 } });
  assert.equal(s.preview.peek(), null);
  assert.equal(polls(), 1);
});

test('a dry run without changes sends nothing more and says so', async () => {
  const { s, calls, polls } = scripted({ dry: [] });
  await s.read('setup.json', 'data:application/json;base64,e30=');
  await s.apply();
  assert.equal(calls.length, 1);
  assert.equal(s.preview.peek(), null);
  assert.equal(s.result.peek().key, 'br_importNothing');
  assert.equal(polls(), 0);
});

test('a failed apply keeps its text and still polls; export shows the saved path', async () => {
  const ok = scripted();
  await ok.s.exportAs('xlsx');
  assert.deepEqual(ok.s.result.peek(), { ok: true, key: 'br_exported', params: { path: '/home/a/setup.xlsx' } });
  assert.equal(ok.calls[0].server, '10.0.0.2:7300');
  const bad = scripted({ fail: 'not_admin' });
  await bad.s.read('x.csv', 'data:,');
  assert.deepEqual(bad.s.result.peek(), { ok: false, text: 'not_admin' });
});

test('change list texts and Base64 of a data address', () => {
  const t = (k) => `<${k}>`;
  const cases = [
    [CHANGES[0], '<ch_create> <ch_channel> Team A'],
    [CHANGES[1], '<ch_rename> <ch_role> Mods was Helpers'],
    [{ action: 'skip', kind: 'member', name: 'ab12', detail: 'unknown fingerprint' }, '<ch_skip> <ch_member> ab12 unknown fingerprint'],
    [{ action: 'merge', kind: 'medal', name: 'x' }, 'merge medal x'],
  ];
  for (const [change, text] of cases) assert.equal(changeText(change, t), text);
  assert.equal(base64Of('data:text/csv;base64,QUJD'), 'QUJD');
  assert.equal(base64Of('data:,'), '');
});
