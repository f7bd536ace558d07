// A manual clock for the page's timers: time moves only when a test says so.
export function fakeClock(start = 1_000_000) {
  let t = start;
  let nextId = 1;
  const timers = new Map(); // id -> {at, fn}
  const clock = {
    now: () => t,
    setTimer(fn, ms) {
      const id = nextId++;
      timers.set(id, { at: t + Math.max(0, ms), fn });
      return id;
    },
    clearTimer(id) {
      timers.delete(id);
    },
    // Runs every timer that falls due, in time order, moving the clock with them.
    advance(ms) {
      const end = t + ms;
      for (;;) {
        let due = null;
        for (const [id, timer] of timers) if (timer.at <= end && (!due || timer.at < due[1].at)) due = [id, timer];
        if (!due) break;
        timers.delete(due[0]);
        t = due[1].at;
        due[1].fn();
      }
      t = end;
    },
  };
  return clock;
}

export function memoryStorage(initial = {}) {
  const map = new Map(Object.entries(initial));
  return {
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
    map,
  };
}

// Lets replies queued as microtasks and the promises behind them settle.
export const settle = () => new Promise((resolve) => setImmediate(resolve));
