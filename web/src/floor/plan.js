// Plan operations over the floor editor's working copy, and the editor's
// rules for answers from the server. No DOM here, so node can test all of it.

export const LIMITS = {
  width: [4, 48],
  height: [4, 32],
  rows: [1, 12],
  perRow: [1, 40],
  seatLabel: 8,
  tableLabel: 24,
};

const clampTo = (v, [lo, hi]) => Math.min(hi, Math.max(lo, v));

// A value that is not a number keeps the old one.
export function clampNumber(value, range, old) {
  const n = typeof value === 'number' ? value : String(value ?? '').trim() === '' ? NaN : Number(value);
  if (!Number.isFinite(n)) return old;
  return clampTo(Math.round(n), range);
}

export const rowLetter = (y) => String.fromCharCode(65 + (((y % 26) + 26) % 26));

export function emptyPlan() {
  return { width: 12, height: 8, self_pick: false, tables: [], seats: [] };
}

export function copyPlan(plan) {
  const p = plan ?? emptyPlan();
  return {
    width: p.width,
    height: p.height,
    self_pick: !!p.self_pick,
    tables: (p.tables ?? []).map((t) => ({ ...t })),
    seats: (p.seats ?? []).map((s) => ({ ...s })),
  };
}

export const nextSeatId = (plan) => plan.seats.reduce((m, s) => Math.max(m, Number(s.id) || 0), 0) + 1;

export function seatLabelFor(plan, x, y) {
  const base = rowLetter(y) + String(x + 1);
  const taken = new Set(plan.seats.map((s) => String(s.label ?? '').toLowerCase()));
  if (!taken.has(base.toLowerCase())) return base;
  for (let c = 97; c <= 122; c++) {
    const label = base + String.fromCharCode(c);
    if (!taken.has(label.toLowerCase())) return label;
  }
  return '';
}

export function addSeat(plan, x, y) {
  const seat = { id: nextSeatId(plan), label: seatLabelFor(plan, x, y), x, y };
  return { plan: { ...plan, seats: [...plan.seats, seat] }, seat };
}

export function addTable(plan, a, b) {
  const table = {
    x: Math.min(a.x, b.x),
    y: Math.min(a.y, b.y),
    w: Math.abs(a.x - b.x) + 1,
    h: Math.abs(a.y - b.y) + 1,
    label: '',
  };
  return { ...plan, tables: [...plan.tables, table] };
}

function prune(plan) {
  const { width, height } = plan;
  return {
    ...plan,
    seats: plan.seats.filter((s) => s.x >= 0 && s.y >= 0 && s.x < width && s.y < height),
    tables: plan.tables.filter((t) => t.x >= 0 && t.y >= 0 && t.x + t.w <= width && t.y + t.h <= height),
  };
}

export function resize(plan, width, height) {
  return prune({
    ...plan,
    width: clampNumber(width, LIMITS.width, plan.width),
    height: clampNumber(height, LIMITS.height, plan.height),
  });
}

// Rows face each other in pairs across a table. tableLabel(n) names the
// tables when there is more than one row.
export function quickLayout(plan, rowsIn, perRowIn, tableLabel) {
  const rows = clampNumber(rowsIn, LIMITS.rows, 2);
  const perRow = clampNumber(perRowIn, LIMITS.perRow, 8);
  const seats = [];
  const tables = [];
  let y = 1;
  for (let r = 0; r < rows; r++) {
    for (let i = 0; i < perRow; i++) seats.push({ id: seats.length + 1, label: rowLetter(r) + String(i + 1), x: 1 + i, y });
    if (r % 2 === 0) tables.push({ x: 1, y: y + 1, w: perRow, h: 1, label: rows > 1 ? tableLabel(r / 2 + 1) : '' });
    y += 2;
  }
  return prune({
    ...plan,
    width: clampTo(perRow + 2, LIMITS.width),
    height: clampTo(y + (rows % 2), LIMITS.height),
    seats,
    tables,
  });
}

export const clearPlan = (plan) => ({ ...plan, seats: [], tables: [] });

export const removeSeat = (plan, id) => ({ ...plan, seats: plan.seats.filter((s) => s.id !== id) });

export const setSeatLabel = (plan, id, label) => ({
  ...plan,
  seats: plan.seats.map((s) => (s.id === id ? { ...s, label: String(label).slice(0, LIMITS.seatLabel) } : s)),
});

export const setTableLabel = (plan, index, label) => ({
  ...plan,
  tables: plan.tables.map((t, i) => (i === index ? { ...t, label: String(label).slice(0, LIMITS.tableLabel) } : t)),
});

export const removeTable = (plan, index) => ({ ...plan, tables: plan.tables.filter((_, i) => i !== index) });

export const seatAt = (plan, x, y) => plan?.seats?.find((s) => s.x === x && s.y === y) ?? null;

// The editor's data: the server's saved plan and occupants, and the working
// copy. Reads are numbered: polls do not wait for each other, so an answer can
// arrive after a newer one, or after a save it predates.
export function floorModel() {
  const m = {
    state: 'loading', // loading | ok | old | error
    error: '',
    saved: null,
    work: emptyPlan(),
    unsaved: false,
    occupants: [],
    selected: 0,
    corner: null,
    tool: 'seat',
    message: '',
    saving: false,
    sent: 0,
    applied: 0,
    // Reads numbered below this were sent before the last good save.
    floor: 0,
  };
  return m;
}

export function beginRead(m) {
  m.sent += 1;
  return m.sent;
}

// result: { ok: true, data } or { ok: false, error }. Gives whether it applied.
export function readDone(m, seq, result) {
  if (seq <= m.applied || seq < m.floor) return false;
  if (!result.ok) {
    const text = String(result.error ?? '');
    if (text.includes('unknown')) m.state = 'old';
    else if (m.state !== 'ok') {
      m.state = 'error';
      m.error = text;
    }
    return false;
  }
  m.applied = seq;
  m.state = 'ok';
  m.saved = copyPlan(result.data?.plan);
  m.occupants = Array.isArray(result.data?.occupants) ? result.data.occupants : [];
  if (!m.unsaved) m.work = copyPlan(m.saved);
  return true;
}

export function change(m, plan) {
  m.work = plan;
  m.unsaved = true;
  m.message = '';
}

export function saveDone(m, result, savedText) {
  m.saving = false;
  if (!result.ok) {
    m.message = String(result.error ?? '');
    return;
  }
  m.floor = m.sent + 1;
  m.saved = copyPlan(result.data?.plan);
  m.work = copyPlan(m.saved);
  m.unsaved = false;
  if (Array.isArray(result.data?.occupants)) m.occupants = result.data.occupants;
  m.message = savedText;
}

export function discard(m) {
  m.work = copyPlan(m.saved);
  m.unsaved = false;
  m.corner = null;
  m.message = '';
}

export function setTool(m, tool) {
  m.tool = tool;
  if (tool !== 'table') m.corner = null;
}

// A click on an empty cell in edit mode.
export function cellClick(m, x, y) {
  if (m.state !== 'ok') return;
  if (m.tool === 'table') {
    if (!m.corner) {
      m.corner = { x, y };
      return;
    }
    const first = m.corner;
    m.corner = null;
    change(m, addTable(m.work, first, { x, y }));
    return;
  }
  const { plan, seat } = addSeat(m.work, x, y);
  change(m, plan);
  m.selected = seat.id;
}

export const mayAssign = (m) => m.state === 'ok' && !m.unsaved;

// Who may sit down where in the main window's pane.
export function paneClick(seatId, { mySeat, occupied, selfPick, mayMove }) {
  if (seatId === mySeat && mySeat) return 0;
  if (occupied.has(seatId)) return null;
  if (selfPick || mayMove) return seatId;
  return null;
}
