// The main window: the frame over the page's one client store.
import { h } from '../dom.js';
import { pageStore } from '../client/page.js';
import { mountFrame } from './main/frame.js';

const clock = { now: () => Date.now(), setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (id) => clearTimeout(id) };

export function mount(root) {
  const main = h('main', { class: 'k-view', 'data-view': 'main' });
  root.appendChild(main);
  mountFrame(main, pageStore(), clock);
}
