// A modal panel over a dimmed backdrop. Escape and a click on the backdrop
// (not on the panel) ask the caller to close it.
import { h } from '../dom.js';
import { scope } from '../state.js';
import { icon } from './icons.js';
import { translate as t } from '../i18n.js';

let open = 0;

export function openDialog({ title, tone = 'orange', wide = false, content, close, parent = document.body }) {
  const previous = document.activeElement;
  let panel;
  const built = scope(() => {
    panel = h(
      'div',
      { class: ['k-dialog', wide && 'wide'], role: 'dialog', 'aria-modal': 'true', tabindex: '-1', style: { '--tone': `var(--${tone})` } },
      h(
        'div',
        { class: 'k-dialog-head' },
        h('h2', { class: 'k-dialog-title', id: `k-dialog-title-${++open}` }, title),
        h('button', { class: 'k-dialog-close', type: 'button', 'aria-label': () => t('close'), onClick: () => close?.() }, icon('x')),
      ),
      h('div', { class: 'k-dialog-body' }, typeof content === 'function' ? content() : content),
    );
    panel.setAttribute('aria-labelledby', `k-dialog-title-${open}`);
    return h('div', {
      class: 'k-backdrop',
      onMousedown: (e) => {
        if (e.target === e.currentTarget) close?.();
      },
    }, panel);
  });
  const backdrop = built.result;
  const onKey = (e) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      close?.();
    }
  };
  backdrop.addEventListener('keydown', onKey);
  parent.appendChild(backdrop);
  panel.focus({ preventScroll: true });
  return {
    element: backdrop,
    panel,
    remove() {
      built.dispose();
      backdrop.remove();
      if (previous && previous.isConnected) previous.focus?.({ preventScroll: true });
    },
  };
}
