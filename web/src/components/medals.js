// Medal icons: 10 × 10 bitmaps of colour letters, drawn as runs of one colour.
import { h, s } from '../dom.js';
import { translate as t } from '../i18n.js';
import { medalBitmaps } from './icon-data.js';

export const medalIconNames = ['trophy', 'star', 'medal', 'crown', 'heart', 'flag', 'sword', 'shield', 'controller', 'rocket', 'fire', 'skull'];
export const MAX_MEDALS = 24;
export const MAX_MEDAL_TEXT = 40;
export const SHOWN_MEDALS = 3;

export const medalPalette = {
  y: '#FFD23F', o: '#E9A739', r: '#FF3E5F', p: '#FF3EA5', b: '#4FC3F7', d: '#2B6CB0',
  g: '#3CF07A', w: '#F4F4F8', s: '#C9CED6', k: '#2A2733', n: '#9C6B3C',
};

// Runs of equal letters per row: [x, y, length, colour].
export function medalRuns(name) {
  const rows = medalBitmaps[medalIconNames.includes(name) ? name : 'star'];
  const runs = [];
  rows.forEach((row, y) => {
    let x = 0;
    while (x < row.length) {
      const c = row[x];
      let end = x + 1;
      while (end < row.length && row[end] === c) end++;
      if (c !== '.' && medalPalette[c]) runs.push([x, y, end - x, medalPalette[c]]);
      x = end;
    }
  });
  return runs;
}

export function medalIcon(name, { size = 12, label } = {}) {
  const rects = medalRuns(name).map(([x, y, w, fill]) => s('rect', { x, y, width: w, height: 1, fill }));
  const svg = s(
    'svg',
    {
      class: 'k-icon k-medal',
      viewBox: '0 0 10 10',
      width: size,
      height: size,
      'shape-rendering': 'crispEdges',
      role: label ? 'img' : null,
      'aria-label': label ?? null,
      'aria-hidden': label ? null : 'true',
    },
    label ? s('title', null, label) : null,
    rects,
  );
  return svg;
}

// The last three medals beside a name, then "+n" for the rest.
export function medalStrip(medals, { size = 12 } = {}) {
  const list = Array.isArray(medals) ? medals : [];
  const shown = list.slice(-SHOWN_MEDALS);
  const rest = list.length - shown.length;
  return h(
    'span',
    { class: 'k-medals' },
    shown.map((m) => medalIcon(m.icon, { size, label: m.event ? `${m.title} (${m.event})` : m.title })),
    rest > 0 ? h('span', { class: 'k-medal-more' }, () => t('medal_more', { n: rest })) : null,
  );
}

// Day, short month and year in the page language; the ISO date when that fails.
export function medalDate(unixSeconds, language) {
  const d = new Date(Number(unixSeconds) * 1000);
  try {
    return new Intl.DateTimeFormat(language, { day: 'numeric', month: 'short', year: 'numeric' }).format(d);
  } catch {
    return Number.isFinite(d.getTime()) ? d.toISOString().slice(0, 10) : '';
  }
}
