// Chat history per server, kept by the host as one JSON text that only the
// page reads: batched saves, 300 lines a key and a cap on the text's size.

export const MAX_ENTRIES = 300;
export const MAX_TEXT = 6 * 1024 * 1024;
export const SAVE_DELAY_MS = 1500;
export const IMAGE_SIDE = 320;
export const IMAGE_QUALITY = 0.75;

const empty = () => ({ v: 1, channels: {} });

// Drops images oldest first, then, when the text lines alone are too long,
// the oldest lines of all keys, until the document's text fits in max.
// Sizes are worked out once from the parts, not by writing the text again.
export function shrink(doc, max = MAX_TEXT) {
  let size = JSON.stringify(doc).length;
  if (size <= max) return size;
  const all = [];
  for (const [key, list] of Object.entries(doc.channels)) for (const entry of list) all.push({ key, entry });
  all.sort((a, b) => (a.entry.at ?? 0) - (b.entry.at ?? 0));
  for (const { entry } of all) {
    if (size <= max) break;
    if (entry.image == null) continue;
    size -= JSON.stringify(entry.image).length - 4; // "null" stays
    entry.image = null;
  }
  if (size <= max) return size;
  const left = new Map(Object.entries(doc.channels).map(([k, list]) => [k, list.length]));
  const dropped = new Map();
  let keys = left.size;
  for (const { key } of all) {
    if (size <= max) break;
    const n = left.get(key);
    // The front of the key's array goes, so that the arrays stay whole at their ends.
    const front = doc.channels[key][dropped.get(key) ?? 0];
    size -= JSON.stringify(front).length + (n > 1 ? 1 : 0);
    left.set(key, n - 1);
    dropped.set(key, (dropped.get(key) ?? 0) + 1);
    if (n === 1) {
      size -= JSON.stringify(key).length + 3 + (keys > 1 ? 1 : 0); // "key":[] and its comma
      keys--;
    }
  }
  // Entries of a key are oldest first, so the dropped ones lead each array.
  for (const [key, n] of dropped) {
    const rest = doc.channels[key].slice(n);
    if (rest.length === 0) delete doc.channels[key];
    else doc.channels[key] = rest;
  }
  return size;
}

// The scaled size of an image: its longer side at most 320, each side at least 1.
export function reducedSize(width, height) {
  const scale = Math.min(1, IMAGE_SIDE / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// env: request (the bridge call), clock {setTimer, clearTimer}, codec
// {decode(mime, data) -> picture with width and height, encode(picture,
// width, height, quality) -> Base64 JPEG}.
export function createHistory({ request, clock, codec }) {
  let server = null;
  let doc = empty();
  let timer = null;

  function stopTimer() {
    if (timer !== null) clock.clearTimer(timer);
    timer = null;
  }

  function saveNow() {
    stopTimer();
    if (server === null) return;
    shrink(doc);
    request('history_save', { server, data: JSON.stringify(doc) }).catch(() => {});
  }

  async function load(name, keep) {
    saveNow();
    server = keep ? name : null;
    doc = empty();
    if (server === null) return {};
    const asked = server;
    try {
      const text = await request('history_load', { server: asked });
      if (typeof text === 'string') {
        const parsed = JSON.parse(text);
        if (parsed && parsed.v === 1 && parsed.channels && typeof parsed.channels === 'object' && !Array.isArray(parsed.channels) && server === asked) {
          doc = { v: 1, channels: parsed.channels };
        }
      }
    } catch {
      // unreadable or missing: start empty
    }
    return structuredClone(doc.channels);
  }

  function add(key, entry) {
    if (server === null || !key) return;
    const list = Array.isArray(doc.channels[key]) ? doc.channels[key] : (doc.channels[key] = []);
    list.push(entry);
    if (list.length > MAX_ENTRIES) list.splice(0, list.length - MAX_ENTRIES);
    if (timer === null) timer = clock.setTimer(saveNow, SAVE_DELAY_MS);
  }

  async function reduce(image) {
    try {
      const picture = await codec.decode(image.mime, image.data);
      const { width, height } = reducedSize(picture.width, picture.height);
      const data = await codec.encode(picture, width, height, IMAGE_QUALITY);
      if (typeof data !== 'string' || data === '') return null;
      return { mime: 'image/jpeg', data, width, height };
    } catch {
      return null;
    }
  }

  function drop() {
    stopTimer();
    server = null;
    doc = empty();
  }

  function clear() {
    stopTimer();
    doc = empty();
    return request('history_clear').catch(() => {});
  }

  return { load, add, reduce, drop, clear, saveNow, get server() { return server; } };
}

// The page's codec: a canvas decodes and redraws the image as JPEG.
export const canvasCodec = {
  async decode(mime, data) {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    return createImageBitmap(new Blob([bytes], { type: mime }));
  },
  async encode(picture, width, height, quality) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    canvas.getContext('2d').drawImage(picture, 0, 0, width, height);
    const url = canvas.toDataURL('image/jpeg', quality);
    return url.slice(url.indexOf(',') + 1);
  },
};
