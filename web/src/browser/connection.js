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

// `fingerprintOf(key bytes)` gives the 32-character fingerprint; a relay id
// is its first ten characters.
const SHORT = 10;

function sameBytes(a, b) {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// Pins the key that the broker joined under "relay:" + id. First contact is
// pinned unasked, since the id is the key's short fingerprint; but the id
// holds only 50 bits, so another key under a pinned id is refused as it is
// for a web link. Returns the new "korvan.known" or the key change.
export function pinRelay(known, id, fingerprint) {
  const address = 'relay:' + id;
  const expected = known[address];
  if (expected !== undefined && expected !== fingerprint) return { keyChanged: { address, expected, actual: fingerprint } };
  return { known: { ...known, [address]: fingerprint } };
}

// The "korvan.direct" after a session over a relay id told of the link
// `text`: kept only for the very key the session runs with (which the id
// was checked against), else null for no change.
export function learnDirectLink(direct, id, text, parse, serverKey) {
  const link = id === null ? null : parse(text);
  if (link === null || !sameBytes(link.k, serverKey)) return null;
  return { ...direct, [id]: text };
}

// The stored direct link of a relay id, checked against the id's pin:
// {link} to try, {remove: true} when it must go unused, or null for none.
export function storedDirectLink(direct, known, id, parse, fingerprintOf) {
  const text = direct[id];
  if (typeof text !== 'string') return null;
  const link = parse(text);
  if (link === null) return { remove: true };
  const fingerprint = fingerprintOf(link.k);
  if (fingerprint.slice(0, SHORT) !== id || known['relay:' + id] !== fingerprint) return { remove: true };
  return { link };
}
