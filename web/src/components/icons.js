// Pixel icons drawn from text bitmaps, and the logo badge.
import { h, s } from '../dom.js';
import { pixelIcons } from './icon-data.js';

export { pixelIcons };

// One 1 × 1 square per lit pixel, in the current text colour.
export function icon(name, { size = 16, title } = {}) {
  const rows = Object.prototype.hasOwnProperty.call(pixelIcons, name) ? pixelIcons[name] : null;
  const squares = [];
  if (rows) {
    rows.forEach((row, y) => {
      for (let x = 0; x < row.length; x++) if (row[x] === '#') squares.push(s('rect', { x, y, width: 1, height: 1 }));
    });
  }
  return s(
    'svg',
    {
      class: 'k-icon',
      viewBox: '0 0 16 16',
      width: size,
      height: size,
      fill: 'currentColor',
      'shape-rendering': 'crispEdges',
      'aria-hidden': title ? null : 'true',
      role: title ? 'img' : null,
      'aria-label': title ?? null,
    },
    squares,
  );
}

export function logo({ size = 40, word = false } = {}) {
  const badge = h(
    'span',
    { class: 'k-logo-badge', style: { width: `${size}px`, height: `${size}px`, fontSize: `${Math.round(size * 0.32)}px` }, 'aria-hidden': 'true' },
    'K',
  );
  return h('span', { class: 'k-logo', role: 'img', 'aria-label': 'Korvan' }, badge, word ? h('span', { class: 'k-logo-word' }, 'KORVAN') : null);
}
