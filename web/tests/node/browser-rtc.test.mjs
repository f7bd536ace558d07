import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as c from '../../src/browser/rtc.js';

// A data-channel offer as Debian's Chromium makes it.
const OFFER = [
  'v=0',
  'o=- 7872226866283143003 2 IN IP4 127.0.0.1',
  's=-',
  't=0 0',
  'a=group:BUNDLE 0',
  'a=extmap-allow-mixed',
  'a=msid-semantic: WMS',
  'm=application 9 UDP/DTLS/SCTP webrtc-datachannel',
  'c=IN IP4 0.0.0.0',
  'a=ice-ufrag:s9cA',
  'a=ice-pwd:Fuy2V4CF8ciYGLmhyM6cJFXh',
  'a=ice-options:trickle',
  'a=fingerprint:sha-256 E9:72:67:78:69:C0:45:C4:D7:A2:1A:61:FE:10:EC:83:1B:FC:51:6C:39:EB:B1:6B:BC:2E:E2:04:30:8D:A5:92',
  'a=setup:actpass',
  'a=mid:0',
  'a=sctp-port:5000',
  'a=max-message-size:262144',
  '',
].join('\r\n');

const HASH = Uint8Array.from({ length: 32 }, (_, i) => i * 8 + 0x0a);

test('the answer the page writes for the server', () => {
  const token = 'ab'.repeat(24);
  const want =
    'v=0\r\n' +
    'o=- 0 0 IN IP4 0.0.0.0\r\n' +
    's=-\r\n' +
    't=0 0\r\n' +
    'a=ice-lite\r\n' +
    'a=group:BUNDLE 0\r\n' +
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n' +
    'c=IN IP4 0.0.0.0\r\n' +
    'a=mid:0\r\n' +
    `a=ice-ufrag:${token}\r\n` +
    `a=ice-pwd:${token}\r\n` +
    'a=fingerprint:sha-256 0A:12:1A:22:2A:32:3A:42:4A:52:5A:62:6A:72:7A:82:8A:92:9A:A2:AA:B2:BA:C2:CA:D2:DA:E2:EA:F2:FA:02\r\n' +
    'a=setup:passive\r\n' +
    'a=sctp-port:5000\r\n' +
    'a=max-message-size:262144\r\n' +
    'a=candidate:1 1 udp 2130706431 127.0.0.1 33700 typ host\r\n' +
    'a=end-of-candidates\r\n';
  assert.equal(c.rtcAnswer(OFFER, '127.0.0.1:33700', HASH, token), want);
});

test("the answer's mid, host and port", () => {
  const cases = [
    // offer, remote, mid, candidate address
    [OFFER.replace('a=mid:0', 'a=mid:data'), '10.0.0.1:5', 'data', '10.0.0.1 5'],
    [OFFER.replace('a=mid:0\r\n', ''), '10.0.0.1:5', '0', '10.0.0.1 5'],
    [OFFER, '[::1]:40000', '0', '::1 40000'],
    [OFFER, '[2001:db8::2]:1', '0', '2001:db8::2 1'],
  ];
  for (const [offer, remote, mid, address] of cases) {
    const sdp = c.rtcAnswer(offer, remote, HASH, 'x'.repeat(48));
    assert.match(sdp, new RegExp(`\r\na=group:BUNDLE ${mid}\r\n`), remote);
    assert.match(sdp, new RegExp(`\r\na=mid:${mid}\r\n`), remote);
    assert.ok(sdp.includes(`\r\na=candidate:1 1 udp 2130706431 ${address} typ host\r\n`), `${remote}: ${sdp}`);
  }
  assert.match(c.iceToken(), /^[0-9a-f]{48}$/);
  assert.notEqual(c.iceToken(), c.iceToken());
});

test('close messages: code, reason cut at a whole character, short ones give code 0', () => {
  const m = c.closeMessage(7, 'tab closed');
  assert.deepEqual([...m.subarray(0, 5)], [2, 0, 0, 0, 7]);
  assert.deepEqual(c.readClose(m), { closeCode: 7, reason: 'tab closed' });
  const long = c.closeMessage(4, 'a' + 'é'.repeat(300));
  assert.equal(long.length, 5 + 511);
  assert.equal(c.readClose(long).reason, 'a' + 'é'.repeat(255));
  assert.deepEqual(c.readClose(Uint8Array.of(2, 0, 0)), { closeCode: 0, reason: '' });
});

// A data channel whose queue the test empties by hand.
class FakeChannel extends EventTarget {
  constructor() {
    super();
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.sent = [];
  }
  send(bytes) {
    if (this.readyState !== 'open') throw new Error('InvalidStateError');
    this.sent.push(bytes);
    this.bufferedAmount += bytes.byteLength;
  }
  drain(to) {
    this.bufferedAmount = to;
    if (to <= this.bufferedAmountLowThreshold) this.dispatchEvent(new Event('bufferedamountlow'));
  }
  message(bytes) {
    const e = new Event('message');
    e.data = Uint8Array.from(bytes).buffer;
    this.dispatchEvent(e);
  }
  close() {
    this.readyState = 'closed';
    this.dispatchEvent(new Event('close'));
  }
}

const turn = () => new Promise((resolve) => setImmediate(resolve));

test('writes go out in 16 KiB chunks and end with one byte', async () => {
  const channel = new FakeChannel();
  const writer = c.channelWriter(channel).getWriter();
  await writer.write(new Uint8Array(40000).fill(7));
  await writer.close();
  assert.deepEqual(
    channel.sent.map((m) => [m[0], m.length]),
    [[0, 16385], [0, 16385], [0, 40000 - 32768 + 1], [1, 1]],
  );
});

test('writing pauses above 1 MiB queued and resumes at 512 KiB', async () => {
  const channel = new FakeChannel();
  channel.bufferedAmount = c.QUEUE_HIGH;
  const writer = c.channelWriter(channel).getWriter();
  const first = writer.write(new Uint8Array(10));
  await turn();
  assert.equal(channel.sent.length, 1, 'at the limit itself it still writes');
  await first;
  const second = writer.write(new Uint8Array(10));
  await turn();
  assert.equal(channel.sent.length, 1);
  channel.drain(c.QUEUE_LOW + 1);
  await turn();
  assert.equal(channel.sent.length, 1);
  channel.drain(c.QUEUE_LOW);
  await second;
  assert.equal(channel.sent.length, 2);

  // A channel that closes while writing waits fails the write.
  channel.bufferedAmount = c.QUEUE_HIGH + 1;
  const third = writer.write(new Uint8Array(10));
  channel.close();
  await assert.rejects(third, /channel closed/);
});

test('a voice datagram is dropped once 64 KiB are queued', async () => {
  const cases = [
    [0, 'open', 1],
    [c.VOICE_QUEUE - 1, 'open', 1],
    [c.VOICE_QUEUE, 'open', 0],
    [0, 'connecting', 0],
  ];
  for (const [queued, state, sent] of cases) {
    const voice = new FakeChannel();
    voice.bufferedAmount = queued;
    voice.readyState = state;
    const writer = c.voiceWriter(voice).getWriter();
    await writer.write(new Uint8Array(100));
    assert.equal(voice.sent.length, sent, `${queued} ${state}`);
  }
});

test('reading: data, end, a close message, and a reset', async () => {
  const read = async (messages, end) => {
    const channel = new FakeChannel();
    const closes = [];
    const reader = c.channelReader(channel, (close) => closes.push(close)).getReader();
    for (const m of messages) channel.message(m);
    if (end) channel.close();
    const chunks = [];
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        chunks.push(...value);
      }
    } catch (e) {
      return { chunks, error: e.message, closes };
    }
    return { chunks, error: null, closes };
  };
  assert.deepEqual(await read([[0, 1, 2], [], [9, 9], [0, 3], [1], [0, 4]], false), { chunks: [1, 2, 3], error: null, closes: [] });
  assert.deepEqual(await read([[0, 1], [2, 0, 0, 0, 4, 0x6b]], false), { chunks: [1], error: null, closes: [{ closeCode: 4, reason: 'k' }] });
  // A reset fails the stream; what it had queued is gone with it.
  assert.deepEqual(await read([[0, 1]], true), { chunks: [], error: 'stream reset', closes: [] });
  assert.deepEqual(await read([[0, 1], [1]], true), { chunks: [1], error: null, closes: [] });
});

test('the relayed address comes from a UDP relay candidate with an IPv4 address', () => {
  const cases = [
    ['candidate:1 1 udp 41885439 198.51.100.7 50123 typ relay raddr 0.0.0.0 rport 0', '198.51.100.7:50123'],
    ['a=candidate:1 1 UDP 41885439 198.51.100.7 50123 typ relay', '198.51.100.7:50123'],
    ['candidate:1 1 tcp 41885439 198.51.100.7 50123 typ relay', null],
    ['candidate:1 1 udp 2122260223 192.168.1.2 50123 typ host', null],
    ['candidate:1 1 udp 41885439 2001:db8::7 50123 typ relay', null],
    ['', null],
  ];
  for (const [line, want] of cases) assert.equal(c.relayedAddress(line), want, line);
});
