// The page's own bridge in Debian's Chromium reaching a real korvan-server
// by its relay id: the broker on loopback joins them, coturn relays, and the
// page's peer connection may use nothing but TURN.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, chromiumMissing } from '../harness/chromium.mjs';
import { startServer, binariesMissing } from '../harness/korvan-server.mjs';
import { serveSite, bridgePage, useListAddress, wasmMissing } from '../harness/bridge-page.mjs';
import { startCoturn, startBroker, coturnMissing, relayedSettings } from '../harness/relay.mjs';

const skip = chromiumMissing() || binariesMissing() || wasmMissing() || coturnMissing();

let turn;
let broker;
let server;
let site;
let fingerprint;
let id;

before(async () => {
  if (skip) return;
  turn = await startCoturn();
  broker = await startBroker(turn);
  site = await serveSite();
  server = await startServer(['--password', 'pw'], { settings: relayedSettings, env: { KORVAN_LIST_URL: broker.base } });
  fingerprint = (await server.waitFor(/^Fingerprint: /)).slice('Fingerprint: '.length).trim();
  id = fingerprint.slice(0, 10);
  // Listed, it holds its allocation and tells the broker where.
  await broker.until(() => broker.state.server !== null, 'no relayed address from the server');
});

after(async () => {
  await server?.stop();
  await site?.close();
  await broker?.close();
  await turn?.stop();
});

// A browser of its own per case: the page's pins, direct links and broker
// spacing live in its profile. Counts the transports the bridge makes.
const FAKE_MIC = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];

async function withBrowser(fn) {
  const browser = await launch(['--allow-loopback-in-peer-connection', ...FAKE_MIC]);
  try {
    await useListAddress(browser.context, broker.base);
    await browser.context.addInitScript(() => {
      window.__pcs = [];
      window.__webTransports = 0;
      const RealPc = window.RTCPeerConnection;
      window.RTCPeerConnection = class extends RealPc {
        constructor(config, ...rest) {
          super(config, ...rest);
          window.__pcs.push({ config, pc: this });
        }
      };
      const RealWt = window.WebTransport;
      window.WebTransport = class extends RealWt {
        constructor(...a) {
          super(...a);
          window.__webTransports++;
        }
      };
    });
    await fn(browser);
  } finally {
    await browser.close();
  }
}

const connect = (b, address, password = 'pw') => b.call('connect', { name: 'Gast', address, password });

// The local candidate of the pair in use, as the browser's statistics give it.
const usedCandidate = (page) =>
  page.evaluate(async () => {
    const stats = await window.__pcs.at(-1).pc.getStats();
    const all = [...stats.values()];
    const transport = all.find((s) => s.type === 'transport');
    const pair = all.find((s) => s.id === transport?.selectedCandidatePairId);
    const local = all.find((s) => s.id === pair?.localCandidateId);
    return { type: local?.candidateType, protocol: local?.protocol, address: local?.address };
  });

test('a relay id in lower case logs in through a TURN-only peer connection, pinned without a question', { skip }, async () => {
  await withBrowser(async (browser) => {
    const b = await bridgePage(browser.context, site);
    assert.equal((await b.call('init')).ok, true);
    const peersBefore = broker.state.peers.length;
    assert.equal((await connect(b, ' relay:' + id.toLowerCase() + ' ')).ok, true);
    await b.seen('logged_in', {}, 60000);

    assert.deepEqual(await b.events('trust'), []);
    assert.deepEqual(await b.events('ended'), []);
    const phases = (await b.events('phase')).map((e) => [e.step, e.detail]);
    assert.deepEqual(phases.slice(0, 3), [['resolving', id], ['connecting', id], ['logging_in', '']]);
    assert.deepEqual(await b.stored('korvan.known'), { ['relay:' + id]: fingerprint });

    const pcs = await b.page.evaluate(() => window.__pcs.map((p) => p.config));
    assert.equal(pcs.length, 1);
    assert.equal(pcs[0].iceTransportPolicy, 'relay');
    assert.deepEqual(pcs[0].iceServers.map((s) => [s.urls, s.username]), [[[turn.url], 'guest']]);
    assert.equal(await b.page.evaluate(() => window.__webTransports), 0);
    assert.deepEqual(await usedCandidate(b.page), { type: 'relay', protocol: 'udp', address: '127.0.0.1' });
    // The broker heard the browser's own relayed address, which the server then let in.
    const peer = broker.state.requests.filter((r) => r.path === 'relay/peer').at(-1);
    assert.equal(peer.body.ticket, 'T1');
    assert.equal(broker.state.peers.length, peersBefore + 1);
    assert.match(peer.body.relay, /^127\.0\.0\.1:\d+$/);

    // The server's direct link came with the login (with the password) and is kept under the id.
    await b.page.waitForFunction((i) => JSON.parse(localStorage.getItem('korvan.direct') ?? '{}')[i], id, { polling: 20, timeout: 20000 });
    const learned = (await b.stored('korvan.direct'))[id];
    assert.equal(new URLSearchParams(learned.slice(learned.indexOf('#') + 1)).get('a'), `127.0.0.1:${server.webPort}`, learned);

    // The next connect to the id goes there straight, and the broker hears no join.
    await b.page.evaluate(() => window.__call('client', { command: { cmd: 'disconnect' } }));
    await b.seen('ended', { reason: 'disconnected' });
    await b.page.evaluate(() => (window.__events = []));
    const joins = broker.paths().filter((p) => p === 'relay/join').length;
    await connect(b, 'relay:' + id);
    await b.seen('logged_in');
    assert.deepEqual((await b.events('phase')).map((e) => [e.step, e.detail]).slice(0, 2), [['connecting', id], ['logging_in', '']]);
    assert.equal(await b.page.evaluate(() => window.__webTransports), 1);
    assert.equal(broker.paths().filter((p) => p === 'relay/join').length, joins);
    assert.deepEqual(await b.events('trust'), []);
    assert.deepEqual(b.errors, []);
  });
});

test('another key pinned under the same relay id ends with "key_changed", and nothing is pinned or relayed', { skip }, async () => {
  // The id holds only 50 bits of the fingerprint; this one shares them.
  const other = id + 'A'.repeat(22);
  assert.notEqual(other, fingerprint);
  await withBrowser(async (browser) => {
    const b = await bridgePage(browser.context, site, { storage: { 'korvan.known': { ['relay:' + id]: other } } });
    const joins = broker.paths().filter((p) => p === 'relay/join').length;
    const peers = broker.state.peers.length;
    await connect(b, 'relay:' + id);
    const changed = await b.seen('key_changed');
    assert.deepEqual(changed, { type: 'key_changed', address: 'relay:' + id, expected: other, actual: fingerprint });
    const ended = await b.seen('ended');
    assert.deepEqual(ended, { type: 'ended', reason: 'key_changed', detail: '', error: true });
    assert.deepEqual(await b.stored('korvan.known'), { ['relay:' + id]: other });
    assert.equal(broker.paths().filter((p) => p === 'relay/join').length, joins + 1);
    assert.equal(broker.state.peers.length, peers, 'no relay candidate reported');
    assert.equal(await b.page.evaluate(() => window.__pcs.length), 0);
    assert.deepEqual(await b.events('logged_in'), []);
  });
});

// A second guest over the server's browser link, whose page keeps the
// loudest sample it hands to its playback worklet.
async function listening(browser) {
  const line = await server.waitFor(/^Browser link: /);
  const l = await bridgePage(browser.context, site);
  await l.page.evaluate(() => {
    const post = MessagePort.prototype.postMessage;
    window.__peak = 0;
    MessagePort.prototype.postMessage = function (message, transfer) {
      if (message instanceof Float32Array) for (const v of message) window.__peak = Math.max(window.__peak, Math.abs(v));
      return post.call(this, message, transfer);
    };
  });
  await l.call('connect', { name: 'Hoerer', address: `${site.origin}/#` + line.slice(line.indexOf('#') + 1), password: 'pw' });
  await l.seen('trust');
  await l.page.evaluate(() => window.__call('client', { command: { cmd: 'trust', accept: true } }));
  await l.seen('view', { current: 2, secured: true });
  return l;
}

test('a stored direct link that answers "password_wrong" is removed and the same connect talks through the relay', { skip, timeout: 180000 }, async () => {
  // The server's key on another host, which has a password of its own.
  const moved = await startServer(['--password', 'other'], { copyFrom: server, settings: {} });
  try {
    const line = await moved.waitFor(/^Browser link: /);
    const stale = line.slice('Browser link: '.length).trim();
    assert.ok(stale.includes(String(moved.webPort)), stale);
    await withBrowser(async (browser) => {
      const b = await bridgePage(browser.context, site, {
        storage: { 'korvan.known': { ['relay:' + id]: fingerprint }, 'korvan.direct': { [id]: stale } },
      });
      const joins = broker.paths().filter((p) => p === 'relay/join').length;
      assert.equal((await b.call('save_audio', { audio: { mode: 'always' } })).ok, true);
      await connect(b, 'relay:' + id);
      await b.seen('logged_in', {}, 60000);
      // The direct link was tried first, over WebTransport, then the relay.
      const phases = (await b.events('phase')).map((e) => [e.step, e.detail]);
      assert.deepEqual(phases.slice(0, 2), [['connecting', id], ['logging_in', '']]);
      assert.deepEqual(phases.slice(2, 4), [['resolving', id], ['connecting', id]]);
      assert.equal(await b.page.evaluate(() => window.__webTransports), 1);
      assert.equal(broker.paths().filter((p) => p === 'relay/join').length, joins + 1);
      assert.equal((await b.page.evaluate(() => window.__pcs.map((p) => p.config.iceTransportPolicy))).join(), 'relay');
      // The page never heard of the refused login.
      assert.deepEqual(await b.events('ended'), []);
      assert.notEqual((await b.stored('korvan.direct'))[id], stale);

      // The engine of the second attempt speaks through the relay, and a
      // guest beside it plays what it hears.
      await withBrowser(async (other) => {
        const l = await listening(other);
        await b.seen('view', { current: 2, secured: true });
        await l.page.waitForFunction(() => window.__peak > 0.01, null, { polling: 50, timeout: 60000 });
        for (const page of [b, l]) assert.deepEqual(await page.events('audio_error'), []);
        assert.deepEqual(l.errors, []);
      });
      assert.deepEqual(b.errors, []);
    });
  } finally {
    await moved.stop();
  }
});
