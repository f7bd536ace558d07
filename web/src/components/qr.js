// Draws a QR code given as rows of "0" and "1" (made by the host).
import { s } from '../dom.js';

// quiet: the white margin in modules; the invite form keeps its narrow one.
export function qrImage(qr, { label, quiet = 2, background = false } = {}) {
  const size = Number(qr?.size) || 0;
  const rects = [];
  (qr?.rows ?? []).forEach((row, y) => {
    let x = 0;
    while (x < row.length) {
      if (row[x] !== '1') {
        x++;
        continue;
      }
      let end = x + 1;
      while (end < row.length && row[end] === '1') end++;
      rects.push(s('rect', { x, y, width: end - x, height: 1 }));
      x = end;
    }
  });
  const side = size + 2 * quiet;
  const back = background ? s('rect', { x: -quiet, y: -quiet, width: side, height: side, fill: '#fff' }) : null;
  return s(
    'svg',
    { class: 'k-qr', viewBox: `${-quiet} ${-quiet} ${side} ${side}`, fill: '#000', 'shape-rendering': 'crispEdges', role: 'img', 'aria-label': label ?? null },
    back,
    rects,
  );
}
