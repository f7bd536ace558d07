// The main window's one client store: connection, view, chat log, settings
// copy and dialogs. Screens read its cells and change it only through its
// operations. Clock, storage, sounds and the host calls are handed in, so
// that the same rules run in node over a fake host and a fake clock.
import { cell } from '../state.js';
import { endText } from './endtext.js';
import { displayAddress, retryAddress } from './address.js';
import { createHistory } from './history.js';
import { refusalKey } from '../rights.js';
import { createListState, fetchServers } from './serverlist.js';
import { readChoice } from './openwith.js';

// A line kept by its dictionary keys: the key's text (when it has one), then
// the texts and further keys of `more`, then the raw tail, in the language
// `t` gives.
export const lineText = (entry, t) => (entry.key ? t(entry.key, entry.params ?? {}) : '')
  + (entry.more ?? []).map((m) => (typeof m === 'string' ? m : t(m.key, m.params ?? {}))).join('')
  + (entry.tail ?? '');

export const RETRY_DELAYS_S = [2, 4, 8, 15, 30, 30, 60, 60, 60, 60];
export const LOG_LIMIT = 500;
export const LOG_IMAGES = 40;
const IN_CALL_EVERY_MS = 60000;
const JOIN_SOUND_QUIET_MS = 2000;
const BANNER_DONE_MS = 60000;
const MAX_DEPTH = 32;
const RETRYING = ['lost', 'timeout', 'failed'];
const ERROR_NOTICES = ['server_error', 'not_sent', 'image_refused'];
const LIST_POLL_MS = 100;
const LIST_WAIT_MS = 20000;

// Milliseconds before the next attempt.
export function retryDelay(attempt, address, detail) {
  let s = RETRY_DELAYS_S[Math.min(Math.max(attempt, 0), RETRY_DELAYS_S.length - 1)];
  if (String(address ?? '').startsWith('relay:')) s = Math.max(s, 10);
  const rate = /^relay: rate:(\d+)$/.exec(String(detail ?? '').trim());
  if (rate) s = Math.max(s, Number(rate[1]));
  return s * 1000;
}

// The path of a channel in the view: names from the top down, or null.
export function channelPath(view, id) {
  const byId = new Map((view?.channels ?? []).map((c) => [c.id, c]));
  const names = [];
  let c = byId.get(id);
  while (c) {
    if (names.length >= MAX_DEPTH) return null;
    names.unshift(c.name);
    if (!c.parent) break;
    c = byId.get(c.parent);
    if (!c) return null;
  }
  return names.length > 0 ? names.join('/') : null;
}

// The text names me: my name with no letter or digit right before or after it.
export function namesMe(text, myName) {
  const name = String(myName ?? '').trim().toLowerCase();
  if (name === '') return false;
  const t = String(text ?? '').toLowerCase();
  const wordChar = /[\p{L}\p{N}]/u;
  for (let i = t.indexOf(name); i >= 0; i = t.indexOf(name, i + 1)) {
    const before = t.slice(0, i);
    const after = t.slice(i + name.length);
    const b = [...before].pop();
    const a = [...after][0];
    if (!(b && wordChar.test(b)) && !(a && wordChar.test(a))) return true;
  }
  return false;
}

const readJson = (storage, key) => {
  try {
    const v = JSON.parse(storage.getItem(key) ?? 'null');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
};
const write = (storage, key, value) => {
  try {
    storage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
  } catch {
    // best effort
  }
};
const read = (storage, key) => {
  try {
    return storage.getItem(key) ?? '';
  } catch {
    return '';
  }
};

const withoutType = (event) => {
  const { type, ...rest } = event;
  return rest;
};

// env: request, subscribe (bridge); clock {now, setTimer, clearTimer};
// storage (local storage); sounds {play, setEnabled}; translate;
// setLanguage; isBrowser; codec (history images); fetch and listAddress
// (the public list in a browser); listen(name, fn) for "visible", "hidden",
// "online", "new-version", "unload".
export function createStore(env) {
  const { request, subscribe, clock, storage, sounds, translate, isBrowser = false } = env;
  const setLanguage = env.setLanguage ?? (() => {});
  const listen = env.listen ?? (() => {});
  const history = createHistory({ request, clock, codec: env.codec });

  const s = {};
  const members = {
    ready: false, version: '', settings: null,
    devices: { inputs: [], outputs: [], default_input: null, default_output: null },
    pttSupported: false, host: null, identity: null, screen: 'connect', address: '', name: '',
    askPassword: false, phase: null, trust: null, keyChanged: null, end: null, kicked: null, retry: null,
    waiting: false, view: null, talking: [], whispering: [], log: [], past: {}, chats: {}, conversation: null,
    level: { db: -100, sending: false, whispering: false }, stats: null, audioError: null, dialog: null,
    newVersion: false, banner: null, inviteLinks: null, openLink: null, update: null, lan: null, serverList: null,
  };
  for (const [k, v] of Object.entries(members)) s[k] = cell(v);
  // A new version is news even when the client never starts.
  listen('new-version', () => s.newVersion.set(true));

  // Module state.
  let target = null;
  let currentServer = null;
  let rejoin = null;
  let restorePath = null;
  let quietUntil = 0;
  let pendingAnnouncement = null;
  let retryTimer = null;
  let nextId = 1;
  let lastInCall = null; // {on, at}
  let updateWaiters = [];
  let problemWaiter = null;

  const now = () => clock.now();
  const play = (name) => sounds?.play(name);
  const fire = (cmd, fields) => request(cmd, fields).catch(() => {});
  const command = (cmd, fields = {}) => fire('client', { command: { cmd, ...fields } });

  // Log.
  function pushLog(entry) {
    const full = { id: nextId++, at: now(), channel: -1, kind: 'notice', from: '', short: '', me: false, text: '', quote: null, image: null, dm: null, ...entry };
    let log = [...s.log.peek(), full];
    if (log.length > LOG_LIMIT) log = log.slice(log.length - LOG_LIMIT);
    if (log.filter((e) => e.image).length > LOG_IMAGES) {
      const i = log.findIndex((e) => e.image);
      log[i] = { ...log[i], image: null };
    }
    s.log.set(log);
    return full;
  }
  const addNotice = (text) => pushLog({ kind: 'notice', text });
  const addError = (text) => pushLog({ kind: 'error', text });
  // A line from the dictionary keeps its key, so that it is drawn in the
  // language shown; text holds it as it read when it came.
  // An announcement, kept as its keys so that it follows the language shown.
  const announceLine = (more, message) => pushLog({ kind: 'notice', key: 'announceLabel', params: {}, more, tail: message, text: lineText({ key: 'announceLabel', more, tail: message }, translate) });
  const note = (kind, key, params = {}, tail = '') => pushLog({ kind, key, params, tail, text: lineText({ key, params, tail }, translate) });

  // Private chats.
  function touchChat(key, name) {
    const chats = { ...s.chats.peek() };
    const chat = chats[key] ?? { key, name: name ?? '?', unread: 0 };
    chats[key] = typeof name === 'string' && name !== '' ? { ...chat, name } : chat;
    s.chats.set(chats);
  }
  function countUnread(key) {
    if (s.conversation.peek() === key) return;
    const chats = { ...s.chats.peek() };
    if (chats[key]) chats[key] = { ...chats[key], unread: chats[key].unread + 1 };
    s.chats.set(chats);
  }
  function openChat(key, name) {
    const closed = readJson(storage, 'korvan.closedChats');
    if (key in closed) {
      delete closed[key];
      write(storage, 'korvan.closedChats', closed);
    }
    touchChat(key, name);
    const chats = { ...s.chats.peek() };
    chats[key] = { ...chats[key], unread: 0 };
    s.chats.set(chats);
    s.conversation.set(key);
  }
  function closeChat(key) {
    if (s.conversation.peek() === key) s.conversation.set(null);
    const chats = { ...s.chats.peek() };
    delete chats[key];
    s.chats.set(chats);
    const closed = readJson(storage, 'korvan.closedChats');
    closed[key] = now();
    write(storage, 'korvan.closedChats', closed);
  }

  // Retry.
  function clearRetryTimer() {
    if (retryTimer !== null) clock.clearTimer(retryTimer);
    retryTimer = null;
  }
  function stopRetry() {
    clearRetryTimer();
    s.retry.set(null);
  }
  function scheduleRetry(detail) {
    clearRetryTimer();
    const retry = s.retry.peek();
    const delay = retryDelay(retry.attempt, target?.address, detail);
    s.retry.set({ ...retry, at: now() + delay });
    retryTimer = clock.setTimer(() => {
      retryTimer = null;
      retryNow();
    }, delay);
  }
  function retryNow() {
    const retry = s.retry.peek();
    if (!retry || !target || s.screen.peek() === 'connecting') return;
    clearRetryTimer();
    s.retry.set({ ...retry, attempt: retry.attempt + 1, at: 0 });
    connect(target.address, target.password, target.remember, target.useSaved, true);
  }

  function connect(address, password = '', remember = false, useSaved = false, isRetry = false) {
    if (!isRetry) stopRetry();
    target = { address, password, remember, useSaved };
    s.end.set(null);
    s.kicked.set(null);
    s.audioError.set(null);
    s.address.set(displayAddress(address));
    s.phase.set(null);
    s.screen.set('connecting');
    return request('connect', { address, name: s.name.peek(), password, remember, use_saved: useSaved }).catch((err) => {
      s.screen.set('connect');
      const key = err?.message === 'name' ? 'needName' : 'needAddress';
      s.end.set({ text: translate(key), key, params: {}, error: true });
    });
  }

  function connectRecent(isRetry) {
    const first = s.settings.peek()?.recent?.[0];
    if (!first) return false;
    connect(first.address, '', first.has_password === true, first.has_password === true, isRetry);
    return true;
  }

  function reconnect() {
    s.kicked.set(null);
    if (target) connect(target.address, target.password, target.remember, target.useSaved, false);
    else connectRecent(false);
  }

  // In-call report (desktop).
  function inCallReport() {
    if (isBrowser) return;
    const view = s.view.peek();
    const ch = (view?.channels ?? []).find((c) => c.id === view?.current);
    const on = s.screen.peek() === 'main' && (ch?.users?.length ?? 0) > 1;
    const t = now();
    if (lastInCall === null || lastInCall.on !== on || (on && t - lastInCall.at >= IN_CALL_EVERY_MS)) {
      lastInCall = { on, at: t };
      fire('in_call', { on });
    }
  }

  function myName(view) {
    for (const ch of view?.channels ?? []) for (const u of ch.users ?? []) if (u.me) return u.name;
    return s.name.peek();
  }
  const usersOf = (view) => (view?.channels ?? []).flatMap((c) => c.users ?? []);

  function historyKeyOfChannel(id) {
    return channelPath(s.view.peek(), id);
  }

  async function loadHistory(server) {
    const keep = s.settings.peek()?.forget_chat !== true;
    const channels = await history.load(server, keep);
    if (currentServer !== server) return;
    const past = {};
    const closed = readJson(storage, 'korvan.closedChats');
    const users = usersOf(s.view.peek());
    for (const [key, list] of Object.entries(channels)) {
      if (!Array.isArray(list)) continue;
      past[key] = list.map((e) => ({ ...e, id: nextId++, channel: -2 }));
      if (key.startsWith('dm:') && list.length > 0) {
        const chatKey = key.slice(3);
        const newest = Math.max(...list.map((e) => e.at ?? 0));
        if (typeof closed[chatKey] === 'number' && closed[chatKey] >= newest) continue;
        const name =
          users.find((u) => u.fingerprint === chatKey && !u.me)?.name ??
          list.find((e) => !e.me)?.from ??
          list.find((e) => e.quote?.name)?.quote.name ??
          '?';
        if (!s.chats.peek()[chatKey]) touchChat(chatKey, name);
      }
    }
    s.past.set(past);
  }

  function addHistoryImage(key, entry, image) {
    if (!key) return;
    history.reduce(image).then((copy) => history.add(key, { ...entry, image: copy }));
  }

  // Event switch.
  const handlers = {
    phase: (e) => s.phase.set({ step: e.step, detail: e.detail }),
    trust: (e) => s.trust.set({ address: e.address, fingerprint: e.fingerprint }),
    key_changed: (e) => {
      s.keyChanged.set({ address: e.address, expected: e.expected, actual: e.actual });
      play('warning');
    },
    logged_in: (e) => {
      if (target) target = { ...target, address: retryAddress(target.address) };
      rejoin = s.retry.peek()?.channel ?? null;
      restorePath = null;
      if (rejoin === null) {
        const last = readJson(storage, 'korvan.lastChannel');
        restorePath = typeof last[e.server] === 'string' ? last[e.server] : null;
      }
      let announcement = null;
      if (pendingAnnouncement && pendingAnnouncement.server === e.server) announcement = pendingAnnouncement;
      pendingAnnouncement = null;
      currentServer = e.server;
      stopRetry();
      const settings = s.settings.peek();
      if (settings) s.settings.set({ ...settings, name: s.name.peek().trim() });
      s.askPassword.set(false);
      s.screen.set('main');
      s.waiting.set(false);
      s.end.set(null);
      s.log.set([]);
      s.past.set({});
      s.chats.set({});
      s.conversation.set(null);
      if (announcement) {
        announceLine(announcement.more, announcement.message);
        const done = note('notice', 'announceDone', { version: announcement.version }).text;
        s.banner.set({ text: done, until: now() + BANNER_DONE_MS });
      }
      loadHistory(e.server);
      quietUntil = now() + JOIN_SOUND_QUIET_MS;
      play('connected');
      if (settings?.audio?.effect_sounds !== true && read(storage, 'korvan.fxTip') === '') {
        write(storage, 'korvan.fxTip', '1');
        note('notice', 'fxTip');
      }
    },
    view: (e) => {
      const prev = s.view.peek();
      const view = withoutType(e);
      s.view.set(view);
      if (prev && prev.current != null && view.current != null && prev.current !== view.current) play('moved');
      if (prev && prev.deaf !== view.deaf) play(view.deaf ? 'off' : 'on');
      else if (prev && prev.mute !== view.mute) play(view.mute ? 'off' : 'on');
      const chats = s.chats.peek();
      const users = usersOf(view);
      let renamed = null;
      for (const key of Object.keys(chats)) {
        const u = users.find((x) => x.fingerprint && x.fingerprint === key && !x.me);
        if (u && u.name !== chats[key].name) (renamed ??= { ...chats })[key] = { ...chats[key], name: u.name };
      }
      if (renamed) s.chats.set(renamed);
      s.screen.set('main');
      inCallReport();
      if (view.current == null) return;
      const channels = view.channels ?? [];
      if (rejoin !== null) {
        const id = rejoin;
        rejoin = null;
        if (id !== view.current && channels.some((c) => c.id === id)) command('join', { channel: id });
      } else if (restorePath !== null) {
        const path = restorePath;
        restorePath = null;
        const ch = channels.find((c) => channelPath(view, c.id) === path);
        const rank = typeof view.my_role === 'number' ? view.my_role : 0;
        const locked = ch && (ch.password === true || ch.has_password === true);
        if (ch && !locked && ch.id !== view.current && (rank >= 2 || rank >= (ch.min_role ?? 0))) {
          command('join', { channel: ch.id });
        }
      } else if (currentServer !== null) {
        const path = channelPath(view, view.current);
        const last = readJson(storage, 'korvan.lastChannel');
        if (path !== null && last[currentServer] !== path) {
          last[currentServer] = path;
          write(storage, 'korvan.lastChannel', last);
        }
      }
    },
    talking: (e) => {
      s.talking.set(e.sessions ?? []);
      s.whispering.set(e.whispering ?? []);
    },
    chat: (e) => {
      const entry = { kind: 'chat', from: e.from, short: e.short, me: e.me === true, text: e.text, at: e.at, quote: e.quote ?? null };
      pushLog({ ...entry, channel: e.channel });
      history.add(historyKeyOfChannel(e.channel), { ...entry, image: null });
      if (!entry.me) play(namesMe(e.text, myName(s.view.peek())) ? 'mention' : 'chat');
    },
    private: (e) => {
      const key = typeof e.peer_key === 'string' && e.peer_key !== '' ? e.peer_key : 's' + e.peer;
      const entry = { kind: 'chat', from: e.from, short: e.short, me: e.me === true, text: e.text, at: e.at, quote: e.quote ?? null };
      pushLog({ ...entry, channel: -4, dm: key });
      touchChat(key, e.peer_name);
      if (!entry.me) {
        countUnread(key);
        play('private');
      }
      history.add('dm:' + key, { ...entry, image: null });
    },
    image: (e) => {
      const image = { mime: e.mime, data: e.data, width: e.width, height: e.height };
      const entry = { kind: 'image', from: e.from, short: e.short, me: e.me === true, text: '', at: e.at, quote: null };
      let key = null;
      if (e.peer) {
        key = typeof e.peer.key === 'string' && e.peer.key !== '' ? e.peer.key : 's' + e.peer.session;
        pushLog({ ...entry, image, channel: -4, dm: key });
        touchChat(key, e.peer.name);
        if (!entry.me) countUnread(key);
        addHistoryImage('dm:' + key, entry, image);
      } else {
        pushLog({ ...entry, image, channel: e.channel });
        addHistoryImage(historyKeyOfChannel(e.channel), entry, image);
      }
      if (!entry.me) play(key !== null ? 'private' : 'chat');
    },
    notice: (e) => {
      const params = { name: e.name, channel: e.channel, detail: e.detail };
      if (ERROR_NOTICES.includes(e.kind)) {
        const refusal = refusalKey(e.detail);
        note('error', refusal ?? 'notice_' + e.kind, params);
      } else {
        note('notice', 'notice_' + e.kind, params);
      }
      if (now() < quietUntil) return;
      const view = s.view.peek();
      const here = (view?.channels ?? []).find((c) => c.id === view?.current)?.name;
      if (e.kind === 'arrived' || e.kind === 'waiting' || (e.kind === 'connected' && here !== undefined && e.channel === here)) play('join');
      else if (e.kind === 'moved' || e.kind === 'left') play('leave');
    },
    announcement: (e) => {
      const message = e.from ? `${e.from}: ${e.text}` : e.text;
      const update = e.update_version ? [{ key: 'announceUpdate', params: { version: e.update_version, seconds: e.seconds } }, ' '] : [];
      const line = { more: update, tail: message };
      const text = lineText(line, translate);
      const more = [': ', ...update];
      announceLine(more, message);
      s.banner.set({ text, line, until: now() + Math.max(e.seconds ?? 0, 30) * 1000 });
      if (e.update_version) pendingAnnouncement = { server: currentServer, version: e.update_version, text, more, message };
      if (!isBrowser) fire('attention');
      play('warning');
    },
    invite: (e) => s.inviteLinks.set(withoutType(e)),
    waiting: () => s.waiting.set(true),
    link_updated: (e) => {
      if (target) target = { ...target, address: e.address };
    },
    level: (e) => s.level.set({ db: e.db, sending: e.sending, whispering: e.whispering }),
    stats: (e) => s.stats.set({ rtt_ms: e.rtt_ms, loss_pct: e.loss_pct, jitter_ms: e.jitter_ms, saver: e.saver }),
    audio_error: (e) => s.audioError.set(translate('audioError_' + e.device, { detail: e.detail })),
    recent: (e) => {
      const settings = s.settings.peek();
      if (settings) s.settings.set({ ...settings, recent: e.recent });
    },
    lan: (e) => s.lan.set(e.servers),
    server_list: (e) => s.serverList.set({ servers: e.servers, error: e.error }),
    host: (e) => s.host.set(withoutType(e)),
    update: (e) => {
      const info = withoutType(e);
      s.update.set(info);
      const waiters = updateWaiters;
      updateWaiters = [];
      for (const w of waiters) w(info);
    },
    problem: (e) => {
      const w = problemWaiter;
      problemWaiter = null;
      w?.resolve(withoutType(e));
    },
    ended: (e) => {
      const retrying = s.retry.peek() !== null;
      if (RETRYING.includes(e.reason) && (s.screen.peek() === 'main' || retrying)) {
        if (!retrying) s.retry.set({ attempt: 0, at: 0, channel: s.view.peek()?.current ?? null });
        scheduleRetry(e.detail);
      } else {
        stopRetry();
      }
      const { key, params } = endText(e.reason, e.detail);
      s.end.set({ text: translate(key, params), key, params, error: e.error === true });
      s.askPassword.set(e.reason === 'password_wrong');
      s.kicked.set(e.reason === 'kicked' ? { reason: e.detail } : null);
      if (e.reason === 'kicked') play('kicked');
      else if (e.reason === 'password_wrong' || e.reason === 'rejected') play('error');
      else if (RETRYING.includes(e.reason)) play('disconnected');
      s.screen.set('connect');
      s.view.set(null);
      s.talking.set([]);
      s.whispering.set([]);
      s.stats.set(null);
      s.phase.set(null);
      s.trust.set(null);
      s.waiting.set(false);
    },
  };

  function onEvent(event) {
    const handler = event && handlers[event.type];
    if (handler) handler(event);
  }

  async function start() {
    subscribe(onEvent);
    const data = await request('init');
    s.version.set(data.version ?? '');
    s.settings.set(data.settings ?? null);
    s.name.set(data.settings?.name ?? '');
    if (data.devices) s.devices.set(data.devices);
    s.pttSupported.set(data.ptt_supported === true);
    s.host.set(data.host ?? null);
    s.identity.set(data.identity ?? null);
    s.openLink.set(data.open_link ?? null);
    sounds?.setEnabled(data.settings?.audio?.effect_sounds === true);
    setLanguage(data.settings?.language ?? '');
    s.ready.set(true);
    const again = () => {
      if (s.retry.peek()?.at) retryNow();
    };
    listen('visible', again);
    listen('online', again);
    listen('hidden', () => history.saveNow());
    listen('unload', () => history.saveNow());
    const tick = () => {
      inCallReport();
      clock.setTimer(tick, IN_CALL_EVERY_MS);
    };
    clock.setTimer(tick, IN_CALL_EVERY_MS);
    const recent = data.settings?.recent ?? [];
    if (data.resume === true && data.connected !== true && recent.length > 0) {
      s.retry.set({ attempt: 0, at: 0, channel: null });
      connectRecent(true);
    }
  }

  // Desktop calls with their effect on the store.
  const calls = {
    setVolume(fingerprint, volume) {
      const settings = s.settings.peek();
      if (settings) s.settings.set({ ...settings, volumes: { ...settings.volumes, [fingerprint]: volume } });
      return fire('set_volume', { fingerprint, volume });
    },
    saveAudio(audio) {
      const settings = s.settings.peek();
      if (settings) s.settings.set({ ...settings, audio });
      sounds?.setEnabled(audio?.effect_sounds === true);
      return request('save_audio', { audio });
    },
    async loadDevices() {
      s.devices.set(await request('devices'));
    },
    async forget(address) {
      const recent = await request('forget', { address });
      const settings = s.settings.peek();
      if (settings && Array.isArray(recent)) s.settings.set({ ...settings, recent });
    },
    async setPassword(address, password) {
      const recent = await request('set_password', { address, password });
      const settings = s.settings.peek();
      if (settings && Array.isArray(recent)) s.settings.set({ ...settings, recent });
    },
    lanScan() {
      if (s.lan.peek() === 'busy') return;
      s.lan.set('busy');
      request('lan_scan').catch(() => s.lan.set(null));
    },
    askServerList() {
      if (s.serverList.peek() === 'busy') return;
      s.serverList.set('busy');
      if (isBrowser) fetchServers(env.fetch ?? globalThis.fetch, env.listAddress).then((r) => s.serverList.set(r));
      else request('server_list').catch(() => s.serverList.set({ servers: [], error: 'offline' }));
    },
    checkUpdate() {
      s.update.set('busy');
      const waiting = new Promise((resolve) => updateWaiters.push(resolve));
      request('check_update').then(
        (answer) => {
          if (answer && typeof answer === 'object' && 'current' in answer) handlers.update({ type: 'update', ...answer });
        },
        () => {
          s.update.set(null);
          const waiters = updateWaiters;
          updateWaiters = [];
          for (const w of waiters) w(null);
        },
      );
      return waiting;
    },
    problemSend(note, code, feedback) {
      return new Promise((resolve, reject) => {
        problemWaiter = { resolve };
        request('problem_send', { note, code, feedback }).catch((err) => {
          problemWaiter = null;
          reject(err);
        });
      });
    },
    setLanguage(language) {
      const settings = s.settings.peek();
      if (settings) s.settings.set({ ...settings, language });
      setLanguage(language);
      return fire('set_language', { language });
    },
    setHideChat(hide) {
      const settings = s.settings.peek();
      if (settings) s.settings.set({ ...settings, hide_chat: hide });
      return fire('set_hide_chat', { hide });
    },
    setChatHistory(keep) {
      const settings = s.settings.peek();
      if (settings) s.settings.set({ ...settings, forget_chat: !keep });
      if (!keep) {
        history.drop();
        s.past.set({});
      }
      return fire('set_chat_history', { keep });
    },
    async historyClear() {
      await history.clear();
      s.past.set({});
    },
    pasteImage(peer) {
      return request('paste_image', peer == null ? {} : { peer }).catch((err) =>
        note('error', err?.message === 'image_too_large' ? 'imageTooLarge' : 'imageType'),
      );
    },
  };

  // Client commands.
  const commands = {
    join(channel, password) {
      if (s.view.peek()?.current === channel) return;
      command('join', password === undefined ? { channel } : { channel, password });
    },
    toggleWhisper(kind, id) {
      const view = s.view.peek();
      const channels = [...(view?.whisper_channels ?? [])];
      const sessions = [...(view?.whisper_sessions ?? [])];
      const list = kind === 'channel' ? channels : sessions;
      const i = list.indexOf(id);
      if (i >= 0) list.splice(i, 1);
      else list.push(id);
      command('set_whisper', { channels, sessions });
    },
    createInvite({ rank, custom_roles = [], channel, hours = 0, max_uses = 0, note = '' }) {
      const expires_unix = hours > 0 ? Math.floor(now() / 1000) + hours * 3600 : 0;
      command('create_invite', { rank, custom_roles, channel, expires_unix, max_uses, note });
    },
    answerTrust(accept) {
      s.trust.set(null);
      command('trust', { accept });
    },
    disconnect: () => command('disconnect'),
    command,
  };

  // The public list for the list state: on the desktop through "server_list"
  // and its event, looked at every 100 ms for at most 20 s; in a browser fetched here.
  function loadPublicList() {
    if (isBrowser) return fetchServers(env.fetch ?? globalThis.fetch, env.listAddress);
    calls.askServerList();
    const until = now() + LIST_WAIT_MS;
    return new Promise((resolve) => {
      const look = () => {
        const v = s.serverList.peek();
        if (v !== 'busy' && v !== null) {
          if (typeof v.error === 'string' && v.error !== '') resolve({ servers: [], error: v.error });
          else resolve({ servers: Array.isArray(v.servers) ? v.servers : [], error: null });
        } else if (now() >= until || v === null) resolve({ servers: [], error: 'offline' });
        else clock.setTimer(look, LIST_POLL_MS);
      };
      clock.setTimer(look, LIST_POLL_MS);
    });
  }
  const publicList = createListState({ cell, load: loadPublicList, now });
  // Browsing the list, and the server picked there for the connect screen.
  publicList.browsing = cell(false);
  publicList.picked = cell(null);
  // In a browser: open listed servers here or in the app, and the app link
  // being opened {link, back} (back: the address to come back to).
  publicList.openWith = cell(readChoice(storage));
  publicList.opening = cell(null);

  return Object.assign(s, calls, commands, {
    publicList,
    listAddress: env.listAddress ?? '',
    start, connect, reconnect, retryNow, stopRetry, openChat, closeChat, addNotice, addError, note,
    receive: onEvent, history,
  });
}
