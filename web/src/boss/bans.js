// The bans screen: the only place where a ban is lifted. Rows are kept by
// ban id, so a poll that brings the same list changes nothing on screen.
import { h, region } from '../dom.js';
import { cell, effect } from '../state.js';
import { updateList, ownRow } from '../list.js';
import { dateTime } from './format.js';
import { reasonText } from './blackbox.js';

export const banName = (ban) => ban?.name || String(ban?.fingerprint ?? '').slice(0, 8);

export function bansPage(env) {
  const { c, t } = env;
  const mine = env.built;
  const failure = cell('');
  const ok = () => c.conn.get() === 'ok';

  const lift = async (ban) => {
    const text = await c.applyChange({ cmd: 'ban.remove', id: ban.id });
    failure.set(text);
    try {
      const list = await c.runAdmin({ cmd: 'bans.list' });
      if (env.alive(mine)) c.bans.set(Array.isArray(list) ? list : []);
    } catch {
      // The next status poll reads the list again.
    }
  };

  const row = (ban) => ({
    node: h('tr', { 'data-ban': String(ban.id) },
      h('td', { title: ban.fingerprint ?? '', 'data-col': 'name' }, banName(ban)),
      h('td', { title: ban.reason ?? '', 'data-col': 'reason' }, reasonText(ban.reason, t)),
      h('td', { 'data-col': 'until' }, () => ban.until_ms ? t('br_banUntil', { date: dateTime(ban.until_ms) }) : t('br_banForever')),
      h('td', { title: ban.ip ?? '', 'data-col': 'scope' }, () => t(ban.ip ? 'br_banKeyIp' : 'br_banKey')),
      h('td', null, h('button', { type: 'button', class: 'k-button small', 'data-boss-unban': '', disabled: () => !ok(), onClick: () => lift(ban) }, () => t('br_unban')))),
  });

  const body = h('tbody');
  let cache = new Map();
  effect(() => {
    if (!env.alive(mine)) return;
    cache = updateList(body, c.bans.get() ?? [], (ban) => ban.id, ownRow(row), cache);
  });

  return h('div', { class: 'k-boss-section k-boss-bans', 'data-boss-bans': '' },
    h('h2', { hidden: () => c.bans.get() === null }, () => t('ux_bansActive', { n: (c.bans.get() ?? []).length })),
    h('table', { class: 'k-boss-table', hidden: () => !(c.bans.get() ?? []).length }, body),
    h('p', { class: 'k-hint', 'data-boss-nobans': '', hidden: () => c.bans.get() === null || c.bans.get().length > 0 }, () => t('br_noBans')),
    region('p', { class: 'k-bad' }, () => failure.get() || null));
}
