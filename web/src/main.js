// The page's entry: theme first, the offline cache in a browser, then the view
// that the address asks for, each view a module loaded only when chosen.
import { init as initTheme } from './theme.js';
import { isBrowser } from './bridge.js';

initTheme();

function registerWorker() {
  const sw = globalThis.navigator?.serviceWorker;
  const secure = location.protocol === 'https:' || location.hostname === 'localhost';
  if (!isBrowser || !sw || !secure) return;
  const hadController = Boolean(sw.controller);
  sw.register('./sw.js', { updateViaCache: 'none' })
    .then((reg) => {
      const check = () => reg.update().catch(() => {});
      setInterval(check, 15 * 60 * 1000);
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'visible') check();
      });
    })
    .catch(() => {});
  sw.addEventListener('controllerchange', () => {
    if (!hadController) return;
    // The store may start listening only after this; it reads the mark then.
    document.documentElement.dataset.newVersion = 'ready';
    window.dispatchEvent(new Event('korvan-new-version'));
  });
}

registerWorker();

const root = document.getElementById('app');
const view = new URLSearchParams(location.search).get('view');

if (view === 'party') {
  document.title = 'Korvan LAN party';
  (await import('./views/party.js')).mount(root);
} else if (view === 'bossroom') {
  document.title = 'Korvan Boss Room';
  (await import('./views/bossroom.js')).mount(root);
} else {
  (await import('./views/main.js')).mount(root);
}
