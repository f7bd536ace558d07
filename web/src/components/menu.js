// Context menu with keyboard control; stays inside the window, sub-menus open
// to the left where there is no room on the right.
import { h } from '../dom.js';
import { icon } from './icons.js';
import { roleName } from './role.js';

const EDGE = 4;
const SUB_WIDTH = 240;

function place(menu, x, y) {
  const w = menu.offsetWidth;
  const hgt = menu.offsetHeight;
  const maxX = window.innerWidth - EDGE - w;
  const maxY = window.innerHeight - EDGE - hgt;
  menu.style.left = `${Math.max(EDGE, Math.min(x, maxX))}px`;
  menu.style.top = `${Math.max(EDGE, Math.min(y, maxY))}px`;
}

// items: [{ label, icon, color, current, danger, disabled, depth, items, action }]
export function openMenu({ x, y, items, openSub = null, close, parent = document.body }) {
  const levels = []; // [{ element, buttons, entries, owner }]
  let done = false;

  function finish() {
    if (done) return;
    done = true;
    document.removeEventListener('pointerdown', onOutside, true);
    window.removeEventListener('blur', finish);
    for (const l of levels) l.element.remove();
    levels.length = 0;
    close?.();
  }

  function enabled(level) {
    return level.buttons.filter((b, i) => !level.entries[i].disabled);
  }

  function closeFrom(depth) {
    while (levels.length > depth) levels.pop().element.remove();
  }

  function openLevel(entries, depth, anchor) {
    closeFrom(depth);
    const buttons = [];
    const element = h('div', { class: 'k-menu', role: 'menu' });
    const level = { element, buttons, entries, owner: anchor };
    entries.forEach((item, i) => {
      const pad = item.depth ? 12 + 14 * item.depth : null;
      const b = h(
        'button',
        {
          type: 'button',
          role: 'menuitem',
          class: ['k-menu-item', item.current && 'current', item.danger && 'danger'],
          disabled: Boolean(item.disabled),
          tabindex: '-1',
          'aria-haspopup': item.items ? 'menu' : null,
          style: pad ? { paddingLeft: `${pad}px` } : null,
          onPointerenter: () => {
            if (item.disabled) return;
            if (item.items) openLevel(item.items, depth + 1, b);
            else closeFrom(depth + 1);
          },
          onClick: () => {
            if (item.disabled) return;
            if (item.items) {
              openLevel(item.items, depth + 1, b);
              focusFirst(levels[depth + 1]);
              return;
            }
            finish();
            item.action?.();
          },
        },
        item.icon ? icon(item.icon) : null,
        roleName({ name: item.label, color: item.color }),
        item.items ? h('span', { class: 'k-sub-mark', 'aria-hidden': 'true' }, '›') : null,
      );
      buttons.push(b);
      element.appendChild(b);
    });
    element.addEventListener('keydown', (e) => onKey(e, depth));
    parent.appendChild(element);
    if (anchor) {
      const r = anchor.getBoundingClientRect();
      const toLeft = r.right + SUB_WIDTH > window.innerWidth;
      place(element, toLeft ? r.left - element.offsetWidth : r.right, r.top - 4);
    } else {
      place(element, x, y);
    }
    levels[depth] = level;
    return level;
  }

  function focusFirst(level) {
    enabled(level)[0]?.focus({ preventScroll: true });
  }

  function onKey(e, depth) {
    const level = levels[depth];
    if (!level) return;
    const list = enabled(level);
    const at = list.indexOf(document.activeElement);
    if (e.key === 'Escape') {
      e.preventDefault();
      if (depth > 0) {
        const owner = level.owner;
        closeFrom(depth);
        owner?.focus({ preventScroll: true });
      } else finish();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (list.length === 0) return;
      const step = e.key === 'ArrowDown' ? 1 : -1;
      const next = at < 0 ? (step > 0 ? 0 : list.length - 1) : (at + step + list.length) % list.length;
      list[next].focus({ preventScroll: true });
    } else if (e.key === 'ArrowRight') {
      const i = level.buttons.indexOf(document.activeElement);
      const item = level.entries[i];
      if (item?.items && !item.disabled) {
        e.preventDefault();
        openLevel(item.items, depth + 1, level.buttons[i]);
        focusFirst(levels[depth + 1]);
      }
    } else if (e.key === 'ArrowLeft' && depth > 0) {
      e.preventDefault();
      const owner = level.owner;
      closeFrom(depth);
      owner?.focus({ preventScroll: true });
    }
  }

  function onOutside(e) {
    if (!levels.some((l) => l.element.contains(e.target))) finish();
  }

  const root = openLevel(items, 0, null);
  const sub = openSub === null ? -1 : items.findIndex((it, i) => it.items && (i === openSub || it.label === openSub));
  if (sub >= 0) {
    openLevel(items[sub].items, 1, root.buttons[sub]);
    focusFirst(levels[1]);
  } else {
    focusFirst(root);
  }
  document.addEventListener('pointerdown', onOutside, true);
  window.addEventListener('blur', finish);
  return { element: root.element, close: finish };
}
