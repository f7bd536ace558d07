import { test } from 'node:test';
import assert from 'node:assert/strict';
import { storeOver, inCall, viewEvent, stubCodec } from './store-setup.mjs';
import { fakeClock, memoryStorage, settle } from './fake-clock.mjs';
import { createHistory, shrink, MAX_TEXT } from '../../src/client/history.js';

const line = (channel, text, at = 1, extra = {}) => ({ type: 'chat', channel, from: 'Bob', short: 'B', me: false, text, at, quote: null, ...extra });
const saved = (t) => t.calls('history_save').map((c) => JSON.parse(c.data));

test('the 301st line of a channel pushes its oldest out of the stored history', async () => {
  const t = await storeOver();
  await inCall(t, { server: 'srv-1' });
  for (let i = 0; i <= 300; i++) await t.send(line(5, `line ${i}`, i));
  t.clock.advance(1500);
  await settle();
  const [doc] = saved(t);
  assert.equal(doc.v, 1);
  const games = doc.channels['Lobby/Games'];
  assert.equal(games.length, 300);
  assert.deepEqual([games[0].text, games.at(-1).text], ['line 1', 'line 300']);
  assert.deepEqual(games[0], { kind: 'chat', from: 'Bob', short: 'B', me: false, text: 'line 1', at: 1, quote: null, image: null });
});

test('two lines within a second are saved together, 1.5 s after the first', async () => {
  const t = await storeOver();
  await inCall(t, { server: 'srv-1' });
  await t.send(line(5, 'one'));
  t.clock.advance(900);
  await t.send(line(1, 'two'));
  t.clock.advance(599);
  await settle();
  assert.equal(t.calls('history_save').length, 0);
  t.clock.advance(1);
  await settle();
  assert.deepEqual(t.calls('history_save').map((c) => c.server), ['srv-1']);
  assert.deepEqual(Object.keys(saved(t)[0].channels), ['Lobby/Games', 'Lobby']);
  t.clock.advance(10000);
  await settle();
  assert.equal(t.calls('history_save').length, 1, 'nothing new, nothing saved');
});

test('with history off nothing is loaded or stored', async () => {
  const t = await storeOver({ settings: { forget_chat: true } });
  await inCall(t);
  await t.send(line(5, 'x'));
  t.clock.advance(5000);
  await settle();
  assert.deepEqual([t.calls('history_load').length, t.calls('history_save').length], [0, 0]);
});

test('turning history off drops the unsaved lines and the shown past', async () => {
  const t = await storeOver();
  await inCall(t);
  await t.send(line(5, 'x'));
  t.store.setChatHistory(false);
  t.clock.advance(5000);
  await settle();
  assert.equal(t.calls('history_save').length, 0);
  assert.deepEqual(t.calls('set_chat_history').map((c) => c.keep), [false]);
});

test('stored lines come back at login; a closed chat stays closed until a newer line', async () => {
  const fp = 'C'.repeat(32);
  const doc = {
    v: 1,
    channels: {
      'Lobby/Games': [{ kind: 'chat', from: 'Bob', short: 'B', me: false, text: 'earlier', at: 100, quote: null, image: null }],
      [`dm:${fp}`]: [
        { kind: 'chat', from: 'Ada', short: 'A', me: true, text: 'hi', at: 500, quote: null, image: null },
        { kind: 'chat', from: 'Cy', short: 'C', me: false, text: 'yo', at: 1000, quote: null, image: null },
      ],
      'dm:s4': [{ kind: 'chat', from: 'Ada', short: 'A', me: true, text: 'q', at: 10, quote: { name: 'Dee', text: 'a' }, image: null }],
    },
  };
  const cases = [
    // closed at, chat shown
    [undefined, true],
    [999, true],
    [1000, false],
    [2000, false],
  ];
  for (const [closedAt, shown] of cases) {
    const storage = memoryStorage(closedAt === undefined ? {} : { 'korvan.closedChats': JSON.stringify({ [fp]: closedAt }) });
    const t = await storeOver({ storage, script: { history_load: (c) => ({ ok: true, data: c.server === 'srv-1' ? JSON.stringify(doc) : null }) } });
    await inCall(t, { server: 'srv-1' });
    const past = t.store.past.peek();
    assert.deepEqual(past['Lobby/Games'].map((e) => [e.channel, e.text]), [[-2, 'earlier']]);
    assert.equal(fp in t.store.chats.peek(), shown, `closed at ${closedAt}`);
    if (shown) assert.equal(t.store.chats.peek()[fp].name, 'Cy');
    assert.equal(t.store.chats.peek().s4.name, 'Dee', 'named from the quote');
    if (!shown) {
      await t.send({ type: 'private', peer: 3, peer_key: fp, peer_name: 'Cy', from: 'Cy', me: false, text: 'new', at: 3000 });
      assert.ok(fp in t.store.chats.peek(), 'a newer line reopens it');
    }
  }
});

test('closing a chat keeps it closed at the next login', async () => {
  const fp = 'C'.repeat(32);
  const stored = {};
  const t = await storeOver({
    script: {
      history_save: (c) => ((stored[c.server] = c.data), { ok: true, data: null }),
      history_load: (c) => ({ ok: true, data: stored[c.server] ?? null }),
    },
  });
  await inCall(t, { server: 'srv-1' });
  await t.send({ type: 'private', peer: 3, peer_key: fp, peer_name: 'Cy', from: 'Cy', me: false, text: 'x', at: t.clock.now() });
  t.clock.advance(2000);
  t.store.closeChat(fp);
  await t.send({ type: 'logged_in', server: 'srv-1' });
  await settle();
  assert.deepEqual(Object.keys(t.store.chats.peek()), []);
  assert.equal(t.store.past.peek()[`dm:${fp}`].length, 1);
});

test('a renamed channel starts a new key; the old lines stay in the document', async () => {
  const t = await storeOver();
  await inCall(t, { server: 'srv-1' });
  await t.send(line(5, 'before'));
  await t.send(viewEvent({ games: 'Arena' }));
  await t.send(line(5, 'after'));
  t.clock.advance(1500);
  await settle();
  const { channels } = saved(t)[0];
  assert.deepEqual(Object.fromEntries(Object.entries(channels).map(([k, v]) => [k, v.map((e) => e.text)])), {
    'Lobby/Games': ['before'],
    'Lobby/Arena': ['after'],
  });
});

test('images are stored as reduced copies, or without one when they cannot be read', async () => {
  const t = await storeOver();
  await inCall(t, { server: 'srv-1' });
  const image = (data, extra) => ({ type: 'image', from: 'Bob', short: 'B', me: false, mime: 'image/png', data, width: 1, height: 1, at: 7, ...extra });
  await t.send(image('640x480', { channel: 5 }));
  await t.send(image('100x900', { peer: { key: '', session: 4, name: 'Dee' } }));
  await t.send(image('garbage', { channel: 1 }));
  t.clock.advance(1500);
  await settle();
  const { channels } = saved(t)[0];
  assert.deepEqual(channels['Lobby/Games'][0].image, { mime: 'image/jpeg', data: 'jpeg:320x240:0.75', width: 320, height: 240 });
  assert.deepEqual(channels['dm:s4'][0].image, { mime: 'image/jpeg', data: 'jpeg:36x320:0.75', width: 36, height: 320 });
  assert.deepEqual([channels.Lobby[0].kind, channels.Lobby[0].image], ['image', null]);
});

test('a stored text of another version or not JSON starts empty and is overwritten', async () => {
  for (const text of ['{"v":2,"channels":{"Lobby":[{"text":"old"}]}}', '{"v":1}', 'not json', '[]']) {
    const t = await storeOver({ script: { history_load: () => ({ ok: true, data: text }) } });
    await inCall(t, { server: 'srv-1' });
    assert.deepEqual(t.store.past.peek(), {}, text);
    await t.send(line(1, 'new'));
    t.clock.advance(1500);
    await settle();
    assert.deepEqual(saved(t)[0], { v: 1, channels: { Lobby: [{ kind: 'chat', from: 'Bob', short: 'B', me: false, text: 'new', at: 1, quote: null, image: null }] } }, text);
  }
});

// Entries of a given size; at is the age order across keys.
const entry = (at, text, image = null) => ({ kind: image ? 'image' : 'chat', from: 'B', short: 'S', me: false, text, at, quote: null, image });
const pic = (n) => ({ mime: 'image/jpeg', data: 'x'.repeat(n), width: 1, height: 1 });

test('an over-size document loses images oldest first, then its oldest lines', () => {
  const cases = [
    {
      name: 'images go oldest first; the lines stay',
      doc: { a: [entry(1, 'a1', pic(100)), entry(4, 'a2', pic(100))], b: [entry(2, 'b1', pic(100)), entry(3, 'b2')] },
      max: (full) => full - 150,
      want: { a: [['a1', false], ['a2', true]], b: [['b1', false], ['b2', false]] },
    },
    {
      name: 'with no image left, the oldest lines of all keys go',
      doc: { a: [entry(1, 'a1'), entry(3, 'a2'), entry(5, 'a3')], b: [entry(2, 'b1'), entry(4, 'b2')] },
      max: (full) => full - 100,
      want: { a: [['a2', false], ['a3', false]], b: [['b2', false]] },
    },
    {
      name: 'a key whose lines all went is removed',
      doc: { a: [entry(1, 'x'.repeat(200))], b: [entry(2, 'b1', pic(300)), entry(3, 'b2')] },
      max: (full) => full - 700,
      want: { b: [['b2', false]] },
    },
    {
      name: 'a document that fits is left alone',
      doc: { a: [entry(1, 'a1', pic(10))] },
      max: (full) => full,
      want: { a: [['a1', true]] },
    },
  ];
  for (const { name, doc, max, want } of cases) {
    const document = { v: 1, channels: structuredClone(doc) };
    const limit = max(JSON.stringify(document).length);
    const size = shrink(document, limit);
    const text = JSON.stringify(document);
    assert.equal(size, text.length, `${name}: the size worked out is the text's`);
    assert.ok(text.length <= limit, name);
    const got = Object.fromEntries(Object.entries(document.channels).map(([k, v]) => [k, v.map((e) => [e.text, e.image !== null])]));
    assert.deepEqual(got, want, name);
  }
});

test('a save never sends more than 6,291,456 characters', async () => {
  const request = async () => null;
  const calls = [];
  const history = createHistory({ request: async (cmd, f) => (calls.push([cmd, f]), request()), clock: fakeClock(), codec: stubCodec });
  await history.load('srv', true);
  // Over the limit in text lines alone, spread over renamed channels.
  const text = 'y'.repeat(20000);
  for (let i = 0; i < 400; i++) history.add(`old name ${i % 7}`, entry(i, text));
  history.saveNow();
  const [[cmd, { data }]] = calls.filter(([c]) => c === 'history_save');
  assert.equal(cmd, 'history_save');
  assert.ok(data.length <= MAX_TEXT && data.length > MAX_TEXT - 21000, String(data.length));
  const kept = Object.values(JSON.parse(data).channels).flat().map((e) => e.at);
  assert.equal(Math.min(...kept), 400 - kept.length, 'the newest lines stay');
});
