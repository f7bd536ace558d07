// The quote a reply carries: its sender and, for long lines, a cut text.
export const QUOTE_LIMIT = 300;
export const QUOTE_CUT = 299;

export function quoteOf(entry, translate) {
  const name = typeof entry?.from === 'string' && entry.from !== '' ? entry.from : '?';
  if (entry?.kind === 'image') return { name, text: translate('quoteImage') };
  const chars = [...String(entry?.text ?? '')];
  const text = chars.length > QUOTE_LIMIT ? chars.slice(0, QUOTE_CUT).join('') + '…' : chars.join('');
  return { name, text };
}
