// The element builder. Text always becomes a text node, never markup, so a
// server name or chat line can only ever show as what it is.
import { effect } from './state.js';

const SVG_NS = 'http://www.w3.org/2000/svg';

function setProp(el, name, value) {
  if (name === 'class') {
    if (value === null || value === undefined || value === false) el.removeAttribute('class');
    else el.setAttribute('class', Array.isArray(value) ? value.filter(Boolean).join(' ') : String(value));
  } else if (name === 'style' && value !== null && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      if (k.startsWith('--')) el.style.setProperty(k, v);
      else el.style[k] = v;
    }
  } else if (name === 'value' || name === 'checked' || name === 'disabled' || name === 'selected') {
    el[name] = value;
  } else if (value === null || value === undefined || value === false) {
    el.removeAttribute(name);
  } else {
    el.setAttribute(name, value === true ? '' : String(value));
  }
}

function append(el, child) {
  if (child === null || child === undefined || child === false || child === true) return;
  if (Array.isArray(child)) {
    for (const c of child) append(el, c);
  } else if (typeof child === 'function') {
    // A reactive text: one text node whose data follows the function.
    const node = el.ownerDocument.createTextNode('');
    effect(() => {
      const v = child();
      node.data = v === null || v === undefined ? '' : String(v);
    });
    el.appendChild(node);
  } else if (typeof child === 'object' && typeof child.nodeType === 'number') {
    el.appendChild(child);
  } else {
    el.appendChild(el.ownerDocument.createTextNode(String(child)));
  }
}

function build(el, props, children) {
  if (props) {
    for (const [name, value] of Object.entries(props)) {
      if (name === 'ref') {
        value(el);
      } else if (name.startsWith('on') && typeof value === 'function') {
        el.addEventListener(name.slice(2).toLowerCase(), value);
      } else if (typeof value === 'function') {
        effect(() => setProp(el, name, value()));
      } else {
        setProp(el, name, value);
      }
    }
  }
  append(el, children);
  return el;
}

// h('button', { class: 'x', onClick }, 'text', child, () => reactiveText)
export function h(tag, props, ...children) {
  return build(document.createElement(tag), props, children);
}

export function s(tag, props, ...children) {
  return build(document.createElementNS(SVG_NS, tag), props, children);
}

export function text(value) {
  return document.createTextNode(String(value));
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
}

// An element whose children follow render(): drawn again, whole, after the
// cells it read change. For small parts; lists use updateList.
export function live(tag, props, render) {
  const el = h(tag, props);
  effect(() => {
    clear(el);
    append(el, render());
  });
  return el;
}
