// A custom role's name in its own colour: the colour is the ground and the
// text black or white, whichever reads on it, as a role colour may be anything.
import { h } from '../dom.js';
import { textOn, readable } from '../contrast.js';
import { grounds, shownTheme } from '../theme.js';

// A name or rank icon in a rank's colour, shaded where the theme needs it to
// read: for style: () => ({ color: rankColor(c) }).
export const rankColor = (color) => readable(color, grounds[shownTheme()] ?? grounds.dark) ?? '';

export function roleName({ name, color }) {
  const on = textOn(color);
  if (!on) return h('span', null, name);
  return h('span', { class: 'k-role-chip', style: { '--role-color': color, '--on-role': on } }, name);
}
