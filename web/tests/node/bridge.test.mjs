import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeHost, loadBridge } from './fake-host.mjs';

test('calls are numbered from 1 and again from 1 after a reload', async () => {
  const host = fakeHost({ init: () => ({ ok: true, data: null }), connect: () => ({ ok: true, data: null }) });
  let bridge = await loadBridge(host);
  await bridge.request('init');
  await bridge.request('connect', { address: 'a', name: 'b' });
  bridge = await loadBridge(host);
  await bridge.request('init');
  assert.deepEqual(host.calls.map((c) => c.call.id), [1, 2, 1]);
  // "id" and "cmd" come first, the fields after them, compact.
  assert.equal(host.calls[1].text, '{"id":2,"cmd":"connect","address":"a","name":"b"}');
  assert.equal(bridge.isBrowser, false);
});

test('replies resolve with data or reject with the error text', async () => {
  const host = fakeHost({
    devices: () => ({ ok: true, data: { inputs: [] } }),
    connect: () => ({ ok: false, error: 'name' }),
    forget: () => ({ ok: false }),
    attention: () => ({ ok: true, data: null }),
  });
  const { request } = await loadBridge(host);
  assert.deepEqual(await request('devices'), { inputs: [] });
  assert.equal(await request('attention'), null);
  await assert.rejects(request('connect', { address: '', name: '' }), { message: 'name' });
  await assert.rejects(request('forget', { address: 'x' }), { message: 'error' });
});

test('a reply with an unknown id is dropped and leaves the pending call alone', async () => {
  const host = fakeHost();
  const { request, receive } = await loadBridge(host);
  const seen = [];
  const pending = request('init').then((d) => seen.push(d));
  receive({ type: 'reply', id: 99, ok: true, data: 'stale' });
  receive({ type: 'reply', id: null, ok: false, error: 'x' });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(seen, []);
  receive({ type: 'reply', id: 1, ok: true, data: 'now' });
  await pending;
  assert.deepEqual(seen, ['now']);
});

test('events reach subscribers in order, never a pending call, and stop after unsubscribing', async () => {
  const host = fakeHost();
  const { request, subscribe, receive } = await loadBridge(host);
  const got = [];
  let settled = false;
  request('init').then(() => (settled = true), () => (settled = true));
  const offA = subscribe((m) => got.push(['a', m.type]));
  subscribe((m) => got.push(['b', m.type]));
  const level = { type: 'level', db: -30, sending: true, whispering: false };
  receive(level);
  offA();
  receive({ type: 'talking' });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(got, [['a', 'level'], ['b', 'level'], ['b', 'talking']]);
  assert.equal(settled, false);
});

test('two calls back to back are matched by id, whatever order the replies take', async () => {
  const host = fakeHost();
  const { request, receive } = await loadBridge(host);
  const first = request('qr', { text: 'one' });
  const second = request('qr', { text: 'two' });
  const [a, b] = host.calls.slice(-2).map((c) => c.call);
  receive({ type: 'reply', id: b.id, ok: true, data: b.text });
  receive({ type: 'reply', id: a.id, ok: true, data: a.text });
  assert.deepEqual(await Promise.all([first, second]), ['one', 'two']);
});

test('without a host channel the browser bridge answers, and refuses desktop calls with "browser", never inside send', async () => {
  const bridge = await loadBridge(null);
  assert.equal(bridge.isBrowser, true);
  let settled = false;
  const p = bridge.request('host_start').finally(() => (settled = true));
  await Promise.resolve();
  assert.equal(settled, false);
  await assert.rejects(p, { message: 'browser' });
});
