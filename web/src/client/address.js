// Server addresses as the user gives them: web links, app links and plain text.

const RELAY_LINK = /^korvan:\/\/relay\/([a-z2-7]+)/i;
const APP_LINK = /^korvan:\/\/([^/?]*)/i;

function param(text, name) {
  const m = new RegExp('(?:^|[#&])' + name + '=([^&]*)').exec(text);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return m[1];
  }
}

// The short form of an app link: "relay:" and the id, or the host; else null.
function appShort(text) {
  const relay = RELAY_LINK.exec(text);
  if (relay) return 'relay:' + relay[1].toUpperCase();
  const app = APP_LINK.exec(text);
  if (app && app[1] !== '') return app[1];
  return null;
}

// The address shown while connecting.
export function displayAddress(text) {
  const t = String(text ?? '');
  const a = param(t, 'a');
  if (a !== null) return a;
  return appShort(t) ?? t.trim();
}

// A link without its one-time invite code: the first "i" parameter after "#"
// or "&" goes with its "&", and a "#" or "&" left at the end goes too.
export function withoutInvite(text) {
  let t = String(text ?? '');
  const m = /[#&]i=[^&]*&?/.exec(t);
  if (m) t = t.slice(0, m.index + 1) + t.slice(m.index + m[0].length);
  return t.replace(/[#&]$/, '');
}

// The address kept as the retry target after a login.
export function retryAddress(text) {
  const t = String(text ?? '');
  if (/^korvan:\/\//i.test(t)) return appShort(t) ?? t;
  return withoutInvite(t);
}

const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// The "k" parameter of an invite link: of the fragment, or of an app link's query.
function linkKey(text) {
  const t = String(text ?? '').trim();
  const part = /^korvan:\/\//i.test(t) ? t.slice(t.indexOf('?') + 1 || t.length) : t.slice(t.indexOf('#') + 1 || t.length);
  const m = /(?:^|&)k=([^&]*)/.exec(part);
  return m ? m[1] : null;
}

// A link that carries a server: an app link that is not a relay link, or a web
// link whose fragment names an address.
export function isServerLink(text) {
  const t = String(text ?? '').trim();
  if (/^korvan:\/\//i.test(t)) return !/^korvan:\/\/relay\//i.test(t);
  const hash = t.indexOf('#');
  return hash >= 0 && /(?:^|&)a=/.test(t.slice(hash + 1));
}

// The relay id of a link's server key: SHA-256 of the 32-byte key, its first
// 7 bytes in Base32, 10 characters; null when the link has no usable key.
export async function relayIdOfLink(text, subtle = globalThis.crypto.subtle) {
  const k = linkKey(text);
  if (!k) return null;
  let bytes;
  try {
    const b64 = decodeURIComponent(k).replace(/-/g, '+').replace(/_/g, '/');
    bytes = Uint8Array.from(atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4)), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
  if (bytes.length !== 32) return null;
  const hash = new Uint8Array(await subtle.digest('SHA-256', bytes));
  let bits = 0;
  let value = 0;
  let out = '';
  for (const byte of hash.slice(0, 7)) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  return out.slice(0, 10);
}

// What the connect card does for a chosen private server: {error} or {connect: [address, password, remember, useSaved]}.
export async function joinPrivate(id, field, { remember, saved }) {
  const text = String(field ?? '');
  if (isServerLink(text)) {
    const got = await relayIdOfLink(text);
    if (got === null) return { error: 'pj_noKey' };
    if (got !== id.toUpperCase()) return { error: 'pj_keyMismatch' };
    return { connect: [text.trim(), '', false, false] };
  }
  if (text === '' && !saved) return { error: 'pj_empty' };
  return { connect: ['relay:' + id, text, remember, saved && text === ''] };
}
