// The favourite star beside a server.
import { h } from '../dom.js';
import { cell, effect } from '../state.js';
import { translate as t } from '../i18n.js';
import { icon } from './icons.js';
import { readFavourites, toggleFavourite, writeFavourites } from '../favourites.js';

// Shared by every star of the page so that they all follow one list.
export const favourites = cell(readFavourites());

export function favouriteStar({ key, address, name }) {
  const isFav = () => favourites.get().some((f) => f.key === key);
  const button = h('button', {
    type: 'button',
    class: () => (isFav() ? 'k-star on' : 'k-star'),
    title: () => t(isFav() ? 'fav_remove' : 'fav_add'),
    'aria-pressed': () => String(isFav()),
    onClick: (e) => {
      e.stopPropagation();
      const next = toggleFavourite(favourites.peek(), key, address, name);
      favourites.set(next);
      writeFavourites(next);
    },
  });
  let shown = null;
  effect(() => {
    const next = icon(isFav() ? 'star' : 'star-o');
    if (shown) button.replaceChild(next, shown);
    else button.appendChild(next);
    shown = next;
  });
  return button;
}
