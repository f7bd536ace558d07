// Contrast of two colours as WCAG 2 counts it, and the text colour that reads
// on a colour the page does not choose (a custom role's).

function channels(color) {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(String(color ?? '').trim());
  if (!m) return null;
  const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);
}

function luminance(rgb) {
  const [r, g, b] = rgb.map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// 1 to 21; null when either is no "#RGB" or "#RRGGBB" colour.
export function contrastRatio(a, b) {
  const x = channels(a);
  const y = channels(b);
  if (!x || !y) return null;
  const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
}

// Black or white, whichever stands further from the colour (at least 4.58:1
// either way); null for no colour.
export function textOn(color) {
  const black = contrastRatio(color, '#000000');
  if (black === null) return null;
  return black >= contrastRatio(color, '#FFFFFF') ? '#000000' : '#FFFFFF';
}

const hex = (rgb) => '#' + rgb.map((v) => Math.round(v * 255).toString(16).padStart(2, '0')).join('').toUpperCase();

// The colour itself when it reads at `min` or more on every ground, else the
// nearest shade of it that does: mixed toward black on light grounds and
// toward white on dark ones. A server's rank colours are chosen for one
// theme; names in them must read in all. null for no colour.
export function readable(color, grounds, min = 4.5) {
  const rgb = channels(color);
  if (!rgb) return null;
  const light = grounds.some((g) => luminance(channels(g)) > 0.4);
  const toward = light ? 0 : 1;
  for (let step = 0; step <= 20; step++) {
    const mixed = rgb.map((v) => v + (toward - v) * (step / 20));
    const out = hex(mixed);
    if (grounds.every((g) => contrastRatio(out, g) >= min)) return step === 0 ? color : out;
  }
  return light ? '#000000' : '#FFFFFF';
}
