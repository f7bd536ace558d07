// The browser client's way to a server over WebRTC data channels. There is no
// signalling: the server is an ICE-lite endpoint on its QUIC port, so the page
// writes the server's answer itself from the address and the attested
// certificate hash. The transport has the shape of a WebTransport session
// (ready, closed, one control stream, unidirectional streams, datagrams), so
// everything above it runs the same over either.

export const CONTROL_ID = 0;
export const VOICE_ID = 2;
export const CHUNK = 16384;
export const QUEUE_HIGH = 1048576;
export const QUEUE_LOW = 524288;
export const VOICE_QUEUE = 65536;
export const OPEN_LIMIT_MS = 25000;

const KIND_DATA = 0x00;
const KIND_END = 0x01;
const KIND_CLOSE = 0x02;
const REASON_MAX = 512;

// Host (IPv6 brackets removed) and port of "host:port".
function splitAddress(remote) {
  const colon = remote.lastIndexOf(':');
  let host = remote.slice(0, colon);
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  return { host, port: remote.slice(colon + 1) };
}

export function fingerprintText(hash) {
  return Array.from(hash, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(':');
}

// 24 random bytes as hexadecimal: the server's user fragment and password
// at once, since an ICE-lite server takes its password from the fragment.
export function iceToken() {
  const bytes = crypto.getRandomValues(new Uint8Array(24));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The server's answer to `offer`, written here.
export function rtcAnswer(offer, remote, hash, token) {
  const mid = /^a=mid:(.*)$/m.exec(offer)?.[1]?.trim() || '0';
  const { host, port } = splitAddress(remote);
  return [
    'v=0',
    'o=- 0 0 IN IP4 0.0.0.0',
    's=-',
    't=0 0',
    'a=ice-lite',
    `a=group:BUNDLE ${mid}`,
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel',
    'c=IN IP4 0.0.0.0',
    `a=mid:${mid}`,
    `a=ice-ufrag:${token}`,
    `a=ice-pwd:${token}`,
    `a=fingerprint:sha-256 ${fingerprintText(hash)}`,
    'a=setup:passive',
    'a=sctp-port:5000',
    'a=max-message-size:262144',
    `a=candidate:1 1 udp 2130706431 ${host} ${port} typ host`,
    'a=end-of-candidates',
    '',
  ].join('\r\n');
}

// The close message: kind, u32 code, the reason cut at a whole character.
export function closeMessage(code, reason) {
  let text = new TextEncoder().encode(reason);
  if (text.length > REASON_MAX) {
    let end = REASON_MAX;
    while (end > 0 && (text[end] & 0xc0) === 0x80) end--;
    text = text.subarray(0, end);
  }
  const out = new Uint8Array(5 + text.length);
  out[0] = KIND_CLOSE;
  new DataView(out.buffer).setUint32(1, code >>> 0);
  out.set(text, 5);
  return out;
}

// Reads a close message's code and reason; shorter than 5 bytes gives code 0.
export function readClose(bytes) {
  if (bytes.length < 5) return { closeCode: 0, reason: '' };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { closeCode: view.getUint32(1), reason: new TextDecoder().decode(bytes.subarray(5)) };
}

function whenOpen(channel) {
  if (channel.readyState === 'open') return Promise.resolve();
  return new Promise((resolve, reject) => {
    const fail = () => reject(new Error('channel closed'));
    if (channel.readyState !== 'connecting') return fail();
    channel.addEventListener('open', () => resolve(), { once: true });
    channel.addEventListener('close', fail, { once: true });
    channel.addEventListener('error', fail, { once: true });
  });
}

// Resolves once the channel's queue is at most QUEUE_LOW, or it closed.
function drained(channel) {
  if (channel.bufferedAmount <= QUEUE_HIGH || channel.readyState !== 'open') return Promise.resolve();
  channel.bufferedAmountLowThreshold = QUEUE_LOW;
  return new Promise((resolve) => {
    const done = () => {
      channel.removeEventListener('bufferedamountlow', done);
      channel.removeEventListener('close', done);
      resolve();
    };
    channel.addEventListener('bufferedamountlow', done);
    channel.addEventListener('close', done);
  });
}

function send(channel, bytes) {
  if (channel.readyState !== 'open') throw new Error('channel closed');
  channel.send(bytes);
}

// A stream written onto a channel: data in pieces of CHUNK, then the end.
export function channelWriter(channel) {
  return new WritableStream({
    async write(chunk) {
      const bytes = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
      for (let at = 0; at < bytes.length; at += CHUNK) {
        await drained(channel);
        const piece = bytes.subarray(at, Math.min(bytes.length, at + CHUNK));
        const message = new Uint8Array(piece.length + 1);
        message[0] = KIND_DATA;
        message.set(piece, 1);
        send(channel, message);
      }
    },
    close() {
      send(channel, new Uint8Array([KIND_END]));
    },
  });
}

// Datagrams onto the voice channel. Voice is never queued behind congestion:
// a full queue drops it.
export function voiceWriter(voice) {
  return new WritableStream({
    write(chunk) {
      if (voice.readyState === 'open' && voice.bufferedAmount < VOICE_QUEUE) voice.send(chunk);
    },
  });
}

// A stream read from a channel's messages. `onClose` hears a close message.
export function channelReader(channel, onClose) {
  let ended = false;
  let controller;
  const stream = new ReadableStream({
    start(c) {
      controller = c;
    },
    cancel() {
      ended = true;
    },
  });
  channel.binaryType = 'arraybuffer';
  channel.addEventListener('message', (event) => {
    if (ended || !(event.data instanceof ArrayBuffer) || event.data.byteLength === 0) return;
    const bytes = new Uint8Array(event.data);
    if (bytes[0] === KIND_DATA) {
      if (bytes.length > 1) controller.enqueue(bytes.subarray(1));
    } else if (bytes[0] === KIND_END) {
      ended = true;
      controller.close();
    } else if (bytes[0] === KIND_CLOSE && onClose) {
      ended = true;
      controller.close();
      onClose(readClose(bytes));
    }
  });
  channel.addEventListener('close', () => {
    if (ended) return;
    ended = true;
    controller.error(new Error('stream reset'));
  });
  return stream;
}

// Opens the data channels to `remote` ("host:port") whose DTLS certificate
// has the SHA-256 `hash` (bytes). Resolves once the control channel is open.
// `beforeAnswer(pc)` runs between the offer and the answer (the relay path);
// `noAnswer` is the failure text when the control channel does not open.
// An abort of `signal` before then closes the peer connection at once.
export async function connectWebRtc(remote, hash, options = {}) {
  const {
    iceServers = [],
    iceTransportPolicy = 'all',
    created = null,
    beforeAnswer = null,
    noAnswer = 'WebRTC: no answer from the server',
    openLimitMs = OPEN_LIMIT_MS,
    signal = null,
  } = options;
  const pc = new RTCPeerConnection({ iceServers, iceTransportPolicy });
  // A closed peer connection tells nobody: the wait below hears it from here.
  let giveUp = null;
  const abort = () => {
    pc.close();
    giveUp?.();
  };
  if (signal?.aborted) abort();
  signal?.addEventListener('abort', abort, { once: true });
  try {
    created?.(pc);
    const control = pc.createDataChannel('c', { negotiated: true, id: CONTROL_ID, ordered: true });
    const voice = pc.createDataChannel('v', { negotiated: true, id: VOICE_ID, ordered: false, maxRetransmits: 0 });
    voice.binaryType = 'arraybuffer';
    const transport = makeTransport(pc, control, voice);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (beforeAnswer) await beforeAnswer(pc);
    await pc.setRemoteDescription({ type: 'answer', sdp: rtcAnswer(pc.localDescription.sdp, remote, hash, iceToken()) });
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(noAnswer)), openLimitMs);
    });
    const failed = new Promise((_, reject) => {
      const watch = () => {
        if (pc.connectionState === 'failed' || pc.connectionState === 'closed') reject(new Error(noAnswer));
      };
      pc.addEventListener('connectionstatechange', watch);
      giveUp = () => reject(new Error(noAnswer));
      if (pc.signalingState === 'closed') giveUp();
    });
    failed.catch(() => {});
    try {
      await Promise.race([whenOpen(control).catch(() => Promise.reject(new Error(noAnswer))), limit, failed]);
    } finally {
      clearTimeout(timer);
    }
    return transport;
  } catch (e) {
    pc.close();
    throw e;
  } finally {
    signal?.removeEventListener('abort', abort);
  }
}

function makeTransport(pc, control, voice) {
  let settle;
  let settled = false;
  const closed = new Promise((resolve, reject) => {
    settle = (info, error) => {
      if (settled) return;
      settled = true;
      if (error) reject(error);
      else resolve(info);
    };
  });
  closed.catch(() => {});
  const fail = (text) => settle(null, new Error(text));

  const controlStream = {
    readable: channelReader(control, (info) => {
      settle(info);
      pc.close();
    }),
    writable: channelWriter(control),
  };
  control.addEventListener('close', () => fail('WebRTC connection closed'));
  pc.addEventListener('connectionstatechange', () => {
    if (pc.connectionState === 'failed' || pc.connectionState === 'closed') fail(`WebRTC connection ${pc.connectionState}`);
  });

  let incoming;
  const incomingUnidirectionalStreams = new ReadableStream({
    start(c) {
      incoming = c;
    },
  });
  pc.addEventListener('datachannel', (event) => {
    const channel = event.channel;
    if (channel.label !== 'b') {
      channel.close();
      return;
    }
    const readable = channelReader(channel);
    // The end frame closes the channel; the server's side then reuses the id.
    channel.addEventListener('message', (m) => {
      if (m.data instanceof ArrayBuffer && m.data.byteLength > 0 && new Uint8Array(m.data)[0] === KIND_END) channel.close();
    });
    try {
      incoming.enqueue(readable);
    } catch {
      channel.close();
    }
  });

  let voiceIn;
  const datagrams = {
    readable: new ReadableStream({
      start(c) {
        voiceIn = c;
      },
    }),
    writable: voiceWriter(voice),
  };
  voice.addEventListener('message', (event) => {
    if (event.data instanceof ArrayBuffer) voiceIn.enqueue(new Uint8Array(event.data));
  });

  closed.catch(() => {}).finally(() => {
    for (const c of [incoming, voiceIn]) {
      try {
        c.close();
      } catch {
        // already closed
      }
    }
  });

  return {
    ready: Promise.resolve(),
    closed,
    async createBidirectionalStream() {
      return controlStream;
    },
    async createUnidirectionalStream() {
      const channel = pc.createDataChannel('b', { ordered: true });
      channel.binaryType = 'arraybuffer';
      await whenOpen(channel);
      return channelWriter(channel);
    },
    incomingUnidirectionalStreams,
    datagrams,
    // With a code or reason the server hears them in a close message, given
    // a moment to leave before the connection goes.
    close({ closeCode = 0, reason = '' } = {}) {
      settle({ closeCode, reason });
      if (control.readyState === 'open' && (closeCode !== 0 || reason !== '')) {
        control.send(closeMessage(closeCode, reason));
        const start = Date.now();
        const wait = () => {
          if (control.bufferedAmount === 0 || Date.now() - start > 1000) setTimeout(() => pc.close(), 50);
          else setTimeout(wait, 10);
        };
        wait();
      } else {
        pc.close();
      }
    },
  };
}

// The browser's relayed address ("address:port") from a local candidate
// line: UDP, type relay, IPv4 address; else null.
export function relayedAddress(candidate) {
  const f = String(candidate ?? '').replace(/^a=/, '').split(' ');
  if (f.length < 8 || f[2].toLowerCase() !== 'udp' || f[7] !== 'relay') return null;
  return /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(f[4]) ? `${f[4]}:${f[5]}` : null;
}

function relayCandidate(pc, limitMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no relay candidate')), limitMs);
    pc.addEventListener('icecandidate', (event) => {
      if (!event.candidate) {
        clearTimeout(timer);
        reject(new Error('no relay candidate'));
        return;
      }
      const address = relayedAddress(event.candidate.candidate);
      if (address) {
        clearTimeout(timer);
        resolve(address);
      }
    });
  });
}

// Through the server's relay, from a broker's join answer: TURN only, and
// the broker told of our relayed address before the answer is applied, so
// that the server can permit it on its relay.
export function connectThroughRelay(join, hash, { peer, candidateLimitMs = 10000, permitWaitMs = 3500 }) {
  let candidate;
  return connectWebRtc(join.relay, hash, {
    iceServers: [{ urls: join.turn.urls, username: join.turn.username, credential: join.turn.credential }],
    iceTransportPolicy: 'relay',
    noAnswer: 'WebRTC: no answer through the relay',
    created(pc) {
      candidate = relayCandidate(pc, candidateLimitMs);
      candidate.catch(() => {});
    },
    async beforeAnswer() {
      await peer(join.ticket, await candidate);
      await new Promise((resolve) => setTimeout(resolve, permitWaitMs));
    },
  });
}
