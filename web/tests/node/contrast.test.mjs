import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { contrastRatio, textOn, readable } from '../../src/contrast.js';
import { grounds as themeGrounds } from '../../src/theme.js';

// The colour variables of each theme as the style sheet sets them (a theme
// takes the arcade defaults it does not set itself).
function themes() {
  const css = fs.readFileSync(new URL('../../src/styles/entry.css', import.meta.url), 'utf8');
  const blocks = {};
  for (const [, theme = 'arcade', body] of css.matchAll(/:root(?:\[data-theme="(\w+)"\])?\s*\{([^}]*)\}/g))
    for (const [, name, value] of body.matchAll(/--([\w-]+):\s*(#[0-9A-Fa-f]{6})\s*;/g))
      (blocks[theme] ??= {})[name] = value;
  const arcade = blocks.arcade;
  return Object.fromEntries(Object.entries(blocks).map(([name, vars]) => [name, { ...arcade, ...vars }]));
}

// Every colour the page writes text in, on every ground text stands on.
const texts = ['text', 'muted', 'dim', 'amber', 'orange', 'yellow', 'green', 'matrix', 'blue', 'pink', 'purple'];
const grounds = ['void', 'cabinet', 'cabinet-2'];

test('text meets 4.5:1 on every ground of every theme, and so does text on the accent', () => {
  const all = themes();
  assert.deepEqual(Object.keys(all).sort(), ['arcade', 'dark', 'light']);
  const low = [];
  for (const [theme, v] of Object.entries(all)) {
    for (const fg of texts)
      for (const bg of grounds) {
        const r = contrastRatio(v[fg], v[bg]);
        if (!(r >= 4.5)) low.push(`${theme}: ${fg} on ${bg} ${r?.toFixed(2)}`);
      }
    const accent = contrastRatio(v['on-accent'], v.amber);
    if (!(accent >= 4.5)) low.push(`${theme}: on-accent on amber ${accent?.toFixed(2)}`);
  }
  assert.deepEqual(low, []);
});

test('a role colour gets black or white text, whichever reads at 4.5:1 or more', () => {
  const cases = [
    ['#FFFFFF', '#000000'],
    ['#FFFF00', '#000000'],
    ['#e9a739', '#000000'],
    ['#777777', '#000000'],
    ['#595959', '#FFFFFF'],
    ['#1F6FB8', '#FFFFFF'],
    ['#000', '#FFFFFF'],
    ['#F0F', '#000000'],
  ];
  for (const [color, text] of cases) {
    assert.equal(textOn(color), text, color);
    assert.ok(contrastRatio(color, text) >= 4.5, color);
  }
  for (const none of [undefined, null, '', 'red', '#12345', '#GGGGGG']) assert.equal(textOn(none), null, String(none));
  assert.equal(contrastRatio('#FFFFFF', '#000000'), 21);
});

test('names in rank colours read at 4.5:1 on every ground of every theme, in their own colour where it already does', () => {
  const all = themes();
  // What the page shades against is what the style sheet paints.
  for (const [theme, list] of Object.entries(themeGrounds)) assert.deepEqual(list, grounds.map((g) => all[theme][g]), theme);
  // The default ranks, an AI colour, and colours a server may pick.
  const colors = ['#9F9BA8', '#4FC3F7', '#FFB000', '#FF3EA5', '#7FDBFF', '#FFFFFF', '#FFFF00', '#000000', '#1A1A66', '#777777'];
  const low = [];
  for (const [theme, list] of Object.entries(themeGrounds)) {
    for (const c of colors) {
      const shown = readable(c, list);
      const worst = Math.min(...list.map((g) => contrastRatio(shown, g)));
      if (!(worst >= 4.5)) low.push(`${theme}: ${c} as ${shown} ${worst.toFixed(2)}`);
      if (Math.min(...list.map((g) => contrastRatio(c, g))) >= 4.5) assert.equal(shown, c, `${theme}: ${c} reads as it is`);
    }
  }
  assert.deepEqual(low, []);
  assert.equal(readable('nope', themeGrounds.light), null);
});
