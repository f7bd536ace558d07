// The main window's floor pane: who sits where in the call, and taking or
// leaving a seat.
import { h, region } from '../dom.js';
import { translate as t } from '../i18n.js';
import { roleOf } from '../rights.js';
import { floorGrid } from './grid.js';
import { paneClick } from './plan.js';

export function seatRecords(view, talking) {
  const out = {};
  for (const ch of view?.channels ?? []) {
    for (const u of ch.users ?? []) {
      if (!u.seat) continue;
      out[u.seat] = {
        name: u.name,
        color: u.bot ? view.ai_color : roleOf(u.role ?? 0, view.roles).color,
        talking: talking.includes(u.session),
        me: !!u.me,
        muted: !!(u.mute || u.server_mute),
        detail: ch.name,
        session: u.session,
      };
    }
  }
  return out;
}

export function floorPane(store) {
  const view = () => store.view.get();
  const records = () => seatRecords(view(), store.talking.get());
  const mySeat = () => {
    for (const [id, r] of Object.entries(records())) if (r.me) return Number(id);
    return 0;
  };
  const mayPick = () => view()?.floor?.self_pick === true || (view()?.my_rights ?? []).includes('move');
  const take = (seat) => store.command('take_seat', { seat });
  const onseat = (id) => {
    const recs = records();
    const occupied = new Set(Object.keys(recs).map(Number));
    const seat = paneClick(id, { mySeat: mySeat(), occupied, selfPick: view()?.floor?.self_pick === true, mayMove: (view()?.my_rights ?? []).includes('move') });
    if (seat !== null) take(seat);
  };
  const head = region('div', { class: 'k-floor-pane-head' }, () => {
    const mine = mySeat();
    const seat = view()?.floor?.seats?.find((s) => s.id === mine);
    return [
      h('h2', null, () => t('floor_title')),
      mine
        ? [h('p', { class: 'k-hint', 'data-floor-state': 'seated' }, () => t('floor_yourSeat', { seat: seat?.label || String(mine) })),
          h('button', { type: 'button', class: 'k-button small', 'data-floor-standup': '', onClick: () => take(0) }, () => t('floor_standUp'))]
        : h('p', { class: 'k-hint', 'data-floor-state': mayPick() ? 'pick' : 'admin' }, () => t(mayPick() ? 'floor_pickHint' : 'floor_adminPicks')),
    ];
  });
  const grid = floorGrid({ floor: () => view()?.floor ?? null, occupants: records, onseat });
  return h('div', { class: 'k-floor-pane', 'data-floor-pane': '' }, head, grid);
}
