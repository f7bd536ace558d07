// The public server list page: counts, freshness, filters, sorting, cards or
// rows, and the report dialog.
import { h } from '../../dom.js';
import { cell, effect } from '../../state.js';
import { translate as t, currentLanguage } from '../../i18n.js';
import { icon, logo } from '../../components/icons.js';
import { openDialog } from '../../components/dialog.js';
import { favouriteStar, favourites } from '../../components/star.js';
import { favouriteKey } from '../../favourites.js';
import { updateList, ownRow as own } from '../../list.js';
import { isBrowser } from '../../bridge.js';
import { languageChooser } from '../../components/language.js';
import { sitePages } from '../../site.js';
import { writeChoice } from '../../client/openwith.js';
import { siteLink } from './links.js';
import { startOpening } from './openwith.js';
import { filterServers, sortServers, nextSort, viewMode, reasonOk, sendReport, isFull, keepFresh, pageVisible, onPageVisible, REPORT_MAX, CONTACT_MAX } from '../../client/serverlist.js';

const CHIP_MS = 5000;

// The freshness chip's text.
export function freshness(updated, now, stale) {
  if (stale) {
    const d = new Date(updated);
    return t('wh_stale', { time: `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}` });
  }
  const s = Math.max(0, Math.floor((now - updated) / 1000));
  const when = s < 10 ? t('wh_justNow') : s < 60 ? t('wh_secAgo', { n: Math.floor(s / 5) * 5 }) : t('wh_minAgo', { n: Math.floor(s / 60) });
  return t('wh_updated', { when });
}

export function usersText(s) {
  if (s.max > 0 && isFull(s)) return t('wh_full');
  if (s.max > 0) return t('wh_onlineMax', { n: s.users, max: s.max });
  return s.users > 0 ? t('wh_online', { n: s.users }) : t('wh_nobody');
}

function reportDialog(server, { fetchFn, address, done }) {
  const reason = cell('');
  const contact = cell('');
  const state = cell(null); // null, 'sending', 'done' or an error text
  let d = null;
  const send = async () => {
    state.set('sending');
    const error = await sendReport(fetchFn, address, { id: server.id, reason: reason.peek(), contact: contact.peek(), lang: currentLanguage() });
    state.set(error === null ? 'done' : error);
  };
  d = openDialog({
    title: () => t('wh_reportTitle'),
    tone: 'pink',
    close: () => (d.remove(), done()),
    content: () => [
      h('p', null, () => t('wh_reportAbout', { name: server.name })),
      h('label', { class: 'k-field' }, h('span', { class: 'k-label' }, () => t('wh_reportReason')),
        h('textarea', { class: 'k-input', name: 'reason', placeholder: () => t('wh_reportReasonHint'), onInput: (e) => reason.set(e.target.value) }),
        h('span', { class: () => (reason.get().length > REPORT_MAX ? 'k-hint over' : 'k-hint'), 'data-count': '' }, () => `${reason.get().length}/${REPORT_MAX}`)),
      h('label', { class: 'k-field' }, h('span', { class: 'k-label' }, () => `${t('wh_reportContact')} (${t('wh_optional')})`),
        h('input', { class: 'k-input', name: 'contact', maxlength: String(CONTACT_MAX), onInput: (e) => contact.set(e.target.value) })),
      h('p', { class: 'k-hint' }, () => t('wh_reportPrivacy'), ' ', siteLink(sitePages.privacy, t('wh_privacyLink'), { 'data-privacy': '' })),
      h('p', { 'data-report-state': '', hidden: () => state.get() === null || state.get() === 'sending' }, () => {
        const s = state.get();
        if (s === 'done') return t('wh_reportDone');
        if (s === 'rate') return t('wh_reportRate');
        return typeof s === 'string' ? t('wh_reportError', { error: s }) : '';
      }),
      h('div', { class: 'k-actions' },
        h('button', { type: 'button', class: 'k-button primary', 'data-action': 'report-send', disabled: () => !reasonOk(reason.get()) || state.get() === 'sending' || state.get() === 'done', onClick: send },
          () => t(state.get() === 'sending' ? 'wh_reportSending' : 'wh_reportSend'))),
    ],
  });
  return d;
}

export function browsePage(store, clock, { fetchFn = (...a) => globalThis.fetch(...a), listAddress = '', storage = globalThis.localStorage } = {}) {
  const list = store.publicList;
  const now = cell(clock.now());
  const search = cell('');
  const access = cell('all');
  const lang = cell('');
  const notFull = cell(false);
  const sort = cell({ key: 'users', desc: true });
  let stored = null;
  try {
    stored = storage?.getItem('korvan.serverView') ?? null;
  } catch {
    stored = null;
  }
  const mode = cell(stored);
  let searchInput = null;
  let frozen = null; // ids in the order shown when the pointer or focus came in

  let chipTimer = null;
  const chip = () => {
    now.set(clock.now());
    chipTimer = clock.setTimer(chip, CHIP_MS);
  };
  chip();
  const stopFresh = keepFresh(list, { clock, visible: pageVisible, listen: onPageVisible });

  const favIds = () => new Set(favourites.get().map((f) => f.key));
  const shown = () => {
    const servers = list.servers.get();
    const sorted = sortServers(filterServers(servers, { search: search.get(), access: access.get(), lang: lang.get(), notFull: notFull.get() }), sort.get(), favIds(), currentLanguage());
    if (!frozen) return sorted;
    const at = new Map(frozen.map((id, i) => [id, i]));
    return [...sorted].sort((a, b) => (at.get(a.id) ?? Infinity) - (at.get(b.id) ?? Infinity));
  };
  const pick = (s) => {
    list.picked.set({ id: s.id, name: s.name });
    list.browsing.set(false);
  };
  // An open server opens the chosen way; a private one is picked, so that the
  // connect screen asks for its password or invite link.
  const open = (s, how) => {
    if (isBrowser && how === 'app') startOpening(store, 'korvan://relay/' + s.id, 'relay:' + s.id);
    else pick(s);
  };
  const mainWay = (s) => (s.mode === 'open' ? list.openWith.get() : 'browser');
  const otherWay = (s) => (mainWay(s) === 'app' ? 'browser' : 'app');
  const setOpenWith = (how) => {
    list.openWith.set(how);
    writeChoice(storage, how);
  };

  const rows = h('div', { class: 'k-servers', 'data-list': 'servers' });
  const freeze = () => {
    frozen ??= shown().map((s) => s.id);
  };
  const release = () => {
    if (rows.matches(':hover') || rows.contains(document.activeElement)) return;
    frozen = null;
    sort.set({ ...sort.peek() }); // draw again in the live order
  };
  rows.addEventListener('pointerenter', freeze);
  rows.addEventListener('focusin', freeze);
  rows.addEventListener('pointerleave', () => queueMicrotask(release));
  rows.addEventListener('focusout', () => queueMicrotask(release));
  const cache = new Map();
  effect(() => {
    const items = shown();
    const view = viewMode(mode.get(), list.servers.get().length);
    rows.setAttribute('data-mode', view);
    updateList(rows, items, (s) => s.id, own((first) => {
      // A row follows its server's later entries.
      const e = cell(first);
      const s = first;
      const node = h('div', { class: 'k-server', 'data-id': s.id },
        h('span', { class: 'k-recent-name' }, () => e.get().name),
        h('span', { class: 'k-hint' }, () => e.get().description || t('wh_noDescription')),
        h('span', { class: 'k-hint' }, () => (e.get().mode === 'open' ? t('ux_modeOpen') : `${t('ux_modePrivate')} · ${t('ux_cardPrivate')}`)),
        h('span', { class: 'k-hint' }, () => (e.get().lang === 'multi' ? t('wh_langMulti') : e.get().lang.toUpperCase())),
        h('span', { class: 'k-hint', 'data-users': '' }, () => usersText(e.get())),
        h('span', { class: 'k-server-actions' },
        favouriteStar({ key: favouriteKey('relay:' + s.id), address: 'relay:' + s.id, name: s.name }),
        h('button', { type: 'button', class: 'k-button', title: () => t('wh_report'), 'data-action': 'report', onClick: () => reportDialog(e.peek(), { fetchFn, address: listAddress, done: () => {} }) }, icon('flag')),
        h('button', { type: 'button', class: 'k-button primary', 'data-action': 'pick', onClick: () => open(e.peek(), mainWay(e.peek())) },
          () => t(isBrowser && mainWay(e.get()) === 'app' ? 'ow_openApp' : 'connect')),
        isBrowser
          ? h('button', { type: 'button', class: 'k-button', 'data-action': 'other-way', title: () => t(otherWay(e.get()) === 'app' ? 'ow_openApp' : 'ow_inBrowser'), onClick: () => open(e.peek(), otherWay(e.peek())) },
            () => t(otherWay(e.get()) === 'app' ? 'ow_shortApp' : 'ow_shortBrowser'))
          : null));
      return { node, update: (next) => e.set(next) };
    }), cache);
  });

  const counts = () => {
    const servers = list.servers.get();
    const open = servers.filter((s) => s.mode === 'open').length;
    return `${t('wh_statServers', { n: servers.length })} · ${t('wh_statPeople', { n: servers.reduce((n, s) => n + s.users, 0) })} · ${t('ux_modeOpen')} ${open} · ${t('ux_modePrivate')} ${servers.length - open}`;
  };
  const langs = () => [...new Set(list.servers.get().map((s) => s.lang).filter(Boolean))].sort();
  const setMode = (m) => {
    mode.set(m);
    try {
      storage?.setItem('korvan.serverView', m);
    } catch {
      // kept for this page only
    }
  };
  const sortButton = (key, label) => h('button', { type: 'button', class: () => (sort.get().key === key ? 'k-button on' : 'k-button'), onClick: () => sort.set(nextSort(sort.peek(), key)) }, () => t(label));

  const node = h('section', { class: 'k-connect k-browse', 'data-screen': 'browse' },
    h('header', { class: 'k-connect-head' },
      logo({ size: 40 }),
      h('button', { type: 'button', class: 'k-button', 'data-action': 'back', onClick: () => list.browsing.set(false) }, () => t('ux_backConnect')),
      h('span', { class: 'k-hint', 'data-counts': '' }, counts),
      isBrowser ? languageChooser({ onPick: (code) => store.setLanguage(code) }) : null,
      h('button', { type: 'button', class: 'k-button', title: () => t('credits'), 'data-action': 'credits', onClick: () => store.dialog.set('credits') }, icon('coin')),
      h('button', { type: 'button', class: 'k-button', title: () => t('settings'), 'data-action': 'settings', onClick: () => store.dialog.set('settings') }, icon('gear'))),
    h('h1', null, () => t('ux_browseTitle')),
    h('div', { class: 'k-actions', hidden: () => list.updated.get() === 0 },
      h('span', { class: 'k-hint', 'data-fresh': '' }, () => freshness(list.updated.get(), now.get(), list.error.get() !== null)),
      h('button', { type: 'button', class: 'k-button', disabled: () => list.refreshing.get(), onClick: () => list.refresh() }, icon('refresh'), () => t('wh_refresh'))),
    isBrowser
      ? h('div', { class: 'k-actions', 'data-open-with': '' },
        h('span', { class: 'k-label' }, () => t('ow_choice')),
        ...['browser', 'app'].map((how) => h('button', { type: 'button', class: () => (list.openWith.get() === how ? 'k-button on' : 'k-button'), 'data-open-with': how, 'aria-pressed': () => String(list.openWith.get() === how), onClick: () => setOpenWith(how) }, () => t('ow_' + how))))
      : null,
    h('div', { class: 'k-actions' },
      searchInput = h('input', { class: 'k-input', name: 'search', type: 'search', placeholder: () => t('wh_searchHint'), value: () => search.get(), onInput: (e) => search.set(e.target.value), onKeydown: (e) => e.key === 'Escape' && search.set('') }),
      h('select', { class: 'k-select', name: 'access', onChange: (e) => access.set(e.target.value) },
        ...[['all', 'wh_all'], ['open', 'ux_modeOpen'], ['private', 'ux_modePrivate']].map(([value, key]) => h('option', { value, selected: () => access.get() === value }, () => t(key)))),
      (() => {
        const select = h('select', { class: 'k-select', name: 'lang', onChange: (e) => lang.set(e.target.value) });
        effect(() => {
          const chosen = lang.get();
          select.replaceChildren(h('option', { value: '', selected: chosen === '' }, () => t('wh_allLangs')), ...langs().map((l) => h('option', { value: l, selected: l === chosen }, l.toUpperCase())));
        });
        return select;
      })(),
      h('label', { class: 'k-check' }, h('input', { type: 'checkbox', name: 'notFull', checked: () => notFull.get(), onChange: (e) => notFull.set(e.target.checked) }), () => t('wh_notFull')),
      h('button', { type: 'button', class: 'k-button', 'data-action': 'clear-filters', onClick: () => (search.set(''), access.set('all'), lang.set(''), notFull.set(false), searchInput.focus()) }, () => t('wh_clearFilters'))),
    h('div', { class: 'k-actions', hidden: () => list.servers.get().length === 0 },
      h('span', { class: 'k-label' }, () => t('wh_sort')), sortButton('users', 'wh_sortUsers'), sortButton('name', 'wh_sortName'), sortButton('lang', 'wh_colLang'), sortButton('access', 'wh_colAccess'),
      h('span', { class: 'k-label' }, () => t('wh_view')),
      ...[['cards', 'wh_viewCards'], ['list', 'wh_viewList']].map(([m, key]) =>
        h('button', { type: 'button', class: () => (viewMode(mode.get(), list.servers.get().length) === m ? 'k-button on' : 'k-button'), 'data-view-mode': m, onClick: () => setMode(m) }, () => t(key)))),
    h('p', { class: 'k-hint', hidden: () => list.status.get() !== 'loading' }, () => t('wh_loading')),
    h('div', { hidden: () => list.status.get() !== 'error' },
      h('p', { class: 'k-label' }, () => t('wh_errorTitle')), h('p', null, () => t('wh_errorText', { error: list.error.get() ?? '' })),
      h('button', { type: 'button', class: 'k-button', onClick: () => list.refresh() }, () => t('wh_retry'))),
    h('div', { 'data-empty': '', hidden: () => !(list.status.get() === 'ready' && list.servers.get().length === 0) },
      h('p', { class: 'k-label' }, () => t('wh_emptyTitle')), h('p', null, () => t('wh_emptyText')),
      h('ol', { class: 'k-empty-steps' }, ...['wh_emptyStep1', 'wh_emptyStep2', 'wh_emptyStep3'].map((key) => h('li', null, () => t(key))))),
    h('p', { class: 'k-hint', hidden: () => !(list.servers.get().length > 0 && shown().length === 0) }, () => t('wh_noMatch')),
    rows,
    h('footer', { class: 'k-actions k-footer', 'data-footer': '' },
      siteLink(sitePages.terms, () => t('wh_terms')),
      siteLink(sitePages.licence, () => t('wh_licence')),
      siteLink(sitePages.privacy, () => t('wh_privacyLink')),
      siteLink(sitePages.product, () => t('wh_productPage')),
      h('span', { class: 'k-hint' }, () => t('wh_legal'))));

  // "/" goes to the search, unless typing elsewhere or inside a dialog.
  const onSlash = (e) => {
    if (e.key !== '/' || e.ctrlKey || e.altKey || e.metaKey) return;
    const a = document.activeElement;
    if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT' || a.isContentEditable)) return;
    if (document.querySelector('.k-backdrop')) return;
    e.preventDefault();
    searchInput.focus();
  };
  window.addEventListener('keydown', onSlash);
  return { node, remove: () => (clock.clearTimer(chipTimer), stopFresh(), window.removeEventListener('keydown', onSlash)) };
}
