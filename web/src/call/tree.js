// The left panel of the call screen: channels with their people, the
// newcomers waiting, and every action the rights allow on them.
import { h, region } from '../dom.js';
import { cell, effect } from '../state.js';
import { translate as t } from '../i18n.js';
import { updateList, ownRow } from '../list.js';
import { icon } from '../components/icons.js';
import { openMenu } from '../components/menu.js';
import { medalStrip } from '../components/medals.js';
import {
  meFromView, mayActOn, mayEnter, needsChannelPassword, moveTargets, ranksToGive, customRolesToGive,
  outranks, mayGiveMedal, admitRanks, roleOf, rankIcon, banDurations, banUntil,
} from '../rights.js';
import { peerBars } from './quality.js';
import { rankColor } from '../components/role.js';

export const LOBBY = 1;
export const LONG_PRESS_MS = 500;
export const LONG_PRESS_SLOP = 10;
const CLICK_AFTER_PRESS_MS = 1000;
const MAX_CHANNEL_NAME = 64;
const MAX_CHANNEL_PASSWORD = 128;
const MAX_REASON = 200;
const MAX_SUB_DEPTH = 3;
const MENU_KEY_OFFSET = 24;

export const channelLabel = (ch) => (ch.id === LOBBY ? t('lobby') : ch.name);
export const chatKeyOf = (u) => (u.fingerprint ? u.fingerprint : 's' + u.session);
const hasRight = (me, right) => me.rights.has(right);
const coarse = () => globalThis.matchMedia?.('(pointer: coarse)').matches === true;

// What a double click on the channel would do: 'none', 'password' or 'join'.
export function joinAction(me, view, ch) {
  if (!hasRight(me, 'switch_channel') || !mayEnter(me, ch) || view.current === ch.id) return 'none';
  return needsChannelPassword(me, ch) ? 'password' : 'join';
}

function channelHint(me, view, ch) {
  if (!hasRight(me, 'switch_channel')) return t('spectatorStay');
  if (me.rank < (ch.min_role ?? 0) && !hasRight(me, 'enter_locked')) return t('minRoleLocked', { role: roleOf(ch.min_role, view.roles).name });
  if (!mayEnter(me, ch)) {
    const names = (ch.allowed_roles ?? []).map((id) => (view.custom_roles ?? []).find((r) => r.id === id)?.name ?? String(id));
    return t('customLocked', { roles: names.join(', ') });
  }
  return needsChannelPassword(me, ch) ? t('joinWithPassword') : t('joinChannel');
}

// Entries of a person's context menu, in their order, each only when allowed.
export function personMenu({ me, view, user, channel, ui, store, sounds }) {
  const isMe = user.me === true;
  const channels = view.channels ?? [];
  const items = [{ key: 'medal_profile', label: t('medal_profile'), icon: 'people', action: () => ui.profileFor.set(user.session) }];
  if (!isMe && hasRight(me, 'whisper')) {
    items.push({ key: 'dm_open', label: t('dm_open'), icon: 'whisper', action: () => store.openChat(chatKeyOf(user), user.name) });
  }
  const targets = moveTargets(me, { rank: user.role ?? 0, isMe }, channel, channels);
  if (targets.length) {
    items.push({
      key: 'br_moveTo', label: t('br_moveTo'),
      items: targets.map((c) => ({
        label: channelLabel(c), depth: c.depth ?? 0, current: c.id === channel?.id, disabled: c.id === channel?.id,
        action: () => store.command('move_user', { session: user.session, channel: c.id }),
      })),
    });
  }
  const ranks = ranksToGive(me, user.role ?? 0, isMe);
  if (ranks.length) {
    items.push({
      key: 'br_role', label: t('br_role'),
      items: ranks.map((r) => {
        const role = roleOf(r, view.roles);
        return {
          label: role.name, icon: rankIcon(r), color: role.color, current: r === user.role, disabled: r === user.role,
          action: () => store.command('set_role', { session: user.session, role: r }),
        };
      }),
    });
  }
  const custom = customRolesToGive(me, view.custom_roles ?? [], user.role ?? 0, isMe);
  if (custom.length) {
    items.push({
      key: 'customRoles', label: t('customRoles'),
      items: custom.map((r) => {
        const held = (user.custom_roles ?? []).includes(r.id);
        return { label: r.name, color: r.color, current: held, action: () => store.command('set_custom_role', { session: user.session, role: r.id, on: !held }) };
      }),
    });
  }
  if (hasRight(me, 'give_custom') && hasRight(me, 'priority_speaker') && (isMe || outranks(me.rank, user.role ?? 0))) {
    const active = (user.priority_until ?? 0) > 0;
    const prio = (minutes, on = true) => () => store.command('set_priority', { session: user.session, on, minutes });
    items.push({
      key: 'prio_title', label: t('prio_title'), icon: 'megaphone',
      items: [
        { label: t('prio_15'), action: prio(15) },
        { label: t('prio_60'), action: prio(60) },
        { label: t('prio_session'), action: prio(0) },
        { label: t('prio_off'), disabled: !active, action: prio(0, false) },
      ],
    });
  }
  if (mayGiveMedal(me, user)) items.push({ key: 'medal_give', label: t('medal_give'), icon: 'star', action: () => ui.medalFor.set(user.session) });
  const strike = (mode) => () => {
    sounds?.play('coin');
    ui.strike.set({ session: user.session, mode });
  };
  if (mayActOn(me, 'kick', user.role ?? 0, isMe)) items.push({ key: 'br_kick', label: t('br_kick'), danger: true, action: strike('kick') });
  if (mayActOn(me, 'ban', user.role ?? 0, isMe)) items.push({ key: 'br_ban', label: t('br_ban'), danger: true, icon: 'ban', action: strike('ban') });
  return items;
}

// A touch press held still opens the menu; moving further than the slop, or
// letting go early, opens nothing.
export function longPress(el, clock, open) {
  let timer = null;
  let start = null;
  let last = 0;
  const stop = () => {
    if (timer !== null) clock.clearTimer(timer);
    timer = null;
    start = null;
  };
  el.addEventListener('pointerdown', (e) => {
    if (e.pointerType !== 'touch') return;
    stop();
    start = { x: e.clientX, y: e.clientY };
    timer = clock.setTimer(() => {
      timer = null;
      last = clock.now();
      globalThis.navigator?.vibrate?.(15);
      open(start.x, start.y);
    }, LONG_PRESS_MS);
  });
  el.addEventListener('pointermove', (e) => {
    if (start && Math.hypot(e.clientX - start.x, e.clientY - start.y) > LONG_PRESS_SLOP) stop();
  });
  el.addEventListener('pointerup', stop);
  el.addEventListener('pointercancel', stop);
  return { justPressed: () => last !== 0 && clock.now() - last < CLICK_AFTER_PRESS_MS };
}

// The kick, ban or refuse form under a row.
function strikeForm(store, ui, clock, user, mode) {
  let reason = '';
  let seconds = 3600;
  let byIp = false;
  const close = () => ui.strike.set(null);
  const field = h('input', {
    class: 'k-input', name: 'reason', maxlength: String(MAX_REASON), placeholder: () => t('br_kickReason'),
    onInput: (e) => (reason = e.target.value),
    onKeydown: (e) => {
      if (e.key === 'Escape') close();
    },
  });
  const title = mode === 'kick' ? t('br_kickTitle', { name: user.name }) : mode === 'ban' ? t('br_banTitle', { name: user.name }) : t('admitRefuseTitle', { name: user.name });
  const form = h(
    'form',
    {
      class: 'k-inline-form', 'data-form': mode,
      onSubmit: (e) => {
        e.preventDefault();
        if (mode === 'ban') store.command('ban', { session: user.session, reason: reason.trim(), until_unix: banUntil(seconds, clock.now()), by_ip: byIp });
        else store.command('kick', { session: user.session, reason: reason.trim() });
        close();
      },
    },
    h('p', { class: 'k-label' }, title),
    field,
    mode === 'ban'
      ? [
          h('select', { class: 'k-select', name: 'duration', onChange: (e) => (seconds = Number(e.target.value)) },
            banDurations.map(([key, s]) => h('option', { value: String(s), selected: s === 3600 }, () => t(key)))),
          h('label', { class: 'k-check' }, h('input', { type: 'checkbox', name: 'by_ip', onChange: (e) => (byIp = e.target.checked) }), () => t('br_banIp')),
        ]
      : null,
    mode !== 'refuse' ? h('p', { class: 'k-hint' }, () => t('br_finish')) : null,
    h('div', { class: 'k-actions' },
      h('button', { type: 'submit', class: 'k-button danger' }, () => t(mode === 'kick' ? 'br_kickButton' : mode === 'ban' ? 'br_banButton' : 'admitRefuseButton')),
      h('button', { type: 'button', class: 'k-button', onClick: close }, () => t('cancel'))),
  );
  queueMicrotask(() => field.focus());
  return form;
}

function volumePanel(store, user) {
  const start = typeof user.volume === 'number' && Number.isFinite(user.volume) ? user.volume : 1;
  const value = cell(start);
  const set = (v) => {
    value.set(v);
    store.setVolume(user.fingerprint, v);
  };
  return h(
    'div',
    { class: 'k-volume', 'data-volume': String(user.session) },
    h('label', { class: 'k-field' },
      h('span', { class: 'k-label' }, () => t('volume'), ' ', () => `${Math.round(value.get() * 100)} %`),
      h('input', { type: 'range', min: '0', max: '2', step: '0.05', value: () => String(value.get()), onInput: (e) => set(Number(e.target.value)) })),
    h('button', { type: 'button', class: 'k-button', onClick: () => set(1) }, () => t('resetVolume')),
    h('p', { class: 'k-hint' }, () => t('fingerprint'), ': ', h('code', null, user.short)),
    user.safety
      ? [h('p', { class: 'k-label' }, () => t('safetyCode')), h('code', { 'data-safety': '' }, user.safety), h('p', { class: 'k-hint' }, () => t('safetyHint', { name: user.name }))]
      : null,
  );
}

function bars(user) {
  const b = peerBars(user.rtt_ms, user.loss_pct);
  if (!b) return null;
  const loss = (typeof user.loss_pct === 'number' ? user.loss_pct : 0).toFixed(1);
  return h('span', { class: ['k-bars', b.color], title: () => t('peerStats', { rtt: user.rtt_ms, loss }), 'data-bars': String(b.bars) },
    [1, 2, 3].map((i) => h('span', { class: i <= b.bars ? 'on' : null })));
}

export function channelTree(store, { ui, clock, sounds }) {
  const view = () => store.view.get();
  const me = () => meFromView(view());

  const openPersonMenu = (user, row, x, y) => {
    // A touch press may also bring the browser's own context-menu event.
    if (ui.menu.peek() !== null) return;
    const v = store.view.peek();
    const channel = (v.channels ?? []).find((c) => (c.users ?? []).some((u) => u.session === user.session)) ?? null;
    const items = personMenu({ me: meFromView(v), view: v, user, channel, ui, store, sounds });
    ui.menu.set(user.session);
    openMenu({ x, y, items, close: () => (ui.menu.set(null), row.focus({ preventScroll: true })) });
  };

  function personRow(user) {
    const data = cell(user);
    const talking = () => store.talking.get().includes(data.get().session);
    // Talking events come many times a second; the row redraws only when this changes.
    const whispering = cell(false);
    effect(() => whispering.set(store.whispering.get().includes(data.get().session)));
    const whispers = () => whispering.get();
    const target = () => (view()?.whisper_sessions ?? []).includes(data.get().session);
    const row = h('div', {
      class: () => ['k-person', talking() && 'talking', whispers() && 'whispers', target() && 'target', data.get().me && 'me', ui.dragging.get() === data.get().session && 'dragged'],
      tabindex: '0',
      'data-session': String(user.session),
      draggable: () => (mayActOn(me(), 'move', data.get().role ?? 0, data.get().me === true) ? 'true' : 'false'),
      onDragstart: (e) => {
        const u = data.peek();
        if (!mayActOn(meFromView(store.view.peek()), 'move', u.role ?? 0, u.me === true)) return e.preventDefault();
        e.dataTransfer.setData('text/plain', String(u.session));
        e.dataTransfer.effectAllowed = 'move';
        ui.dragging.set(u.session);
      },
      onDragend: () => (ui.dragging.set(null), ui.dropOver.set(null)),
      onContextmenu: (e) => {
        e.preventDefault();
        openPersonMenu(data.peek(), row, e.clientX, e.clientY);
      },
      onKeydown: (e) => {
        if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
          e.preventDefault();
          const r = row.getBoundingClientRect();
          openPersonMenu(data.peek(), row, r.left + MENU_KEY_OFFSET, r.bottom);
        }
      },
      onClick: () => {
        const u = data.peek();
        if (u.me || press.justPressed()) return;
        ui.volumeFor.set(ui.volumeFor.peek() === u.session ? null : u.session);
      },
    });
    const press = longPress(row, clock, (x, y) => openPersonMenu(data.peek(), row, x, y));
    const inner = region('div', { class: 'k-person-line' }, () => {
      const u = data.get();
      const v = view();
      const role = roleOf(u.role ?? 0, v?.roles);
      const color = u.bot ? v?.ai_color : role.color;
      const isTarget = target();
      return [
        h('span', { class: 'k-rank', title: u.bot ? t('ai_bot') : role.name, style: () => ({ color: rankColor(color) }) }, icon(u.bot ? 'robot' : rankIcon(u.role ?? 0))),
        h('span', { class: 'k-person-name', style: () => ({ color: rankColor(color) }) }, u.name),
        (u.custom_roles ?? []).map((id) => {
          const r = (v?.custom_roles ?? []).find((x) => x.id === id);
          return r ? h('span', { class: 'k-dot', title: r.name, style: { background: r.color } }) : null;
        }),
        medalStrip(u.medals),
        (u.priority_until ?? 0) > 0 ? h('span', { class: 'k-prio', title: () => t('prio_title') }, icon('megaphone', { title: () => t('prio_title') })) : null,
        u.me ? h('span', { class: 'k-tag' }, () => t('you')) : null,
        whispers() ? h('span', { class: 'k-tag whisper' }, () => t('whispersToYou')) : null,
        !u.me && typeof u.volume === 'number' && Math.abs(u.volume - 1) > 1e-6 ? h('span', { class: 'k-hint' }, `${Math.round(u.volume * 100)} %`) : null,
        bars(u),
        u.bot ? h('span', { class: 'k-state', title: () => t('ai_noVoice') }, icon('speakerOff', { title: () => t('ai_noVoice') }))
          : u.deaf ? h('span', { class: 'k-state', title: () => t('deafened') }, icon('phonesOff', { title: () => t('deafened') }))
          : u.mute || u.server_mute ? h('span', { class: 'k-state', title: () => t('muted') }, icon('micOff', { title: () => t('muted') })) : null,
        !u.me
          ? h('button', {
              type: 'button', class: ['k-icon-button', isTarget && 'on'], 'data-action': 'whisper',
              title: () => t(isTarget ? 'whisperRemove' : 'whisperAdd', { name: u.name }),
              'aria-pressed': isTarget ? 'true' : 'false',
              onClick: (e) => (e.stopPropagation(), store.toggleWhisper('session', u.session)),
            }, icon('whisper'))
          : null,
      ];
    });
    row.appendChild(inner);
    const below = region('div', { class: 'k-person-below' }, () => {
      const u = data.get();
      const parts = [];
      if (ui.volumeFor.get() === u.session && !u.me) parts.push(volumePanel(store, u));
      const strike = ui.strike.get();
      if (strike?.session === u.session && strike.mode !== 'refuse') parts.push(strikeForm(store, ui, clock, u, strike.mode));
      return parts;
    });
    const node = h('li', { class: 'k-person-item' }, row, below);
    return { node, update: (u) => data.set(u) };
  }

  function createForm(parent) {
    const name = cell('');
    const close = () => ui.createUnder.set(null);
    const input = h('input', {
      class: 'k-input', name: 'channel-name', maxlength: String(MAX_CHANNEL_NAME), placeholder: () => t('channelName'),
      onInput: (e) => name.set(e.target.value),
      onKeydown: (e) => {
        if (e.key === 'Escape') close();
      },
    });
    queueMicrotask(() => input.focus());
    return h('form', {
      class: 'k-inline-form', 'data-form': 'create',
      onSubmit: (e) => {
        e.preventDefault();
        const text = name.peek().trim();
        if (text === '') return;
        store.command('create_channel', { parent, name: text });
        close();
      },
    }, input,
    h('button', { type: 'submit', class: 'k-button primary', disabled: () => name.get().trim() === '' }, () => t('create')),
    h('p', { class: 'k-hint' }, () => t('temporaryHint')));
  }

  function passwordForm(ch) {
    const text = cell('');
    const close = () => ui.passwordFor.set(null);
    const input = h('input', {
      class: 'k-input', type: 'password', name: 'channel-password', maxlength: String(MAX_CHANNEL_PASSWORD), placeholder: () => t('channelPassword'),
      onInput: (e) => text.set(e.target.value),
      onKeydown: (e) => {
        if (e.key === 'Escape') close();
      },
    });
    queueMicrotask(() => input.focus());
    return h('form', {
      class: 'k-inline-form', 'data-form': 'password',
      onSubmit: (e) => {
        e.preventDefault();
        if (text.peek() === '') return;
        store.join(ch.id, text.peek());
        close();
      },
    }, h('p', { class: 'k-label' }, () => t('channelPasswordFor', { name: channelLabel(ch) })), input,
    h('button', { type: 'submit', class: 'k-button primary', disabled: () => text.get() === '' }, () => t('enterChannel')));
  }

  function waitingList() {
    return region('div', { class: 'k-waiting' }, () => {
      const v = view();
      const m = me();
      const waiting = v?.waiting ?? [];
      const ranks = admitRanks(m);
      if (!hasRight(m, 'admit') || waiting.length === 0) return null;
      const strike = ui.strike.get();
      return [
        h('p', { class: 'k-label' }, () => t('waitingList'), ' ', h('span', { class: 'k-count' }, String(waiting.length))),
        waiting.map((u) => {
          const menu = (e) => {
            e.preventDefault();
            openMenu({
              x: e.clientX, y: e.clientY,
              items: [
                { label: t('admitAsMenu'), items: ranks.map((r) => ({ label: roleOf(r, v.roles).name, icon: rankIcon(r), color: roleOf(r, v.roles).color, action: () => store.command('admit', { session: u.session, role: r }) })) },
                { label: t('admitRefuse'), danger: true, action: () => ui.strike.set({ session: u.session, mode: 'refuse' }) },
              ],
            });
          };
          return h('div', { class: 'k-waiting-row', 'data-waiting': String(u.session) },
            h('button', { type: 'button', class: 'k-link-button', title: () => t('admitMenuHint'), onClick: menu, onContextmenu: menu }, u.name),
            [1, 0].filter((r) => ranks.includes(r)).map((r) =>
              h('button', { type: 'button', class: 'k-button', 'data-admit': String(r), onClick: () => store.command('admit', { session: u.session, role: r }) }, () => t('admitAs', { role: roleOf(r, v.roles).name }))),
            h('button', { type: 'button', class: 'k-icon-button', title: () => t('admitRefuse'), onClick: () => ui.strike.set({ session: u.session, mode: 'refuse' }) }, icon('x')),
            strike?.session === u.session && strike.mode === 'refuse' ? strikeForm(store, ui, clock, u, 'refuse') : null);
        }),
      ];
    });
  }

  function channelItem(channel) {
    const data = cell(channel);
    const people = h('ul', { class: 'k-people' });
    const cache = new Map();
    effect(() => updateList(people, data.get().users ?? [], (u) => u.session, ownRow(personRow), cache));
    const tryJoin = () => {
      const v = store.view.peek();
      const ch = data.peek();
      const what = joinAction(meFromView(v), v, ch);
      if (what === 'password') ui.passwordFor.set(ui.passwordFor.peek() === ch.id ? null : ch.id);
      else if (what === 'join') store.join(ch.id);
    };
    const row = h('div', {
      class: () => {
        const ch = data.get();
        const v = view();
        const closed = !mayEnter(me(), ch);
        return ['k-channel', v?.current === ch.id && 'current', closed && 'closed', ui.dropOver.get() === ch.id && 'drop'];
      },
      'data-channel': String(channel.id),
      title: () => channelHint(me(), view() ?? {}, data.get()),
      style: () => ({ paddingLeft: `${8 + 16 * (data.get().depth ?? 0)}px` }),
      onDblclick: () => {
        if (!coarse()) tryJoin();
      },
      onClick: () => {
        if (coarse()) tryJoin();
      },
      onDragover: (e) => {
        if (ui.dragging.peek() === null) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'move';
        ui.dropOver.set(data.peek().id);
      },
      onDragleave: () => {
        if (ui.dropOver.peek() === data.peek().id) ui.dropOver.set(null);
      },
      onDrop: (e) => {
        e.preventDefault();
        const session = ui.dragging.peek();
        ui.dragging.set(null);
        ui.dropOver.set(null);
        const ch = data.peek();
        if (session === null || (ch.users ?? []).some((u) => u.session === session)) return;
        store.command('move_user', { session, channel: ch.id });
      },
    }, region('span', { class: 'k-channel-line' }, () => {
      const ch = data.get();
      const v = view() ?? {};
      const m = me();
      const whisperOn = (v.whisper_channels ?? []).includes(ch.id);
      const minRole = ch.min_role ?? 0;
      const count = (ch.users ?? []).length;
      return [
        icon(ch.has_password ? 'lock' : 'hash'),
        h('span', { class: 'k-channel-name' }, channelLabel(ch)),
        ch.temporary ? h('span', { class: 'k-tag' }, () => t('temporary')) : null,
        ch.ai ? h('span', { class: 'k-spark', title: () => t('ai_available') }, icon('spark', { title: () => t('ai_available') })) : null,
        (ch.allowed_roles ?? []).map((id) => {
          const r = (v.custom_roles ?? []).find((x) => x.id === id);
          return r ? h('span', { class: 'k-dot', title: () => t('customFor', { role: r.name }), style: { background: r.color } }) : null;
        }),
        minRole > 0 ? h('span', { class: 'k-rank', title: () => t('minRoleFrom', { role: roleOf(minRole, v.roles).name }), style: () => ({ color: rankColor(roleOf(minRole, v.roles).color) }) }, icon(rankIcon(minRole))) : null,
        count > 0 ? h('span', { class: 'k-count' }, String(count)) : null,
        h('span', { class: 'k-grow' }),
        h('button', {
          type: 'button', class: ['k-icon-button', whisperOn && 'on'], 'data-action': 'whisper',
          title: () => t(whisperOn ? 'whisperRemove' : 'whisperAdd', { name: channelLabel(ch) }), 'aria-pressed': whisperOn ? 'true' : 'false',
          onClick: (e) => (e.stopPropagation(), store.toggleWhisper('channel', ch.id)),
          onDblclick: (e) => e.stopPropagation(),
        }, icon('whisper')),
        ch.id !== LOBBY && (ch.depth ?? 0) < MAX_SUB_DEPTH && hasRight(m, 'temp_channels')
          ? h('button', {
              type: 'button', class: 'k-icon-button', 'data-action': 'subchannel', title: () => t('newSubchannel', { name: ch.name }),
              onClick: (e) => (e.stopPropagation(), ui.createUnder.set(ui.createUnder.peek() === ch.id ? null : ch.id)),
              onDblclick: (e) => e.stopPropagation(),
            }, icon('plus'))
          : null,
      ];
    }));
    // Keyed by id, so the forms never follow the row's other changes: a
    // password being typed survives people talking.
    const forms = region('div', null, () => {
      const id = channel.id;
      return [
        ui.passwordFor.get() === id ? passwordForm(data.peek()) : null,
        ui.createUnder.get() === id ? createForm(id) : null,
      ];
    });
    const node = h('li', { class: 'k-channel-item' }, row, forms, people, channel.id === LOBBY ? waitingList() : null);
    return { node, update: (c) => data.set(c), remove: () => dropRows(cache) };
  }

  const list = h('ul', { class: 'k-channels', 'data-list': 'channels' });
  const cache = new Map();
  effect(() => updateList(list, view()?.channels ?? [], (c) => c.id, ownRow(channelItem), cache));

  const header = region('div', { class: 'k-pane-head' }, () => {
    const m = me();
    return [
      h('h2', { class: 'k-pane-title' }, () => t('channels')),
      hasRight(m, 'administer')
        ? h('button', { type: 'button', class: 'k-icon-button', 'data-action': 'announce', title: () => t('ann_title'), onClick: () => store.dialog.set('announce') }, icon('megaphone', { title: () => t('ann_title') }))
        : null,
      hasRight(m, 'invite')
        ? h('button', { type: 'button', class: 'k-icon-button', 'data-action': 'invite', title: () => t('inv_title'), onClick: () => store.dialog.set('invite') }, icon('invite', { title: () => t('inv_title') }))
        : null,
      hasRight(m, 'temp_channels')
        ? h('button', { type: 'button', class: 'k-icon-button', 'data-action': 'new-channel', title: () => t('newChannel'), onClick: () => ui.createUnder.set(ui.createUnder.peek() === 0 ? null : 0) }, icon('plus', { title: () => t('newChannel') }))
        : null,
    ];
  });
  const topForm = region('div', null, () => (ui.createUnder.get() === 0 ? createForm(0) : null));
  return { node: h('section', { class: 'k-pane k-tree', 'data-pane': 'channels' }, header, topForm, list), remove: () => dropRows(cache) };
}

// Rows own effects of their own; a list that goes away takes them along.
export function dropRows(cache) {
  for (const entry of cache.values()) entry.remove?.();
  cache.clear();
}

export function treeState() {
  return {
    createUnder: cell(null), passwordFor: cell(null), volumeFor: cell(null), strike: cell(null),
    dragging: cell(null), dropOver: cell(null), menu: cell(null), profileFor: cell(null), medalFor: cell(null),
  };
}
