// The floor grid: cells, tables and seats of a plan, with who sits where.
// One drawing for the main window, the Boss Room and the party window.
import { h, region } from '../dom.js';
import { translate as t } from '../i18n.js';

export function seatText(seat, o) {
  if (!o) return t('floor_free', { seat: seat.label || String(seat.id) });
  const parts = [seat.label || String(seat.id), o.name];
  if (o.talking) parts.push(t('floor_talking'));
  if (o.detail) parts.push(o.detail);
  return parts.join(' · ');
}

const place = (x, y, w = 1, hgt = 1) => ({ gridColumn: `${x + 1} / span ${w}`, gridRow: `${y + 1} / span ${hgt}` });

// floor, occupants (by seat id) and selected are functions, read each draw.
export function floorGrid({ floor, occupants, selected = () => 0, onseat = null, oncell = null, seatTitle = null }) {
  return region('div', { class: 'k-floor-grid-box' }, () => {
    const plan = floor();
    if (!plan) return null;
    const occ = occupants() ?? {};
    const sel = selected();
    const w = Math.max(1, plan.width | 0);
    const ht = Math.max(1, plan.height | 0);
    const seatCells = new Set((plan.seats ?? []).map((s) => `${s.x},${s.y}`));
    const edit = typeof oncell === 'function';
    const cells = [];
    for (let y = 0; y < ht; y++) {
      for (let x = 0; x < w; x++) {
        const style = place(x, y);
        if (edit && !seatCells.has(`${x},${y}`)) {
          cells.push(h('button', {
            type: 'button', class: 'k-floor-cell k-floor-add', style, 'data-cell': `${x},${y}`,
            'aria-label': () => t('floor_addHere', { x: x + 1, y: y + 1 }), title: () => t('floor_addHere', { x: x + 1, y: y + 1 }),
            onClick: () => oncell(x, y),
          }));
        } else cells.push(h('span', { class: 'k-floor-cell', style, 'aria-hidden': 'true' }));
      }
    }
    const tables = (plan.tables ?? []).map((tb) =>
      h('div', { class: 'k-floor-table', style: place(tb.x, tb.y, tb.w, tb.h), 'data-table': '' }, tb.label ? h('span', null, tb.label) : null));
    const seats = (plan.seats ?? []).map((seat) => {
      const o = occ[seat.id] ?? null;
      const title = seatTitle ? seatTitle(seat, o) : seatText(seat, o);
      const cls = ['k-floor-seat', o && 'taken', o?.talking && 'talking', o?.offline && 'offline', o?.muted && 'muted', o?.me && 'me', sel === seat.id && 'selected'];
      const style = { ...place(seat.x, seat.y), ...(o?.color ? { '--seat': o.color } : {}) };
      const body = [h('span', { class: 'k-floor-seat-label' }, seat.label), o ? h('span', { class: 'k-floor-seat-name' }, o.name) : null];
      const props = { class: cls, style, title, 'aria-label': title, 'data-seat': String(seat.id) };
      if (onseat) return h('button', { ...props, type: 'button', onClick: () => onseat(seat.id) }, body);
      return h('div', props, body);
    });
    return h('div', {
      class: 'k-floor-grid', role: 'group', 'aria-label': () => t('floor_title'),
      style: { gridTemplateColumns: `repeat(${w}, 1fr)`, gridTemplateRows: `repeat(${ht}, 1fr)`, aspectRatio: `${w} / ${ht}`, '--cols': String(w) },
    }, cells, tables, seats);
  });
}
