import { test } from 'node:test';
import assert from 'node:assert/strict';
import { storeOver, inCall, viewEvent, bob } from './store-setup.mjs';
import { settle } from './fake-clock.mjs';
import { endText } from '../../src/client/endtext.js';

test('a dropped call is retried after 2, 4, 8, 15, 30, 30, 60, 60 s and rejoins its channel', async () => {
  for (const reason of ['lost', 'timeout', 'failed']) {
    const t = await storeOver();
    await inCall(t, { view: { current: 5 } });
    const connects = () => t.calls('connect').length;
    for (const seconds of [2, 4, 8, 15, 30, 30, 60, 60]) {
      await t.send({ type: 'ended', reason, detail: 'gone', error: true });
      const before = connects();
      assert.equal(t.store.retry.peek().at, t.clock.now() + seconds * 1000, `${reason} ${seconds}`);
      t.clock.advance(seconds * 1000 - 1);
      assert.equal(connects(), before, `${reason}: not before ${seconds} s`);
      t.clock.advance(1);
      await settle();
      assert.equal(connects(), before + 1, `${reason}: at ${seconds} s`);
      assert.equal(t.calls('connect').at(-1).address, '10.0.0.5:33700');
    }
    await t.send({ type: 'logged_in', server: 'srv-1' });
    assert.equal(t.store.retry.peek(), null, 'a login ends the retry');
    await t.send(viewEvent({ current: 1 }));
    assert.deepEqual(t.commands('join'), [{ cmd: 'join', channel: 5 }], reason);
  }
});

test('relay targets and the relay rate limit wait longer', async () => {
  const cases = [
    // address, end detail, first delay s, end key and params
    ['relay:ABCDEFGHIJ', 'gone', 10, 'end_lost'],
    ['10.0.0.5:33700', 'relay: rate:120', 120, 'relayErr_rateWait {"n":2}'],
    ['relay:ABCDEFGHIJ', ' relay: rate:5 ', 10, 'relayErr_rateWait {"n":1}'],
  ];
  for (const [address, detail, seconds, text] of cases) {
    const t = await storeOver();
    await inCall(t, { address });
    await t.send({ type: 'ended', reason: detail.includes('relay') ? 'failed' : 'lost', detail, error: true });
    assert.equal(t.store.retry.peek().at - t.clock.now(), seconds * 1000, `${address} ${detail}`);
    const end = t.store.end.peek();
    assert.equal(end.key + (Object.keys(end.params).length && end.key !== 'end_lost' ? ' ' + JSON.stringify(end.params) : ''), text);
  }
});

test('what starts, stops and hurries a retry', async (s) => {
  await s.test('lost on the connect screen starts nothing; ended reasons that do not retry stop one', async () => {
    const t = await storeOver();
    await t.send({ type: 'ended', reason: 'lost', detail: '', error: true });
    assert.equal(t.store.retry.peek(), null);
    await inCall(t);
    await t.send({ type: 'ended', reason: 'lost', detail: '', error: true });
    await t.send({ type: 'ended', reason: 'rejected', detail: 'no', error: true });
    assert.equal(t.store.retry.peek(), null);
    t.clock.advance(120000);
    await settle();
    assert.equal(t.calls('connect').length, 1);
  });
  for (const signal of ['visible', 'online']) {
    await s.test(`becoming ${signal} retries at once`, async () => {
      const t = await storeOver();
      await inCall(t);
      await t.send({ type: 'ended', reason: 'timeout', detail: '', error: true });
      t.listeners[signal]();
      await settle();
      assert.equal(t.calls('connect').length, 2);
      assert.equal(t.store.retry.peek().attempt, 1);
      assert.equal(t.store.retry.peek().at, 0);
      t.listeners[signal](); // nothing scheduled now
      t.clock.advance(2000);
      await settle();
      assert.equal(t.calls('connect').length, 2);
    });
  }
  await s.test('a connect that is not a retry stops it', async () => {
    const t = await storeOver();
    await inCall(t);
    await t.send({ type: 'ended', reason: 'lost', detail: '', error: true });
    t.store.connect('other:1', '', false, false);
    await settle();
    assert.equal(t.store.retry.peek(), null);
    t.clock.advance(10000);
    await settle();
    assert.deepEqual(t.calls('connect').map((c) => c.address), ['10.0.0.5:33700', 'other:1']);
  });
  await s.test('a start with resume connects to the first recent server as a retry', async () => {
    const t = await storeOver({ settings: { recent: [{ address: 'r:1', server_name: 'R', has_password: true }] }, init: { resume: true } });
    await settle();
    assert.deepEqual(t.calls('connect').map((c) => [c.address, c.password, c.remember, c.use_saved]), [['r:1', '', true, true]]);
    assert.deepEqual(t.store.retry.peek(), { attempt: 0, at: 0, channel: null });
  });
});

test('a failed connect call names the missing name or the unusable address', async () => {
  for (const [error, key] of [['name', 'needName'], ['address', 'needAddress'], ['other', 'needAddress']]) {
    const t = await storeOver({ script: { connect: () => ({ ok: false, error }) } });
    t.store.connect('x', '', false, false);
    await settle();
    assert.equal(t.store.screen.peek(), 'connect');
    assert.deepEqual([t.store.end.peek().key, t.store.end.peek().error], [key, true], error);
  }
});

test('end texts: the first matching rule', () => {
  const cases = [
    ['rejected', 'invite invalid: used up', 'end_inviteInvalid', {}],
    ['rejected', 'the server full, sorry', 'end_serverFull', {}],
    ['failed', 'direct', 'end_directFailed', {}],
    ['failed', ' direct', 'end_failed', { detail: ' direct' }],
    ['rejected', '  banned: spamming  ', 'end_banned', { detail: 'spamming' }],
    ['rejected', 'banned', 'end_bannedNoReason', {}],
    ['rejected', 'banned:  ', 'end_bannedNoReason', {}],
    ['rejected', 'bannedx', 'end_rejected', { detail: 'bannedx' }],
    ['failed', 'relay: rate:120', 'relayErr_rateWait', { n: 2 }],
    ['failed', 'relay: rate:30', 'relayErr_rateWait', { n: 1 }],
    ['failed', 'relay: rate:121', 'relayErr_rateWait', { n: 3 }],
    ['failed', 'relay: rate', 'relayErr_rate', {}],
    ...['offline', 'unknown', 'relay_full', 'relay_off', 'key_mismatch', 'no_webrtc', 'webrtc', 'provider_error'].map((code) => [
      'failed', `relay: ${code}`, `relayErr_${code}`, {},
    ]),
    ['failed', 'relay: shrug:5', 'end_failed', { detail: 'relay: shrug:5' }],
    ['lost', 'relay: offline', 'end_lost', { detail: 'relay: offline' }],
    ['timeout', '10.0.0.5', 'end_timeout', { detail: '10.0.0.5' }],
    ['key_changed', '', 'end_key_changed', { detail: '' }],
    ['kicked', 'bye', 'end_kicked', { detail: 'bye' }],
  ];
  for (const [reason, detail, key, params] of cases) {
    assert.deepEqual(endText(reason, detail), { key, params }, `${reason} ${JSON.stringify(detail)}`);
  }
});

test('the address shown while connecting, and the retry target after a login', async () => {
  const cases = [
    // given, shown, retried after login
    ['https://k.example/#a=10.0.0.5%3A33700&k=KEY&i=INVITE&q=1', '10.0.0.5:33700', 'https://k.example/#a=10.0.0.5%3A33700&k=KEY&q=1'],
    ['https://k.example/#a=h.example&k=KEY', 'h.example', 'https://k.example/#a=h.example&k=KEY'],
    ['https://k.example/#a=h.example&k=KEY&i=INVITE', 'h.example', 'https://k.example/#a=h.example&k=KEY'],
    ['https://k.example/#i=INVITE&a=h.example', 'h.example', 'https://k.example/#a=h.example'],
    ['korvan://relay/abcdefghij', 'relay:ABCDEFGHIJ', 'relay:ABCDEFGHIJ'],
    ['korvan://host.example:33700/?k=KEY&i=INVITE', 'host.example:33700', 'host.example:33700'],
    ['  10.0.0.5:33700 ', '10.0.0.5:33700', '  10.0.0.5:33700 '],
  ];
  for (const [given, shown, retried] of cases) {
    const t = await storeOver();
    t.store.connect(given, 'pw', true, false);
    assert.equal(t.store.address.peek(), shown, given);
    await settle();
    assert.equal(t.calls('connect')[0].address, given, 'the call carries the text as given');
    await t.send({ type: 'logged_in', server: 's' });
    await t.send(viewEvent());
    await t.send({ type: 'ended', reason: 'lost', detail: '', error: true });
    t.clock.advance(10000);
    await settle();
    const again = t.calls('connect')[1];
    assert.deepEqual([again.address, again.password, again.remember], [retried, 'pw', true], given);
  }
});

test('the event switch chooses the sounds', async () => {
  const chat = (text, extra = {}) => ({ type: 'chat', channel: 5, from: 'Bob', short: 'B', me: false, text, at: 1, quote: null, ...extra });
  const cases = [
    ['a line from someone', [chat('hello all')], ['chat']],
    ['my own line', [chat('hello Ada', { me: true })], []],
    ['my name as a word', [chat('hey ADA, come')], ['mention']],
    ['my name inside another word', [chat('adam and adalbert')], ['chat']],
    ['my name after a digit', [chat('2ada')], ['chat']],
    ['a private line', [{ type: 'private', peer: 2, peer_key: bob.fingerprint, peer_name: 'Bob', from: 'Bob', me: false, text: 'x', at: 1 }], ['private']],
    ['a private image', [{ type: 'image', peer: { key: bob.fingerprint, session: 2 }, from: 'Bob', me: false, mime: 'image/png', data: '10x10', width: 10, height: 10, at: 1 }], ['private']],
    ['a channel image', [{ type: 'image', channel: 5, from: 'Bob', me: false, mime: 'image/png', data: '10x10', width: 10, height: 10, at: 1 }], ['chat']],
    ['someone arrives', [{ type: 'notice', kind: 'arrived', name: 'Cy', channel: 'Games', detail: '' }], ['join']],
    ['someone connects into my channel', [{ type: 'notice', kind: 'connected', name: 'Cy', channel: 'Games', detail: '' }], ['join']],
    ['someone connects elsewhere', [{ type: 'notice', kind: 'connected', name: 'Cy', channel: 'Lobby', detail: '' }], []],
    ['someone waits', [{ type: 'notice', kind: 'waiting', name: 'Cy', channel: '', detail: '' }], ['join']],
    ['someone leaves', [{ type: 'notice', kind: 'left', name: 'Cy', channel: '', detail: '' }], ['leave']],
    ['someone moves', [{ type: 'notice', kind: 'moved', name: 'Cy', channel: 'Lobby', detail: '' }], ['leave']],
    ['I mute', [viewEvent({ mute: true })], ['off']],
    ['I deafen, which mutes too', [viewEvent({ mute: true, deaf: true })], ['off']],
    ['I am moved', [viewEvent({ current: 1 })], ['moved']],
    ['the server key changed', [{ type: 'key_changed', address: 'a', expected: 'x', actual: 'y' }], ['warning']],
    ['an announcement', [{ type: 'announcement', from: 'Boss', text: 'hi', seconds: 0 }], ['warning']],
    ['kicked', [{ type: 'ended', reason: 'kicked', detail: 'bye', error: true }], ['kicked']],
    ['a wrong password', [{ type: 'ended', reason: 'password_wrong', detail: '', error: true }], ['error']],
    ['refused', [{ type: 'ended', reason: 'rejected', detail: 'no', error: true }], ['error']],
    ['lost', [{ type: 'ended', reason: 'lost', detail: '', error: true }], ['disconnected']],
    ['left on purpose', [{ type: 'ended', reason: 'disconnected', detail: '', error: false }], []],
  ];
  for (const [name, events, sounds] of cases) {
    const t = await storeOver();
    await inCall(t);
    assert.deepEqual(t.played, ['connected']);
    t.clock.advance(2000); // past the quiet time after login
    t.played.length = 0;
    for (const e of events) await t.send(e);
    assert.deepEqual(t.played, sounds, name);
  }
});

test('join and leave are quiet for 2 s after a login', async () => {
  const t = await storeOver();
  await inCall(t);
  t.clock.advance(1999);
  await t.send({ type: 'notice', kind: 'arrived', name: 'Cy', channel: 'Games', detail: '' });
  t.clock.advance(1);
  await t.send({ type: 'notice', kind: 'left', name: 'Cy', channel: '', detail: '' });
  assert.deepEqual(t.played, ['connected', 'leave']);
  assert.deepEqual(t.store.log.peek().map((e) => e.text), ['notice_arrived {"name":"Cy","channel":"Games","detail":""}', 'notice_left {"name":"Cy","channel":"","detail":""}']);
});

test('notices: refusals become their texts, other errors their kind', async () => {
  const t = await storeOver();
  await inCall(t);
  await t.send({ type: 'notice', kind: 'server_error', name: '', channel: '', detail: 'Your role cannot kick this person' });
  await t.send({ type: 'notice', kind: 'not_sent', name: '', channel: '', detail: 'too big' });
  await t.send({ type: 'notice', kind: 'role_changed', name: '', channel: '', detail: 'Player' });
  assert.deepEqual(t.store.log.peek().map((e) => [e.kind, e.channel, e.text]), [
    ['error', -1, 'refuse_kick {"name":"","channel":"","detail":"Your role cannot kick this person"}'],
    ['error', -1, 'notice_not_sent {"name":"","channel":"","detail":"too big"}'],
    ['notice', -1, 'notice_role_changed {"name":"","channel":"","detail":"Player"}'],
  ]);
});

test('private chats are keyed by fingerprint or session and count unread lines off screen', async () => {
  const t = await storeOver();
  await inCall(t);
  const line = (extra) => ({ type: 'private', peer: 7, from: 'Cy', me: false, text: 'x', at: 1, quote: null, ...extra });
  await t.send(line({ peer_key: 'C'.repeat(32), peer_name: 'Cy' }));
  await t.send(line({ peer_key: 'C'.repeat(32), peer_name: 'Cyril' }));
  await t.send(line({ peer: 9, peer_name: 'Dee' }));
  await t.send(line({ peer: 9, me: true }));
  assert.deepEqual(t.store.chats.peek(), {
    ['C'.repeat(32)]: { key: 'C'.repeat(32), name: 'Cyril', unread: 2 },
    s9: { key: 's9', name: 'Dee', unread: 1 },
  });
  t.store.openChat('s9');
  await t.send(line({ peer: 9 }));
  assert.equal(t.store.chats.peek().s9.unread, 0, 'the chat on screen counts nothing');
  assert.deepEqual(t.store.log.peek().map((e) => [e.channel, e.dm]).at(-1), [-4, 's9']);
  // A view gives the chat the name of the user with that fingerprint.
  await t.send({ ...viewEvent(), channels: [{ id: 5, name: 'Games', parent: 0, users: [{ ...bob, fingerprint: 'C'.repeat(32), name: 'Cy!' }] }] });
  assert.equal(t.store.chats.peek()['C'.repeat(32)].name, 'Cy!');
});

test('the log keeps 500 entries and pictures in at most 40 of them', async () => {
  const t = await storeOver();
  await inCall(t);
  for (let i = 1; i <= 41; i++) {
    await t.send({ type: 'image', channel: 5, from: 'Bob', me: false, mime: 'image/png', data: `${i}x1`, width: i, height: 1, at: i });
  }
  let log = t.store.log.peek();
  assert.equal(log.length, 41);
  assert.equal(log[0].image, null, 'the oldest picture goes');
  assert.equal(log[0].kind, 'image', 'its entry stays');
  assert.ok(log.slice(1).every((e) => e.image !== null));
  for (let i = 0; i < 459; i++) t.store.addNotice(`n${i}`);
  log = t.store.log.peek();
  assert.equal(log.length, 500);
  assert.equal(log[0].image, null);
  t.store.addNotice('one more');
  log = t.store.log.peek();
  assert.equal(log.length, 500);
  assert.equal(log[0].image.width, 2, 'the first entry went');
  assert.equal(log.at(-1).text, 'one more');
});

test('an update announcement is the banner and, back on that server, its notices', async () => {
  const t = await storeOver();
  await inCall(t, { server: 'srv-1' });
  await t.send({ type: 'announcement', from: 'Boss', text: 'restart soon', update_version: '1.7.0', seconds: 90 });
  const text = 'announceUpdate {"version":"1.7.0","seconds":90} Boss: restart soon';
  assert.deepEqual(t.store.banner.peek(), { text, line: t.store.banner.peek().line, until: t.clock.now() + 90000 });
  assert.equal(t.store.log.peek().at(-1).text, `announceLabel: ${text}`);
  assert.equal(t.calls('attention').length, 1);
  await t.send({ type: 'announcement', text: 'short', seconds: 5 });
  assert.deepEqual(t.store.banner.peek(), { text: 'short', line: { more: [], tail: 'short' }, until: t.clock.now() + 30000 }, 'at least 30 s');
  await t.send({ type: 'ended', reason: 'lost', detail: '', error: true });
  t.clock.advance(2000);
  await t.send({ type: 'logged_in', server: 'srv-1' });
  assert.deepEqual(t.store.log.peek().map((e) => e.text), [`announceLabel: ${text}`, 'announceDone {"version":"1.7.0"}']);
  assert.deepEqual(t.store.banner.peek(), { text: 'announceDone {"version":"1.7.0"}', until: t.clock.now() + 60000 });
  // Taken once: the next login shows nothing.
  await t.send({ type: 'logged_in', server: 'srv-1' });
  assert.deepEqual(t.store.log.peek(), []);
});

test('an update announcement for one server is not shown on another', async () => {
  const t = await storeOver();
  await inCall(t, { server: 'srv-1' });
  await t.send({ type: 'announcement', text: 'x', update_version: '1.7.0', seconds: 60 });
  await t.send({ type: 'logged_in', server: 'srv-2' });
  assert.deepEqual(t.store.log.peek(), []);
});

test('the last channel of a server is restored at the next visit when it may be entered', async () => {
  const cases = [
    // the stored channel, my rank, its min_role, its password: joined?
    [{ min_role: 0 }, 1, true],
    [{ min_role: 2 }, 1, false],
    [{ min_role: 3 }, 2, true],
    [{ min_role: 0, password: true }, 3, false],
  ];
  for (const [channel, myRole, joined] of cases) {
    const t = await storeOver();
    await inCall(t, { server: 'srv-1', view: { current: 5 } });
    assert.equal(t.storage.getItem('korvan.lastChannel'), '{"srv-1":"Lobby/Games"}');
    await t.send({ type: 'ended', reason: 'disconnected', detail: '', error: false });
    t.store.connect('10.0.0.5:33700', '', false, false);
    await t.send({ type: 'logged_in', server: 'srv-1' });
    const view = viewEvent({ current: 1, myRole });
    view.channels[1] = { ...view.channels[1], ...channel };
    await t.send(view);
    assert.deepEqual(t.commands('join'), joined ? [{ cmd: 'join', channel: 5 }] : [], JSON.stringify([channel, myRole]));
  }
});

test('the in-call report tells the desktop when the call starts, every minute, and when it ends', async () => {
  const t = await storeOver();
  await inCall(t);
  assert.deepEqual(t.calls('in_call').map((c) => c.on), [true]);
  t.clock.advance(60000);
  await settle();
  assert.deepEqual(t.calls('in_call').map((c) => c.on), [true, true]);
  await t.send({ type: 'ended', reason: 'disconnected', detail: '', error: false });
  t.clock.advance(60000);
  await settle();
  assert.deepEqual(t.calls('in_call').map((c) => c.on), [true, true, false]);
  t.clock.advance(120000);
  await settle();
  assert.equal(t.calls('in_call').length, 3, 'out of a call nothing repeats');
});

test('every text the store can choose is in every dictionary', async () => {
  const { dictionaries } = await import('../../src/i18n.js');
  const reasons = ['disconnected', 'cancelled', 'untrusted', 'timeout', 'key_changed', 'password_wrong', 'rejected', 'kicked', 'replaced', 'lost', 'failed'];
  const details = ['', 'invite invalid', 'server full', 'direct', 'banned', 'banned: x', 'relay: rate:90', 'relay: nope',
    ...['offline', 'unknown', 'rate', 'relay_full', 'relay_off', 'key_mismatch', 'no_webrtc', 'webrtc', 'provider_error'].map((c) => `relay: ${c}`)];
  const keys = new Set(['needName', 'needAddress', 'announceLabel', 'announceDone', 'announceUpdate', 'fxTip', 'imageTooLarge', 'imageType']);
  for (const r of reasons) for (const d of details) keys.add(endText(r, d).key);
  for (const kind of ['connected', 'arrived', 'moved', 'left', 'server_error', 'not_sent', 'image_refused', 'role_changed', 'waiting']) keys.add('notice_' + kind);
  for (const step of ['resolving', 'connecting', 'logging_in', 'securing']) keys.add('step_' + step);
  for (const device of ['input', 'output']) keys.add('audioError_' + device);
  for (const [lang, dict] of Object.entries(dictionaries)) {
    const missing = [...keys].filter((k) => !Object.prototype.hasOwnProperty.call(dict, k));
    assert.deepEqual(missing, [], lang);
  }
});

test('a chosen private server takes its password or an invite link of its own key only', async () => {
  const { createHash, randomBytes } = await import('node:crypto');
  const { joinPrivate } = await import('../../src/client/address.js');
  // The relay id the list gives a server, worked out here with node's own hash.
  const idOf = (key) => {
    const bytes = createHash('sha256').update(key).digest().subarray(0, 7);
    let bits = '';
    for (const b of bytes) bits += b.toString(2).padStart(8, '0');
    return bits.slice(0, 50).match(/.{5}/g).map((c) => 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'[parseInt(c, 2)]).join('');
  };
  const key = randomBytes(32);
  const other = randomBytes(32);
  const id = idOf(key);
  const k = (bytes) => bytes.toString('base64url');
  const web = (bytes) => `https://k.example/#a=10.0.0.5%3A33700&k=${k(bytes)}&i=INV`;
  const cases = [
    [web(key), { remember: true, saved: true }, { connect: [web(key), '', false, false] }],
    [`korvan://10.0.0.5:33700/?k=${k(key)}&i=INV`, { remember: false, saved: false }, { connect: [`korvan://10.0.0.5:33700/?k=${k(key)}&i=INV`, '', false, false] }],
    [web(other), { remember: true, saved: false }, { error: 'pj_keyMismatch' }],
    ['https://k.example/#a=10.0.0.5%3A33700', { remember: true, saved: false }, { error: 'pj_noKey' }],
    [`https://k.example/#a=h&k=${k(key.subarray(0, 31))}`, { remember: true, saved: false }, { error: 'pj_noKey' }],
    ['', { remember: false, saved: false }, { error: 'pj_empty' }],
    ['', { remember: true, saved: true }, { connect: [`relay:${id}`, '', true, true] }],
    ['secret', { remember: true, saved: true }, { connect: [`relay:${id}`, 'secret', true, false] }],
    ['korvan://relay/abcdefghij', { remember: false, saved: false }, { connect: [`relay:${id}`, 'korvan://relay/abcdefghij', false, false] }],
  ];
  for (const [field, flags, want] of cases) assert.deepEqual(await joinPrivate(id, field, flags), want, field);
});
