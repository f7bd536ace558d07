// The players: everyone connected, with a menu to move, rank, give roles and
// medals, kick, ban and let in; rows drag onto channels.
import { h, region } from '../dom.js';
import { cell, effect } from '../state.js';
import { updateList, ownRow } from '../list.js';
import { sameRecord } from './console.js';
import { icon } from '../components/icons.js';
import { openMenu } from '../components/menu.js';
import { openDialog } from '../components/dialog.js';
import { medalStrip, medalIconNames, medalIcon, MAX_MEDAL_TEXT } from '../components/medals.js';
import { durationText, lossText, lossLevel, pingLevel, rankInfo, channelDepths, BAN_LENGTHS, banUntil } from './format.js';
import { rankColor } from '../components/role.js';

const REASON_MAX = 200;

export function channelLabel(id, channels, t) {
  if (id === 1) return t('lobby');
  return channels.find((ch) => ch.id === id)?.name ?? `#${id}`;
}

// Waiting players first, otherwise the server's order.
export const playerOrder = (players) => [...players.filter((p) => p.waiting), ...players.filter((p) => !p.waiting)];

function kickBanForm(env, player, ban, setFailure) {
  const { c, t } = env;
  env.sound('kicked');
  const reason = cell('');
  const length = cell(3600);
  const byIp = cell(false);
  const error = cell('');
  let dialog = null;
  const close = () => dialog?.remove();
  const act = async () => {
    const text = reason.peek().trim();
    const command = ban
      ? { cmd: 'user.ban', session: player.session, reason: text, until_unix: banUntil(env.wallNow(), length.peek()), by_ip: byIp.peek() }
      : { cmd: 'user.kick', session: player.session, reason: text };
    const failure = await c.applyChange(command);
    setFailure(failure);
    if (failure) {
      error.set(failure);
      return;
    }
    close();
    env.knockOut();
  };
  dialog = openDialog({
    title: () => t(ban ? 'br_banTitle' : 'br_kickTitle', { name: player.name }),
    tone: 'pink',
    close,
    content: () => h('form', { class: 'k-boss-form', 'data-boss-form': ban ? 'ban' : 'kick', onSubmit: (e) => { e.preventDefault(); act(); } },
      h('p', { class: 'k-label' }, () => t('br_finish')),
      h('input', { class: 'k-input', maxlength: REASON_MAX, placeholder: () => t('br_kickReason'), 'data-boss-reason': '', onInput: (e) => reason.set(e.target.value) }),
      ban ? h('label', { class: 'k-field' }, h('span', null, () => t('br_banFor')),
        h('select', { class: 'k-select', 'data-boss-length': '', onChange: (e) => length.set(Number(e.target.value)) },
          BAN_LENGTHS.map(([key, s]) => h('option', { value: String(s), selected: s === 3600 }, () => t(key))))) : null,
      ban ? h('label', { class: 'k-check' }, h('input', { type: 'checkbox', onChange: (e) => byIp.set(e.target.checked) }), h('span', null, () => t('br_banIp'))) : null,
      h('p', { class: 'k-error' }, () => error.get()),
      h('div', { class: 'k-actions' },
        h('button', { type: 'button', class: 'k-button', onClick: close }, () => t('cancel')),
        h('button', { type: 'submit', class: 'k-button primary', 'data-boss-confirm': '' }, () => t(ban ? 'br_banButton' : 'br_kickButton')))),
  });
  dialog.panel.querySelector('input')?.focus();
}

function medalForm(env, player, setFailure) {
  const { c, t } = env;
  const title = cell('');
  const event = cell('');
  const pick = cell('trophy');
  let dialog = null;
  const close = () => dialog?.remove();
  dialog = openDialog({
    title: () => t('medal_giveTitle', { name: player.name }),
    close,
    content: () => h('form', { class: 'k-boss-form', onSubmit: async (e) => {
      e.preventDefault();
      if (!title.peek().trim()) return;
      const failure = await c.applyChange({ cmd: 'medal.give', session: player.session, title: title.peek().trim(), icon: pick.peek(), event: event.peek().trim() });
      setFailure(failure);
      if (!failure) close();
    } },
      h('input', { class: 'k-input', maxlength: MAX_MEDAL_TEXT, placeholder: () => t('medal_titlePh'), onInput: (e) => title.set(e.target.value) }),
      h('input', { class: 'k-input', maxlength: MAX_MEDAL_TEXT, placeholder: () => t('medal_eventPh'), onInput: (e) => event.set(e.target.value) }),
      h('div', { class: 'k-actions' }, medalIconNames.map((name) => h('button', {
        type: 'button',
        class: () => ['k-boss-medalpick', pick.get() === name && 'on'],
        title: () => t(`medal_i_${name}`),
        onClick: () => pick.set(name),
      }, medalIcon(name, { size: 18 })))),
      h('div', { class: 'k-actions' },
        h('button', { type: 'button', class: 'k-button', onClick: close }, () => t('cancel')),
        h('button', { type: 'submit', class: 'k-button primary', disabled: () => title.get().trim() === '' }, () => t('medal_giveButton')))),
  });
}

export function playerMenuItems(env, player, setFailure) {
  const { c, t } = env;
  const roles = c.roles.peek();
  const ranks = [0, 1, 2, 3].map((n) => rankInfo(n, roles));
  const change = async (command) => setFailure(await c.applyChange(command));
  const kick = { label: t('br_kick'), danger: true, action: () => kickBanForm(env, player, false, setFailure) };
  const ban = { label: t('br_ban'), danger: true, action: () => kickBanForm(env, player, true, setFailure) };
  if (player.waiting) {
    return [
      { label: t('br_admitAs'), items: ranks.map((r) => ({ label: r.name, icon: r.icon, color: r.color, action: () => change({ cmd: 'user.admit', session: player.session, role: r.id }) })) },
      kick,
      ban,
    ];
  }
  const channels = c.channels.peek();
  const depth = channelDepths(channels);
  const rank = player.role ?? 1;
  const custom = c.custom.peek();
  const held = new Set(player.custom_roles ?? []);
  const medals = player.medals ?? [];
  return [
    { label: t('br_moveTo'), items: channels.map((ch) => ({
      label: channelLabel(ch.id, channels, t), depth: depth.get(ch.id), current: ch.id === player.channel, disabled: ch.id === player.channel,
      action: () => (ch.id === player.channel ? null : change({ cmd: 'user.move', session: player.session, channel: ch.id })),
    })) },
    { label: t('br_role'), items: ranks.map((r) => ({
      label: r.name, icon: r.icon, color: r.color, current: r.id === rank, disabled: r.id === rank,
      action: () => (r.id === rank ? null : change({ cmd: 'user.role', session: player.session, role: r.id })),
    })) },
    custom.length ? { label: t('br_roles'), items: custom.map((role) => ({
      label: `${held.has(role.id) ? '✓ ' : ''}${role.name}`, color: role.color,
      action: () => change({ cmd: 'user.custom_role', session: player.session, role: role.id, on: !held.has(role.id) }),
    })) } : null,
    { label: `${t('medal_give')}…`, action: () => medalForm(env, player, setFailure) },
    medals.length ? { label: t('medal_medals'), items: [...medals].reverse().map((m) => ({
      label: `${t('br_takeAway')}: ${m.title}`, action: () => change({ cmd: 'medal.take', session: player.session, id: m.id }),
    })) } : null,
    kick,
    ban,
  ].filter(Boolean);
}

export function playersPage(env) {
  const { c, t } = env;
  const failure = cell('');
  const admitAs = new Map(); // session -> chosen rank while the page lives
  const dragOver = cell(null);
  const selected = cell(null);
  const menuAt = (player, x, y) => openMenu({ x, y, items: playerMenuItems(env, player, (f) => failure.set(f)), close: () => {} });

  // Rows live across polls, keyed by session, so focus, an open menu and the
  // admit choice stay; each cell redraws only when what it shows changed.
  const row = (first) => {
    const it = cell(first, sameRecord);
    const part = (pick) => {
      const c2 = cell(pick(first), sameRecord);
      parts.push([c2, pick]);
      return c2;
    };
    const parts = [];
    const session = first.session;
    const who = part((p) => ({ name: p.name, ip: p.ip ?? '', role: p.role ?? 1, waiting: !!p.waiting, browser: !!p.browser, medals: p.medals ?? [], muted: !!p.muted, deafened: !!p.deafened }));
    const roleBit = part((p) => ({ waiting: !!p.waiting, role: p.role ?? 1, custom: p.custom_roles ?? [] }));
    const onMenu = (e) => {
      e.preventDefault();
      selected.set(session);
      const r = e.currentTarget.getBoundingClientRect();
      const x = e.type === 'keydown' ? r.left + 20 : e.clientX;
      const y = e.type === 'keydown' ? r.bottom : e.clientY;
      menuAt(it.peek(), x, y);
    };
    const node = h('tr', {
      class: () => ['k-boss-row', it.get().waiting && 'waiting', selected.get() === session && 'on'],
      tabindex: '0',
      'data-session': String(session),
      draggable: () => (it.get().waiting ? null : 'true'),
      onDragstart: (e) => e.dataTransfer.setData('text/plain', String(session)),
      onContextmenu: onMenu,
      onKeydown: (e) => {
        if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) onMenu(e);
      },
    },
    region('td', { title: () => who.get().ip, 'data-col': 'name' }, () => {
      const p = who.get();
      const rank = rankInfo(p.role, c.roles.get());
      return h('span', { style: () => ({ color: rankColor(rank.color) }) },
        p.name,
        p.waiting ? h('span', { class: 'k-chip amber' }, () => t('br_waiting')) : null,
        p.browser ? h('span', { class: 'k-chip blue' }, () => t('br_browser')) : null,
        h('span', { 'data-medals': '' }, medalStrip(p.medals)),
        p.deafened ? h('span', { class: 'k-chip' }, () => t('deafened')) : p.muted ? h('span', { class: 'k-chip' }, () => t('muted')) : null);
    }),
    region('td', { 'data-col': 'role' }, () => {
      const p = roleBit.get();
      const rank = rankInfo(p.role, c.roles.get());
      if (p.waiting) {
        return [h('select', { class: 'k-select', 'data-boss-admitrank': '', onChange: (e) => admitAs.set(session, Number(e.target.value)) },
          [0, 1, 2, 3].map((n) => h('option', { value: String(n), selected: (admitAs.get(session) ?? 1) === n }, rankInfo(n, c.roles.peek()).name))),
        h('button', { type: 'button', class: 'k-button small', 'data-boss-admit': '', onClick: async () => failure.set(await c.applyChange({ cmd: 'user.admit', session, role: admitAs.get(session) ?? 1 })) }, () => t('br_admit'))];
      }
      const custom = c.custom.get();
      return [icon(rank.icon), ' ', rank.name, p.custom.map((id) => {
        const role = custom.find((r) => r.id === id);
        return h('span', { class: 'k-dot', style: { background: role?.color ?? 'var(--dim)' }, title: role?.name ?? String(id) });
      })];
    }),
    h('td', { 'data-col': 'channel' }, () => channelLabel(it.get().channel, c.channels.get(), t)),
    h('td', { class: () => pingLevel(it.get().ping_ms), 'data-col': 'ping' }, () => `${it.get().ping_ms ?? 0} ms`),
    h('td', { class: () => lossLevel(it.get().loss_permille), 'data-col': 'loss' }, () => lossText(it.get().loss_permille)),
    h('td', { 'data-col': 'connected' }, () => durationText(it.get().connected_s)),
    h('td', { 'data-col': 'ip' }, () => it.get().ip ?? ''));
    return {
      node,
      update: (p) => {
        it.set(p);
        for (const [c2, pick] of parts) c2.set(pick(p));
      },
    };
  };

  const sideList = region('ul', { class: 'k-boss-droplist' }, () => {
    const channels = c.channels.get();
    const depth = channelDepths(channels);
    return channels.map((ch) => h('li', {
      class: () => ['k-boss-drop', dragOver.get() === ch.id && 'on'],
      style: { paddingLeft: `${8 + 12 * (depth.get(ch.id) ?? 0)}px` },
      'data-drop': String(ch.id),
      onDragover: (e) => {
        e.preventDefault();
        dragOver.set(ch.id);
      },
      onDragleave: () => dragOver.set(null),
      onDrop: async (e) => {
        e.preventDefault();
        dragOver.set(null);
        const session = Number(e.dataTransfer.getData('text/plain'));
        const player = c.players.peek().find((p) => p.session === session);
        if (!player || player.waiting || player.channel === ch.id) return;
        failure.set(await c.applyChange({ cmd: 'user.move', session, channel: ch.id }));
      },
    }, `# ${channelLabel(ch.id, channels, t)}`));
  });

  const body = h('tbody');
  const rows = new Map();
  effect(() => updateList(body, playerOrder(c.players.get()), (p) => p.session, ownRow(row), rows));

  return h('div', { class: 'k-boss-players', 'data-screen': 'players' },
    h('div', { class: 'k-boss-bar' },
      h('h2', null, () => `${t('br_players')} (${c.players.get().length})`),
      h('p', { class: 'k-hint' }, () => t('br_playersHint'))),
    h('p', { class: 'k-error', 'data-boss-failure': '' }, () => failure.get()),
    h('div', { class: 'k-boss-split' },
      h('div', { class: 'k-boss-tablewrap' },
        h('p', { class: 'k-hint', 'data-boss-empty': '', hidden: () => c.players.get().length > 0 },
          () => (c.conn.get() === 'ok' ? t('br_noPlayers') : c.offlineText(t))),
        h('table', { class: 'k-boss-table', 'data-boss-players': '', hidden: () => c.players.get().length === 0 },
          h('thead', null, h('tr', null, ['br_col_name', 'br_role', 'br_col_channel', 'br_col_ping', 'br_col_loss', 'br_col_connected', 'br_col_ip'].map((k) => h('th', null, () => t(k))))),
          body)),
      h('aside', { class: 'k-boss-side' }, h('p', { class: 'k-label' }, () => t('br_moveTitle')), sideList)));
}
