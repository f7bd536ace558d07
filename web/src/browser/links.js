// The texts a guest brings to the page: web links (the server's address, key
// and certificate attestations in the fragment) and relay ids.

export { withoutInvite } from '../client/address.js';

export const DEFAULT_RTC_PORT = 33700;

// Base64 of either alphabet, padding optional; null when it does not decode.
export function base64Bytes(text) {
  const t = String(text).replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '');
  if (!/^[A-Za-z0-9+/]*$/.test(t) || t.length % 4 === 1) return null;
  try {
    return Uint8Array.from(atob(t + '='.repeat((4 - (t.length % 4)) % 4)), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

// The fragment's parameters, read by hand: a standard Base64 "+" must stay a
// plus, where URLSearchParams would make it a blank.
function fragmentParams(text) {
  const hash = text.indexOf('#');
  const params = new Map();
  for (const part of (hash >= 0 ? text.slice(hash + 1) : text).split('&')) {
    const eq = part.indexOf('=');
    if (eq <= 0) continue;
    const name = part.slice(0, eq);
    if (params.has(name)) continue;
    let value = part.slice(eq + 1);
    try {
      value = decodeURIComponent(value);
    } catch {
      // kept as written
    }
    params.set(name, value);
  }
  return params;
}

// `text` with the fragment's parameters in `values` set: the others stay as
// written, since a re-encoding would turn the ":" of `a` and the "+" or "/"
// of a key into escapes that other clients and the favourites compare.
export function withFragmentParams(text, values) {
  const hash = text.indexOf('#');
  const head = hash >= 0 ? text.slice(0, hash) : '';
  const parts = (hash >= 0 ? text.slice(hash + 1) : text).split('&').filter(Boolean);
  const left = new Map(Object.entries(values));
  const out = parts.map((part) => {
    const eq = part.indexOf('=');
    const name = eq > 0 ? part.slice(0, eq) : null;
    if (name === null || !left.has(name)) return part;
    const value = left.get(name);
    left.delete(name);
    return `${name}=${encodeURIComponent(value)}`;
  });
  for (const [name, value] of left) out.push(`${name}=${encodeURIComponent(value)}`);
  return `${head}#${out.join('&')}`;
}

function port(value) {
  const q = Number(value);
  return Number.isInteger(q) && q > 0 && q < 65536 ? q : DEFAULT_RTC_PORT;
}

// A web link as {a, k, h, t, s, i, q, rtc: {h, t, s} or null}, byte fields as
// bytes; null when a required parameter is missing or does not decode.
export function parseInvite(text) {
  const p = fragmentParams(String(text ?? ''));
  for (const name of ['a', 'k', 'h', 't', 's']) if (!p.has(name)) return null;
  const k = base64Bytes(p.get('k'));
  const h = base64Bytes(p.get('h'));
  const s = base64Bytes(p.get('s'));
  if (!k || !h || !s) return null;
  let rtc = null;
  if (p.has('r') && p.has('rt') && p.has('rs')) {
    const rh = base64Bytes(p.get('r'));
    const rs = base64Bytes(p.get('rs'));
    if (!rh || !rs) return null;
    rtc = { h: rh, t: Number(p.get('rt')), s: rs };
  }
  return { a: p.get('a'), k, h, t: Number(p.get('t')), s, i: p.get('i') ?? '', q: port(p.get('q')), rtc };
}

// The address of the server's WebRTC endpoint: only an IP literal host of
// the WebTransport address `a`, with the WebRTC port; a host name gives none.
export function directAddress(a, q) {
  // A bracketed IPv6 address without a port has its last colon inside.
  const colon = a.endsWith(']') ? -1 : a.lastIndexOf(':');
  const host = colon > 0 ? a.slice(0, colon) : a;
  const ipv4 = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
  const ipv6 = /^\[[0-9A-Fa-f:.]+\]$/.test(host);
  if (!ipv4 && !ipv6) return null;
  return `${host}:${port(q)}`;
}

// The id of "relay:" and ten Base32 characters, in any case; else null.
export function relayId(text) {
  const m = /^relay:([a-z2-7]{10})$/i.exec(String(text ?? '').trim());
  return m ? m[1].toUpperCase() : null;
}
