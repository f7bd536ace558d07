import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createBroker, BrokerError } from '../../src/browser/broker.js';
import { fakeClock, settle } from './fake-clock.mjs';

// A broker that answers from a queue and notes each request with its time.
function fakeBroker(clock, answers) {
  const seen = [];
  const fetch = async (url, init) => {
    seen.push({ url, at: clock.now(), body: JSON.parse(init.body), type: init.headers['Content-Type'] });
    const next = answers.shift();
    if (next === 'network') throw new TypeError('Failed to fetch');
    const { status = 200, body = null, headers = {} } = next;
    return {
      status,
      ok: status >= 200 && status < 300,
      headers: new Headers(headers),
      json: async () => (body === null ? Promise.reject(new SyntaxError('no JSON')) : body),
    };
  };
  return { seen, broker: createBroker({ base: 'https://list.test/servers', fetch, clock }) };
}

async function code(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof BrokerError, String(e));
    return e.code;
  }
  return 'answered';
}

test('a rate limit is held and counted down on the clock', async () => {
  const clock = fakeClock();
  const { seen, broker } = fakeBroker(clock, [{ status: 429, headers: { 'Retry-After': '7200' } }]);
  assert.equal(await code(broker.join('ABCDEFGH23')), 'rate:3600');
  clock.advance(10000);
  assert.equal(await code(broker.join('ABCDEFGH23')), 'rate:3590');
  clock.advance(500);
  assert.equal(await code(broker.peer('t', '1.2.3.4:5')), 'rate:3590');
  clock.advance(3589500);
  assert.equal(seen.length, 1);
});

test('broker answers give their codes', async () => {
  const cases = [
    ['retry_after beats the header', { status: 200, body: { error: 'rate', retry_after: 12.4 }, headers: { 'Retry-After': '99' } }, 'rate:12'],
    ['429 without a wait', { status: 429, body: {} }, 'rate:60'],
    ['short waits count one second', { status: 429, body: { retry_after: 0 } }, 'rate:1'],
    ['the broker own code', { status: 404, body: { error: 'unknown_id' } }, 'unknown_id'],
    ['error text on a 200', { status: 200, body: { error: 'closed' } }, 'closed'],
    ['failure without a text', { status: 500, body: null }, 'offline'],
    ['network failure', 'network', 'offline'],
    ['success', { status: 200, body: { key: 'x' } }, 'answered'],
  ];
  for (const [name, answer, want] of cases) {
    const clock = fakeClock();
    const { broker, seen } = fakeBroker(clock, [answer]);
    assert.equal(await code(broker.join('ABCDEFGH23')), want, name);
    assert.deepEqual(seen[0].body, { id: 'ABCDEFGH23' }, name);
    assert.equal(seen[0].url, 'https://list.test/servers/relay/join', name);
    assert.equal(seen[0].type, 'application/json', name);
  }
});

test('two joins within ten seconds: the second waits out the rest', async () => {
  const clock = fakeClock();
  const { seen, broker } = fakeBroker(clock, [{ body: { a: 1 } }, { body: { a: 2 } }, { body: { a: 3 } }]);
  const start = clock.now();
  assert.deepEqual(await broker.join('ABCDEFGH23'), { a: 1 });
  clock.advance(4000);
  const second = broker.join('ABCDEFGH23');
  await settle();
  clock.advance(5999);
  await settle();
  assert.equal(seen.length, 1);
  clock.advance(1);
  assert.deepEqual(await second, { a: 2 });
  assert.deepEqual(seen.map((s) => s.at - start), [0, 10000]);

  // An attempt that was given up while it waited asks nothing.
  let current = true;
  const third = broker.join('ABCDEFGH23', () => current);
  await settle();
  current = false;
  clock.advance(10000);
  assert.equal(await third, null);
  assert.equal(seen.length, 2);
});
