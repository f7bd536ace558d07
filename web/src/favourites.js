// Favourite servers, kept in local storage in the user's order.

const STORAGE_KEY = 'korvan.favourites';

export function favouriteKey(address) {
  const text = String(address ?? '').trim();
  const relay = /^relay:([A-Za-z0-9]{10})$/i.exec(text);
  if (relay) return relay[1].toUpperCase();
  const hash = text.indexOf('#');
  if (hash >= 0) {
    const k = new URLSearchParams(text.slice(hash + 1)).get('k');
    if (k) return 'k:' + k;
  }
  return text.toLowerCase();
}

export function readFavourites(storage = globalThis.localStorage) {
  try {
    const list = JSON.parse(storage.getItem(STORAGE_KEY) ?? '[]');
    if (!Array.isArray(list)) return [];
    return list
      .filter((f) => f && typeof f.key === 'string' && f.key !== '' && typeof f.address === 'string' && f.address !== '')
      .map((f) => ({ key: f.key, address: f.address, name: typeof f.name === 'string' ? f.name : '' }));
  } catch {
    return [];
  }
}

export function writeFavourites(list, storage = globalThis.localStorage) {
  try {
    storage.setItem(STORAGE_KEY, JSON.stringify(list));
  } catch {
    // kept in memory only
  }
}

export function toggleFavourite(list, key, address, name) {
  return list.some((f) => f.key === key) ? list.filter((f) => f.key !== key) : [...list, { key, address, name }];
}

// Favourites follow the recent list: a matching entry gives its address and server name.
export function followRecent(list, recent) {
  let changed = false;
  const next = list.map((f) => {
    const r = recent.find((e) => favouriteKey(e.address) === f.key);
    if (!r) return f;
    const name = r.server_name ? r.server_name : f.name;
    if (r.address === f.address && name === f.name) return f;
    changed = true;
    return { ...f, address: r.address, name };
  });
  return { list: next, changed };
}

export function orderByFavourites(entries, favourites, keyOfEntry = (e) => favouriteKey(e.address)) {
  const rank = new Map(favourites.map((f, i) => [f.key, i]));
  const fav = entries.filter((e) => rank.has(keyOfEntry(e))).sort((a, b) => rank.get(keyOfEntry(a)) - rank.get(keyOfEntry(b)));
  return [...fav, ...entries.filter((e) => !rank.has(keyOfEntry(e)))];
}
