// The browser client's connection to one server: choosing the transport,
// checking the server's key, running the session and how it ends.

import { parseInvite, directAddress, relayId as readRelayId, withoutInvite, base64Bytes, withFragmentParams } from './links.js';
import { BrokerError } from './broker.js';

// Every way of ending that the user has to act on counts as an error; only
// a refused trust question, a login elsewhere and a disconnect do not.
const NOT_ERRORS = new Set(['untrusted', 'replaced', 'disconnected']);

export function endedEvent(reason, detail = '') {
  return { type: 'ended', reason, detail, error: !NOT_ERRORS.has(reason) };
}

// What a server without room for another login just now closes with, and
// what the page then says.
export const BUSY_TEXT = 'the server is busy, try again in a moment';
// The pauses before asking a busy server again, each attempt its own.
export const BUSY_PAUSES_MS = [250, 500, 1000, 2000];

// The reason and detail of a transport that closed with `code` (null when it
// closed without one) and `reason`; `session` knows a replacement or a kick
// it was told about before the close.
export function closeEnding(session, code, reason = '') {
  if (session?.replaced || code === 5) return { reason: 'replaced', detail: '' };
  if (code === 0 && reason === 'busy') return { reason: 'rejected', detail: BUSY_TEXT };
  const kick = session?.kickReason;
  if (typeof kick === 'string') return { reason: 'kicked', detail: kick };
  const text = String(reason ?? '');
  const word = /\bkicked\b:?/.exec(text);
  if (code === 4 || word) return { reason: 'kicked', detail: word ? text.slice(word.index + word[0].length).trim() : '' };
  return { reason: 'lost', detail: code == null ? text : '' };
}

// `fingerprintOf(key bytes)` gives the 32-character fingerprint; a relay id
// is its first ten characters.
const SHORT = 10;

function sameBytes(a, b) {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// Pins the key that the broker joined under "relay:" + id. First contact is
// pinned unasked, since the id is the key's short fingerprint; but the id
// holds only 50 bits, so another key under a pinned id is refused as it is
// for a web link. Returns the new "korvan.known" or the key change.
export function pinRelay(known, id, fingerprint) {
  const address = 'relay:' + id;
  const expected = known[address];
  if (expected !== undefined && expected !== fingerprint) return { keyChanged: { address, expected, actual: fingerprint } };
  return { known: { ...known, [address]: fingerprint } };
}

// The "korvan.direct" after a session over a relay id told of the link
// `text`: kept only for the very key the session runs with (which the id
// was checked against), else null for no change.
export function learnDirectLink(direct, id, text, parse, serverKey) {
  const link = id === null ? null : parse(text);
  if (link === null || !sameBytes(link.k, serverKey)) return null;
  return { ...direct, [id]: text };
}

// The stored direct link of a relay id, checked against the id's pin:
// {link} to try, {remove: true} when it must go unused, or null for none.
export function storedDirectLink(direct, known, id, parse, fingerprintOf) {
  const text = direct[id];
  if (typeof text !== 'string') return null;
  const link = parse(text);
  if (link === null) return { remove: true };
  const fingerprint = fingerprintOf(link.k);
  if (fingerprint.slice(0, SHORT) !== id || known['relay:' + id] !== fingerprint) return { remove: true };
  return { link };
}

export const TICK_MS = 50;
export const PING_MS = 2000;
export const SILENCE_MS = 15000;
export const DIRECT_LIMIT_MS = 5000;
export const CANDIDATE_LIMIT_MS = 10000;
export const PERMIT_WAIT_MS = 3500;
const CLOSE_WAIT_MS = 1000;
const BLOB_MAX = 11534336;
const IMAGE_PIECE = 65536;
const IMAGE_RANDOM = 48;

const b64url = (bytes) => btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

class Stale extends Error {}

function closeQuietly(transport) {
  try {
    transport?.close();
  } catch {
    // already gone
  }
}

// `deps`: {module(), store {known(), setKnown(k), direct(), setDirect(d)},
// emit(event), loggedIn(address, serverName), audioRecord(), loadIdentity(),
// audio(hooks) (an audio engine, or null for none),
// clock {now, setTimer, clearTimer}, WebTransport (or undefined),
// connectWebRtc(remote, hash, options), broker, random(bytes), log(text)}.
export function createConnection(deps) {
  const { clock, emit } = deps;
  let generation = 0;
  let c = null; // the current connection's state
  let target = null; // {address}: the web link or id as the user gave it

  const nowS = () => Math.floor(clock.now() / 1000);
  const current = (g) => g === generation;
  const check = (g) => {
    if (!current(g)) throw new Stale();
  };
  const later = (ms) => new Promise((resolve) => clock.setTimer(resolve, ms));

  function every(ms, fn) {
    let id;
    const run = () => {
      id = clock.setTimer(run, ms);
      fn();
    };
    id = clock.setTimer(run, ms);
    return () => clock.clearTimer(id);
  }

  function end(reason, detail = '') {
    generation++;
    const was = c;
    c = null;
    if (was) {
      for (const stop of was.timers) stop();
      try {
        was.audio?.stop();
      } catch {
        // released as far as it goes
      }
      for (const transport of was.opened) closeQuietly(transport);
      was.session?.free();
    }
    if (reason) emit(endedEvent(reason, detail));
  }

  function verify(module, key, h, t, s) {
    return h !== null && s !== null && module.verifyWebCert(key, h, t, s, nowS());
  }

  // Which transport a link can use now: 'webtransport', 'webrtc' or null.
  function choose(module, link) {
    const wt = verify(module, link.k, link.h, link.t, link.s);
    const direct = link.rtc ? directAddress(link.a, link.q) : null;
    const rtc = direct !== null && verify(module, link.k, link.rtc.h, link.rtc.t, link.rtc.s);
    if (rtc && (!wt || !deps.WebTransport)) return { kind: 'webrtc', direct };
    if (wt && deps.WebTransport) return { kind: 'webtransport' };
    return null;
  }

  // A transport that an attempt of generation `g` opened: kept for the
  // connection to close when it ends, or closed at once when the attempt
  // was given up meanwhile.
  function adopt(g, transport) {
    if (!current(g)) {
      closeQuietly(transport);
      throw new Stale();
    }
    c.opened.add(transport);
    return transport;
  }

  async function open(choice, link, signal) {
    if (choice.kind === 'webrtc') return deps.connectWebRtc(choice.direct, link.rtc.h, { signal });
    const transport = new deps.WebTransport('https://' + link.a + '/', {
      serverCertificateHashes: [{ algorithm: 'sha-256', value: link.h }],
    });
    return transport;
  }

  function pump() {
    const now = c;
    if (!now?.session) return;
    const out = now.session.transmit();
    if (out.length && now.writer) now.writer.write(out).catch(() => {});
    let retry = false;
    for (const event of JSON.parse(now.session.takeEvents() || '[]')) {
      if (event.type === 'logged_in') {
        now.loggedIn = true;
        deps.loggedIn(target.address, event.server_name ?? event.name ?? '');
        emit(event);
      } else if (event.type === 'stats') {
        now.audio?.saver(Boolean(event.saver));
        emit(event);
      } else if (event.type === 'web_cert') {
        refreshLink(event);
      } else if (event.type === 'direct_link') {
        const direct = learnDirectLink(deps.store.direct(), now.relayId, String(event.link ?? ''), (t) => withText(t), now.serverKey);
        if (direct) deps.store.setDirect(direct);
      } else if (event.type === 'ended' && (event.reason === 'password_wrong' || event.reason === 'rejected') && now.viaDirect && !now.loggedIn) {
        retry = true;
      } else {
        emit(event);
      }
    }
    if (retry && now.relayId) {
      const direct = { ...deps.store.direct() };
      delete direct[now.relayId];
      deps.store.setDirect(direct);
      const again = now.retry;
      end();
      connect(again.address, again.name, again.password, true);
      return;
    }
    if (c === now && now.session.ended()) end();
  }

  const withText = (text) => {
    const link = parseInvite(text);
    return link && { ...link, text };
  };

  function refreshLink(event) {
    const link = parseInvite(target.address);
    if (!link) return;
    const module = c.module;
    const bytes = (t) => (typeof t === 'string' ? base64Bytes(t) : null);
    const values = {};
    const h = bytes(event.hash);
    const s = bytes(event.signature);
    if (h && s && verify(module, link.k, h, Number(event.not_after), s)) {
      Object.assign(values, { h: b64url(h), t: String(Number(event.not_after)), s: b64url(s) });
    }
    const rh = bytes(event.rtc_hash);
    const rs = bytes(event.rtc_signature);
    if (rh && rs && event.rtc_not_after && event.rtc_port && rh.length && rs.length && verify(module, link.k, rh, Number(event.rtc_not_after), rs)) {
      Object.assign(values, { q: String(Number(event.rtc_port)), r: b64url(rh), rt: String(Number(event.rtc_not_after)), rs: b64url(rs) });
    }
    const next = withFragmentParams(target.address, values);
    if (next === target.address) return;
    const old = withoutInvite(target.address);
    target.address = next;
    deps.linkUpdated(old, withoutInvite(target.address));
  }

  async function runSession(g, transport, serverKey, invite, name, password) {
    c.transport = transport;
    c.serverKey = serverKey;
    await transport.ready;
    check(g);
    c.lastData = clock.now();
    const control = await transport.createBidirectionalStream();
    check(g);
    c.writer = control.writable.getWriter();
    const reader = control.readable.getReader();
    emit({ type: 'phase', step: 'logging_in', detail: '' });
    const secret = await deps.loadIdentity();
    check(g);
    c.session = c.module.newSession(secret, serverKey, name, password || null, invite || null, invite ? null : 2);
    c.session.setAudio(JSON.stringify(deps.audioRecord()));
    pump();
    const session = c.session;
    startAudio(g, transport, session);
    c.timers.push(
      every(TICK_MS, () => {
        if (c?.session !== session) return;
        session.tick(clock.now());
        pump();
      }),
      every(PING_MS, () => {
        if (c?.session !== session) return;
        if (clock.now() - c.lastData > SILENCE_MS) return end('lost', 'no answer from the server');
        session.ping();
        pump();
      }),
    );
    readBlobs(g, transport, session);
    let closedWith = null;
    transport.closed.then(
      (info) => (closedWith = { code: info?.closeCode ?? 0, reason: info?.reason ?? '' }),
      (e) => (closedWith = { code: null, reason: e?.message ?? String(e) }),
    ).then(() => {
      if (current(g) && c?.session === session) endByClose(session, closedWith.code, closedWith.reason);
    });
    for (;;) {
      const { value, done } = await reader.read();
      if (!current(g)) return;
      if (done) break;
      c.lastData = clock.now();
      session.receive(value);
      pump();
    }
    await Promise.race([transport.closed.catch(() => {}), later(CLOSE_WAIT_MS)]);
    if (current(g) && c?.session === session) endByClose(session, closedWith?.code ?? null, closedWith?.reason ?? '');
  }

  // Datagrams are read only with an engine to hear them.
  function startAudio(g, transport, session) {
    const engine = deps.audio?.({
      session: () => (current(g) && c?.session === session ? session : null),
      send: (datagram) => c?.datagrams?.write(datagram).catch(() => {}),
      flush: pump,
      error: (device, detail) => current(g) && emit({ type: 'audio_error', device, detail }),
    });
    if (!engine) return;
    c.audio = engine;
    c.datagrams = transport.datagrams.writable.getWriter();
    engine.start().catch((e) => current(g) && emit({ type: 'audio_error', device: 'output', detail: String(e?.message ?? e) }));
    readDatagrams(g, transport, engine);
  }

  async function readDatagrams(g, transport, engine) {
    try {
      const reader = transport.datagrams.readable.getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done || !current(g)) return;
        engine.receive(value);
      }
    } catch {
      // the transport closed; its close path reports it
    }
  }

  // Images come as unidirectional streams; one too long to be an image is
  // cancelled unread.
  async function readBlobs(g, transport, session) {
    try {
      const streams = transport.incomingUnidirectionalStreams.getReader();
      for (;;) {
        const { value: stream, done } = await streams.read();
        if (done || !current(g)) return;
        readBlob(stream, session);
      }
    } catch {
      // the transport closed; its close path reports it
    }
  }

  async function readBlob(stream, session) {
    const reader = stream.getReader();
    const pieces = [];
    let size = 0;
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        size += value.length;
        if (size > BLOB_MAX) {
          await reader.cancel();
          return;
        }
        pieces.push(value);
      }
    } catch {
      return;
    }
    if (c?.session !== session) return;
    const all = new Uint8Array(size);
    let at = 0;
    for (const p of pieces) {
      all.set(p, at);
      at += p.length;
    }
    session.receiveBlob(all);
    pump();
  }

  function endByClose(session, code, reason) {
    const { reason: why, detail } = closeEnding({ replaced: session.replaced(), kickReason: session.kicked() }, code, reason);
    const now = c;
    const tries = now?.busyTries ?? 0;
    if (detail === BUSY_TEXT && now && !now.loggedIn && tries < BUSY_PAUSES_MS.length) {
      const again = now.retry;
      end();
      const g = generation;
      deps.log('server busy, trying again');
      clock.setTimer(() => {
        if (generation === g && !c) connect(again.address, again.name, again.password, false, tries + 1);
      }, BUSY_PAUSES_MS[tries]);
      return;
    }
    end(why, detail);
  }

  async function tryDirect(g, id, module) {
    const found = storedDirectLink(deps.store.direct(), deps.store.known(), id, withText, (k) => module.fingerprintOf(k));
    if (!found) return null;
    if (found.remove) {
      const direct = { ...deps.store.direct() };
      delete direct[id];
      deps.store.setDirect(direct);
      return null;
    }
    const choice = choose(module, found.link);
    if (!choice) return null;
    emit({ type: 'phase', step: 'connecting', detail: id });
    // The limit counts from the start: opening a WebRTC transport already
    // waits for its control channel.
    const giveUp = new AbortController();
    const opening = open(choice, found.link, giveUp.signal);
    const reached = opening.then(async (transport) => {
      await transport.ready;
      return transport;
    });
    const transport = await Promise.race([reached, later(DIRECT_LIMIT_MS).then(() => null)]).catch(() => null);
    if (transport === null) {
      // A WebRTC attempt would go on beside the relay until its own limit.
      giveUp.abort();
      opening.then(closeQuietly, () => {});
      check(g);
      deps.log('direct link not reachable, through the relay');
      return null;
    }
    adopt(g, transport);
    return { transport, link: found.link };
  }

  async function relay(g, id, module) {
    emit({ type: 'phase', step: 'resolving', detail: id });
    const join = await deps.broker.join(id, () => current(g));
    check(g);
    const key = base64Bytes(join?.key ?? '');
    if (!key) throw new BrokerError('key_mismatch');
    const fingerprint = module.fingerprintOf(key);
    if (fingerprint.slice(0, 10) !== id) throw new BrokerError('key_mismatch');
    const rtc = join.rtc;
    const rh = typeof rtc?.h === 'string' ? base64Bytes(rtc.h) : null;
    const rs = typeof rtc?.s === 'string' ? base64Bytes(rtc.s) : null;
    if (!rh || !rs || rtc.t == null) throw new BrokerError('no_webrtc');
    if (!verify(module, key, rh, Number(rtc.t), rs)) throw new BrokerError('key_mismatch');
    if (typeof join.relay !== 'string' || !Array.isArray(join.turn?.urls) || join.turn.urls.length === 0) throw new BrokerError('offline');
    const pinned = pinRelay(deps.store.known(), id, fingerprint);
    if (pinned.keyChanged) return { keyChanged: pinned.keyChanged };
    deps.store.setKnown(pinned.known);
    emit({ type: 'phase', step: 'connecting', detail: id });
    const transport = adopt(g, await deps.relayWebRtc(join, rh, g, current));
    return { transport, key };
  }

  async function connect(address, name, password, skipDirect = false, busyTries = 0) {
    if (c) end();
    const g = ++generation;
    const id = readRelayId(address);
    target = { address };
    c = { module: null, timers: [], opened: new Set(), relayId: id, viaDirect: false, loggedIn: false, busyTries, retry: { address, name, password } };
    try {
      const module = await deps.module();
      check(g);
      c.module = module;
      if (id) {
        const direct = skipDirect ? null : await tryDirect(g, id, module);
        if (direct) {
          c.viaDirect = true;
          return await runSession(g, direct.transport, direct.link.k, '', name, password);
        }
        let joined;
        try {
          joined = await relay(g, id, module);
        } catch (e) {
          if (e instanceof Stale || !current(g)) return;
          if (e instanceof BrokerError) return end('failed', 'relay: ' + e.code);
          deps.log(String(e?.message ?? e));
          return end('failed', 'relay: webrtc');
        }
        if (joined.keyChanged) {
          emit({ type: 'key_changed', ...joined.keyChanged });
          return end('key_changed');
        }
        return await runSession(g, joined.transport, joined.key, '', name, password);
      }
      const link = parseInvite(address);
      if (!link) return end('web_link_needed');
      emit({ type: 'phase', step: 'resolving', detail: link.a });
      const choice = choose(module, link);
      if (!choice) return end('web_link_expired');
      const fingerprint = module.fingerprintOf(link.k);
      const known = deps.store.known();
      const pinned = known[link.a];
      if (pinned !== undefined && pinned !== fingerprint) {
        emit({ type: 'key_changed', address: link.a, expected: pinned, actual: fingerprint });
        return end('key_changed');
      }
      if (pinned === undefined) {
        const yes = await new Promise((resolve) => {
          c.trust = resolve;
          emit({ type: 'trust', address: link.a, fingerprint });
        });
        check(g);
        c.trust = null;
        if (!yes) return end('untrusted');
        deps.store.setKnown({ ...deps.store.known(), [link.a]: fingerprint });
      }
      emit({ type: 'phase', step: 'connecting', detail: link.a });
      let transport;
      try {
        transport = await open(choice, link);
      } catch (e) {
        if (!current(g)) return;
        return end('failed', choice.kind === 'webrtc' ? 'direct' : String(e?.message ?? e));
      }
      return await runSession(g, adopt(g, transport), link.k, link.i, name, password);
    } catch (e) {
      if (e instanceof Stale || !current(g)) return;
      const text = String(e?.message ?? e);
      if (c?.transport || c?.session) end('lost', text);
      else end('failed', text);
    }
  }

  return {
    connect,
    end,
    exists: () => Boolean(c?.session),
    // The answer to a pending trust question; false when there was none.
    answerTrust(yes) {
      if (!c?.trust) return false;
      const answer = c.trust;
      c.trust = null;
      answer(yes);
      return true;
    },
    command(json) {
      if (!c?.session) return;
      try {
        c.session.command(json);
      } catch {
        return;
      }
      pump();
    },
    setAudio(record) {
      c?.session?.setAudio(JSON.stringify(record));
      c?.audio?.useDevices(record?.input ?? null, record?.output ?? null).catch(() => {});
    },
    async sendImage(data, peer) {
      if (!c?.session || !c.transport) throw new Error('not connected');
      const bytes = c.session.sendImage(String(data), deps.random(new Uint8Array(IMAGE_RANDOM)), peer);
      pump();
      if (!bytes.length) return;
      let stage = 'open';
      try {
        const stream = await c.transport.createUnidirectionalStream();
        const writer = stream.getWriter();
        stage = 'write';
        for (let at = 0; at < bytes.length; at += IMAGE_PIECE) {
          await writer.ready;
          await writer.write(bytes.subarray(at, at + IMAGE_PIECE));
        }
        stage = 'close';
        await writer.close();
      } catch (e) {
        const items = [e?.source && 'source ' + e.source, e?.streamErrorCode != null && 'code ' + e.streamErrorCode].filter(Boolean);
        const text = `${e?.name || 'Error'}: ${e?.message || '(no message)'}` + (items.length ? ` (${items.join(', ')})` : '');
        throw new Error(`image ${stage} (${bytes.length} bytes): ${text}`);
      }
    },
  };
}
