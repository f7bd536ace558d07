// A small reactive-state helper: cells hold values, effects read them and are
// run again, batched, once the task that changed them is done (a microtask),
// so what a click or key changed is drawn before the next input arrives.

let current = null; // the effect whose run is reading cells right now
const dirty = new Set();
let scheduled = false;

let schedule = (fn) => {
  if (typeof queueMicrotask === 'function') queueMicrotask(fn);
  else setTimeout(fn, 0);
};

// Tests replace the scheduler; flush runs what is due at once.
export function setScheduler(fn) {
  schedule = fn;
}

let flushing = false;

export function flush() {
  scheduled = false;
  flushing = true;
  // Effects queued while flushing run in the same flush.
  for (let guard = 0; dirty.size > 0 && guard < 100; guard++) {
    const batch = [...dirty];
    dirty.clear();
    for (const e of batch) if (!e.disposed) run(e);
  }
  flushing = false;
  // Effects that keep changing what they read go on in a later task, so such
  // a loop can never hold the page in one endless chain of microtasks.
  if (dirty.size > 0 && !scheduled) {
    scheduled = true;
    setTimeout(flush, 0);
  }
}

function queue(e) {
  dirty.add(e);
  if (!scheduled && !flushing) {
    scheduled = true;
    schedule(flush);
  }
}

function cleanup(e) {
  for (const cell of e.sources) cell.readers.delete(e);
  e.sources.clear();
  for (const child of e.children) dispose(child);
  e.children.length = 0;
}

function run(e) {
  cleanup(e);
  const outer = current;
  current = e;
  try {
    e.fn();
  } finally {
    current = outer;
  }
}

function dispose(e) {
  if (e.disposed) return;
  e.disposed = true;
  cleanup(e);
  dirty.delete(e);
}

export function cell(initial, equals = Object.is) {
  let value = initial;
  const c = { readers: new Set() };
  c.get = () => {
    // A scope only collects effects: what its body reads is read once.
    if (current && !current.collector) {
      c.readers.add(current);
      current.sources.add(c);
    }
    return value;
  };
  c.peek = () => value;
  c.set = (next) => {
    if (equals(value, next)) return;
    value = next;
    for (const e of c.readers) queue(e);
  };
  c.update = (fn) => c.set(fn(value));
  return c;
}

// Runs fn now and again after the cells it read change. An effect made inside
// another one is disposed when the outer one runs again or is disposed.
export function effect(fn) {
  const e = { fn, sources: new Set(), children: [], disposed: false };
  if (current) current.children.push(e);
  run(e);
  return () => dispose(e);
}

// Collects the effects made by fn so that they can be disposed together.
export function scope(fn) {
  const e = { fn: () => {}, sources: new Set(), children: [], disposed: false, collector: true };
  const outer = current;
  current = e;
  let result;
  try {
    result = fn();
  } finally {
    current = outer;
  }
  if (outer) outer.children.push(e);
  return { result, dispose: () => dispose(e) };
}

// Reads cells without making the running effect depend on them.
export function untracked(fn) {
  const outer = current;
  current = null;
  try {
    return fn();
  } finally {
    current = outer;
  }
}
