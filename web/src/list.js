// Keyed list update: reuses each item's node by key and moves nodes only when
// the order changed, then puts back the focus and scroll position it found.
import { scope, untracked } from './state.js';

export function updateList(parent, items, keyOf, render, cache = new Map()) {
  const doc = parent.ownerDocument;
  const focused = doc.activeElement;
  const hadFocus = focused && focused !== doc.body && parent.contains(focused);
  const top = parent.scrollTop;
  const left = parent.scrollLeft;

  const next = new Map();
  const nodes = [];
  for (const item of items) {
    const key = keyOf(item);
    if (next.has(key)) continue; // a repeated key keeps its first item
    let entry = cache.get(key);
    if (entry) entry.update?.(item);
    else entry = render(item);
    next.set(key, entry);
    nodes.push(entry.node);
  }
  for (const [key, entry] of cache) {
    if (!next.has(key)) {
      entry.remove?.();
      if (entry.node.parentNode === parent) parent.removeChild(entry.node);
    }
  }
  // Walk backwards; a node already in front of its successor stays put.
  let after = null;
  for (let i = nodes.length - 1; i >= 0; i--) {
    const node = nodes[i];
    if (node.parentNode !== parent || node.nextSibling !== after) parent.insertBefore(node, after);
    after = node;
  }
  cache.clear();
  for (const [k, v] of next) cache.set(k, v);

  if (hadFocus && doc.activeElement !== focused && focused.isConnected) focused.focus({ preventScroll: true });
  parent.scrollTop = top;
  parent.scrollLeft = left;
  return cache;
}

// A row's render whose effects live past the redraws of the list around it,
// until the row is removed.
export function ownRow(render) {
  return (item) => {
    const made = untracked(() => scope(() => render(item)));
    return { ...made.result, remove: () => (made.result.remove?.(), made.dispose()) };
  };
}
