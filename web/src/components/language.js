// The language chooser: the current code in capitals, opening the five languages.
import { h } from '../dom.js';
import { currentLanguage, languageNames, translate as t } from '../i18n.js';
import { openMenu } from './menu.js';

// onPick(code) stores the choice (the client store sends "set_language").
export function languageChooser({ onPick }) {
  const button = h(
    'button',
    {
      type: 'button',
      class: 'k-button k-lang',
      'aria-haspopup': 'menu',
      title: () => t('language'),
      onClick: () => {
        const r = button.getBoundingClientRect();
        openMenu({
          x: r.left,
          y: r.bottom + 4,
          items: languageNames.map(([code, name]) => ({
            label: `${code.toUpperCase()}  ${name}`,
            current: code === currentLanguage(),
            action: () => onPick(code),
          })),
          close: () => button.focus({ preventScroll: true }),
        });
      },
    },
    () => currentLanguage().toUpperCase(),
  );
  return button;
}
