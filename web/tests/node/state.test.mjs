import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cell, effect, flush, scope, setScheduler } from '../../src/state.js';

test('changes are batched into one run per frame, and disposed effects stop', () => {
  const frames = [];
  setScheduler((fn) => frames.push(fn));
  const a = cell(1);
  const b = cell(2);
  const seen = [];
  const stop = effect(() => seen.push(a.get() + b.get()));
  a.set(10);
  b.set(20);
  a.set(10); // unchanged: no extra work
  assert.deepEqual(seen, [3]);
  assert.equal(frames.length, 1);
  frames.shift()();
  assert.deepEqual(seen, [3, 30]);
  stop();
  a.set(0);
  flush();
  assert.deepEqual(seen, [3, 30]);
});

test('an inner effect is replaced when its outer one runs again, and a scope disposes all', () => {
  setScheduler(() => {});
  const outer = cell('x');
  const inner = cell(0);
  const runs = [];
  const s = scope(() =>
    effect(() => {
      const o = outer.get();
      effect(() => runs.push(`${o}${inner.get()}`));
    }),
  );
  outer.set('y');
  flush();
  inner.set(1);
  flush();
  assert.deepEqual(runs, ['x0', 'y0', 'y1']);
  s.dispose();
  inner.set(2);
  flush();
  assert.deepEqual(runs, ['x0', 'y0', 'y1']);
});

test('a cell read once while a scope builds leaves the effects made there running', () => {
  setScheduler(() => {});
  const language = cell('en');
  const count = cell(0);
  const seen = [];
  scope(() => {
    language.get(); // a text looked up once, as a screen's build does
    effect(() => seen.push(count.get()));
  });
  language.set('nl');
  flush();
  count.set(1);
  flush();
  assert.deepEqual(seen, [0, 1]);
});

test('effects that keep changing what they read yield to other tasks instead of holding the page', async () => {
  setScheduler((fn) => queueMicrotask(fn));
  const n = cell(0);
  const stop = effect(() => n.set(n.get() + 1));
  let other = false;
  setTimeout(() => (other = true), 0);
  // A timer set after the loop began still runs: the loop went on in later tasks.
  await new Promise((resolve) => setTimeout(resolve, 20));
  stop();
  assert.equal(other, true);
  assert.ok(n.peek() > 100, String(n.peek()));
});
