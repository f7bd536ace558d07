// The open-with screen (browser): the app link is tried, and the page either
// sees the app take over or offers the download and the way back.
import { h } from '../../dom.js';
import { cell } from '../../state.js';
import { translate as t } from '../../i18n.js';
import { logo } from '../../components/icons.js';
import { sitePages } from '../../site.js';
import { openFragment, tryApp } from '../../client/openwith.js';
import { siteLink } from './links.js';

const RELAY = /^relay:([A-Za-z0-9]{10})$/;

// The fragment names the attempt, so that a reload comes back to it.
export function startOpening(store, link, back) {
  history.replaceState(null, '', openFragment(link, back));
  store.publicList.opening.set({ link, back });
}

// Back to the address the attempt started from; a listed server is picked
// (an unlisted id with its id as name).
export async function continueInBrowser(store) {
  const list = store.publicList;
  const back = list.opening.peek()?.back ?? '';
  const relay = RELAY.exec(back);
  history.replaceState(null, '', relay || back === '' ? location.pathname + location.search : '#' + back);
  if (relay) {
    const id = relay[1].toUpperCase();
    if (list.status.peek() !== 'ready') await list.refresh();
    const entry = list.servers.peek().find((s) => s.id.toUpperCase() === id);
    list.picked.set({ id, name: entry?.name || id });
    list.browsing.set(false);
  } else if (back.includes('a=')) list.browsing.set(false);
  list.opening.set(null);
}

function navigate(link) {
  // Firefox leaves the page for an unknown scheme; a frame keeps it.
  if (/firefox/i.test(globalThis.navigator?.userAgent ?? '')) {
    const frame = h('iframe', { hidden: true, src: link, 'data-open-frame': '' });
    document.body.appendChild(frame);
    return frame;
  }
  location.href = link;
  return null;
}

export function openWithScreen(store, clock) {
  const opening = store.publicList.opening.peek();
  const state = cell('trying');
  let attempt = null;
  let frame = null;
  let waiting = document.visibilityState === 'hidden';
  const tryNow = () => {
    attempt?.stop();
    frame?.remove();
    attempt = tryApp({ clock, state, hadFocus: document.hasFocus(), navigate: () => (frame = navigate(opening.link)) });
  };
  const left = () => attempt?.left();
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') return left();
    if (waiting) {
      waiting = false;
      tryNow();
    }
  };
  window.addEventListener('blur', left);
  document.addEventListener('visibilitychange', onVisibility);
  if (!waiting) tryNow();

  const button = (key, action, onClick, primary = false) =>
    h('button', { type: 'button', class: primary ? 'k-button primary' : 'k-button', 'data-action': action, onClick }, () => t(key));
  const back = () => continueInBrowser(store);
  const node = h('section', { class: 'k-connect k-openwith', 'data-screen': 'open-with', 'data-state': () => state.get() },
    h('header', { class: 'k-connect-head' }, logo({ size: 64 })),
    h('div', { class: 'k-card', 'data-card': 'trying', hidden: () => state.get() !== 'trying' }, h('p', { class: 'k-label', 'data-trying': '' }, () => t('ow_trying'))),
    h('div', { class: 'k-card', 'data-card': 'opened', hidden: () => state.get() !== 'opened' },
      h('h1', null, () => t('ow_openedTitle')),
      h('p', null, () => t('ow_openedText')),
      h('div', { class: 'k-actions' }, button('ow_browserInstead', 'browser', back, true), button('ow_notOpened', 'not-opened', () => state.set('missing')))),
    h('div', { class: 'k-card', 'data-card': 'missing', hidden: () => state.get() !== 'missing' },
      h('h1', null, () => t('ow_missingTitle')),
      h('p', null, () => t('ow_missingText')),
      h('p', null, () => t('ow_install'), ' ', siteLink(sitePages.download, () => t('ow_download'), { 'data-download': '' })),
      h('div', { class: 'k-actions' }, button('ow_playBrowser', 'browser', back, true), button('ow_retry', 'retry', tryNow))));
  return {
    node,
    remove: () => {
      attempt?.stop();
      frame?.remove();
      window.removeEventListener('blur', left);
      document.removeEventListener('visibilitychange', onVisibility);
    },
  };
}
