#!/usr/bin/env node
// Checks the dictionaries and the page code:
// - the five dictionaries hold the same keys, exactly those of i18n/keys.txt;
// - the English texts of i18n/fixed-en.json, which the rest of the system
//   and its documents rely on, stay as they are there;
// - an entry has the same placeholders in every language;
// - texts carry no markup and no line breaks; ux_desc_commands is empty;
// - page code never builds markup from text or code from strings.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const LANGUAGES = ['en', 'nl', 'fr', 'es', 'pt'];
const FORBIDDEN = [
  [/\binnerHTML\b/, 'innerHTML'],
  [/\bouterHTML\b/, 'outerHTML'],
  [/\binsertAdjacentHTML\b/, 'insertAdjacentHTML'],
  [/\bdocument\s*\.\s*write(ln)?\b/, 'document.write'],
  [/(^|[^.\w$])eval\s*\(/, 'eval'],
  [/\bnew\s+Function\b/, 'new Function'],
];

// A tag (an HTML element's name), a comment or an entity; a command's
// argument such as "<n>" is text.
const MARKUP = /<\/?([A-Za-z][A-Za-z0-9]+|[abipqsu])[\s/>]|<!|&[#\w]+;/;

const placeholders = (text) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort().join(',');

export async function lintDictionaries(dicts, keyList, fixed = {}) {
  const problems = [];
  const known = new Set(keyList);
  const en = dicts.en;
  for (const key of known) if (en && !Object.prototype.hasOwnProperty.call(en, key)) problems.push(`keys.txt: ${key} is not in en`);
  for (const [key, text] of Object.entries(fixed)) {
    if (en && en[key] !== text) problems.push(`en: ${key} reads ${JSON.stringify(en[key])}, must read ${JSON.stringify(text)}`);
  }
  for (const code of LANGUAGES) {
    const d = dicts[code];
    if (!d) {
      problems.push(`${code}: dictionary missing`);
      continue;
    }
    for (const key of Object.keys(d)) {
      if (!known.has(key)) problems.push(`${code}: ${key} is not in keys.txt`);
      if (!Object.prototype.hasOwnProperty.call(en, key)) problems.push(`${code}: ${key} is not in en`);
      const text = d[key];
      if (typeof text !== 'string') {
        problems.push(`${code}: ${key} is not a text`);
        continue;
      }
      if (/[\r\n\u2028\u2029]/.test(text)) problems.push(`${code}: ${key} has a line break`);
      if (MARKUP.test(text)) problems.push(`${code}: ${key} has markup`);
      if (Object.prototype.hasOwnProperty.call(en, key) && placeholders(text) !== placeholders(en[key])) {
        problems.push(`${code}: ${key} has placeholders {${placeholders(text)}}, en has {${placeholders(en[key])}}`);
      }
    }
    for (const key of Object.keys(en)) {
      if (!Object.prototype.hasOwnProperty.call(d, key)) problems.push(`${code}: ${key} is missing`);
    }
    if (Object.prototype.hasOwnProperty.call(d, 'ux_desc_commands') && d.ux_desc_commands !== '') {
      problems.push(`${code}: ux_desc_commands must be empty`);
    }
  }
  return problems;
}

export function lintCode(files) {
  const problems = [];
  for (const [name, text] of files) {
    text.split('\n').forEach((line, i) => {
      const code = line.replace(/\/\/.*$/, '');
      for (const [re, what] of FORBIDDEN) if (re.test(code)) problems.push(`${name}:${i + 1}: ${what}`);
    });
  }
  return problems;
}

function pageSources(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...pageSources(p));
    else if (/\.(js|mjs)$/.test(entry.name)) out.push([path.relative(web, p), fs.readFileSync(p, 'utf8')]);
  }
  return out.sort((a, b) => (a[0] < b[0] ? -1 : 1));
}

async function main() {
  const keyList = fs.readFileSync(path.join(web, 'i18n', 'keys.txt'), 'utf8').split('\n').filter(Boolean);
  const fixed = JSON.parse(fs.readFileSync(path.join(web, 'i18n', 'fixed-en.json'), 'utf8'));
  const dicts = {};
  for (const code of LANGUAGES) {
    dicts[code] = (await import(pathToFileURL(path.join(web, 'src', 'i18n', `${code}.js`)).href)).default;
  }
  const problems = [...(await lintDictionaries(dicts, keyList, fixed)), ...lintCode(pageSources(path.join(web, 'src')))];
  for (const p of problems) console.error(p);
  if (problems.length) {
    console.error(`web-lint: ${problems.length} problem(s)`);
    process.exit(1);
  }
  console.log(`web-lint: ${Object.keys(dicts.en).length} keys in ${LANGUAGES.length} languages, page code clean`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) await main();
