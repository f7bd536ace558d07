// The Boss Room's floor screen: edits the plan in a working copy, saves it
// and seats people. The fields sit outside the parts the polls draw again.
import { h, region } from '../dom.js';
import { cell } from '../state.js';
import * as P from './plan.js';
import { floorGrid } from './grid.js';
import { rankColor } from '../components/role.js';

const READ_EVERY_MS = 700;

export function floorPage(env) {
  const { c, clock, t } = env;
  const m = P.floorModel();
  // ui: tools, messages and buttons; form: the fields' structure; server: the occupants.
  const ui = cell(0);
  const form = cell(0);
  const server = cell(0);
  const bump = (x) => x.update((v) => v + 1);
  const redraw = () => {
    bump(ui);
    bump(form);
  };
  const text = (err) => String(err?.message ?? err ?? '');

  const read = () => {
    const seq = P.beginRead(m);
    const before = JSON.stringify([m.work, m.state]);
    c.runAdmin({ cmd: 'floor.get' }).then(
      (data) => P.readDone(m, seq, { ok: true, data }),
      (err) => P.readDone(m, seq, { ok: false, error: text(err) }),
    ).then(() => {
      bump(server);
      if (JSON.stringify([m.work, m.state]) !== before) redraw();
      else bump(ui);
    });
  };
  const mine = env.built;
  const tick = () => {
    if (!env.alive(mine)) return;
    read();
    clock.setTimer(tick, READ_EVERY_MS);
  };
  tick();

  const edit = (plan) => {
    P.change(m, plan);
    redraw();
  };
  const ok = () => (ui.get(), m.state === 'ok');

  const seatCmd = (fields) => {
    c.runAdmin({ cmd: 'floor.seat', ...fields }).then(
      (data) => {
        if (Array.isArray(data?.occupants)) m.occupants = data.occupants;
        bump(server);
      },
      (err) => {
        m.message = text(err);
        bump(ui);
      },
    );
  };
  const standUp = (o) => seatCmd({ session: o.session, fingerprint: o.fingerprint, seat: 0 });

  const numberField = (key, get, set, range) =>
    h('label', { class: 'k-floor-num' }, () => t(key),
      h('input', { type: 'number', min: String(range[0]), max: String(range[1]), 'data-floor-field': key, value: () => (form.get(), String(get())), disabled: () => !ok(), onChange: (e) => set(e.target.value) }));

  const rows = h('input', { type: 'number', min: '1', max: '12', value: '2', 'data-floor-field': 'rows', disabled: () => !ok() });
  const perRow = h('input', { type: 'number', min: '1', max: '40', value: '8', 'data-floor-field': 'perRow', disabled: () => !ok() });

  const toolButton = (tool, key) => h('button', {
    type: 'button', class: () => ['k-tab', (ui.get(), m.tool === tool) && 'on'], 'data-floor-tool': tool, disabled: () => !ok(),
    onClick: () => {
      P.setTool(m, tool);
      bump(ui);
    },
  }, () => t(key));

  const tools = h('div', { class: 'k-floor-tools' },
    h('div', { class: 'k-tabs' }, toolButton('seat', 'floor_toolSeat'), toolButton('table', 'floor_toolTable')),
    numberField('floor_width', () => m.work.width, (v) => edit(P.resize(m.work, v, m.work.height)), P.LIMITS.width),
    numberField('floor_height', () => m.work.height, (v) => edit(P.resize(m.work, m.work.width, v)), P.LIMITS.height),
    h('label', { class: 'k-floor-check' },
      h('input', { type: 'checkbox', 'data-floor-field': 'selfPick', checked: () => (form.get(), m.work.self_pick), disabled: () => !ok(), onChange: (e) => edit({ ...m.work, self_pick: e.target.checked }) }),
      () => t('floor_selfPick')),
    h('span', { class: 'k-floor-quick' }, h('strong', null, () => t('floor_quick')),
      h('label', null, rows, () => t('floor_rows')), h('label', null, perRow, () => t('floor_perRow')),
      h('button', {
        type: 'button', class: 'k-button small', 'data-floor-make': '', disabled: () => !ok(),
        onClick: () => {
          m.selected = 0;
          edit(P.quickLayout(m.work, rows.value, perRow.value, (n) => t('floor_tableN', { n })));
        },
      }, () => t('floor_generate'))),
    h('button', {
      type: 'button', class: 'k-button small danger', 'data-floor-clear': '',
      disabled: () => (form.get(), !ok() || (m.work.seats.length === 0 && m.work.tables.length === 0)),
      onClick: () => {
        m.selected = 0;
        edit(P.clearPlan(m.work));
      },
    }, () => t('floor_clear')));

  const hint = h('p', { class: 'k-hint', 'data-floor-hint': '' }, () => {
    ui.get();
    if (m.tool === 'table') return t(m.corner ? 'floor_tableSecond' : 'floor_tableFirst');
    return t('floor_seatHint');
  });

  const byseat = () => {
    server.get();
    const out = {};
    for (const o of m.occupants) out[o.seat] = { name: o.name, color: o.color, talking: !!o.talking, muted: !!o.muted, offline: !o.online };
    return out;
  };
  const grid = floorGrid({
    floor: () => (form.get(), m.work),
    occupants: byseat,
    selected: () => (ui.get(), m.selected),
    onseat: (id) => {
      m.selected = m.selected === id ? 0 : id;
      redraw();
    },
    oncell: (x, y) => {
      if (m.state !== 'ok') return;
      P.cellClick(m, x, y);
      redraw();
    },
  });

  const foot = h('div', { class: 'k-floor-foot' },
    h('button', {
      type: 'button', class: 'k-button', 'data-floor-save': '', disabled: () => (ui.get(), m.state !== 'ok' || m.saving || !m.unsaved),
      onClick: () => {
        m.saving = true;
        bump(ui);
        const plan = m.work;
        c.runAdmin({ cmd: 'floor.set', plan }).then(
          (data) => P.saveDone(m, { ok: true, data }, t('floor_saved')),
          (err) => P.saveDone(m, { ok: false, error: text(err) }),
        ).then(() => {
          redraw();
          bump(server);
        });
      },
    }, () => t('floor_save')),
    h('button', {
      type: 'button', class: 'k-button', 'data-floor-discard': '', disabled: () => (ui.get(), m.saving || !m.unsaved),
      onClick: () => {
        P.discard(m);
        if (!m.work.seats.some((s) => s.id === m.selected)) m.selected = 0;
        redraw();
      },
    }, () => t('floor_discard')),
    h('span', { class: 'k-warn', hidden: () => (ui.get(), !m.unsaved) }, () => t('floor_unsaved')),
    h('span', { class: 'k-hint', 'data-floor-count': '' }, () => (form.get(), server.get(), t('floor_counts', { seats: m.work.seats.length, taken: m.occupants.length }))),
    h('p', { class: 'k-floor-message', 'data-floor-message': '' }, () => (ui.get(), m.message)));

  const occupantLine = (o) => {
    const saved = m.saved?.seats?.find((s) => s.id === o.seat);
    return h('li', { class: ['k-floor-who', !o.online && 'offline'], 'data-floor-who': String(o.seat) },
      h('span', { class: 'k-floor-who-seat' }, saved?.label || String(o.seat)),
      h('span', { style: () => ({ color: rankColor(o.color) }) }, o.name),
      h('button', { type: 'button', class: 'k-button small', 'data-floor-standup': '', onClick: () => standUp(o) }, () => t('floor_standUp')));
  };

  // Who sits on the selected seat, or the chooser: follows the polls.
  const seatPeople = region('div', { class: 'k-floor-seated' }, () => {
    server.get();
    ui.get();
    const id = m.selected;
    const o = m.occupants.find((x) => x.seat === id) ?? null;
    const parts = [];
    if (o) {
      const state = [!o.online && t('floor_offline'), o.talking && t('floor_talking')].filter(Boolean);
      parts.push(h('p', null, h('span', { style: () => ({ color: rankColor(o.color) }) }, o.name), state.length ? ` · ${state.join(' · ')}` : ''),
        h('button', { type: 'button', class: 'k-button small', 'data-floor-standup': '', onClick: () => standUp(o) }, () => t('floor_standUp')));
    }
    if (!P.mayAssign(m)) {
      if (m.unsaved) parts.push(h('p', { class: 'k-hint', 'data-floor-savefirst': '' }, () => t('floor_saveFirst')));
      return parts;
    }
    const seated = new Set(m.occupants.map((x) => x.session));
    const free = c.players.get().filter((p) => !p.waiting && !seated.has(p.session));
    if (free.length > 0) {
      parts.push(h('label', null, () => t(o ? 'floor_replace' : 'floor_assign'),
        h('select', {
          class: 'k-select', 'data-floor-put': '',
          onChange: (e) => {
            const session = Number(e.target.value);
            if (session) seatCmd({ session, seat: id });
          },
        }, h('option', { value: '' }, () => t('floor_choose')), free.map((p) => h('option', { value: String(p.session) }, p.name)))));
    }
    return parts;
  });

  const whoList = region('div', null, () => {
    server.get();
    return m.occupants.length
      ? h('ul', { class: 'k-floor-wholist' }, m.occupants.map(occupantLine))
      : h('p', { class: 'k-hint' }, () => t('floor_nobody'));
  });

  const side = region('aside', { class: 'k-floor-sidepanel', 'data-floor-side': '' }, () => {
    form.get();
    const seat = m.work.seats.find((s) => s.id === m.selected);
    if (seat) {
      return [
        h('h2', null, () => t('floor_seat'), ' ', seat.label),
        h('label', null, () => t('floor_label'),
          h('input', { 'data-floor-field': 'label', maxlength: String(P.LIMITS.seatLabel), value: seat.label, onInput: (e) => { P.change(m, P.setSeatLabel(m.work, seat.id, e.target.value)); bump(ui); } })),
        seatPeople,
        h('button', { type: 'button', class: 'k-button small danger', 'data-floor-removeseat': '', onClick: () => { m.selected = 0; edit(P.removeSeat(m.work, seat.id)); } }, () => t('floor_removeSeat')),
      ];
    }
    return [
      h('h2', null, () => t('floor_seated')),
      whoList,
      m.work.tables.length ? h('h2', null, () => t('floor_tables')) : null,
      m.work.tables.map((tb, i) => h('div', { class: 'k-floor-tablerow' },
        h('input', { 'data-floor-field': 'table', maxlength: String(P.LIMITS.tableLabel), placeholder: () => t('floor_tableName'), value: tb.label, onInput: (e) => { P.change(m, P.setTableLabel(m.work, i, e.target.value)); bump(ui); } }),
        h('button', { type: 'button', class: 'k-button small', onClick: () => edit(P.removeTable(m.work, i)) }, () => t('floor_remove')))),
    ];
  });

  const body = h('div', { class: 'k-floor-editor' }, tools, hint, h('div', { class: 'k-floor-main' }, h('div', { class: 'k-floor-gridwrap' }, grid, foot), side));
  const node = h('div', { class: 'k-floor-screen', 'data-floor-screen': '' },
    region('div', null, () => {
      ui.get();
      if (m.state === 'old') return h('p', { class: 'k-warn', 'data-floor-old': '' }, () => t('floor_oldServer'));
      if (m.state === 'error') return h('p', { class: 'k-error' }, m.error);
      return null;
    }),
    h('div', { hidden: () => (ui.get(), m.state === 'old') }, body));
  return node;
}
