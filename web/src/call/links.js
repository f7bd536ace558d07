// Web addresses inside a chat line. Only http and https are ever linked; the
// page opens them through the host, never by navigating itself.
const ADDRESS = /https?:\/\/[^\s<>"']+/gi;
const TRAILING = /[.,;:!?)\]]+$/;

// The line as parts: { text } and { url } in order.
export function linkParts(line) {
  const text = String(line ?? '');
  const parts = [];
  let at = 0;
  for (const m of text.matchAll(ADDRESS)) {
    const url = m[0].replace(TRAILING, '');
    if (!/^https?:\/\/./i.test(url)) continue;
    if (m.index > at) parts.push({ text: text.slice(at, m.index) });
    parts.push({ url });
    at = m.index + url.length;
  }
  if (at < text.length) parts.push({ text: text.slice(at) });
  return parts;
}

// Only what linkParts made may be opened.
export const openable = (url) => /^https?:\/\/[^\s<>"']+$/i.test(String(url ?? ''));
