// The channels: the tree with its menu and forms, and who may enter where,
// with a check for one person.
import { h, region } from '../dom.js';
import { cell, effect, untracked } from '../state.js';
import { updateList, ownRow } from '../list.js';
import { sameRecord } from './console.js';
import { icon } from '../components/icons.js';
import { openMenu } from '../components/menu.js';
import { rankInfo, channelDepths } from './format.js';
import { channelLabel } from './players.js';
import { rankColor } from '../components/role.js';

const NAME_MAX = 64;
const PASSWORD_MAX = 128;

// Which entries of a channel's menu can be used.
export function channelMenuRules(ch) {
  const lobby = ch.id === 1;
  const temp = ch.temporary === true;
  return { add: !lobby, rename: !lobby, del: !lobby, settings: !temp };
}

// The roles a tick leaves reserving the channel.
export const toggledRoles = (roles, id) => ((roles ?? []).includes(id) ? roles.filter((r) => r !== id) : [...(roles ?? []), id]);

// What the password form sends: a text, null to remove, or nothing at all.
export function passwordCommand(ch, text) {
  if (text === '') return ch.has_password ? { cmd: 'channel.password', id: ch.id, password: null } : null;
  return { cmd: 'channel.password', id: ch.id, password: text };
}

export function whyText(entry, ch, person, env) {
  const { t, c } = env;
  const why = entry.why ?? {};
  const roles = c.roles.peek();
  const custom = c.custom.peek();
  const rankName = (n) => rankInfo(n, roles).name;
  switch (why.reason) {
    case 'enter_locked': {
      const rank = person.role ?? 1;
      const rankRights = roles.find((r) => r.id === rank)?.rights ?? [];
      let who = '';
      if (rank === 3 || rankRights.includes('enter_locked')) who = rankName(rank);
      else who = custom.filter((r) => (person.custom_roles ?? []).includes(r.id) && (r.rights ?? []).includes('enter_locked')).map((r) => r.name).join(', ');
      return t('acc_everywhere', { who: who || t('right_enter_locked') });
    }
    case 'role': return t('acc_via', { roles: (why.via ?? []).map((id) => custom.find((r) => r.id === id)?.name ?? String(id)).join(', ') });
    case 'open': return (ch.min_role ?? 0) > 0 ? t('acc_rankOk', { role: rankName(ch.min_role) }) : t('acc_open');
    case 'rank_too_low': return t('acc_rankLow', { rank: rankName(ch.min_role ?? 0) });
    default: return t('acc_noRole');
  }
}

function treeTab(env, failure) {
  const { c, t } = env;
  const form = cell(null); // {kind, ch}
  const selected = cell(null);
  const formError = cell('');

  const send = async (command) => {
    const text = await c.applyChange(command);
    formError.set(text);
    failure.set(text);
    if (!text) form.set(null);
  };

  const menuFor = (ch, x, y) => {
    const rules = channelMenuRules(ch);
    const roles = c.roles.peek();
    const custom = c.custom.peek();
    const min = ch.min_role ?? 0;
    const reserved = ch.roles ?? [];
    const open = (kind) => () => {
      formError.set('');
      form.set({ kind, ch });
    };
    const items = [
      { label: t('br_addSub'), disabled: !rules.add, action: open('add') },
      { label: t('br_rename'), disabled: !rules.rename, action: open('rename') },
      { label: t('br_channelPassword'), disabled: !rules.settings, action: open('password') },
      ch.has_password ? { label: t('br_removePassword'), disabled: !rules.settings, action: () => send({ cmd: 'channel.password', id: ch.id, password: null }) } : null,
      { label: t(ch.chat_off ? 'br_chatOn' : 'br_chatOff'), disabled: !rules.settings, action: () => send({ cmd: 'channel.chat', id: ch.id, on: ch.chat_off === true }) },
      { label: t('br_minRole'), disabled: !rules.settings, items: [0, 1, 2, 3].map((n) => {
        const r = rankInfo(n, roles);
        return { label: n === 0 ? t('br_everyone') : r.name, icon: n === 0 ? null : r.icon, color: n === 0 ? null : r.color, current: n === min, disabled: n === min, action: () => (n === min ? null : send({ cmd: 'channel.min_role', id: ch.id, role: n })) };
      }) },
      custom.length ? { label: t('br_onlyFor'), disabled: !rules.settings, items: [
        { label: t('br_everyone'), current: reserved.length === 0, disabled: reserved.length === 0, action: () => send({ cmd: 'channel.roles', id: ch.id, roles: [] }) },
        ...custom.map((r) => ({ label: `${reserved.includes(r.id) ? '✓ ' : ''}${r.name}`, icon: 'tag', color: r.color, action: () => send({ cmd: 'channel.roles', id: ch.id, roles: toggledRoles(reserved, r.id) }) })),
      ] } : null,
      { label: t('br_delete'), danger: true, disabled: !rules.del, action: open('delete') },
    ].filter(Boolean);
    openMenu({ x, y, items, close: () => {} });
  };

  const formView = region('div', null, () => {
    const f = form.get();
    if (!f) return null;
    const { kind, ch } = f;
    const name = ch ? channelLabel(ch.id, c.channels.peek(), t) : '';
    const value = cell(kind === 'rename' ? ch.name : '');
    const close = () => form.set(null);
    const title = {
      add: ch ? t('br_newUnder', { name }) : t('br_newTop'),
      rename: t('br_renameTitle', { name }),
      password: t('br_channelPasswordTitle', { name }),
      delete: t('br_deleteTitle', { name }),
    }[kind];
    const submit = () => {
      const text = value.peek().trim();
      if (kind === 'add') return text ? send({ cmd: 'channel.create', name: text, parent: ch ? ch.id : 0 }) : null;
      if (kind === 'rename') return text ? send({ cmd: 'channel.rename', id: ch.id, name: text }) : null;
      if (kind === 'delete') return send({ cmd: 'channel.delete', id: ch.id });
      const command = passwordCommand(ch, value.peek());
      return command ? send(command) : null;
    };
    const removes = () => kind === 'password' && value.get() === '' && ch.has_password;
    const field = kind === 'delete' ? h('p', null, () => t('br_deleteText')) : h('input', {
      class: 'k-input',
      type: kind === 'password' ? 'password' : 'text',
      maxlength: kind === 'password' ? PASSWORD_MAX : NAME_MAX,
      placeholder: () => t(kind === 'password' ? 'br_newPassword' : 'channelName'),
      value: value.peek(),
      'data-boss-field': '',
      onInput: (e) => value.set(e.target.value),
    });
    return h('form', {
      class: 'k-boss-form k-card',
      'data-boss-form': kind,
      onSubmit: (e) => {
        e.preventDefault();
        submit();
      },
      onKeydown: (e) => {
        if (e.key === 'Escape') close();
      },
    },
    h('h3', null, title),
    field,
    kind === 'password' ? h('p', { class: 'k-hint' }, () => t('br_channelPasswordHint')) : null,
    h('p', { class: 'k-error' }, () => formError.get()),
    h('div', { class: 'k-actions' },
      h('button', { type: 'button', class: 'k-button', onClick: close }, () => t('cancel')),
      h('button', {
        type: 'submit',
        class: () => ['k-button', (kind === 'delete' || removes()) ? 'danger' : 'primary'],
        'data-boss-submit': '',
        disabled: () => kind === 'password' && value.get() === '' && !ch.has_password,
      }, () => (kind === 'delete' ? t('br_deleteButton') : kind === 'add' ? t('create') : removes() ? t('br_removePassword') : t('save')))));
  });

  // Items live across polls, keyed by channel id, so focus and the selection
  // stay; an item's inside redraws only when its channel changed.
  const item = (first) => {
    const data = cell(first, sameRecord);
    const id = first.id;
    const onMenu = (e) => {
      e.preventDefault();
      selected.set(id);
      const r = e.currentTarget.getBoundingClientRect();
      menuFor(data.peek(), e.type === 'keydown' ? r.left + 20 : e.clientX, e.type === 'keydown' ? r.bottom : e.clientY);
    };
    const node = region('li', {
      class: () => ['k-boss-channel', selected.get() === id && 'on'],
      tabindex: '0',
      'data-channel': String(id),
      style: () => ({ paddingLeft: `${10 + 20 * (channelDepths(c.channels.get()).get(id) ?? 0)}px` }),
      onClick: () => selected.set(id),
      onContextmenu: onMenu,
      onKeydown: (e) => {
        if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) onMenu(e);
      },
    }, () => {
      const ch = data.get();
      const min = ch.min_role ?? 0;
      const rank = rankInfo(min, c.roles.get());
      const custom = c.custom.get();
      return [`# ${channelLabel(id, c.channels.peek(), t)}`,
        ch.temporary ? h('span', { class: 'k-chip' }, 'temp') : null,
        ch.has_password ? h('span', { title: () => t('password') }, icon('lock')) : null,
        min > 0 ? h('span', { style: () => ({ color: rankColor(rank.color) }), title: () => t('minRoleFrom', { role: rank.name }) }, icon(rank.icon)) : null,
        (ch.roles ?? []).map((rid) => {
          const r = custom.find((x) => x.id === rid);
          return h('span', { class: 'k-dot', style: { background: r?.color ?? 'var(--dim)' }, title: () => t('customFor', { role: r?.name ?? String(rid) }) });
        }),
        id === 1 ? h('span', { class: 'k-hint' }, () => t('br_lobbyFixed')) : null,
        h('span', { class: ['k-boss-count', (ch.users ?? 0) > 0 && 'on'] }, String(ch.users ?? 0))];
    });
    return { node, update: (ch) => data.set(ch) };
  };
  const tree = h('ul', { class: 'k-boss-tree', 'data-boss-tree': '' });
  const items = new Map();
  const none = { id: 'none' };
  effect(() => {
    const channels = c.channels.get();
    const shown = channels.length ? channels : [none];
    updateList(tree, shown, (ch) => ch.id, ownRow((ch) => (ch === none
      ? { node: h('li', { class: 'k-hint' }, () => c.offlineText(t)) }
      : item(ch))), items);
  });

  return h('div', { 'data-tab': 'tree' },
    h('div', { class: 'k-actions' },
      h('button', { type: 'button', class: 'k-button', 'data-boss-addchannel': '', disabled: () => c.conn.get() !== 'ok', onClick: () => form.set({ kind: 'add', ch: null }) }, () => t('br_addChannel')),
      h('p', { class: 'k-hint' }, () => t('br_channelsHint'))),
    formView,
    tree);
}

// Everyone the check can be asked for: connected players, then the others
// the server knows, once each by fingerprint.
export function checkCandidates(players, tagged, members) {
  const live = players.filter((p) => !p.waiting).map((p) => ({ key: `s${p.session}`, name: p.name, session: p.session, fingerprint: p.fingerprint }))
    .sort((a, b) => a.name.localeCompare(b.name));
  const seen = new Set(live.map((p) => p.fingerprint));
  const offline = [];
  for (const m of [...(tagged ?? []), ...(members ?? [])]) {
    if (!m.fingerprint || seen.has(m.fingerprint)) continue;
    seen.add(m.fingerprint);
    offline.push({ key: `f${m.fingerprint}`, name: m.name || m.fingerprint.slice(0, 8), fingerprint: m.fingerprint, session: null });
  }
  offline.sort((a, b) => a.name.localeCompare(b.name));
  return [...live, ...offline];
}

function accessTab(env, failure) {
  const { c, t } = env;
  const chosen = cell(null); // candidate
  const answer = cell(null);
  let asked = 0;
  let askedFor = null;

  // Asks again whenever the choice or anything that decides entry changes;
  // a poll that brings the same rules asks nothing.
  effect(() => {
    const who = chosen.get();
    if (!who) {
      askedFor = null;
      answer.set(null);
      return;
    }
    const me = who.session !== null ? c.players.get().find((p) => p.session === who.session) : null;
    const rules = JSON.stringify([
      who.key,
      c.channels.get().map((ch) => [ch.id, ch.min_role ?? 0, ch.roles ?? []]),
      c.custom.get().map((r) => [r.id, r.rights ?? []]),
      c.roles.get().map((r) => [r.id, r.rights ?? []]),
      me ? [me.session, me.role ?? 1, me.custom_roles ?? []] : null,
    ]);
    if (rules === askedFor) return;
    askedFor = rules;
    const n = ++asked;
    untracked(() => c.runAdmin(who.session !== null ? { cmd: 'access.list', session: who.session } : { cmd: 'access.list', fingerprint: who.fingerprint })).then(
      (a) => {
        if (n === asked) answer.set(a);
      },
      () => {
        if (n === asked) chosen.set(null);
      },
    );
  });

  const table = region('div', null, () => {
    const channels = c.channels.get().filter((ch) => ch.id !== 1 && !ch.temporary);
    const custom = c.custom.get();
    const roles = c.roles.get();
    const ok = c.conn.get() === 'ok';
    const a = answer.get();
    if (channels.length === 0) return h('p', { class: 'k-hint' }, () => t('acc_noChannels', { lobby: t('lobby') }));
    const depth = channelDepths(c.channels.get());
    const entries = new Map((a?.channels ?? []).map((x) => [x.id, x.entry]));
    const change = async (command) => failure.set(await c.applyChange(command));
    return [h('table', { class: 'k-boss-table', 'data-boss-access': '' },
      h('thead', null, h('tr', null,
        h('th', null, () => t('acc_channel')), h('th', null, () => t('acc_minCol')),
        custom.map((r) => h('th', { style: () => ({ color: rankColor(r.color) }) }, r.name)),
        a ? h('th', null, a.person?.name ?? '') : null)),
      h('tbody', null, channels.map((ch) => {
        const entry = entries.get(ch.id);
        return h('tr', { 'data-channel': String(ch.id), class: entry ? (entry.allowed ? 'yes' : 'no') : null },
          h('td', { style: { paddingLeft: `${12 * (depth.get(ch.id) ?? 0)}px` } }, ch.name, ch.has_password ? icon('lock') : null),
          h('td', null, h('select', {
            class: 'k-select',
            'data-boss-minrole': '',
            disabled: !ok,
            onChange: (e) => change({ cmd: 'channel.min_role', id: ch.id, role: Number(e.target.value) }),
          }, [0, 1, 2, 3].map((n) => h('option', { value: String(n), selected: (ch.min_role ?? 0) === n },
            n === 0 ? t('br_everyone') : n === 3 ? rankInfo(3, roles).name : t('acc_rankOk', { role: rankInfo(n, roles).name }))))),
          custom.map((r) => h('td', null, h('button', {
            type: 'button',
            class: 'k-button small',
            disabled: !ok,
            'data-boss-tick': String(r.id),
            title: () => t('acc_tick', { role: r.name, channel: ch.name }),
            onClick: () => change({ cmd: 'channel.roles', id: ch.id, roles: toggledRoles(ch.roles, r.id) }),
          }, (ch.roles ?? []).includes(r.id) ? '✓' : ''))),
          a ? h('td', { 'data-boss-why': '' }, () => entry ? `${entry.allowed ? '✓' : '✕'} ${whyText(entry, ch, a.person ?? {}, env)}${entry.password ? ` ${t('acc_password')}` : ''}` : '') : null);
      }))),
    custom.length === 0 ? h('p', { class: 'k-hint' }, () => t('acc_noRoles')) : null];
  });

  const picker = region('details', { class: 'k-boss-check', open: () => chosen.get() !== null }, () => {
    const list = checkCandidates(c.players.get(), c.tagged.get(), c.members.get());
    const now = chosen.peek();
    return [h('summary', null, () => t('acc_for')),
      h('select', {
        class: 'k-select',
        'data-boss-person': '',
        onChange: (e) => chosen.set(list.find((p) => p.key === e.target.value) ?? null),
      },
      h('option', { value: '' }, () => t('acc_nobody')),
      list.map((p) => h('option', { value: p.key, selected: now?.key === p.key }, p.session === null ? `${p.name} (${t('acc_offline')})` : p.name))),
      h('p', { class: 'k-hint' }, () => t('acc_forHint'))];
  });

  return h('div', { 'data-tab': 'access' },
    h('p', { class: 'k-hint' }, () => t('acc_hint') + (c.custom.get().length ? ` ${t('acc_ticks')}` : '')),
    picker,
    region('div', null, () => {
      const a = answer.get();
      if (!a?.person) return null;
      const rank = rankInfo(a.person.role ?? 1, c.roles.get());
      const custom = c.custom.get();
      return h('p', { 'data-boss-personline': '' }, h('span', { style: () => ({ color: rankColor(rank.color) }) }, icon(rank.icon)), ` ${rank.name}`,
        (a.person.custom_roles ?? []).map((id) => {
          const r = custom.find((x) => x.id === id);
          return h('span', { class: 'k-dot', style: { background: r?.color ?? 'var(--dim)' }, title: r?.name ?? String(id) });
        }));
    }),
    table);
}

export function channelsPage(env) {
  const { c, t } = env;
  const tab = cell('tree');
  const failure = cell('');
  const treeView = treeTab(env, failure);
  const accessView = accessTab(env, failure);
  return h('div', { class: 'k-boss-channels', 'data-screen': 'channels' },
    h('div', { class: 'k-boss-bar' },
      h('h2', null, () => `${t('br_channels')} (${c.channels.get().length})`),
      h('div', { class: 'k-tabs', role: 'tablist' },
        h('button', { type: 'button', role: 'tab', class: () => ['k-tab', tab.get() === 'tree' && 'on'], 'data-boss-tab': 'tree', onClick: () => tab.set('tree') }, () => t('acc_tabTree')),
        h('button', { type: 'button', role: 'tab', class: () => ['k-tab', tab.get() === 'access' && 'on'], 'data-boss-tab': 'access', onClick: () => tab.set('access') }, () => t('acc_tabAccess')))),
    h('p', { class: 'k-error', 'data-boss-failure': '' }, () => failure.get()),
    h('div', { hidden: () => tab.get() !== 'tree' }, treeView),
    h('div', { hidden: () => tab.get() !== 'access' }, accessView));
}
