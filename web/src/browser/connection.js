// The browser client's connection to one server: how it ends, as the page
// hears it.

// Every way of ending that the user has to act on counts as an error; only
// a refused trust question, a login elsewhere and a disconnect do not.
const NOT_ERRORS = new Set(['untrusted', 'replaced', 'disconnected']);

export function endedEvent(reason, detail = '') {
  return { type: 'ended', reason, detail, error: !NOT_ERRORS.has(reason) };
}

// The reason and detail of a transport that closed with `code` (null when it
// closed without one) and `reason`; `session` knows a replacement or a kick
// it was told about before the close.
export function closeEnding(session, code, reason = '') {
  if (session?.replaced || code === 5) return { reason: 'replaced', detail: '' };
  const kick = session?.kickReason;
  if (typeof kick === 'string') return { reason: 'kicked', detail: kick };
  const text = String(reason ?? '');
  const word = /\bkicked\b:?/.exec(text);
  if (code === 4 || word) return { reason: 'kicked', detail: word ? text.slice(word.index + word[0].length).trim() : '' };
  return { reason: 'lost', detail: code == null ? text : '' };
}
