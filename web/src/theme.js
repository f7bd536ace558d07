// Theme choice: stored in local storage, applied as data-theme on the root
// element; the style sheets hold each theme's palette as custom properties.
import { cell } from './state.js';

export const themes = ['arcade', 'dark', 'light', 'system'];
// What text stands on in each theme (--void, --cabinet, --cabinet-2).
export const grounds = {
  arcade: ['#08080A', '#111015', '#1A1820'],
  dark: ['#0F0D14', '#17141F', '#211D2B'],
  light: ['#F4F1EA', '#FFFFFF', '#EFEBE3'],
};
export const windowColors = Object.fromEntries(Object.entries(grounds).map(([theme, [ground]]) => [theme, ground]));

// The theme shown, for what draws colours of its own.
const shown = cell('dark');
export const shownTheme = () => shown.get();

const STORAGE_KEY = 'korvan.theme';

function readStored() {
  try {
    const v = globalThis.localStorage?.getItem(STORAGE_KEY);
    return themes.includes(v) ? v : 'system';
  } catch {
    return 'system';
  }
}

let choice = readStored();
let started = false;

function darkQuery() {
  try {
    return globalThis.matchMedia ? globalThis.matchMedia('(prefers-color-scheme: dark)') : null;
  } catch {
    return null;
  }
}

export function applied(theme = choice) {
  if (theme !== 'system') return theme;
  const q = darkQuery();
  // Without the query the page stays dark.
  return q && q.media !== 'not all' && !q.matches ? 'light' : 'dark';
}

export function apply() {
  const doc = globalThis.document;
  if (!doc) return;
  const theme = applied();
  shown.set(theme);
  doc.documentElement.setAttribute('data-theme', theme);
  let meta = doc.querySelector('meta[name="theme-color"]');
  if (!meta) {
    meta = doc.createElement('meta');
    meta.setAttribute('name', 'theme-color');
    doc.head.appendChild(meta);
  }
  meta.setAttribute('content', windowColors[theme]);
}

export function init() {
  apply();
  if (started) return;
  started = true;
  const q = darkQuery();
  q?.addEventListener?.('change', () => {
    if (choice === 'system') apply();
  });
  globalThis.addEventListener?.('storage', (e) => {
    if (e.key === STORAGE_KEY || e.key === null) {
      choice = readStored();
      apply();
    }
  });
}

export function getTheme() {
  return choice;
}

export function setTheme(next) {
  choice = themes.includes(next) ? next : 'system';
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, choice);
  } catch {
    // the choice still holds until the page closes
  }
  apply();
}
