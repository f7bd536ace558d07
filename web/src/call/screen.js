// The call screen: header with the server and its security, the channel
// tree beside the chat, the footer with my microphone and the connection,
// and on a narrow window one panel at a time behind tabs.
import { h, region } from '../dom.js';
import { cell, effect, untracked } from '../state.js';
import { translate as t } from '../i18n.js';
import { logo, icon } from '../components/icons.js';
import { isBrowser } from '../bridge.js';
import { lineText } from '../client/store.js';
import { qualityColor, unreadCount, unreadLabel, meter, METER_BLOCKS } from './quality.js';
import { channelTree, treeState } from './tree.js';
import { chatPanel } from './chat.js';
import { floorPane } from '../floor/pane.js';
import { mountPersonDialogs } from './dialogs.js';
import { isLoopback, thisPcText } from './thispc.js';
import { sounds as pageSounds } from '../sounds.js';

export const NARROW = '(max-width: 720px)';
const BANNER_TICK_MS = 1000;

const myEntry = (view) => {
  for (const ch of view?.channels ?? []) for (const u of ch.users ?? []) if (u.me) return u;
  return null;
};

function header(store, { narrow, floorOn }) {
  return region('header', { class: 'k-call-head' }, () => {
    const view = store.view.get() ?? {};
    const address = store.address.get();
    const slim = narrow.get();
    const version = view.server_version ? (slim ? 'v' + view.server_version : t('serverVersion', { version: view.server_version })) : t('serverVersionOld');
    const host = store.host.get();
    const members = view.members ?? 0;
    const securedFor = t('securedMembers', { n: members });
    return [
      logo({ size: 30 }),
      h('div', { class: 'k-server-id' },
        h('span', { class: 'k-server-name', title: address }, view.server_name || address),
        h('span', { class: 'k-hint', 'data-server-version': '' }, version)),
      h('span', { class: ['k-chip', view.secured ? 'ok' : 'warn'], 'data-secured': view.secured ? 'true' : 'false', title: view.secured ? securedFor : t('notSecured') },
        icon('lock'),
        view.secured ? (slim ? `E2E ${members}` : [t('secured'), ' · ', securedFor]) : t('notSecured')),
      isLoopback(address) ? h('span', { class: 'k-chip', 'data-this-pc': '' }, icon('server'), thisPcText(host) ?? t('thisPc')) : null,
      h('span', { class: 'k-grow' }),
      view.floor && !slim
        ? h('button', { type: 'button', class: ['k-icon-button', floorOn.get() && 'on'], 'data-action': 'floor', title: () => t('floor_title'), onClick: () => floorOn.set(!floorOn.peek()) }, icon('floor', { title: () => t('floor_title') }))
        : null,
      !isBrowser
        ? h('button', { type: 'button', class: ['k-icon-button', host?.running && 'on'], 'data-action': 'host', title: () => t('host'), onClick: () => store.dialog.set('host') }, icon('server', { title: () => t('host') }))
        : null,
      h('button', { type: 'button', class: 'k-icon-button', 'data-action': 'credits', title: () => t('credits'), onClick: () => store.dialog.set('credits') }, icon('coin', { title: () => t('credits') })),
      h('button', { type: 'button', class: 'k-icon-button', 'data-action': 'settings', title: () => t('settings'), onClick: () => store.dialog.set('settings') }, icon('gear', { title: () => t('settings') })),
      h('button', { type: 'button', class: 'k-icon-button danger', 'data-action': 'disconnect', title: () => t('disconnect'), onClick: () => store.disconnect() }, icon('power', { title: () => t('disconnect') })),
    ];
  });
}

function banner(store, clock) {
  const now = cell(clock.now());
  let timer = null;
  const tick = () => {
    now.set(clock.now());
    timer = store.banner.peek() ? clock.setTimer(tick, BANNER_TICK_MS) : null;
  };
  effect(() => {
    const b = store.banner.get();
    untracked(() => {
      now.set(clock.now());
      if (b && timer === null) timer = clock.setTimer(tick, BANNER_TICK_MS);
    });
  });
  const node = region('div', { class: 'k-banner-host' }, () => {
    const b = store.banner.get();
    if (!b || b.until <= now.get()) return null;
    return h('div', { class: 'k-banner', role: 'status', 'data-banner': '' }, icon('megaphone'), h('span', null, b.line ? () => lineText(b.line, t) : b.text),
      h('button', { type: 'button', class: 'k-icon-button', title: () => t('close'), onClick: () => store.banner.set(null) }, icon('x')));
  });
  return { node, remove: () => clock.clearTimer(timer) };
}

function meterView(store) {
  return region('span', { class: () => ['k-level', store.level.get().sending && 'sending'], 'aria-hidden': 'true' }, () => {
    const audio = store.settings.get()?.audio ?? {};
    const threshold = audio.mode === 'voice' && typeof audio.threshold_db === 'number' ? audio.threshold_db : null;
    const m = meter(store.level.get().db, { thresholdDb: threshold });
    return [
      Array.from({ length: METER_BLOCKS }, (_, i) => h('span', { class: ['k-block', i < m.lit && 'lit', i >= m.hotFrom && 'hot'] })),
      m.marker === null ? null : h('span', { class: 'k-marker', style: { left: `${(m.marker * 100).toFixed(1)}%` } }),
    ];
  });
}

function pttButton(store) {
  let down = false;
  const press = (on) => {
    if (down === on) return;
    down = on;
    store.command('push_to_talk', { down: on });
  };
  return h('button', {
    type: 'button', class: 'k-button k-ptt', 'data-action': 'ptt',
    onPointerdown: (e) => {
      if (e.button !== 0) return;
      e.currentTarget.releasePointerCapture?.(e.pointerId);
      press(true);
    },
    onPointerup: () => press(false),
    onPointerleave: () => press(false),
    onPointercancel: () => press(false),
    onBlur: () => press(false),
  }, () => {
    const label = store.settings.get()?.audio?.ptt_label;
    return label ? t('pttHold', { key: label }) + ` [${label}]` : t('pttWindow');
  });
}

function whisperChip(store) {
  // Level events come many times a second; the chip redraws only when this changes.
  const whisperingNow = cell(false);
  effect(() => whisperingNow.set(store.level.get().whispering === true));
  return region('span', { class: 'k-whisper-host' }, () => {
    const view = store.view.get();
    const channels = view?.whisper_channels ?? [];
    const sessions = view?.whisper_sessions ?? [];
    if (channels.length === 0 && sessions.length === 0) return null;
    const all = view.channels ?? [];
    const users = all.flatMap((c) => c.users ?? []);
    const names = [
      ...channels.map((id) => all.find((c) => c.id === id)).filter(Boolean).map((c) => (c.id === 1 ? t('lobby') : c.name)),
      ...sessions.map((id) => users.find((u) => u.session === id)).filter(Boolean).map((u) => u.name),
    ];
    const whispering = whisperingNow.get();
    const label = store.settings.get()?.audio?.whisper_label;
    const text = `${whispering ? t('whisperingNow') : t('whisperTo')}: ${names.join(', ')} ${label ? `[${label}]` : t('whisperNoKey')}${view.whisper_ready === false ? ' · ' + t('whisperPreparing') : ''}`;
    return h('span', { class: ['k-chip', 'k-whisper', whispering && 'on'], title: () => t('whisperKeyHint'), 'data-whisper': '' }, icon('whisper'), text,
      h('button', { type: 'button', class: 'k-icon-button', title: () => t('whisperClear'), onClick: () => store.command('set_whisper', { channels: [], sessions: [] }) }, icon('x', { size: 12 })));
  });
}

function footer(store) {
  const view = () => store.view.get();
  const fmt = (v, digits = 0) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '-');
  return h('footer', { class: 'k-call-foot' },
    h('span', { class: () => ['k-light', store.level.get().sending && 'on'], title: () => t('sending') }),
    h('span', { class: 'k-my-name' }, () => myEntry(view())?.name ?? store.settings.get()?.name ?? ''),
    meterView(store),
    region('span', null, () => (store.settings.get()?.audio?.mode === 'push_to_talk' ? pttButton(store) : null)),
    h('button', {
      type: 'button', class: () => ['k-icon-button', view()?.mute && 'on'], 'data-action': 'mute', 'aria-pressed': () => (view()?.mute ? 'true' : 'false'),
      title: () => t(view()?.mute ? 'unmute' : 'mute'), onClick: () => store.command('set_mute', { on: !view()?.mute }),
    }, region('span', null, () => icon(view()?.mute ? 'micOff' : 'mic'))),
    h('button', {
      type: 'button', class: () => ['k-icon-button', view()?.deaf && 'on'], 'data-action': 'deafen', 'aria-pressed': () => (view()?.deaf ? 'true' : 'false'),
      title: () => t(view()?.deaf ? 'undeafen' : 'deafen'), onClick: () => store.command('set_deaf', { on: !view()?.deaf }),
    }, region('span', null, () => icon(view()?.deaf ? 'phonesOff' : 'phones'))),
    whisperChip(store),
    h('span', { class: 'k-audio-error', hidden: () => !store.audioError.get() }, () => store.audioError.get() ?? ''),
    h('span', { class: 'k-grow' }),
    h('span', { class: () => ['k-stats', qualityColor(store.stats.get())], 'data-stats': () => qualityColor(store.stats.get()) },
      () => {
        const s = store.stats.get();
        return `${t('ping')} ${fmt(s?.rtt_ms)} ms · ${t('loss')} ${fmt(s?.loss_pct, 1)} % · ${t('jitter')} ${fmt(s?.jitter_ms)} ms`;
      }),
    h('span', { class: 'k-chip', title: () => t('saverActive'), hidden: () => store.stats.get()?.saver !== true }, () => t('saverBadge')),
  );
}

export function callScreen(store, clock, { media = globalThis.matchMedia?.bind(globalThis), sounds = pageSounds() } = {}) {
  const ui = treeState();
  const query = media ? media(NARROW) : null;
  const narrow = cell(query?.matches === true);
  const onMedia = (e) => narrow.set(e.matches);
  query?.addEventListener('change', onMedia);
  const tab = cell('channels');
  const floorOn = cell(false);
  const lastSeen = cell(0);

  const hideChat = () => store.settings.get()?.hide_chat === true;
  const hasFloor = () => !!store.view.get()?.floor;
  // The chat and floor tabs go away with what they show.
  effect(() => {
    if (tab.get() === 'chat' && hideChat()) tab.set('channels');
    if (tab.get() === 'floor' && !hasFloor()) tab.set('channels');
    if (!hasFloor()) untracked(() => floorOn.set(false));
  });
  effect(() => {
    if (store.conversation.get() !== null) {
      untracked(() => {
        tab.set('chat');
        floorOn.set(false);
      });
    }
  });
  // What the user can see counts as read.
  effect(() => {
    const log = store.log.get();
    if (!narrow.get() || tab.get() === 'chat') untracked(() => lastSeen.set(log.length ? log[log.length - 1].id : 0));
  });
  const unread = () => unreadCount(store.log.get(), store.view.get()?.current, lastSeen.get(), store.chats.get());

  const tree = channelTree(store, { ui, clock, sounds });
  const chat = chatPanel(store, { clock });
  const floor = h('section', { class: 'k-pane k-floor', 'data-pane': 'floor', hidden: () => !hasFloor() }, floorPane(store));
  const top = banner(store, clock);
  const dialogs = mountPersonDialogs(store, ui);

  const tabButton = (name, label, extra) =>
    h('button', {
      type: 'button', role: 'tab', class: () => ['k-pane-tab', tab.get() === name && 'on'], 'data-tab': name,
      'aria-selected': () => (tab.get() === name ? 'true' : 'false'), onClick: () => tab.set(name),
    }, label, extra);
  const tabs = h('nav', { class: 'k-pane-tabs', role: 'tablist', hidden: () => !narrow.get() },
    tabButton('channels', () => t('channels')),
    h('span', { hidden: () => hideChat() }, tabButton('chat', () => t('chat'), region('span', null, () => {
      const n = unread();
      return n > 0 ? h('span', { class: 'k-badge', 'data-unread': '', 'aria-label': () => t('unread', { n }) }, unreadLabel(n)) : null;
    }))),
    h('span', { hidden: () => !hasFloor() }, tabButton('floor', () => t('floor_tab'))));

  const body = h('div', {
    class: 'k-call-body',
    'data-layout': () => (narrow.get() ? 'narrow' : 'wide'),
    'data-show': () => {
      if (narrow.get()) return tab.get();
      if (floorOn.get()) return 'channels floor';
      return hideChat() ? 'channels' : 'channels chat';
    },
  }, tree.node, chat.node, floor);

  const node = h('section', { class: 'k-call', 'data-screen': 'main' }, header(store, { narrow, floorOn }), top.node, tabs, body, footer(store));
  return {
    node,
    remove: () => {
      query?.removeEventListener('change', onMedia);
      chat.remove();
      tree.remove();
      top.remove();
      dialogs.remove();
    },
  };
}
