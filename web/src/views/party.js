// The party window: the big screen of the server the Boss Room manages.
import { h } from '../dom.js';
import { request } from '../bridge.js';
import { partyWindow } from '../party/window.js';
import { realClock as clock, localStore } from '../runtime.js';

export function mount(root) {
  const server = new URLSearchParams(globalThis.location?.search ?? '').get('server');
  const win = partyWindow({ request, clock, storage: localStore(), server });
  root.appendChild(h('main', { class: 'k-view', 'data-view': 'party' }, win.node));
  globalThis.addEventListener?.('pagehide', () => win.remove());
}
