// The main window's frame: starts the store, picks the screen, lays the
// dialogs over it and routes the keyboard to push-to-talk and whisper.
import { h, clear } from '../../dom.js';
import { effect, scope, untracked } from '../../state.js';
import { translate as t, setLanguage } from '../../i18n.js';
import { keyOf, matchesCombo } from '../../keys.js';
import { isBrowser } from '../../bridge.js';
import { connectScreen } from './connect.js';
import { browsePage } from './browse.js';
import { mountDialogs } from './dialogs.js';
import { callScreen } from '../../call/screen.js';
import { openWithScreen, startOpening } from './openwith.js';
import { readOpenFragment, appLinkOf } from '../../client/openwith.js';

// What a key event sends: [command, fields] or null. `taken` holds the keys
// whose press a combination took, so that their release does not reach
// push-to-talk or whisper either.
export function keyAction(event, { audio, view, browser, taken = new Set() }) {
  if (event.repeat || !audio) return null;
  const down = event.type === 'keydown';
  if (!down && taken.delete(event.code)) return null;
  if (browser && view && down) {
    const combo = audio.mute_keys?.length && matchesCombo(event, audio.mute_keys) ? ['set_mute', { on: !view.mute }]
      : audio.deaf_keys?.length && matchesCombo(event, audio.deaf_keys) ? ['set_deaf', { on: !view.deaf }] : null;
    if (combo) {
      taken.add(event.code);
      return combo;
    }
  }
  const number = keyOf(event.code)?.number;
  if (number === undefined) return null;
  if (audio.whisper_key && number === audio.whisper_key) return ['push_to_whisper', { down }];
  if (audio.mode === 'push_to_talk' && audio.ptt_key && number === audio.ptt_key) return ['push_to_talk', { down }];
  return null;
}

// An "#open=" fragment (also after a reload) resumes opening the app; with
// the app chosen, a web link with an invite opens in the app.
function followFragment(store) {
  const open = readOpenFragment(location.hash);
  if (open) return store.publicList.opening.set(open);
  if (store.publicList.openWith.peek() !== 'app') return;
  const link = appLinkOf(location.hash);
  if (link) startOpening(store, link, location.hash.slice(1));
}

export function mountFrame(root, store, clock) {
  const screen = h('div', { class: 'k-screen' });
  root.appendChild(screen);
  let failed = null;
  let current = null;
  const show = (build) => {
    current?.dispose();
    current?.result?.remove?.();
    clear(screen);
    current = build ? scope(build) : null;
    if (current?.result?.node) screen.appendChild(current.result.node);
  };
  effect(() => {
    const ready = store.ready.get();
    const opening = isBrowser ? store.publicList.opening.get() : null;
    const which = store.screen.get() === 'main' ? 'main' : opening ? 'open-with' : store.screen.get() === 'connect' && store.publicList.browsing.get() ? 'browse' : 'connect';
    untracked(() => {
      if (failed !== null) return show(() => ({ node: h('p', { class: 'k-end error', 'data-start-error': '' }, failed) }));
      if (!ready) return show(null);
      if (which === 'main') {
        if (current?.which !== 'main') {
          show(() => callScreen(store, clock));
          current.which = 'main';
        }
        return;
      }
      if (which === 'open-with') {
        show(() => openWithScreen(store, clock));
        current.which = 'open-with';
        return;
      }
      if (which === 'browse') {
        show(() => browsePage(store, clock, { listAddress: store.listAddress ?? '' }));
        current.which = 'browse';
        return;
      }
      // Connecting and the connect screen share one form, which keeps its texts.
      if (current?.which !== 'connect') {
        show(() => connectScreen(store, clock));
        current.which = 'connect';
      }
    });
  });
  mountDialogs(store, clock);

  const taken = new Set();
  const onKey = (event) => {
    if (store.screen.peek() !== 'main') return;
    const action = keyAction(event, { audio: store.settings.peek()?.audio, view: store.view.peek(), browser: isBrowser, taken });
    if (action) store.command(...action);
  };
  window.addEventListener('keydown', onKey);
  window.addEventListener('keyup', onKey);
  window.addEventListener('message', (e) => {
    if (e.source !== window || e.data?.source !== 'korvan-plugin') return;
    const view = store.view.peek();
    if (!view) return;
    if (e.data.command === 'toggle-mute') store.command('set_mute', { on: !view.mute });
    else if (e.data.command === 'toggle-deaf') store.command('set_deaf', { on: !view.deaf });
  });
  window.addEventListener('contextmenu', (e) => {
    const target = e.target;
    if (!(target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target?.isContentEditable)) e.preventDefault();
  });
  if (isBrowser) {
    document.documentElement.setAttribute('data-korvan', '');
    // The public list is the start page, unless the address brings a server.
    store.publicList.browsing.set(!location.hash.includes('a='));
    followFragment(store);
    window.addEventListener('hashchange', () => {
      if (location.hash.includes('a=')) store.publicList.browsing.set(false);
      followFragment(store);
    });
  }
  const banner = h('div', { class: 'k-newversion', hidden: () => !store.newVersion.get() },
    () => t('newVersion'),
    h('button', { type: 'button', class: 'k-button', onClick: () => location.reload() }, () => t('newVersionReload')),
    h('button', { type: 'button', class: 'k-button', onClick: () => store.newVersion.set(false) }, () => t('close')));
  root.appendChild(banner);

  store.start().catch((err) => {
    setLanguage('');
    failed = String(err?.message ?? err);
    show(() => ({ node: h('p', { class: 'k-end error', 'data-start-error': '' }, failed) }));
  });
}
