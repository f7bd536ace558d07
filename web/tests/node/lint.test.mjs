import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { lintCode, lintDictionaries } from '../../tools/lint.mjs';

const good = { a: 'A {n}', ux_desc_commands: '' };
const all = (over) => ({ en: good, nl: good, fr: good, es: good, pt: good, ...over });

test('the dictionary checks find each kind of fault', async () => {
  const keys = ['a', 'ux_desc_commands'];
  assert.deepEqual(await lintDictionaries(all(), keys), []);
  const cases = [
    [all({ nl: { ux_desc_commands: '' } }), 'nl: a is missing'],
    [all({ fr: { ...good, b: 'x' } }), 'fr: b is not in keys.txt'],
    [all({ es: { ...good, a: 'A {count}' } }), 'es: a has placeholders {count}, en has {n}'],
    [all({ pt: { ...good, a: 'A {n}\nB' } }), 'pt: a has a line break'],
    [all({ pt: { ...good, a: '<b>A</b> {n}' } }), 'pt: a has markup'],
    [all({ nl: { ...good, ux_desc_commands: 'Console' } }), 'nl: ux_desc_commands must be empty'],
    [all({ en: { ...good, a: 'A {n} &amp; B' } }), 'en: a has markup'],
  ];
  for (const [dicts, problem] of cases) assert.ok((await lintDictionaries(dicts, keys)).includes(problem), problem);
  // keys.txt is checked the other way too, and fixed English texts stay fixed.
  assert.deepEqual(await lintDictionaries(all(), [...keys, 'gone']), ['keys.txt: gone is not in en']);
  assert.deepEqual(await lintDictionaries(all(), keys, { a: 'A {n}' }), []);
  assert.deepEqual(await lintDictionaries(all(), keys, { a: 'B {n}' }), ['en: a reads "A {n}", must read "B {n}"']);
  // A command's argument in angle brackets is text, not markup.
  const port = { ...good, a: 'A {n}: korvan-server port <n>' };
  assert.deepEqual(await lintDictionaries(all({ en: port, nl: port, fr: port, es: port, pt: port }), keys), []);
});

test('the shipped dictionaries pass: every key of keys.txt in all five, the fixed English texts as they are', () => {
  const r = spawnSync(process.execPath, [fileURLToPath(new URL('../../tools/lint.mjs', import.meta.url))], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
});

test('the code check finds markup and code built from text, not names that merely contain them', () => {
  const bad = [
    'el.innerHTML = x;', 'el.outerHTML = x;', "el.insertAdjacentHTML('beforeend', x);",
    'document.write(x);', 'eval(x);', "const f = new Function('a', x);",
  ];
  for (const line of bad) assert.equal(lintCode([['f.js', line]]).length, 1, line);
  const fine = ['el.textContent = x; // innerHTML would be wrong here', 'retrieval(x);', 'medieval (x);'];
  for (const line of fine) assert.deepEqual(lintCode([['f.js', line]]), [], line);
});
