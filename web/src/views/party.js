// The party window: the big screen of the server the Boss Room manages.
import { h } from '../dom.js';
import { request } from '../bridge.js';
import { partyWindow } from '../party/window.js';

const clock = {
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (id) => clearTimeout(id),
};

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function mount(root) {
  const server = new URLSearchParams(globalThis.location?.search ?? '').get('server');
  const win = partyWindow({ request, clock, storage: storage(), server });
  root.appendChild(h('main', { class: 'k-view', 'data-view': 'party' }, win.node));
  globalThis.addEventListener?.('pagehide', () => win.remove());
}
