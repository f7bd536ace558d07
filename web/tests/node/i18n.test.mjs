import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dictionaries, setLanguage, translate } from '../../src/i18n.js';

test('translate: current language, then English, then the key; placeholders filled or gone', () => {
  // Fixture entries: one only in English, one empty in Dutch.
  dictionaries.en.__only_en = 'English only';
  dictionaries.en.__empty_nl = 'not this';
  dictionaries.nl.__empty_nl = '';
  dictionaries.en.floor_addHere ??= 'Add here (column {x}, row {y})';
  try {
    const cases = [
      ['nl', 'theme_dark', {}, 'Donker'],
      ['fr', 'inv_times', { n: 5 }, '5 utilisation(s)'],
      ['nl', '__only_en', {}, 'English only'],
      ['nl', '__empty_nl', {}, ''],
      ['en', 'no_such_key', {}, 'no_such_key'],
      ['en', 'floor_addHere', { x: 3, y: 1 }, 'Add here (column 3, row 1)'],
      ['en', 'floor_addHere', undefined, 'Add here (column , row )'],
      ['en', 'medal_full', { name: 'Ada' }, 'Ada already has  medals.'],
      ['es', 'medal_giveTitle', { name: '{n}' }, 'Medalla para {n}'],
    ];
    for (const [lang, key, params, want] of cases) {
      setLanguage(lang);
      assert.equal(translate(key, params), want, `${lang} ${key}`);
    }
  } finally {
    delete dictionaries.en.__only_en;
    delete dictionaries.en.__empty_nl;
    delete dictionaries.nl.__empty_nl;
    setLanguage('en');
  }
});

test('setLanguage: a code, or the browser language cut to two letters, else English', () => {
  const cases = [
    ['', 'pt-BR', 'pt'],
    ['', 'de-DE', 'en'],
    ['', 'NL', 'nl'],
    ['', undefined, 'en'],
    ['', '', 'en'],
    ['fr', 'nl-NL', 'fr'],
    ['xx', 'nl', 'en'],
  ];
  for (const [code, browser, want] of cases) {
    assert.equal(setLanguage(code, browser), want, `${JSON.stringify(code)} with ${browser}`);
  }
  setLanguage('en');
});

test('the message that asks a browser guest for the link names where the host finds it, in every language', () => {
  for (const [lang, d] of Object.entries(dictionaries)) {
    const text = d.end_web_link_needed;
    // The desktop's hosting panel and its link, by the labels that language shows.
    for (const label of [d.host, d.hostWeb]) assert.ok(text.includes(label), `${lang}: "${label}" in ${text}`);
    // The server program's console prints the same link as "Browser link: …".
    assert.ok(text.includes('korvan-server') && text.includes('Browser link'), `${lang}: ${text}`);
  }
});
