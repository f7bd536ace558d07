// The page's one client store, over the browser's clock, storage, sounds and
// the page bridge.
import { request, subscribe, isBrowser } from '../bridge.js';
import { translate, setLanguage } from '../i18n.js';
import { sounds } from '../sounds.js';
import { createStore } from './store.js';
import { canvasCodec } from './history.js';
import { listAddress } from '../list-address.js';
import { realClock, localStore } from '../runtime.js';

const storage = localStore();

// Reads and writes that fail fall back to nothing.
const safeStorage = {
  getItem: (k) => storage?.getItem(k) ?? null,
  setItem: (k, v) => storage?.setItem(k, v),
};

function listen(name, fn) {
  if (name === 'visible' || name === 'hidden') {
    document.addEventListener('visibilitychange', () => {
      if ((document.visibilityState === 'visible') === (name === 'visible')) fn();
    });
  } else if (name === 'online') window.addEventListener('online', fn);
  else if (name === 'new-version') {
    if (document.documentElement.dataset.newVersion) fn();
    else window.addEventListener('korvan-new-version', fn);
  }
  else if (name === 'unload') window.addEventListener('pagehide', fn);
}

let store = null;

export function pageStore() {
  store ??= createStore({
    request,
    subscribe,
    clock: realClock,
    storage: safeStorage,
    sounds: sounds(),
    translate,
    setLanguage,
    isBrowser,
    codec: canvasCodec,
    fetch: (...args) => globalThis.fetch(...args),
    listAddress,
    listen,
  });
  return store;
}
