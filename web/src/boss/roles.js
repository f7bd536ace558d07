// The roles editor's rules, apart from the DOM: which item is selected, its
// copy, whether saving would change anything and what saving sends.
import { h, region } from '../dom.js';
import { cell, effect, untracked } from '../state.js';
import { icon } from '../components/icons.js';
import { defaultRoles, rightGroups, rankIcon } from '../rights.js';
import { sameColour, normalFingerprint } from './checks.js';
import { rankColor } from '../components/role.js';

export const NEW_ROLE = { name: '', color: '#7EE787', rights: [] };
export const SHOWN_RIGHTS = rightGroups.flatMap(([, rights]) => rights);
const MAX_NAME = 64;
const RESELECT_MS = 400;
const BOSS = 3;

export const ranksOf = (roles) => defaultRoles.map((d) => ({ ...d, ...((roles ?? []).find((r) => r.id === d.id) ?? {}) }));

// The Final Boss is whoever holds rank 3 with this PC's fingerprint, however stored.
export function isBoss(me, members) {
  if (!me?.fingerprint) return false;
  const mine = normalFingerprint(me.fingerprint);
  return (members ?? []).some((m) => m.role === BOSS && normalFingerprint(m.fingerprint) === mine);
}

// The newcomer chooser's value and what a choice sends.
export const newcomerValue = (role) => (role === null || role === undefined ? 'default' : String(role));
export const newcomerCommand = (value) => ({ cmd: 'server.newcomer_role', role: value === 'default' ? null : Number(value) });

const sameRights = (a, b) => {
  const x = new Set(a ?? []);
  const y = new Set(b ?? []);
  return x.size === y.size && [...x].every((r) => y.has(r));
};

// c: the Boss Room state (roles, custom, applyChange); clock for the reselect.
export function createRoleEditor({ c, clock }) {
  const e = {
    selected: cell({ kind: 'rank', id: 1 }),
    copy: cell({ ...NEW_ROLE }),
    armed: cell(false),
    result: cell(null),
  };
  const item = (sel = e.selected.peek()) => {
    if (sel.kind === 'rank') return ranksOf(c.roles.peek()).find((r) => r.id === sel.id) ?? null;
    if (sel.kind === 'custom') return (c.custom.peek() ?? []).find((r) => r.id === sel.id) ?? null;
    return null;
  };
  e.item = item;
  let taken = null;
  e.select = (sel) => {
    e.selected.set(sel);
    const it = item(sel);
    taken = it ? { name: it.name ?? '', color: it.color ?? NEW_ROLE.color, rights: [...(it.rights ?? [])] } : { ...NEW_ROLE, rights: [] };
    e.copy.set({ ...taken, rights: [...taken.rights] });
    e.armed.set(false);
  };
  // A list that arrives later replaces the copy, unless the user has edited it.
  e.refresh = () => {
    const sel = e.selected.peek();
    if (sel.kind === 'new' || JSON.stringify(e.copy.peek()) !== JSON.stringify(taken)) return;
    const it = item(sel);
    if (it) e.select(sel);
  };
  e.edit = (fields) => {
    const next = { ...e.copy.peek(), ...fields };
    next.name = String(next.name).slice(0, MAX_NAME);
    e.copy.set(next);
    e.result.set(null);
  };

  // Saving is possible with a name, and for existing items only with a change.
  e.canSave = () => {
    const copy = e.copy.get();
    const name = copy.name.trim();
    if (!name) return false;
    const sel = e.selected.get();
    if (sel.kind === 'new') return true;
    const it = item(sel);
    if (!it) return false;
    return name !== it.name || !sameColour(copy.color, it.color) || (!(sel.kind === 'rank' && sel.id === BOSS) && !sameRights(copy.rights, it.rights));
  };

  e.command = () => {
    const copy = e.copy.peek();
    const sel = e.selected.peek();
    const base = { name: copy.name.trim(), color: String(copy.color).toUpperCase() };
    const rights = SHOWN_RIGHTS.filter((r) => copy.rights.includes(r));
    if (sel.kind === 'rank') return sel.id === BOSS ? { cmd: 'role.edit', role: BOSS, ...base } : { cmd: 'role.edit', role: sel.id, ...base, rights };
    if (sel.kind === 'custom') return { cmd: 'role.update', id: sel.id, ...base, rights };
    return { cmd: 'role.create', ...base, rights };
  };

  e.save = async () => {
    const sel = e.selected.peek();
    const before = new Set((c.custom.peek() ?? []).map((r) => r.id));
    const failure = await c.applyChange(e.command());
    e.result.set(failure ? { ok: false, text: failure } : { ok: true, key: 'br_saved' });
    if (failure || sel.kind !== 'new') return;
    // The list comes back with the status poll; then the new role is chosen.
    clock.setTimer(() => {
      const custom = c.custom.peek() ?? [];
      const fresh = custom.find((r) => !before.has(r.id)) ?? custom[custom.length - 1];
      if (fresh) e.select({ kind: 'custom', id: fresh.id });
    }, RESELECT_MS);
  };

  // Two clicks: the first arms, the second deletes and returns to Player.
  e.remove = async () => {
    const sel = e.selected.peek();
    if (sel.kind !== 'custom') return;
    if (!e.armed.peek()) {
      e.armed.set(true);
      return;
    }
    const failure = await c.applyChange({ cmd: 'role.delete', id: sel.id });
    if (failure) e.result.set({ ok: false, text: failure });
    else e.select({ kind: 'rank', id: 1 });
  };

  e.select(e.selected.peek());
  return e;
}

// The roles screen: items on the left, the editor on the right. The editor
// is built again only when the selection changes, never by a poll.
export function rolesPage(env) {
  const { c, t, clock } = env;
  const e = createRoleEditor({ c, clock });
  const mine = env.built;
  effect(() => {
    c.roles.get();
    c.custom.get();
    if (env.alive(mine)) untracked(() => e.refresh());
  });
  const ok = () => c.conn.get() === 'ok';
  const sameSel = (a, b) => a.kind === b.kind && a.id === b.id;

  const counts = () => {
    const ranks = new Map();
    for (const m of c.members.get() ?? []) ranks.set(m.role, (ranks.get(m.role) ?? 0) + 1);
    const custom = new Map();
    for (const x of c.tagged.get() ?? []) for (const id of x.roles ?? []) custom.set(id, (custom.get(id) ?? 0) + 1);
    return { ranks, custom };
  };
  const itemButton = (sel, ic, color, name, n) => h('button', {
    type: 'button',
    class: () => ['k-boss-roleitem', sameSel(e.selected.get(), sel) && 'on'],
    'data-role-item': `${sel.kind}:${sel.id ?? ''}`,
    onClick: () => e.select(sel),
  }, icon(ic), h('span', { style: () => ({ color: rankColor(color) }) }, name), n ? h('span', { class: 'k-boss-count' }, String(n)) : null);

  const items = region('div', { class: 'k-boss-roleitems', 'data-boss-roleitems': '' }, () => {
    const n = counts();
    return [
      h('p', { class: 'k-label' }, () => t('br_ranks')),
      ranksOf(c.roles.get()).map((r) => itemButton({ kind: 'rank', id: r.id }, rankIcon(r.id), r.color, r.name, n.ranks.get(r.id))),
      h('p', { class: 'k-label' }, () => t('customRoles')),
      (c.custom.get() ?? []).map((r) => itemButton({ kind: 'custom', id: r.id }, 'tag', r.color, r.name, n.custom.get(r.id))),
      h('button', { type: 'button', class: 'k-button small', 'data-boss-newrole': '', disabled: () => !ok(), onClick: () => e.select({ kind: 'new' }) }, icon('plus'), ' ', () => t('br_newRole')),
    ];
  });

  const bossFailure = cell('');
  const boss = region('div', { class: 'k-boss-me', 'data-boss-me': '' }, () => {
    const me = c.me.get();
    if (!me) return null;
    const role = ranksOf(c.roles.get())[BOSS].name;
    if (isBoss(me, c.members.get())) return h('p', { 'data-boss-isboss': '' }, () => t('br_isBoss', { name: me.name || String(me.fingerprint).slice(0, 8), role }));
    return [
      h('button', {
        type: 'button', class: 'k-button', 'data-boss-makeboss': '', disabled: () => !ok(),
        onClick: async () => bossFailure.set(await c.applyChange({ cmd: 'member.role', key: me.key, name: me.name, role: BOSS })),
      }, () => t('br_makeMeBoss', { role })),
      h('p', { class: 'k-hint' }, () => t('br_makeMeBossHint')),
    ];
  });

  const newcomerFailure = cell('');
  const newcomer = h('label', { class: 'k-field' }, h('span', { class: 'k-label' }, () => t('br_newcomers')),
    h('select', {
      class: 'k-select',
      'data-boss-newcomer': '',
      disabled: () => !ok(),
      onChange: async (ev) => newcomerFailure.set(await c.applyChange(newcomerCommand(ev.target.value))),
    },
    ['default', '0', '1'].map((v) => h('option', { value: v, selected: () => newcomerValue(c.newcomer.get()) === v },
      () => (v === 'default' ? t('br_newcomerDefault') : ranksOf(c.roles.get())[Number(v)].name)))));

  const editor = region('div', { class: 'k-card k-boss-roleeditor', 'data-boss-roleeditor': '' }, () => {
    const sel = e.selected.get();
    const finalBoss = sel.kind === 'rank' && sel.id === BOSS;
    const copy = e.copy.peek();
    const hint = finalBoss ? 'br_bossHint3' : sel.kind === 'rank' ? 'br_rankRightsHint' : 'br_customRightsHint';
    const has = (r) => finalBoss || e.copy.get().rights.includes(r);
    const setRights = (list) => e.edit({ rights: list });
    const groups = rightGroups.map(([group, rights]) => h('details', { open: true, class: 'k-boss-rightgroup' },
      h('summary', null, () => t(`rg_${group}`), ' ',
        h('span', { class: 'k-hint' }, () => `${rights.filter(has).length}/${rights.length}`),
        finalBoss ? null : [
          h('button', { type: 'button', class: 'k-link', disabled: () => !ok() || rights.every(has), onClick: () => setRights([...new Set([...e.copy.peek().rights, ...rights])]) }, () => t('br_all')),
          h('button', { type: 'button', class: 'k-link', disabled: () => !ok() || !rights.some(has), onClick: () => setRights(e.copy.peek().rights.filter((r) => !rights.includes(r))) }, () => t('br_none')),
        ]),
      rights.map((r) => h('label', { class: 'k-check k-boss-right' },
        h('input', {
          type: 'checkbox', 'data-right': r, checked: () => has(r), disabled: () => finalBoss || !ok(),
          onChange: (ev) => setRights(ev.target.checked ? [...e.copy.peek().rights, r] : e.copy.peek().rights.filter((x) => x !== r)),
        }),
        h('span', null, h('b', null, () => t(`right_${r}`)), h('span', { class: 'k-hint' }, () => ` ${t(`right_${r}_hint`)}`))))));
    return [
      h('div', { class: 'k-boss-bar' },
        icon(sel.kind === 'rank' ? rankIcon(sel.id) : sel.kind === 'new' ? 'plus' : 'tag'),
        h('input', { class: 'k-input', maxlength: '64', value: copy.name, placeholder: () => t('br_customNew'), 'aria-label': () => t('br_customName'), 'data-boss-rolename': '', onInput: (ev) => e.edit({ name: ev.target.value }) }),
        h('input', { type: 'color', value: copy.color, 'data-boss-rolecolor': '', 'aria-label': () => t('br_roleColor'), onInput: (ev) => e.edit({ color: ev.target.value }) })),
      h('p', { class: 'k-hint' }, () => t(hint)),
      groups,
      h('div', { class: 'k-boss-bar' },
        h('button', { type: 'button', class: 'k-button primary', 'data-boss-rolesave': '', disabled: () => !ok() || !e.canSave(), onClick: () => e.save() }, () => t(sel.kind === 'new' ? 'create' : 'save')),
        sel.kind === 'custom' ? h('button', { type: 'button', class: 'k-button', 'data-boss-roledelete': '', disabled: () => !ok(), onClick: () => e.remove() }, () => t(e.armed.get() ? 'br_deleteSure' : 'br_delete')) : null),
      h('p', { 'data-boss-roleresult': '', class: () => (e.result.get()?.ok === false ? 'k-bad' : 'k-good') }, () => {
        const r = e.result.get();
        return r ? (r.key ? t(r.key) : r.text) : '';
      }),
    ];
  });

  const holderFailure = cell('');
  const holders = region('div', { class: 'k-boss-holders', 'data-boss-holders': '' }, () => {
    const sel = e.selected.get();
    if (sel.kind === 'new') return null;
    const list = sel.kind === 'rank'
      ? (c.members.get() ?? []).filter((m) => m.role === sel.id)
      : (c.tagged.get() ?? []).filter((x) => (x.roles ?? []).includes(sel.id));
    return [
      h('h2', null, () => `${t('br_roleMembers')} (${list.length})`),
      list.length ? h('ul', { class: 'k-boss-holderlist' }, list.map((m) => h('li', { 'data-holder': m.fingerprint },
        h('span', null, m.name || '?'), ' ', h('code', { title: m.fingerprint }, String(m.fingerprint ?? '').slice(0, 8)),
        sel.kind === 'custom' ? h('button', {
          type: 'button', class: 'k-button small', disabled: () => !ok(),
          onClick: async () => holderFailure.set(await c.applyChange({ cmd: 'member.custom_role', fingerprint: m.fingerprint, role: sel.id, on: false })),
        }, () => t('br_takeAway')) : null)))
        : h('p', { class: 'k-hint' }, () => t(sel.kind === 'rank' ? 'br_rankNobody' : 'br_customNobody')),
    ];
  });

  return h('div', { class: 'k-boss-roles', 'data-boss-roles': '' },
    h('div', { class: 'k-boss-side' }, items, boss, h('p', { class: 'k-bad' }, () => bossFailure.get()), newcomer, h('p', { class: 'k-hint' }, () => t('br_newcomersHint')), h('p', { class: 'k-bad' }, () => newcomerFailure.get())),
    h('div', null, editor, holders, h('p', { class: 'k-bad' }, () => holderFailure.get())));
}
