// Opening a server in the installed app from a browser: the stored choice,
// the fragment that brings a reload back to the attempt, and the attempt.

export const MISSING_MS = 2000;
export const OPENED_WITHIN_MS = 20000;
const CHOICE_KEY = 'korvan.openWith';
const APP_PORT = 33700;

export function readChoice(storage) {
  try {
    return storage?.getItem(CHOICE_KEY) === 'app' ? 'app' : 'browser';
  } catch {
    return 'browser';
  }
}

export function writeChoice(storage, how) {
  try {
    storage?.setItem(CHOICE_KEY, how);
  } catch {
    // kept for this page only
  }
}

function params(fragment) {
  const out = new Map();
  for (const part of String(fragment ?? '').replace(/^#/, '').split('&')) {
    const eq = part.indexOf('=');
    if (eq <= 0) continue;
    const name = part.slice(0, eq);
    if (out.has(name)) continue;
    let value = part.slice(eq + 1);
    try {
      value = decodeURIComponent(value);
    } catch {
      // kept as written
    }
    out.set(name, value);
  }
  return out;
}

export const openFragment = (link, back) => '#open=' + encodeURIComponent(link) + '&back=' + encodeURIComponent(back ?? '');

// {link, back} of an "#open=" fragment that carries an app link, else null.
export function readOpenFragment(fragment) {
  if (!String(fragment ?? '').replace(/^#/, '').startsWith('open=')) return null;
  const p = params(fragment);
  const link = p.get('open') ?? '';
  if (!/^korvan:\/\//i.test(link)) return null;
  return { link, back: p.get('back') ?? '' };
}

// The app link of a web link fragment with an invite: host of "a", port "q".
export function appLinkOf(fragment) {
  const p = params(fragment);
  const a = p.get('a');
  const k = p.get('k');
  const i = p.get('i');
  if (!a || !k || !i) return null;
  const colon = a.lastIndexOf(':');
  const host = colon > 0 ? a.slice(0, colon) : a;
  const q = Number(p.get('q'));
  const port = Number.isInteger(q) && q > 0 && q < 65536 ? q : APP_PORT;
  return `korvan://${host}:${port}/?k=${encodeURIComponent(k)}&i=${encodeURIComponent(i)}`;
}

// One attempt: "trying" at once, "missing" after 2 s unless the page lost its
// focus (or was hidden) within 20 s of the attempt while it had focus before,
// which means the app took over: "opened".
export function tryApp({ clock, state, navigate, hadFocus }) {
  const started = clock.now();
  state.set('trying');
  const timer = clock.setTimer(() => {
    if (state.peek() === 'trying') state.set('missing');
  }, MISSING_MS);
  navigate();
  return {
    left() {
      if (hadFocus && clock.now() - started <= OPENED_WITHIN_MS && state.peek() !== 'opened') state.set('opened');
    },
    stop: () => clock.clearTimer(timer),
  };
}
