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
