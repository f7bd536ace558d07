// Completing "@name" in the chat input, and the AI that an "@" cannot reach
// because it sits in another channel.
export const MAX_SUGGESTIONS = 6;
const TYPED = /@([\p{L}\p{N}_-]*)$/u;

// The mention being typed before the caret: { start, query } or null.
export function typedMention(before) {
  const m = TYPED.exec(String(before ?? ''));
  return m ? { start: m.index, query: m[1] } : null;
}

// People of the current channel other than me whose names begin with the
// query, the AI first, then by name.
export function suggestMentions(query, people) {
  const q = String(query ?? '').toLowerCase();
  return (people ?? [])
    .filter((u) => !u.me && String(u.name ?? '').toLowerCase().startsWith(q))
    .sort((a, b) => (a.bot === b.bot ? String(a.name).localeCompare(String(b.name), undefined, { sensitivity: 'base' }) : a.bot ? -1 : 1))
    .slice(0, MAX_SUGGESTIONS);
}

// The text with the mention at start..caret replaced, and the new caret.
export function insertMention(text, start, caret, name) {
  const put = `@${name} `;
  return { text: text.slice(0, start) + put + text.slice(caret), caret: start + put.length };
}

// The AIs named with "@" in the text that sit in a channel other than the current one.
export function aiElsewhere(text, view) {
  const lower = String(text ?? '').toLowerCase();
  const found = [];
  for (const ch of view?.channels ?? []) {
    if (ch.id === view.current) continue;
    for (const u of ch.users ?? []) {
      if (u.bot && lower.includes('@' + String(u.name).toLowerCase())) found.push({ name: u.name, channel: ch.name });
    }
  }
  return found;
}
