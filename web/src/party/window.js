// The party window: the party display of the managed server, with the floor
// plan beside the code. It reads through the Boss Room's "admin" call.
import { h, region } from '../dom.js';
import { cell, effect } from '../state.js';
import { translate as t, setLanguage } from '../i18n.js';
import { floorGrid } from '../floor/grid.js';
import { partyDisplay } from './display.js';

const STATUS_EVERY_MS = 2000;
const FLOOR_EVERY_MS = 500;

const sameShown = (a, b) => a === b || (a && b && a.link === b.link && a.name === b.name && a.address === b.address && a.plan === b.plan);

export function partyWindow({ request, clock, storage, server = null }) {
  const status = cell(null);
  const offline = cell(false);
  const plan = cell(null);
  const occupants = cell({});
  let stopped = false;

  const admin = async (command) => {
    const answer = await request('admin', { command, server });
    if (answer && answer.ok === false) throw new Error(answer.message || answer.error || 'error');
    return answer?.data;
  };

  request('boss_init').then(
    (data) => setLanguage(typeof data?.language === 'string' ? data.language : ''),
    () => setLanguage(''),
  );

  const poll = (ms, fn) => {
    const tick = () => {
      if (stopped) return;
      fn();
      clock.setTimer(tick, ms);
    };
    tick();
  };
  poll(STATUS_EVERY_MS, () => {
    admin({ cmd: 'status' }).then(
      (data) => {
        status.set(data ?? null);
        offline.set(false);
      },
      () => offline.set(true),
    );
  });
  // Reads are numbered so that a late answer cannot undo a newer one.
  let sent = 0;
  let applied = 0;
  poll(FLOOR_EVERY_MS, () => {
    const mine = ++sent;
    admin({ cmd: 'floor.get' }).then((data) => {
      if (mine <= applied) return;
      applied = mine;
      const p = data?.plan;
      plan.set(p && Array.isArray(p.seats) && p.seats.length > 0 ? p : null);
      const by = {};
      for (const o of data?.occupants ?? []) {
        if (o.online) by[o.seat] = { name: o.name, color: o.color, talking: !!o.talking, muted: !!o.muted };
      }
      occupants.set(by);
    }, () => {});
  });

  // The display is built again only when what it shows changes, so that the
  // title field keeps what is typed while the polls go on.
  const shown = cell(null, sameShown);
  effect(() => {
    const s = status.get();
    shown.set(s?.web_link ? { link: s.web_link, name: s.name ?? '', address: s.lan_address ?? '', plan: plan.get() !== null } : null);
  });
  let display = null;
  const close = () => request('party_close').catch(() => {});
  const full = () => request('party_fullscreen').catch(() => {});
  const area = region('div', { class: 'k-party-window' }, () => {
    display?.remove();
    display = null;
    const s = shown.get();
    if (!s) {
      return h('p', { class: 'k-party-wait', 'data-party-wait': '' }, () => (offline.get() && !server ? t('br_offline') : '…'));
    }
    const side = s.plan ? floorGrid({ floor: () => plan.get(), occupants: () => occupants.get() }) : null;
    display = partyDisplay({
      request, clock, storage, link: s.link, name: s.name, address: s.address,
      count: () => status.peek()?.people, onclose: close, onfullscreen: full, side,
    });
    return display.node;
  });
  const onKey = (e) => {
    if (e.key === 'Escape' && !display) close();
  };
  document.addEventListener('keydown', onKey);
  return {
    node: area,
    remove: () => {
      stopped = true;
      display?.remove();
      document.removeEventListener('keydown', onKey);
    },
  };
}
