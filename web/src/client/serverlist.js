// The public server list: cleaning what the list service sends, searching,
// sorting, the view mode and the page-wide list state.

const LIMITS = { id: 10, name: 40, description: 200, mode: 10, version: 20, lang: 5 };
export const REPORT_MIN = 10;
export const REPORT_MAX = 1000;
export const CONTACT_MAX = 200;
export const REFRESH_MS = 30000;

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/g;

const cleanText = (value, max) => (typeof value === 'string' ? value.replace(CONTROL, '') : '').slice(0, max);
const count = (value) => {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Number.isFinite(n) ? n : 0;
};

// Entries from the list body; a body without a servers array gives none.
export function cleanServers(body) {
  if (!body || !Array.isArray(body.servers)) return [];
  const out = [];
  for (const raw of body.servers) {
    if (!raw || typeof raw !== 'object') continue;
    const e = {};
    for (const [key, max] of Object.entries(LIMITS)) e[key] = cleanText(raw[key], max);
    e.lang = e.lang.toLowerCase();
    e.users = count(raw.users);
    e.max = count(raw.max);
    if (e.id.length === LIMITS.id) out.push(e);
  }
  return out;
}

// Fetches the list in a browser: {servers, error}.
export async function fetchServers(fetchFn, address) {
  let response;
  try {
    response = await fetchFn(address, { headers: { Accept: 'application/json' }, credentials: 'omit', referrerPolicy: 'no-referrer' });
  } catch {
    return { servers: [], error: 'offline' };
  }
  if (!response.ok) return { servers: [], error: 'HTTP ' + response.status };
  try {
    return { servers: cleanServers(await response.json()), error: null };
  } catch {
    return { servers: [], error: null };
  }
}

// Lower case without accents, so that "cafe" finds "Café".
export const fold = (text) => String(text ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();

export function matches(server, search) {
  const words = fold(search).split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const hay = fold(`${server.name} ${server.description} ${server.id}`);
  return words.every((w) => hay.includes(w));
}

export const isFull = (s) => s.max > 0 && s.users >= s.max;

// filters: {search, access "all"|"open"|"private", lang ("" = all), notFull}.
export function filterServers(servers, { search = '', access = 'all', lang = '', notFull = false } = {}) {
  return servers.filter(
    (s) =>
      matches(s, search) &&
      (access === 'all' || (access === 'open' ? s.mode === 'open' : s.mode !== 'open')) &&
      (lang === '' || s.lang === lang) &&
      !(notFull && isFull(s)),
  );
}

export const sortKeys = ['users', 'name', 'lang', 'access'];

// Choosing the current key flips its direction; a new key starts with its own.
export function nextSort(current, key) {
  if (current && current.key === key) return { key, desc: !current.desc };
  return { key, desc: key === 'users' || key === 'access' };
}

// Favourites (by relay id) first, then by the key, then by name and id.
export function sortServers(servers, { key = 'users', desc = true } = {}, favouriteIds = new Set(), language = 'en') {
  const collator = new Intl.Collator(language, { sensitivity: 'base', numeric: true });
  const value = {
    users: (s) => s.users,
    name: (s) => s.name,
    lang: (s) => s.lang,
    access: (s) => (s.mode === 'open' ? 1 : 0),
  }[key];
  const by = (a, b) => {
    const va = value(a);
    const vb = value(b);
    return typeof va === 'number' ? va - vb : collator.compare(va, vb);
  };
  return [...servers].sort((a, b) => {
    const fa = favouriteIds.has(a.id.toUpperCase()) ? 0 : 1;
    const fb = favouriteIds.has(b.id.toUpperCase()) ? 0 : 1;
    if (fa !== fb) return fa - fb;
    const c = by(a, b);
    if (c !== 0) return desc ? -c : c;
    return collator.compare(a.name, b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  });
}

export function viewMode(stored, count) {
  if (stored === 'cards' || stored === 'list') return stored;
  return count > 6 ? 'list' : 'cards';
}

export const reasonOk = (reason) => {
  const n = String(reason ?? '').trim().length;
  return n >= REPORT_MIN && n <= REPORT_MAX;
};

// Sends a report: null on success, else the error text.
export async function sendReport(fetchFn, address, { id, reason, contact = '', lang }) {
  const body = { id, reason: String(reason).trim() };
  const c = String(contact ?? '').trim();
  if (c !== '') body.contact = c.slice(0, CONTACT_MAX);
  // The reader's language goes with every report, so the list service can answer in it.
  if (typeof lang === 'string' && lang !== '') body.lang = lang;
  let response;
  try {
    response = await fetchFn(address + '/report', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(body),
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
    });
  } catch {
    return 'offline';
  }
  if (response.ok) return null;
  try {
    const answer = await response.json();
    if (answer && typeof answer.error === 'string' && answer.error !== '') return answer.error.slice(0, 40);
  } catch {
    // no readable body
  }
  return 'HTTP ' + response.status;
}

// The page-wide list state. load() answers {servers, error}; a failed refresh
// keeps an older list, only a first load puts the state into "error".
export function createListState({ cell, load, now }) {
  const state = {
    status: cell('loading'),
    servers: cell([]),
    error: cell(null),
    updated: cell(0),
    refreshing: cell(false),
  };
  let running = null;
  state.refresh = () => {
    if (running) return running;
    const ready = state.status.peek() === 'ready' || state.updated.peek() > 0;
    if (ready) state.refreshing.set(true);
    else state.status.set('loading');
    running = (async () => {
      let result;
      try {
        result = await load();
      } catch {
        result = { servers: [], error: 'offline' };
      }
      if (result && result.error == null && Array.isArray(result.servers)) {
        state.servers.set(result.servers);
        state.error.set(null);
        state.updated.set(now());
        state.status.set('ready');
      } else {
        const error = typeof result?.error === 'string' && result.error.startsWith('HTTP ') ? result.error : 'offline';
        state.error.set(error);
        if (!ready) state.status.set('error');
      }
      state.refreshing.set(false);
      running = null;
    })();
    return running;
  };
  return state;
}

// Refreshes now and every 30 s while the page is visible; coming back into
// view after 30 s or more refreshes at once and starts the 30 s over.
// listen(fn) calls fn when the page becomes visible; answers a stop function.
export function keepFresh(state, { clock, visible = () => true, listen = () => () => {} }) {
  let timer = null;
  const run = () => {
    clock.clearTimer(timer);
    if (visible()) state.refresh();
    timer = clock.setTimer(run, REFRESH_MS);
  };
  run();
  const unlisten = listen(() => {
    if (clock.now() - state.updated.peek() >= REFRESH_MS) run();
  });
  return () => {
    clock.clearTimer(timer);
    unlisten?.();
  };
}

// The page's visibility, for keepFresh.
export const pageVisible = () => globalThis.document?.visibilityState !== 'hidden';
export function onPageVisible(fn) {
  const doc = globalThis.document;
  if (!doc) return () => {};
  const handler = () => doc.visibilityState === 'visible' && fn();
  doc.addEventListener('visibilitychange', handler);
  return () => doc.removeEventListener('visibilitychange', handler);
}
