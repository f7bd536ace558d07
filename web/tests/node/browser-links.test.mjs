import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseInvite, withoutInvite, directAddress, relayId, base64Bytes, withFragmentParams } from '../../src/browser/links.js';

// Bytes 0xfb 0xff 0xfe give "+//+" in standard Base64 and "-__-" in the URL one.
const K_STD = '-__-'.replace(/-/g, '+').replace(/_/g, '/');
const LINK = 'https://web.example/#a=192.168.1.2:443&k=-__-&h=AAEC&t=1900000000&s=BAUG';

test('web links: required parameters, both Base64 alphabets, padding', () => {
  const cases = [
    ['url alphabet', LINK, { k: [0xfb, 0xff, 0xfe], h: [0, 1, 2] }],
    ['standard alphabet', LINK.replace('-__-', K_STD), { k: [0xfb, 0xff, 0xfe] }],
    ['encoded plus', LINK.replace('-__-', encodeURIComponent(K_STD)), { k: [0xfb, 0xff, 0xfe] }],
    ['padded', LINK.replace('h=AAEC', 'h=AAE='), { h: [0, 1] }],
    ['unpadded', LINK.replace('h=AAEC', 'h=AAE'), { h: [0, 1] }],
    ['no fragment', LINK.slice(LINK.indexOf('#') + 1), { k: [0xfb, 0xff, 0xfe] }],
    ['missing s', LINK.replace('&s=BAUG', ''), null],
    ['missing a', LINK.replace('a=192.168.1.2:443&', ''), null],
    ['bad Base64', LINK.replace('h=AAEC', 'h=AA*C'), null],
    ['one character too many', LINK.replace('h=AAEC', 'h=AAECA'), null],
  ];
  for (const [name, text, want] of cases) {
    const got = parseInvite(text);
    if (want === null) {
      assert.equal(got, null, name);
      continue;
    }
    assert.ok(got, name);
    assert.equal(got.a, '192.168.1.2:443', name);
    assert.equal(got.t, 1900000000, name);
    assert.equal(got.i, '', name);
    for (const [field, bytes] of Object.entries(want)) assert.deepEqual([...got[field]], bytes, `${name} ${field}`);
  }
});

test('web links: the WebRTC port and attestation', () => {
  const cases = [
    ['', 33700],
    ['&q=0', 33700],
    ['&q=abc', 33700],
    ['&q=70000', 33700],
    ['&q=33800', 33800],
  ];
  for (const [extra, q] of cases) assert.equal(parseInvite(LINK + extra).q, q, extra);

  const rtc = parseInvite(LINK + '&r=CQo&rt=1900000001&rs=Cw&i=abc');
  assert.deepEqual([...rtc.rtc.h], [9, 10]);
  assert.equal(rtc.rtc.t, 1900000001);
  assert.deepEqual([...rtc.rtc.s], [11]);
  assert.equal(rtc.i, 'abc');
  // Only all three together count.
  for (const partial of ['&r=CQo', '&r=CQo&rt=1', '&rt=1&rs=Cw']) assert.equal(parseInvite(LINK + partial).rtc, null, partial);
  assert.equal(parseInvite(LINK + '&r=C*o&rt=1&rs=Cw'), null);
});

test('a direct WebRTC address needs an IP literal host', () => {
  const cases = [
    ['192.168.1.2:443', 33800, '192.168.1.2:33800'],
    ['192.168.1.2:443', undefined, '192.168.1.2:33700'],
    ['192.168.1.2:443', 0, '192.168.1.2:33700'],
    ['192.168.1.2:443', 'x', '192.168.1.2:33700'],
    ['192.168.1.2', 9, '192.168.1.2:9'],
    ['[::1]:443', 9, '[::1]:9'],
    ['[fe80::1]', 9, '[fe80::1]:9'],
    ['example.org:443', 9, null],
    ['example.org', 9, null],
    ['1.2.3:443', 9, null],
    [':443', 9, null],
  ];
  for (const [a, q, want] of cases) assert.equal(directAddress(a, q), want, `${a} ${q}`);
});

test('the invite code never stays in a link', () => {
  const cases = [
    ['https://w/#i=abc&a=h:1&k=x', 'https://w/#a=h:1&k=x'],
    ['https://w/#a=h:1&i=abc&k=x', 'https://w/#a=h:1&k=x'],
    ['https://w/#a=h:1&k=x&i=abc', 'https://w/#a=h:1&k=x'],
    ['https://w/#i=abc', 'https://w/'],
    ['https://w/#a=h:1&ki=1', 'https://w/#a=h:1&ki=1'],
  ];
  for (const [link, want] of cases) assert.equal(withoutInvite(link), want, link);
});

test('relay ids: ten Base32 characters in any case, taken in upper case', () => {
  const cases = [
    ['relay:ABCDEFGH23', 'ABCDEFGH23'],
    ['  Relay:abcdefgh23 ', 'ABCDEFGH23'],
    ['RELAY:abcdEFGH27', 'ABCDEFGH27'],
    ['relay:ABCDEFGH2', null],
    ['relay:ABCDEFGH234', null],
    ['relay:ABCDEFGH18', null],
    ['ABCDEFGH23', null],
  ];
  for (const [text, want] of cases) assert.equal(relayId(text), want, text);
  assert.equal(base64Bytes('A'), null);
});

test('a refreshed link keeps every parameter it does not change as written', () => {
  const k = 'ab+/cd' + 'A'.repeat(37) + '=';
  const cases = [
    { link: `https://web.example/#a=[::1]:4433&k=${k}&h=old&t=1&s=old&i=XYZ`, set: { h: 'n3w-_', t: '2', s: 'sig' },
      want: `https://web.example/#a=[::1]:4433&k=${k}&h=n3w-_&t=2&s=sig&i=XYZ` },
    { link: 'https://web.example/#a=host.example:4433&k=K&h=H&t=1&s=S', set: { q: '33701', r: 'R', rt: '5', rs: 'RS' },
      want: 'https://web.example/#a=host.example:4433&k=K&h=H&t=1&s=S&q=33701&r=R&rt=5&rs=RS' },
    { link: 'a=127.0.0.1:4433&k=K&h=H&t=1&s=S', set: {}, want: '#a=127.0.0.1:4433&k=K&h=H&t=1&s=S' },
  ];
  for (const { link, set, want } of cases) {
    assert.equal(withFragmentParams(link, set), want);
  }
});
