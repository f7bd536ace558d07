import { test } from 'node:test';
import assert from 'node:assert/strict';
import { linkParts, openable } from '../../src/call/links.js';
import { quoteOf } from '../../src/call/quote.js';
import { typedMention, suggestMentions, insertMention, aiElsewhere } from '../../src/call/mentions.js';
import { qualityColor, peerBars, unreadLabel, unreadCount, meter } from '../../src/call/quality.js';
import { prepareImage, refusal, fitted, MAX_IMAGE_BYTES } from '../../src/call/images.js';
import { isLoopback, thisPcText } from '../../src/call/thispc.js';

test('the statistics colour follows round trip, loss and jitter', () => {
  const cases = [
    [null, 'dim'],
    [{ rtt_ms: null, loss_pct: 9 }, 'dim'],
    [{ rtt_ms: 60, loss_pct: 0, jitter_ms: 0 }, 'green'],
    [{ rtt_ms: 61, loss_pct: 0, jitter_ms: 0 }, 'amber'],
    [{ rtt_ms: 150, loss_pct: 0, jitter_ms: 0 }, 'amber'],
    [{ rtt_ms: 151, loss_pct: 0, jitter_ms: 0 }, 'pink'],
    [{ rtt_ms: 20, loss_pct: 1, jitter_ms: 30 }, 'green'],
    [{ rtt_ms: 20, loss_pct: 1.1, jitter_ms: 0 }, 'amber'],
    [{ rtt_ms: 20, loss_pct: 0, jitter_ms: 31 }, 'amber'],
    [{ rtt_ms: 20, loss_pct: 5.1, jitter_ms: 0 }, 'pink'],
  ];
  for (const [stats, want] of cases) assert.equal(qualityColor(stats), want, JSON.stringify(stats));
});

test('a person shows one, two or three bars, and none without a round trip', () => {
  const cases = [
    [null, 0, null],
    [40, 0, { bars: 3, color: 'green' }],
    [61, 0, { bars: 2, color: 'amber' }],
    [40, 1.5, { bars: 2, color: 'amber' }],
    [151, 0, { bars: 1, color: 'pink' }],
    [40, 6, { bars: 1, color: 'pink' }],
  ];
  for (const [rtt, loss, want] of cases) assert.deepEqual(peerBars(rtt, loss), want, `${rtt} ${loss}`);
});

test('unread lines count only others\' lines of this channel after the last seen, plus private chats', () => {
  const lines = Array.from({ length: 120 }, (_, i) => ({ id: i + 1, channel: 5, kind: 'chat', me: false }));
  const log = [...lines, { id: 200, channel: 5, kind: 'chat', me: true }, { id: 201, channel: 6, kind: 'image', me: false }, { id: 202, channel: -1, kind: 'notice', me: false }];
  assert.equal(unreadCount(log, 5, 0, {}), 120);
  assert.equal(unreadLabel(unreadCount(log, 5, 0, {})), '99+');
  assert.equal(unreadCount(log, 5, 118, { a: { unread: 3 }, b: { unread: 0 } }), 5);
  assert.equal(unreadLabel(99), '99');
});

test('the level meter lights its share of -70 to 0 dB and marks the threshold', () => {
  assert.deepEqual(meter(-100), { lit: 0, hotFrom: 14, marker: null });
  assert.deepEqual(meter(0, { thresholdDb: -35 }), { lit: 16, hotFrom: 14, marker: 0.5 });
  assert.equal(meter(-35).lit, 8);
});

test('addresses become links without the punctuation that follows them', () => {
  const cases = [
    ['see https://a.example/x.', [{ text: 'see ' }, { url: 'https://a.example/x' }, { text: '.' }]],
    ['https://a.example, b', [{ url: 'https://a.example' }, { text: ', b' }]],
    ['(http://a.example/p)', [{ text: '(' }, { url: 'http://a.example/p' }, { text: ')' }]],
    ['[https://a.example]!', [{ text: '[' }, { url: 'https://a.example' }, { text: ']!' }]],
    ['<https://a.example/q>', [{ text: '<' }, { url: 'https://a.example/q' }, { text: '>' }]],
    ['"https://a.example/q"', [{ text: '"' }, { url: 'https://a.example/q' }, { text: '"' }]],
    ['ftp://a.example and javascript:alert(1)', [{ text: 'ftp://a.example and javascript:alert(1)' }]],
    ['HTTPS://A.example/Up', [{ url: 'HTTPS://A.example/Up' }]],
    ['https://...', [{ text: 'https://...' }]],
  ];
  for (const [line, want] of cases) assert.deepEqual(linkParts(line), want, line);
  assert.equal(openable('ftp://a.example'), false);
  assert.equal(openable('https://a.example/x'), true);
});

test('a quote keeps 300 characters and cuts longer lines to 299 and an ellipsis', () => {
  const t = (k) => `<${k}>`;
  assert.deepEqual(quoteOf({ kind: 'chat', from: 'Max', text: 'x'.repeat(300) }, t), { name: 'Max', text: 'x'.repeat(300) });
  const long = quoteOf({ kind: 'chat', from: 'Max', text: 'y'.repeat(400) }, t);
  assert.equal(long.text, 'y'.repeat(299) + '…');
  assert.deepEqual(quoteOf({ kind: 'image', from: '', text: '' }, t), { name: '?', text: '<quoteImage>' });
});

test('mentions suggest the AI first, then by name, and insert the name', () => {
  const people = [
    { name: 'Tom' }, { name: 'Max' }, { name: 'mara', bot: true }, { name: 'Mae', me: true },
    ...['ma1', 'ma2', 'ma3', 'ma4', 'ma5'].map((name) => ({ name })),
  ];
  const at = typedMention('hi @ma');
  assert.deepEqual(at, { start: 3, query: 'ma' });
  assert.deepEqual(suggestMentions(at.query, people).map((u) => u.name), ['mara', 'ma1', 'ma2', 'ma3', 'ma4', 'ma5']);
  assert.deepEqual(suggestMentions('ma', people.slice(0, 4)).map((u) => u.name), ['mara', 'Max']);
  assert.equal(typedMention('no mention'), null);
  assert.deepEqual(insertMention('hi @ma there', 3, 6, 'Max'), { text: 'hi @Max  there', caret: 8 });
});

test('an "@" for an AI in another channel is found, the one here is not', () => {
  const view = {
    current: 1,
    channels: [
      { id: 1, name: 'Lobby', users: [{ name: 'Kai', bot: true }] },
      { id: 2, name: 'Raid', users: [{ name: 'Mara', bot: true }, { name: 'Max' }] },
    ],
  };
  assert.deepEqual(aiElsewhere('@mara help, @kai and @Max', view), [{ name: 'Mara', channel: 'Raid' }]);
  assert.deepEqual(aiElsewhere('mara without at', view), []);
});

// A codec over fake pictures: a Blob's text is "WxH"; drawing records the call.
function fakeCodec(outputSize) {
  const drawn = [];
  return {
    drawn,
    async size(blob) {
      const [w, h] = (await blob.slice(0, 20).text()).split(/[x ]/).map(Number);
      return { width: w, height: h };
    },
    async draw(blob, width, height, type, quality) {
      drawn.push({ width, height, type, quality });
      const head = `${width}x${height} `;
      return new Blob([head, new Uint8Array(Math.max(0, outputSize - head.length))], { type });
    },
  };
}
const picture = (w, h, bytes, type) => {
  const head = `${w}x${h} `;
  return new Blob([head, new Uint8Array(bytes - head.length)], { type });
};
const MiB = 1024 * 1024;

test('pictures are checked, reduced in a browser and refused when still too large', async () => {
  const cases = [
    // [what, file, options, output size of a drawing, want error, want drawings]
    ['text file', picture(10, 10, 100, 'text/plain'), { browser: true }, 0, 'imageType', []],
    ['small PNG as it is', picture(800, 600, MiB, 'image/png'), { browser: true }, 0, null, []],
    ['wide JPEG reduced', picture(5120, 1000, MiB, 'image/jpeg'), { browser: true }, MiB, null, [{ width: 2560, height: 500, type: 'image/jpeg', quality: 0.9 }]],
    ['3 MiB PNG stays PNG', picture(2000, 2000, 3 * MiB, 'image/png'), { browser: true }, MiB, null, [{ width: 2000, height: 2000, type: 'image/png', quality: undefined }]],
    ['webp becomes JPEG', picture(3000, 3000, MiB, 'image/webp'), { browser: true }, MiB, null, [{ width: 2560, height: 2560, type: 'image/jpeg', quality: 0.9 }]],
    ['11 MiB GIF chosen', picture(4000, 4000, 11 * MiB, 'image/gif'), { browser: true }, MiB, 'imageTooLarge', []],
    ['11 MiB PNG pasted', picture(4000, 3000, 11 * MiB, 'image/png'), { browser: true, pasted: true }, MiB, null, [{ width: 2560, height: 1920, type: 'image/png', quality: undefined }]],
    ['desktop sends as it is', picture(6000, 6000, 9 * MiB, 'image/jpeg'), { browser: false }, MiB, null, []],
    ['desktop refuses 11 MiB', picture(6000, 6000, 11 * MiB, 'image/png'), { browser: false }, MiB, 'imageTooLarge', []],
    ['reduction still too large', picture(5000, 5000, 12 * MiB, 'image/jpeg'), { browser: true }, 11 * MiB, 'imageTooLarge', [{ width: 2560, height: 2560, type: 'image/jpeg', quality: 0.9 }]],
  ];
  for (const [what, file, options, out, error, drawings] of cases) {
    const codec = fakeCodec(out);
    const got = await prepareImage(file, { ...options, codec });
    assert.equal(got.error ?? null, error, what);
    if (!error) assert.ok(got.file.size <= MAX_IMAGE_BYTES, what);
    assert.deepEqual(codec.drawn, drawings, what);
  }
});

test('sending a picture needs a secured view and the right, then a known type', () => {
  assert.equal(refusal({ secured: false, mayImages: true, type: 'image/png' }), 'refuse_images');
  assert.equal(refusal({ secured: true, mayImages: false, type: 'image/png' }), 'refuse_images');
  assert.equal(refusal({ secured: true, mayImages: true, type: 'image/bmp' }), 'imageType');
  assert.equal(refusal({ secured: true, mayImages: true, type: 'image/webp' }), null);
  assert.deepEqual(fitted(100, 50), { width: 100, height: 50 });
});

test('a loopback address shows this PC\'s addresses while its server runs', () => {
  const cases = [
    ['127.0.0.1:33700', true], ['localhost', true], ['LOCALHOST:33700', true], ['[::1]:33700', true],
    ['localhost.example:1', false], ['10.0.0.5:33700', false], ['relay:ABCDEFGHIJ', false],
  ];
  for (const [address, want] of cases) assert.equal(isLoopback(address), want, address);
  const host = (internet) => ({ running: true, lan_address: '192.168.1.5:33700', internet });
  assert.equal(thisPcText(host({ reach: { ip: '203.0.113.9' } })), '192.168.1.5:33700 · 203.0.113.9');
  assert.equal(thisPcText(host({ router: { report: { external: '203.0.113.7', not_public: false } } })), '192.168.1.5:33700 · 203.0.113.7');
  assert.equal(thisPcText(host({ router: { report: { external: '100.64.0.2', not_public: true } } })), '192.168.1.5:33700');
  assert.equal(thisPcText({ running: false, lan_address: '192.168.1.5:33700' }), null);
});
