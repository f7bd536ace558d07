// The connect screen: name and address, password, recent and favourite
// servers, the LAN panel, the retry bar and the end text of the last session.
import { h } from '../../dom.js';
import { cell, effect } from '../../state.js';
import { translate as t } from '../../i18n.js';
import { icon, logo } from '../../components/icons.js';
import { languageChooser } from '../../components/language.js';
import { favouriteStar, favourites } from '../../components/star.js';
import { favouriteKey, orderByFavourites } from '../../favourites.js';
import { updateList, ownRow as own } from '../../list.js';
import { isBrowser } from '../../bridge.js';
import { isServerLink, joinPrivate } from '../../client/address.js';
import { keepFresh, pageVisible, onPageVisible } from '../../client/serverlist.js';
import { getAppBox } from './links.js';
import { lanText } from '../../host/rules.js';

export const RETRY_BAR_MS = 250;
export const LOCAL_HINT_MS = 4000;
const RELAY_LINK = /^korvan:\/\/relay\/([a-z2-7]{10})\/?$/i;

// The retry bar's texts at a given time.
export function retryLine(retry, now) {
  if (!retry) return null;
  const first = retry.at ? t('retryIn', { s: Math.max(0, Math.ceil((retry.at - now) / 1000)) }) : t('retrying');
  return `${first} · ${t('retryAttempt', { n: retry.attempt + 1 })}`;
}

const isThisPc = (address) => /^(127\.0\.0\.1|localhost)(:.*)?$/.test(String(address).toLowerCase());

function entryName(entry) {
  if (entry.server_name) return entry.server_name;
  const a = /(?:^|[#&])a=([^&]*)/.exec(entry.address);
  if (a) {
    try {
      return decodeURIComponent(a[1]);
    } catch {
      return a[1];
    }
  }
  return entry.address;
}

export function connectScreen(store, clock) {
  const settings = store.settings.peek();
  const recent = settings?.recent ?? [];
  const open = store.openLink.peek();
  const fragment = isBrowser && location.hash.includes('a=') ? location.hash.slice(1) : null;
  const relay = open ? RELAY_LINK.exec(open) : null;
  const picked = store.publicList.picked.peek();
  store.publicList.picked.set(null);
  const start = (picked ? 'relay:' + picked.id : null) ?? fragment ?? (relay ? 'relay:' + relay[1].toUpperCase() : open) ?? recent[0]?.address ?? '';
  const address = cell(start);
  const password = cell('');
  const remember = cell(store.askPassword.peek() || (recent.find((r) => r.address === start) ?? recent[0])?.has_password === true);
  const now = cell(clock.now());
  const list = store.publicList;
  // A public server chosen instead of an address: {id, name}; its mode comes from the list.
  const relayOf = (a) => /^relay:([A-Za-z0-9]{10})$/.exec(String(a ?? '').trim())?.[1].toUpperCase() ?? null;
  const chosen = cell(relayOf(start) ? { id: relayOf(start), name: picked?.name || recent.find((r) => r.address === start)?.server_name || relayOf(start) } : null);
  const listed = (id) => list.servers.get().find((x) => x.id.toUpperCase() === id) ?? null;
  const chosenMode = () => {
    const c = chosen.get();
    if (!c) return null;
    const entry = listed(c.id);
    return entry ? (entry.mode === 'open' ? 'open' : 'private') : 'unknown';
  };

  const savedFor = (a) => (store.settings.peek()?.recent ?? []).some((r) => r.address === a && r.has_password === true);
  const saved = () => (store.settings.get()?.recent ?? []).some((r) => r.address === address.get() && r.has_password);
  const submit = async () => {
    const c = chosen.peek();
    if (c && chosenMode() === 'private') {
      const saved = savedFor('relay:' + c.id);
      const r = await joinPrivate(c.id, password.peek(), { remember: remember.peek(), saved });
      if (r.error) {
        store.end.set({ text: t(r.error), key: r.error, params: {}, error: true });
        if (r.error === 'pj_empty') passwordInput.focus();
        return;
      }
      store.connect(...r.connect);
      return;
    }
    const target = c ? 'relay:' + c.id : address.peek();
    store.connect(target, password.peek(), remember.peek(), savedFor(target) && password.peek() === '');
  };
  const fill = (entry, connect) => {
    address.set(entry.address);
    const id = relayOf(entry.address);
    chosen.set(id ? { id, name: listed(id)?.name || entryName(entry) } : null);
    password.set('');
    remember.set(entry.has_password === true);
    if (connect) store.connect(entry.address, '', entry.has_password === true, entry.has_password === true);
  };

  // Started with a link and a name: connect at once.
  if (open && store.name.peek().trim() !== '' && store.screen.peek() === 'connect') {
    store.openLink.set(null);
    store.connect(open, '', false, false);
  }
  if (!isBrowser && store.lan.peek() === null) store.lanScan();
  const showsRelay = () => recent.some((r) => relayOf(r.address)) || favourites.peek().some((f) => relayOf(f.address)) || chosen.peek() !== null;
  const stopFresh = showsRelay() ? keepFresh(list, { clock, visible: pageVisible, listen: onPageVisible }) : () => {};

  // The retry bar and the local-network hint count on the clock.
  let barTimer = null;
  const tick = () => {
    now.set(clock.now());
    barTimer = clock.setTimer(tick, RETRY_BAR_MS);
  };
  tick();
  const localHint = cell(false);
  let hintTimer = null;
  effect(() => {
    const phase = store.phase.get();
    clock.clearTimer(hintTimer);
    localHint.set(false);
    if (isBrowser && phase?.step === 'connecting') hintTimer = clock.setTimer(() => localHint.set(true), LOCAL_HINT_MS);
  });

  const isLink = () => chosenMode() === 'private' && isServerLink(password.get());
  const passwordInput = h('input', {
    class: () => (store.askPassword.get() ? 'k-input wrong' : 'k-input'),
    type: () => (isLink() ? 'text' : 'password'),
    name: 'password',
    autocomplete: 'off',
    value: () => password.get(),
    placeholder: () => (saved() && chosenMode() !== 'private' ? '••••••••' : ''),
    onInput: (e) => password.set(e.target.value),
  });
  if (store.askPassword.peek()) queueMicrotask(() => passwordInput.focus());

  // The inline editor of a recent entry's saved password.
  const editing = cell(null);
  const editText = cell('');
  const passwordEditor = (e) => {
    const save = (password) => {
      editing.set(null);
      store.setPassword(e.address, password).catch(() => {});
    };
    return h('span', { class: 'k-actions', 'data-editor': '', hidden: () => editing.get() !== e.address, onClick: (ev) => ev.stopPropagation(), onDblclick: (ev) => ev.stopPropagation() },
      h('input', { class: 'k-input', type: 'password', name: 'recent-password', placeholder: () => t('recentPasswordHint'), value: () => editText.get(), onInput: (ev) => editText.set(ev.target.value) }),
      h('button', { type: 'button', class: 'k-button', 'data-action': 'password-save', disabled: () => editText.get() === '', onClick: () => save(editText.peek()) }, () => t('save')),
      e.has_password ? h('button', { type: 'button', class: 'k-button', onClick: () => save('') }, () => t('clearPassword')) : null);
  };
  const onlineText = (id) => {
    if (list.updated.get() === 0) return '';
    const entry = listed(id);
    if (!entry) return t('fav_offline');
    if (entry.max > 0) return t('wh_onlineMax', { n: entry.users, max: entry.max });
    return entry.users > 0 ? t('wh_online', { n: entry.users }) : t('wh_nobody');
  };
  const recentList = h('ul', { class: 'k-recent', 'data-list': 'recent' });
  const rows = new Map();
  effect(() => {
    const rec = (store.settings.get()?.recent ?? []).map((r) => ({ ...r, recent: true }));
    const keys = new Set(rec.map((r) => favouriteKey(r.address)));
    const favs = favourites.get().filter((f) => !keys.has(f.key)).map((f) => ({ address: f.address, server_name: f.name, has_password: false, recent: false }));
    const shown = orderByFavourites([...rec, ...favs], favourites.get());
    updateList(recentList, shown, (e) => e.address + (e.recent ? '' : '#fav'), own((e) => {
      const node = h('li', { class: 'k-recent-row', 'data-address': e.address, onClick: () => fill(e, false), onDblclick: () => fill(e, true) },
        icon(e.address.startsWith('relay:') ? 'globe' : 'server'),
        h('span', { class: 'k-recent-name' }, entryName(e)),
        isThisPc(e.address) ? h('span', { class: 'k-hint' }, () => t('thisPc')) : null,
        relayOf(e.address) ? h('span', { class: 'k-hint' }, () => onlineText(relayOf(e.address))) : null,
        !e.recent ? h('span', { class: 'k-hint' }, () => t('fav_private')) : null,
        e.has_password ? icon('lock', { title: () => t('savedPassword') }) : null,
        favouriteStar({ key: favouriteKey(e.address), address: e.address, name: entryName(e) }),
        e.recent ? h('button', { type: 'button', class: 'k-button', title: () => t('recentPassword'), 'data-action': 'password', onClick: (ev) => (ev.stopPropagation(), editText.set(''), editing.set(editing.peek() === e.address ? null : e.address)) }, icon('key')) : null,
        e.recent ? passwordEditor(e) : null,
        e.recent ? h('button', { type: 'button', class: 'k-button', title: () => t('forget'), onClick: (ev) => (ev.stopPropagation(), store.forget(e.address).catch(() => {})) }, icon('x')) : null);
      return { node };
    }), rows);
    if (shown.length === 0 && !recentList.firstChild) recentList.appendChild(h('li', { class: 'k-hint' }, () => t(isBrowser ? 'noRecentWeb' : 'noRecent')));
  });

  const lanList = h('ul', { class: 'k-lan', 'data-list': 'lan' });
  const lanRows = new Map();
  effect(() => {
    const lan = store.lan.get();
    const servers = Array.isArray(lan) ? lan : [];
    updateList(lanList, servers, (s) => s.address, own((s) => ({
      node: h('li', {
        class: () => (address.get() === s.address ? 'k-lan-row on' : 'k-lan-row'),
        'data-address': s.address,
        title: () => t('lanKey', { short: s.short }),
        onClick: () => fill({ address: s.address, has_password: savedFor(s.address) }, false),
        onDblclick: () => fill({ address: s.address, has_password: savedFor(s.address) }, true),
      }, h('span', null, s.name || s.address), h('span', { class: 'k-hint' }, () => `${s.this_pc ? `${t('thisPc')} · ` : ''}${s.address} · v${s.version}`), s.password ? icon('lock') : null),
    })), lanRows);
  });

  const root = h('section', { class: 'k-connect', 'data-screen': 'connect' },
    h('header', { class: 'k-connect-head' },
      logo({ size: 64 }),
      h('span', { class: 'k-hint' }, () => 'v' + store.version.get()),
      isBrowser ? languageChooser({ onPick: (code) => store.setLanguage(code) }) : null,
      h('button', { type: 'button', class: 'k-button', title: () => t('credits'), 'data-action': 'credits', onClick: () => store.dialog.set('credits') }, icon('coin')),
      h('button', { type: 'button', class: 'k-button', title: () => t('settings'), onClick: () => store.dialog.set('settings') }, icon('gear'))),
    h('form', { class: 'k-card', onSubmit: (e) => (e.preventDefault(), submit()) },
      h('h1', null, () => t('connectTitle')),
      h('p', { class: 'k-hint' }, () => t('slogan')),
      h('label', { class: 'k-field' }, h('span', { class: 'k-label' }, () => t('name')),
        h('input', { class: 'k-input', name: 'name', maxlength: '32', value: () => store.name.get(), onInput: (e) => store.name.set(e.target.value) })),
      h('label', { class: 'k-field', hidden: () => chosen.get() !== null }, h('span', { class: 'k-label' }, () => t('address')),
        h('input', { class: 'k-input', name: 'address', value: () => address.get(), placeholder: () => t(isBrowser ? 'addressHintWeb' : 'addressHint'), onInput: (e) => address.set(e.target.value) })),
      h('div', { class: 'k-chosen', 'data-chosen': '', hidden: () => chosen.get() === null },
        icon('globe'),
        h('span', { class: 'k-recent-name' }, () => chosen.get()?.name ?? ''),
        h('span', { class: 'k-hint' }, () => (chosenMode() === 'private' ? t('ux_modePrivate') : chosenMode() === 'open' ? `${t('ux_modeOpen')} · ${t('ux_viaRelay')}` : '')),
        h('button', { type: 'button', class: 'k-button', onClick: () => (chosen.set(null), address.set('')) }, () => t('ux_otherServer'))),
      h('p', { class: 'k-hint', hidden: () => chosenMode() !== 'open' }, () => t('ux_openNoPassword')),
      h('label', { class: 'k-field', hidden: () => chosenMode() === 'open' },
        h('span', { class: 'k-label' }, () => t(chosenMode() === 'private' ? 'pj_field' : 'password')), passwordInput,
        h('span', { class: 'k-hint' }, () => {
          if (chosenMode() === 'private') return t(isLink() ? 'pj_link' : 'pj_password');
          return t(saved() && password.get() === '' ? 'savedPassword' : 'passwordHint');
        })),
      h('label', { class: 'k-check', hidden: () => chosenMode() === 'open' || isLink() }, h('input', { type: 'checkbox', name: 'remember', checked: () => remember.get(), onChange: (e) => remember.set(e.target.checked) }), () => t('remember')),
      h('div', { class: 'k-retry', 'data-retry': '', hidden: () => store.retry.get() === null },
        h('span', null, () => retryLine(store.retry.get(), now.get()) ?? ''),
        h('button', { type: 'button', class: 'k-button', hidden: () => !store.retry.get()?.at, onClick: () => store.retryNow() }, () => t('retryNow')),
        h('button', { type: 'button', class: 'k-button', onClick: () => (store.stopRetry(), store.disconnect()) }, () => t('retryStop'))),
      h('p', { 'data-end': '', class: () => (store.end.get()?.error && !store.retry.get() ? 'k-end error' : 'k-end'), hidden: () => !store.end.get() }, () => {
        const end = store.end.get();
        return end?.key ? t(end.key, end.params) : end?.text ?? '';
      }),
      h('div', { class: 'k-actions' },
        h('button', { type: 'submit', class: 'k-button primary', 'data-action': 'connect', hidden: () => store.screen.get() === 'connecting' }, () => t('connect')),
        h('span', { 'data-phase': '', hidden: () => store.screen.get() !== 'connecting' }, () => {
          const p = store.phase.get();
          return p ? t('step_' + p.step, { detail: p.detail }) : t('connect');
        }),
        h('button', { type: 'button', class: 'k-button', hidden: () => store.screen.get() !== 'connecting', onClick: () => store.disconnect() }, () => t('cancel'))),
      h('p', { class: 'k-hint', hidden: () => !localHint.get() }, () => t('webLocalNetwork'))),
    h('section', { class: 'k-card' }, h('h2', { class: 'k-label' }, () => t(favourites.get().length > 0 ? 'fav_heading' : 'recent')), recentList),
    isBrowser
      ? getAppBox({ class: 'k-card' })
      : h('section', { class: 'k-card' },
        h('h2', { class: 'k-label' }, () => t('lanTitle')),
        h('button', { type: 'button', class: 'k-button', disabled: () => store.lan.get() === 'busy' || store.screen.get() === 'connecting', onClick: () => store.lanScan() }, () => t(store.lan.get() === 'busy' ? 'lanBusy' : 'lanScan')),
        lanList,
        h('p', { class: 'k-hint', hidden: () => !(Array.isArray(store.lan.get()) && store.lan.get().length === 0) }, () => t('lanNone'))),
    h('button', { type: 'button', class: 'k-button', 'data-action': 'browse', title: () => t('ux_browseHint'), onClick: () => store.publicList.browsing.set(true) }, icon('search'), () => t('ux_browseButton')),
    !isBrowser
      ? h('button', { type: 'button', class: 'k-button', onClick: () => store.dialog.set('host') }, icon('server'), () => t('host'),
        h('span', { class: 'k-hint' }, () => (store.host.get()?.running ? `${t('hostRunning')} · ${lanText(store.host.get().lan_address, store.host.get().port)}` : t('hostIntro'))))
      : null);
  return { node: root, remove: () => (clock.clearTimer(barTimer), clock.clearTimer(hintTimer), stopFresh()) };
}
