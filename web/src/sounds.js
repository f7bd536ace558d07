// Effect sounds, synthesised with WebAudio; each may be replaced by a short
// file of the user's own, kept in IndexedDB. Clock, audio and storage are
// handed in so that the rules can be checked without a browser.

export const soundNames = [
  'connected', 'disconnected', 'join', 'leave', 'moved', 'chat', 'private', 'mention',
  'off', 'on', 'error', 'warning', 'ko', 'kicked',
];

export const MAX_CUSTOM_BYTES = 1048576;
const MASTER_GAIN = 0.16;
const CUSTOM_GAIN = 0.6;
const REPEAT_MS = 250;

// Recipes: [kind, ...] with times in seconds from the sound's start.
// ['tone', wave, f0, f1, at, dur, peak] and ['noise', at, dur, peak, cutoff].
const tone = (wave, f0, f1, at, dur, peak) => ['tone', wave, f0, f1, at, dur, peak];
const noise = (at, dur, peak = 1, cutoff = 2400) => ['noise', at, dur, peak, cutoff];
const sq = (f, at, dur, peak) => tone('square', f, f, at, dur, peak);

export const recipes = {
  connected: [sq(523, 0, 0.07, 0.3), sq(659, 0.07, 0.07, 0.3), sq(784, 0.14, 0.07, 0.3), sq(1047, 0.21, 0.16, 0.3)],
  disconnected: [sq(784, 0, 0.09, 0.3), sq(659, 0.09, 0.09, 0.3), sq(523, 0.18, 0.09, 0.3), sq(392, 0.27, 0.2, 0.3)],
  join: [tone('triangle', 587, 587, 0, 0.07, 0.6), tone('triangle', 880, 880, 0.07, 0.11, 0.6)],
  leave: [tone('triangle', 880, 880, 0, 0.07, 0.5), tone('triangle', 587, 587, 0.07, 0.11, 0.5)],
  moved: [noise(0, 0.22, 0.25, 4000), tone('triangle', 300, 1200, 0, 0.2, 0.4)],
  off: [sq(520, 0, 0.04, 0.3), sq(330, 0.045, 0.05, 0.3)],
  on: [sq(330, 0, 0.04, 0.3), sq(520, 0.045, 0.05, 0.3)],
  chat: [tone('sine', 1319, 1319, 0, 0.18, 0.45), tone('sine', 1976, 1976, 0.06, 0.2, 0.25)],
  private: [
    tone('triangle', 740, 830, 0, 0.13, 0.55), tone('sine', 1480, 1660, 0, 0.13, 0.12),
    tone('triangle', 587, 494, 0.17, 0.24, 0.55), tone('sine', 1175, 988, 0.17, 0.24, 0.12),
  ],
  mention: [1047, 1319, 1568].flatMap((f, i) => [
    tone('sine', f, f, 0.08 * i, 0.16, 0.5), sq(2 * f, 0.08 * i, 0.05, 0.08),
  ]),
  error: [tone('square', 110, 104, 0, 0.14, 0.4), tone('square', 110, 98, 0.17, 0.2, 0.4)],
  warning: [0, 0.2, 0.4].flatMap((at) => [sq(988, at, 0.09, 0.3), sq(740, at + 0.1, 0.09, 0.3)]),
  ko: [
    noise(0, 0.14, 1, 3200), tone('sine', 160, 38, 0, 0.3, 1),
    tone('square', 660, 82, 0.08, 0.62, 0.45), noise(0.1, 0.3, 0.25, 900),
  ],
  kicked: [
    sq(784, 0, 0.14, 0.45), sq(659, 0.15, 0.14, 0.45), sq(523, 0.3, 0.14, 0.45), sq(392, 0.45, 0.24, 0.45),
    sq(440, 0.72, 0.1, 0.45), sq(494, 0.83, 0.1, 0.45), sq(262, 0.96, 0.5, 0.45),
    tone('triangle', 196, 196, 0, 0.42, 0.6), tone('triangle', 131, 131, 0.45, 0.48, 0.6),
    tone('triangle', 131, 65, 0.96, 0.54, 0.7),
  ],
  coin: [
    ...Array.from({ length: 14 }, (_, i) => sq(165 * 2 ** ((3 * i) / 12), 0.065 * i, 0.055, 0.5)),
    tone('triangle', 98, 392, 0, 0.95, 0.7),
  ],
};

const unlimited = new Set(['ko', 'kicked']);

function playTone(ctx, out, [, wave, f0, f1, at, dur, peak], t0) {
  const start = t0 + at;
  const osc = ctx.createOscillator();
  osc.type = wave;
  osc.frequency.setValueAtTime(f0, start);
  if (f1 !== f0) osc.frequency.exponentialRampToValueAtTime(Math.max(1, f1), start + dur);
  const g = ctx.createGain();
  g.gain.setValueAtTime(0.0001, start);
  g.gain.exponentialRampToValueAtTime(peak, start + 0.008);
  g.gain.setValueAtTime(peak, start + Math.max(dur - 0.04, 0.01));
  g.gain.exponentialRampToValueAtTime(0.0001, start + dur);
  osc.connect(g);
  g.connect(out);
  osc.start(start);
  osc.stop(start + dur + 0.02);
}

function playNoise(ctx, out, [, at, dur, peak, cutoff], t0, random) {
  const start = t0 + at;
  const length = Math.max(1, Math.round(ctx.sampleRate * dur));
  const buffer = ctx.createBuffer(1, length, ctx.sampleRate);
  const data = buffer.getChannelData(0);
  let v = 0;
  for (let i = 0; i < length; i++) {
    if (i % 4 === 0) v = random() * 2 - 1;
    data[i] = v;
  }
  const src = ctx.createBufferSource();
  src.buffer = buffer;
  const filter = ctx.createBiquadFilter();
  filter.type = 'lowpass';
  filter.frequency.setValueAtTime(cutoff, start);
  filter.frequency.exponentialRampToValueAtTime(200, start + dur);
  const g = ctx.createGain();
  g.gain.setValueAtTime(peak, start);
  g.gain.exponentialRampToValueAtTime(0.0001, start + dur);
  src.connect(filter);
  filter.connect(g);
  g.connect(out);
  src.start(start);
}

export function createSounds(env) {
  const { now, makeContext, makeOfflineContext, db = null, random = Math.random } = env;
  let enabled = true;
  let ctx = null;
  let master = null;
  const lastPlayed = new Map();
  const custom = new Map(); // name -> { file, data }
  const decoded = new WeakMap(); // data -> Promise<AudioBuffer|null>
  const watchers = new Set();

  const notify = () => {
    for (const w of [...watchers]) {
      try {
        w();
      } catch {
        // a failing watcher does not stop the others
      }
    }
  };

  function context() {
    if (ctx) return ctx;
    try {
      ctx = makeContext();
      if (!ctx) return null;
      master = ctx.createGain();
      master.gain.value = MASTER_GAIN;
      master.connect(ctx.destination);
    } catch {
      ctx = null;
    }
    return ctx;
  }

  function resume(c) {
    if (c.state === 'suspended') c.resume?.().catch?.(() => {});
  }

  function playRecipe(name, delay) {
    const c = context();
    if (!c) return;
    try {
      resume(c);
      const t0 = c.currentTime + delay;
      for (const part of recipes[name]) {
        if (part[0] === 'tone') playTone(c, master, part, t0);
        else playNoise(c, master, part, t0, random);
      }
    } catch {
      // silence
    }
  }

  function decode(c, data) {
    let p = decoded.get(data);
    if (!p) {
      p = Promise.resolve()
        .then(() => c.decodeAudioData(data.slice(0)))
        .catch(() => null);
      decoded.set(data, p);
    }
    return p;
  }

  function playCustom(entry) {
    const c = context();
    if (!c) return Promise.resolve(); // counts as played
    resume(c);
    return decode(c, entry.data).then((buffer) => {
      if (!buffer) return;
      try {
        const src = c.createBufferSource();
        src.buffer = buffer;
        const g = c.createGain();
        g.gain.value = CUSTOM_GAIN;
        src.connect(g);
        g.connect(c.destination);
        src.start();
      } catch {
        // silence
      }
    });
  }

  function startSound(name) {
    const entry = custom.get(name);
    if (entry) return playCustom(entry);
    playRecipe(name, name === 'kicked' ? 0.03 : 0.02);
    return Promise.resolve();
  }

  function play(name) {
    if (!enabled) return Promise.resolve();
    if (name === 'coin') {
      playRecipe('coin', 0.02);
      return Promise.resolve();
    }
    if (!Object.prototype.hasOwnProperty.call(recipes, name)) return Promise.resolve();
    if (!unlimited.has(name)) {
      const t = now();
      const last = lastPlayed.get(name);
      if (last !== undefined && t - last < REPEAT_MS) return Promise.resolve();
      lastPlayed.set(name, t);
    }
    return startSound(name);
  }

  function preview(name) {
    if (custom.has(name)) return playCustom(custom.get(name));
    if (!Object.prototype.hasOwnProperty.call(recipes, name)) return Promise.resolve();
    const was = enabled;
    enabled = true;
    lastPlayed.delete(name);
    try {
      return play(name);
    } finally {
      enabled = was;
    }
  }

  async function setCustom(name, file) {
    if (file.size > MAX_CUSTOM_BYTES) throw new Error('too_big');
    const type = file.type ?? '';
    if (type !== '' && !type.startsWith('audio/')) throw new Error('not_audio');
    const data = await file.arrayBuffer();
    try {
      const off = makeOfflineContext();
      await off.decodeAudioData(data.slice(0));
    } catch {
      throw new Error('not_audio');
    }
    const entry = { file: file.name, data };
    custom.set(name, entry);
    notify();
    try {
      await db?.put(name, entry);
    } catch {
      // kept in memory only
    }
  }

  async function removeCustom(name) {
    custom.delete(name);
    notify();
    try {
      await db?.delete(name);
    } catch {
      // gone from memory all the same
    }
  }

  // At load: every stored entry whose data is a byte buffer.
  const loaded = (async () => {
    try {
      const entries = (await db?.load()) ?? [];
      for (const [name, value] of entries) {
        if (value && value.data instanceof ArrayBuffer) custom.set(name, { file: String(value.file ?? ''), data: value.data });
      }
    } catch {
      // no custom sounds
    }
    notify();
  })();

  return {
    play,
    preview,
    setCustom,
    removeCustom,
    loaded,
    setEnabled: (on) => {
      enabled = Boolean(on);
    },
    watch: (listener) => {
      watchers.add(listener);
      return () => watchers.delete(listener);
    },
    customList: () => Object.fromEntries([...custom].map(([n, e]) => [n, e.file])),
  };
}

// IndexedDB store "korvan-sounds" v1, object store "sounds" with explicit keys.
export function soundDatabase(indexedDB = globalThis.indexedDB) {
  if (!indexedDB) return null;
  const open = () =>
    new Promise((resolve, reject) => {
      const req = indexedDB.open('korvan-sounds', 1);
      req.onupgradeneeded = () => req.result.createObjectStore('sounds');
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
  const run = async (mode, fn) => {
    const dbh = await open();
    try {
      return await new Promise((resolve, reject) => {
        const tx = dbh.transaction('sounds', mode);
        const result = fn(tx.objectStore('sounds'));
        tx.oncomplete = () => resolve(result.result);
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      });
    } finally {
      dbh.close();
    }
  };
  return {
    load: async () => {
      const dbh = await open();
      try {
        return await new Promise((resolve, reject) => {
          const out = [];
          const req = dbh.transaction('sounds', 'readonly').objectStore('sounds').openCursor();
          req.onsuccess = () => {
            const cur = req.result;
            if (!cur) return resolve(out);
            out.push([String(cur.key), cur.value]);
            cur.continue();
          };
          req.onerror = () => reject(req.error);
        });
      } finally {
        dbh.close();
      }
    },
    put: (name, value) => run('readwrite', (s) => s.put(value, name)),
    delete: (name) => run('readwrite', (s) => s.delete(name)),
  };
}

let pageSounds = null;

// The page's one instance, over the browser's audio engine and database.
export function sounds() {
  if (!pageSounds) {
    const AC = globalThis.AudioContext ?? globalThis.webkitAudioContext;
    const OAC = globalThis.OfflineAudioContext;
    pageSounds = createSounds({
      now: () => globalThis.performance?.now() ?? Date.now(),
      makeContext: () => (AC ? new AC() : null),
      makeOfflineContext: () => new OAC(1, 1, 44100),
      db: soundDatabase(),
    });
  }
  return pageSounds;
}
