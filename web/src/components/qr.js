// Draws a QR code given as rows of "0" and "1" (made by the host).
import { s } from '../dom.js';

export function qrImage(qr, { label } = {}) {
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
  return s(
    'svg',
    { class: 'k-qr', viewBox: `-2 -2 ${size + 4} ${size + 4}`, fill: '#000', 'shape-rendering': 'crispEdges', role: 'img', 'aria-label': label ?? null },
    rects,
  );
}
