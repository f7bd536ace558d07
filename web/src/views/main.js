// The main window: the frame over the page's one client store.
import { h } from '../dom.js';
import { pageStore } from '../client/page.js';
import { mountFrame } from './main/frame.js';
import { realClock as clock } from '../runtime.js';

export function mount(root) {
  const main = h('main', { class: 'k-view', 'data-view': 'main' });
  root.appendChild(main);
  mountFrame(main, pageStore(), clock);
}
