// Page texts: one dictionary per language, looked up by key with a fallback
// to English and then to the key itself.
import { cell } from './state.js';
import en from './i18n/en.js';
import nl from './i18n/nl.js';
import fr from './i18n/fr.js';
import es from './i18n/es.js';
import pt from './i18n/pt.js';

export const dictionaries = { en, nl, fr, es, pt };

export const languageNames = [
  ['en', 'English'],
  ['nl', 'Nederlands'],
  ['fr', 'Français'],
  ['es', 'Español'],
  ['pt', 'Português'],
];

const language = cell('en');

const has = (dict, key) => Object.prototype.hasOwnProperty.call(dict, key);

export function currentLanguage() {
  return language.get();
}

export function translate(key, params = {}) {
  const code = language.get();
  const dict = dictionaries[code];
  let text;
  if (has(dict, key)) text = dict[key];
  else if (has(en, key)) text = en[key];
  else text = key;
  return text.replace(/\{(\w+)\}/g, (_, name) =>
    params !== null && Object.prototype.hasOwnProperty.call(params, name) && params[name] !== undefined && params[name] !== null
      ? String(params[name])
      : '',
  );
}

// navigatorLanguage is only handed in by tests; the page reads the browser.
export function setLanguage(code, navigatorLanguage = globalThis.navigator?.language) {
  let next = typeof code === 'string' ? code : '';
  if (next === '') next = (typeof navigatorLanguage === 'string' && navigatorLanguage !== '' ? navigatorLanguage : 'en').slice(0, 2).toLowerCase();
  if (!has(dictionaries, next)) next = 'en';
  language.set(next);
  globalThis.document?.documentElement.setAttribute('lang', next);
  return next;
}

// Codes from the host become keys of a family: the prefix and the code as sent.
export const codeKey = (prefix, code) => prefix + code;
