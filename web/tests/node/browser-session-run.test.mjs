import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createConnection } from '../../src/browser/connection.js';
import { fakeClock, settle } from './fake-clock.mjs';

const NOW_S = 1_800_000_000;
const LINK = (t) => `https://w/#a=10.0.0.1:443&k=AAAA&h=AAEC&t=${t}&s=BAUG`;

// A transport of the WebTransport shape whose close the test decides.
function fakeTransport() {
  let close;
  let control;
  let datagramsIn;
  const t = {
    ready: Promise.resolve(),
    closed: new Promise((resolve) => (close = resolve)),
    written: [],
    createBidirectionalStream: async () => ({
      readable: new ReadableStream({ start: (c) => (control = c) }),
      writable: new WritableStream({ write: (chunk) => void t.written.push(chunk) }),
    }),
    incomingUnidirectionalStreams: new ReadableStream(),
    datagramsOut: [],
    datagrams: {
      readable: new ReadableStream({ start: (c) => (datagramsIn = c) }),
      writable: new WritableStream({ write: (chunk) => void t.datagramsOut.push(chunk) }),
    },
    datagram: (bytes) => datagramsIn.enqueue(bytes),
    closes: 0,
    close: () => (t.closes++, close({ closeCode: 0, reason: '' })),
    serverCloses: (closeCode, reason) => close({ closeCode, reason }),
    data: (bytes) => control.enqueue(bytes),
  };
  return t;
}

function setup({ known = {}, direct = {}, audio, connectWebRtc, relayWebRtc, broker } = {}) {
  const clock = fakeClock(NOW_S * 1000);
  const events = [];
  const stores = { known: { ...known }, direct: { ...direct } };
  const transports = [];
  const session = { setAudio() {}, command() {}, transmit: () => new Uint8Array(), takeEvents: () => '[]', tick() {}, ping() {}, receive() {}, ended: () => false, replaced: () => false, kicked: () => null, free() {} };
  const module = {
    verifyWebCert: (key, hash, notAfter, sig, now) => notAfter > now,
    fingerprintOf: () => 'F'.repeat(32),
    newSession: () => session,
  };
  const connection = createConnection({
    module: async () => module,
    store: {
      known: () => stores.known,
      setKnown: (k) => (stores.known = k),
      direct: () => stores.direct,
      setDirect: (d) => (stores.direct = d),
    },
    emit: (e) => events.push(e),
    loggedIn() {},
    linkUpdated() {},
    audioRecord: () => ({}),
    loadIdentity: async () => new Uint8Array(32),
    clock,
    WebTransport: class {
      constructor() {
        const t = fakeTransport();
        transports.push(t);
        return t;
      }
    },
    random: (b) => b,
    log() {},
    audio,
    connectWebRtc,
    relayWebRtc,
    broker,
  });
  return { clock, events, stores, transports, connection, session };
}

const ended = (events) => events.filter((e) => e.type === 'ended').map(({ reason, detail, error }) => ({ reason, detail, error }));

test('addresses that cannot be used end before any transport', async () => {
  const cases = [
    ['a host name', 'example.org', {}, { reason: 'web_link_needed', detail: '', error: true }],
    ['a nine-character relay id', 'relay:ABCDEFGH2', {}, { reason: 'web_link_needed', detail: '', error: true }],
    ['an expired certificate', LINK(NOW_S), {}, { reason: 'web_link_expired', detail: '', error: true }],
    ['another key pinned', LINK(NOW_S + 60), { '10.0.0.1:443': 'G'.repeat(32) }, { reason: 'key_changed', detail: '', error: true }],
  ];
  for (const [name, address, known, want] of cases) {
    const s = setup({ known });
    await s.connection.connect(address, 'Ann', '');
    assert.deepEqual(ended(s.events), [want], name);
    assert.equal(s.transports.length, 0, name);
    assert.deepEqual(s.stores.known, known, `${name}: nothing pinned`);
  }
  const s = setup({ known: { '10.0.0.1:443': 'G'.repeat(32) } });
  await s.connection.connect(LINK(NOW_S + 60), 'Ann', '');
  assert.deepEqual(s.events.find((e) => e.type === 'key_changed'), { type: 'key_changed', address: '10.0.0.1:443', expected: 'G'.repeat(32), actual: 'F'.repeat(32) });
});

// Connects to a pinned server and lets the session start.
async function running(s) {
  s.stores.known = { '10.0.0.1:443': 'F'.repeat(32) };
  s.connection.connect(LINK(NOW_S + 60), 'Ann', '');
  for (let i = 0; i < 20 && !s.events.some((e) => e.step === 'logging_in'); i++) await settle();
  assert.ok(s.connection.exists());
}

test('a server that sends nothing for 15 s is lost, though the transport stays open', async () => {
  const s = setup();
  await running(s);
  s.clock.advance(8000);
  s.transports[0].data(Uint8Array.of(1));
  await settle();
  s.clock.advance(14000);
  assert.deepEqual(ended(s.events), [], 'data 14 s ago');
  s.clock.advance(2000);
  assert.deepEqual(ended(s.events), [{ reason: 'lost', detail: 'no answer from the server', error: true }]);
  assert.equal(s.connection.exists(), false);
});

test('the server closing the transport ends the session by its code', async () => {
  const cases = [
    [4, 'kicked: be nice', { reason: 'kicked', detail: 'be nice', error: true }],
    [5, '', { reason: 'replaced', detail: '', error: false }],
    [0, 'bye', { reason: 'lost', detail: '', error: true }],
  ];
  for (const [code, text, want] of cases) {
    const s = setup();
    await running(s);
    s.transports[0].serverCloses(code, text);
    for (let i = 0; i < 20 && ended(s.events).length === 0; i++) await settle();
    assert.deepEqual(ended(s.events), [want], `${code} ${text}`);
  }
});

// An engine that notes what the connection asks of it.
function fakeEngine(calls, seen) {
  return (hooks) => {
    seen.hooks = hooks;
    return {
      start: async () => calls.push('start'),
      receive: (d) => calls.push(['receive', [...d]]),
      saver: (on) => calls.push(['saver', on]),
      useDevices: async (i, o) => calls.push(['devices', i, o]),
      stop: () => calls.push('stop'),
    };
  };
}

test('datagrams reach the audio engine only when there is one, and ending stops it', async () => {
  for (const withEngine of [false, true]) {
    const calls = [];
    const seen = {};
    const s = setup({ audio: withEngine ? fakeEngine(calls, seen) : () => null });
    let events = '[]';
    s.session.takeEvents = () => events;
    await running(s);
    const t = s.transports[0];
    assert.equal(t.datagrams.readable.locked, withEngine, `datagrams read: ${withEngine}`);
    if (!withEngine) continue;
    t.datagram(Uint8Array.of(7, 8));
    await settle();
    events = JSON.stringify([{ type: 'stats', rtt_ms: 500, loss_pct: 9, jitter_ms: 3, saver: true }]);
    s.connection.command('{}');
    events = '[]';
    s.connection.setAudio({ input: 'USB mic', output: null });
    seen.hooks.send(Uint8Array.of(1, 2, 3));
    await settle();
    assert.deepEqual(t.datagramsOut.map((d) => [...d]), [[1, 2, 3]]);
    assert.ok(s.events.some((e) => e.type === 'stats' && e.saver === true), 'stats still reach the page');
    s.connection.end('disconnected');
    assert.deepEqual(calls, ['start', ['receive', [7, 8]], ['saver', true], ['devices', 'USB mic', null], 'stop']);
    assert.equal(seen.hooks.session(), null, 'no session after the end');
    seen.hooks.error('input', 'late');
    assert.ok(!s.events.some((e) => e.type === 'audio_error'), 'a stale engine reports nothing');
  }
});

test('an engine that cannot start is an output audio error, and the call goes on', async () => {
  const s = setup({
    audio: () => ({ start: async () => Promise.reject(new Error('worklet refused')), receive() {}, saver() {}, stop() {} }),
  });
  await running(s);
  await settle();
  assert.deepEqual(s.events.filter((e) => e.type === 'audio_error'), [{ type: 'audio_error', device: 'output', detail: 'worklet refused' }]);
  assert.ok(s.connection.exists());
});

// A promise and its resolve, for transports that arrive when the test says.
function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

// The fake module's fingerprints are all F, so this is the relay id of every key.
const RELAY = 'relay:FFFFFFFFFF';
const PINNED = { [RELAY]: 'F'.repeat(32) };
const JOIN = { key: 'AAAA', rtc: { h: 'AAEC', t: NOW_S + 60, s: 'BAUG' }, relay: '10.0.0.2:3478', turn: { urls: ['turn:10.0.0.2'] }, ticket: 'x' };

test('a stored direct link over WebRTC gives way to the relay after 5 s, stopped then, and its late answer is closed', async () => {
  const rtc = deferred();
  let joinedAt = null;
  let signal = null;
  // Its WebTransport proof expired; its WebRTC one holds, and the host is an IP address.
  const stored = LINK(NOW_S) + `&r=AAEC&rt=${NOW_S + 60}&rs=BAUG`;
  const s = setup({
    known: PINNED,
    direct: { FFFFFFFFFF: stored },
    connectWebRtc: (remote, hash, options) => ((signal = options.signal), rtc.promise),
    broker: { join: () => ((joinedAt = s.clock.now()), new Promise(() => {})) },
  });
  const start = s.clock.now();
  s.connection.connect(RELAY, 'Ann', '');
  await settle();
  s.clock.advance(4999);
  await settle();
  assert.equal(joinedAt, null, 'the direct link still has time');
  assert.equal(signal.aborted, false);
  s.clock.advance(1);
  for (let i = 0; i < 5; i++) await settle();
  assert.equal(joinedAt - start, 5000, 'the relay is asked once the 5 s are over');
  assert.equal(signal.aborted, true, 'the WebRTC attempt is told to stop with the relay\'s start');
  const late = fakeTransport();
  rtc.resolve(late);
  await settle();
  assert.equal(late.closes, 1, 'the answer that came too late is closed');
});

test('a relay transport that comes after its attempt was given up is closed, and never taken for the current one', async () => {
  for (const then of ['disconnect', 'web link']) {
    const relayed = deferred();
    const s = setup({ known: PINNED, relayWebRtc: () => relayed.promise, broker: { join: async () => JOIN } });
    s.connection.connect(RELAY, 'Ann', '');
    for (let i = 0; i < 5; i++) await settle();
    assert.ok(s.events.some((e) => e.step === 'connecting' && e.detail === 'FFFFFFFFFF'), then);
    if (then === 'disconnect') s.connection.end('disconnected');
    else await running(s);
    const late = fakeTransport();
    relayed.resolve(late);
    for (let i = 0; i < 5; i++) await settle();
    assert.equal(late.closes, 1, `${then}: the late relay transport is closed at once`);
    assert.equal(s.connection.exists(), then === 'web link', then);
    if (then === 'web link') {
      s.connection.end('disconnected');
      assert.equal(s.transports[0].closes, 1, 'the disconnect closes the web link\'s own transport');
      assert.equal(late.closes, 1);
    }
    assert.deepEqual(ended(s.events), [{ reason: 'disconnected', detail: '', error: false }], then);
  }
});
