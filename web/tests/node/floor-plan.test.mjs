import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as P from '../../src/floor/plan.js';
import { readTitle, finishTitle, qrFollower, TITLE_KEY } from '../../src/party/title.js';

const seatsOn = (plan, y) => plan.seats.filter((s) => s.y === y).map((s) => s.label);
const base = (over = {}) => ({ ...P.emptyPlan(), ...over });

test('quick layout: size, rows facing tables, limits', () => {
  const label = (n) => `Table ${n}`;
  const two = P.quickLayout(base(), 2, 8, label);
  assert.deepEqual([two.width, two.height], [10, 5]);
  assert.deepEqual(seatsOn(two, 1), ['A1', 'A2', 'A3', 'A4', 'A5', 'A6', 'A7', 'A8']);
  assert.deepEqual(seatsOn(two, 3), ['B1', 'B2', 'B3', 'B4', 'B5', 'B6', 'B7', 'B8']);
  assert.deepEqual(two.tables, [{ x: 1, y: 2, w: 8, h: 1, label: 'Table 1' }]);
  assert.deepEqual(two.seats.map((s) => s.id), [...Array(16).keys()].map((i) => i + 1));

  const cases = [
    // rows, per row, width, height, seats, tables, first table label
    [1, 8, 10, 4, 8, 1, ''],
    [12, 40, 42, 25, 480, 6, 'Table 1'],
    [13, 41, 42, 25, 480, 6, 'Table 1'],
    [0, 0, 4, 4, 1, 1, ''],
    [3, 2, 4, 8, 6, 2, 'Table 1'],
  ];
  for (const [rows, per, w, hgt, seats, tables, first] of cases) {
    const p = P.quickLayout(base(), rows, per, label);
    const name = `${rows} x ${per}`;
    assert.deepEqual([p.width, p.height, p.seats.length, p.tables.length], [w, hgt, seats, tables], name);
    assert.equal(p.tables[0].label, first, name);
    for (const s of p.seats) assert.ok(s.x < p.width && s.y < p.height, name);
  }
});

test('adding seats: labels, suffixes, ids', () => {
  const all = 'abcdefghijklmnopqrstuvwxyz'.split('').map((c, i) => ({ id: i + 10, label: 'B3' + c, x: 0, y: 0 }));
  const cases = [
    // existing seats, column, row, label, id
    [[], 0, 0, 'A1', 1],
    [[{ id: 4, label: 'B3', x: 9, y: 9 }], 2, 1, 'B3a', 5],
    [[{ id: 2, label: 'b3', x: 9, y: 9 }, { id: 7, label: 'B3A', x: 8, y: 9 }], 2, 1, 'B3b', 8],
    [[{ id: 1, label: 'B3', x: 9, y: 9 }, ...all], 2, 1, '', 36],
    [[], 4, 27, 'B5', 1],
  ];
  for (const [seats, x, y, label, id] of cases) {
    const { plan, seat } = P.addSeat(base({ seats }), x, y);
    assert.deepEqual(seat, { id, label, x, y }, `${x},${y} with ${seats.length}`);
    assert.equal(plan.seats.length, seats.length + 1);
  }
});

test('resizing prunes what no longer fits and keeps bad input', () => {
  const plan = base({
    width: 12,
    seats: [
      { id: 1, label: 'A5', x: 4, y: 0 },
      { id: 2, label: 'A7', x: 6, y: 0 },
      { id: 4, label: 'A6', x: 5, y: 0 },
      { id: 3, label: 'A12', x: 11, y: 0 },
    ],
    tables: [
      { x: 0, y: 1, w: 6, h: 1, label: 'fits' },
      { x: 3, y: 2, w: 4, h: 1, label: 'reaches col 6' },
    ],
  });
  const small = P.resize(plan, 6, 8);
  assert.deepEqual(small.seats.map((s) => s.id), [1, 4]);
  assert.deepEqual(small.tables.map((t) => t.label), ['fits']);

  const sizes = [
    // width in, height in, width, height
    ['abc', 8, 12, 8],
    [3, 8, 4, 8],
    [50, 40, 48, 32],
    ['7.6', '', 8, 8],
  ];
  for (const [w, hgt, ww, hh] of sizes) {
    const p = P.resize(plan, w, hgt);
    assert.deepEqual([p.width, p.height], [ww, hh], `${w} x ${hgt}`);
  }
});

test('a table from two corners in either order', () => {
  const want = { x: 1, y: 2, w: 4, h: 3, label: '' };
  for (const [a, b] of [
    [{ x: 1, y: 2 }, { x: 4, y: 4 }],
    [{ x: 4, y: 4 }, { x: 1, y: 2 }],
    [{ x: 4, y: 2 }, { x: 1, y: 4 }],
  ]) assert.deepEqual(P.addTable(base(), a, b).tables, [want]);
});

const plan = (n) => ({ width: 8, height: 4, self_pick: false, tables: [], seats: [{ id: 1, label: `A${n}`, x: 0, y: 0 }] });
const ok = (p, occupants = []) => ({ ok: true, data: { plan: p, occupants } });

test('screen rules: unsaved edits, stale reads, saves, failures', () => {
  const m = P.floorModel();
  const r1 = P.beginRead(m);
  assert.ok(P.readDone(m, r1, ok(plan(1))));
  assert.equal(P.mayAssign(m), true);

  // An edit is kept while polls replace the saved plan.
  P.cellClick(m, 3, 1);
  assert.equal(m.work.seats.at(-1).label, 'B4');
  assert.equal(m.selected, 2);
  assert.equal(P.mayAssign(m), false);
  P.readDone(m, P.beginRead(m), ok(plan(2), [{ session: 5, seat: 1 }]));
  assert.equal(m.saved.seats[0].label, 'A2');
  assert.equal(m.work.seats.length, 2);
  assert.equal(m.occupants.length, 1);

  // Reads answered out of order: the older one is dropped.
  const a = P.beginRead(m);
  const b = P.beginRead(m);
  assert.ok(P.readDone(m, b, ok(plan(3))));
  assert.equal(P.readDone(m, a, ok(plan(9))), false);
  assert.equal(m.saved.seats[0].label, 'A3');

  // A read sent before a save must not bring the old plan back.
  const before = P.beginRead(m);
  m.saving = true;
  P.saveDone(m, ok(plan(4)), 'saved');
  assert.deepEqual([m.unsaved, m.message, m.work.seats[0].label], [false, 'saved', 'A4']);
  assert.equal(P.readDone(m, before, ok(plan(1))), false);
  assert.equal(m.work.seats[0].label, 'A4');
  assert.ok(P.readDone(m, P.beginRead(m), ok(plan(5))));
  assert.equal(m.work.seats[0].label, 'A5');

  // A failed save keeps the copy.
  P.change(m, P.clearPlan(m.work));
  P.saveDone(m, { ok: false, error: 'too many seats' }, 'saved');
  assert.deepEqual([m.unsaved, m.message, m.work.seats.length], [true, 'too many seats', 0]);
  P.discard(m);
  assert.deepEqual([m.unsaved, m.work.seats[0].label], [false, 'A5']);
});

test('screen rules: the table tool and failures', () => {
  const m = P.floorModel();
  P.cellClick(m, 0, 0);
  assert.equal(m.work.seats.length, 0, 'no edits before the first answer');
  P.readDone(m, P.beginRead(m), ok(plan(1)));
  P.setTool(m, 'table');
  P.cellClick(m, 2, 2);
  assert.deepEqual(m.corner, { x: 2, y: 2 });
  P.setTool(m, 'seat');
  P.setTool(m, 'table');
  P.cellClick(m, 5, 3);
  P.cellClick(m, 6, 1);
  assert.deepEqual(m.work.tables, [{ x: 5, y: 1, w: 2, h: 3, label: '' }]);

  const failures = [
    ['unknown command: floor.get', 'old'],
    ['offline', 'error'],
  ];
  for (const [error, state] of failures) {
    const f = P.floorModel();
    P.readDone(f, P.beginRead(f), { ok: false, error });
    assert.equal(f.state, state, error);
  }
});

test('main window pane: who may take which seat', () => {
  const occupied = new Set([1, 2]);
  const cases = [
    // seat, my seat, self pick, move, result
    [3, 0, false, false, null],
    [2, 1, true, true, null],
    [1, 1, false, false, 0],
    [3, 0, true, false, 3],
    [3, 1, false, true, 3],
  ];
  for (const [seat, mySeat, selfPick, mayMove, want] of cases) {
    assert.equal(P.paneClick(seat, { mySeat, occupied, selfPick, mayMove }), want, `seat ${seat}`);
  }
});

function memoryStorage() {
  const map = new Map();
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), removeItem: (k) => map.delete(k), map };
}

test('party title: stored, cut, default removed, Escape ignored', () => {
  const fallback = 'JOIN THE PARTY';
  const long = 'x'.repeat(70);
  const cases = [
    // start, how, typed, stored after
    ['Hall 3', 'enter', 'JOIN THE PARTY', null],
    ['Hall 3', 'blur', '   ', null],
    [null, 'enter', long, 'x'.repeat(60)],
    [null, 'blur', '  Hall 4 ', 'Hall 4'],
    ['Hall 3', 'escape', 'Other', 'Hall 3'],
  ];
  for (const [start, how, typed, want] of cases) {
    const st = memoryStorage();
    if (start) st.setItem(TITLE_KEY, start);
    finishTitle(st, how, typed, fallback);
    assert.equal(st.getItem(TITLE_KEY), want, `${how} ${typed}`);
  }
  const st = memoryStorage();
  finishTitle(st, 'enter', fallback, fallback);
  assert.equal(readTitle(st, 'REJOIGNEZ LA FÊTE'), 'REJOIGNEZ LA FÊTE');
  assert.equal(readTitle({ getItem() { throw new Error('denied'); } }, fallback), fallback);
});

test('the QR display draws only answers for the current text', async () => {
  const pending = new Map();
  const drawn = [];
  const follow = qrFollower(
    (text) => new Promise((resolve, reject) => pending.set(text, { resolve, reject })),
    (qr) => drawn.push(qr && qr.text),
  );
  follow('https://a');
  follow('https://b');
  pending.get('https://a').resolve({ text: 'https://a' });
  pending.get('https://b').resolve({ text: 'https://b' });
  await new Promise((r) => setImmediate(r));
  follow('https://c');
  pending.get('https://c').reject(new Error('no'));
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(drawn, [null, null, 'https://b', null]);
});
