// The party window. Its screens arrive with their own modules; for now it mounts
// its frame, so that the shell, theme and fonts can be seen and tested.
import { h } from '../dom.js';
import { logo } from '../components/icons.js';
import { request } from '../bridge.js';
import { setLanguage } from '../i18n.js';

export function mount(root) {
  // The language comes from the host; without an answer, from the browser.
  request('boss_init').then(
    (data) => setLanguage(typeof data?.language === 'string' ? data?.language : ''),
    () => setLanguage(''),
  );
  root.appendChild(h('main', { class: 'k-view', 'data-view': 'party' }, logo({ size: 40, word: true })));
}
