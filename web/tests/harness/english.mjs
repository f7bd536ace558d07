// What a page still shows in English after it was switched to Dutch.
import en from '../../src/i18n/en.js';
import nl from '../../src/i18n/nl.js';

// The English pieces that give a text away: the parts between placeholders
// of every entry whose Dutch differs, long enough not to be a name or unit;
// the choosers name each language in itself.
const NAMES = ['English', 'Nederlands', 'Français', 'Español', 'Português'];
const ENGLISH = [...new Set(Object.keys(en)
  .filter((k) => en[k] !== nl[k] && !NAMES.includes(en[k]))
  .flatMap((k) => en[k].split(/\{\w+\}/).map((p) => p.trim()))
  .filter((p) => p.length >= 5 && /[a-z]{3}/.test(p) && !Object.values(nl).some((d) => d.includes(p))))];

// Every text node and shown attribute of the page that holds one of them: a
// piece of several words anywhere, a single word as the whole text (so that
// a player's medal "Medal 1" is not taken for the word "Medal").
// `except`: a selector of what is English by design.
export function englishLeft(page, except = 'script') {
  return page.evaluate(([english, except]) => {
    const found = new Set();
    const check = (where, text) => {
      for (const p of english) if (p.includes(' ') ? text.includes(p) : text.trim() === p) found.add(`${where}: ${p}`);
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement?.closest(`script, style, pre, .k-chat-text, ${except}`)) continue;
      check('text', n.data);
    }
    for (const el of document.body.querySelectorAll('[title], [placeholder], [aria-label], [alt]')) {
      if (el.closest(except)) continue;
      for (const a of ['title', 'placeholder', 'aria-label', 'alt']) if (el.hasAttribute(a)) check(a, el.getAttribute(a));
    }
    return [...found].sort();
  }, [ENGLISH, except]);
}
