import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createBrowserBridge, secretStore, listDevices, SETTINGS_KEY, KNOWN_KEY } from '../../src/browser/bridge.js';
import { memoryStorage } from './fake-clock.mjs';

// The "keys" object store of the browser database, in memory.
function memoryDb() {
  const map = new Map();
  return {
    map,
    get: async (k) => map.get(k),
    put: async (k, v) => void map.set(k, v),
    async add(k, v) {
      if (map.has(k)) throw new Error('ConstraintError');
      map.set(k, v);
    },
    delete: async (k) => void map.delete(k),
    keys: async () => [...map.keys()],
  };
}

// The module's identity operations: the fingerprint is the secret's first
// bytes as hex, and an identity file is the password, a colon and the secret.
const fakeModule = {
  identityFingerprint: (secret) => {
    const hex = Array.from(secret.subarray(0, 16), (b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();
    return `${hex} ${hex.slice(0, 10)}`;
  },
  exportIdentity: (secret, password) => {
    if (password.length < 8) throw new Error('password too short');
    return Uint8Array.from([...new TextEncoder().encode(password + ':'), ...secret]);
  },
  importIdentity: (file, password) => {
    const prefix = new TextEncoder().encode(password + ':');
    if (!prefix.every((b, i) => file[i] === b)) throw new Error('wrong password or file changed');
    return file.slice(prefix.length);
  },
  qr: (text) => JSON.stringify({ size: 21, rows: [text] }),
};

function setup(stored = {}, { connected = false, audio } = {}) {
  const storage = memoryStorage(stored);
  const db = memoryDb();
  const events = [];
  const opened = [];
  const connects = [];
  const downloads = [];
  let id = 0;
  const waiting = new Map();
  const watchers = [];
  const receive = (e) => {
    events.push(e);
    waiting.get(e.id)?.(e);
    for (const w of watchers.splice(0)) if (!w()) watchers.push(w);
  };
  // Resolves once `check()` holds for the events received so far.
  const until = (check) =>
    new Promise((resolve) => {
      const w = () => check() && (resolve(), true);
      if (!w()) watchers.push(w);
    });
  const bridge = createBrowserBridge(receive, {
    storage,
    secrets: secretStore(db, crypto.subtle, (b) => crypto.getRandomValues(b)),
    openWindow: (url) => opened.push(url),
    module: async () => fakeModule,
    random: (b) => crypto.getRandomValues(b),
    download: (name, bytes) => downloads.push([name, bytes]),
    now: () => 1700000000000,
    connection: { connect: (...a) => connects.push(a), command() {}, setAudio() {}, answerTrust: () => false, end() {}, exists: () => connected },
    audioAvailable: audio === undefined ? undefined : () => audio,
  });
  const call = async (cmd, fields = {}) => {
    const n = ++id;
    const reply = new Promise((resolve) => waiting.set(n, resolve));
    bridge.send(JSON.stringify({ id: n, cmd, ...fields }));
    return reply;
  };
  const replyTo = (n) => new Promise((resolve) => waiting.set(n, resolve));
  return { storage, db, events, opened, connects, downloads, bridge, call, replyTo, until };
}

test('calls the browser cannot carry out are refused', async () => {
  const { call, events } = setup();
  for (const cmd of ['host_start', 'paste_image', 'problem_send', 'update_now', 'no_such_call', 'toString', '__proto__']) {
    assert.deepEqual(await call(cmd), { type: 'reply', id: events.at(-1).id, ok: false, error: 'browser' }, cmd);
  }
  for (const cmd of ['show_export', 'lan_scan']) assert.equal((await call(cmd)).ok, true, cmd);
  const { bridge, events: e2, replyTo } = setup();
  const reply = replyTo(null);
  bridge.send('not json');
  assert.equal(e2.length, 0, 'replies never come inside send');
  await reply;
  assert.deepEqual(e2, [{ type: 'reply', id: null, ok: false, error: 'browser' }]);
});

test('a browser without Opus hears why and still connects', async () => {
  for (const audio of [false, true]) {
    const { call, connects, events, until } = setup({}, { audio });
    await call('connect', { name: 'Ann', address: 'relay:ABCDEFGH23' });
    await until(() => connects.length === 1);
    const errors = events.filter((e) => e.type === 'audio_error');
    assert.deepEqual(errors, audio ? [] : [{ type: 'audio_error', device: 'input', detail: 'This browser cannot encode Opus yet (WebCodecs). Use a current browser.' }], `audio ${audio}`);
  }
});

test('connect needs a name and keeps it', async () => {
  const { call, connects, storage } = setup();
  assert.deepEqual(await call('connect', { name: '   ', address: 'x' }), { type: 'reply', id: 1, ok: false, error: 'name' });
  assert.equal(connects.length, 0);
  assert.equal(storage.getItem(SETTINGS_KEY), null);
  assert.equal((await call('connect', { name: ' Ann ', address: 'relay:ABCDEFGH23', password: 'pw' })).ok, true);
  assert.deepEqual(connects, [['relay:ABCDEFGH23', 'Ann', 'pw']]);
  assert.equal(JSON.parse(storage.getItem(SETTINGS_KEY)).name, 'Ann');
});

test('stored settings: members missing from the audio record take their defaults', () => {
  const cases = [
    ['no saver', JSON.stringify({ name: 'Bo', audio: { mode: 'ptt' } }), { name: 'Bo', mode: 'ptt', saver: 'auto' }],
    ['a saver', JSON.stringify({ audio: { saver: 'on' } }), { name: '', mode: 'voice', saver: 'on' }],
    ['broken JSON', '{', { name: '', mode: 'voice', saver: 'auto' }],
    ['not a record', '[1]', { name: '', mode: 'voice', saver: 'auto' }],
  ];
  for (const [label, text, want] of cases) {
    const { bridge } = setup({ [SETTINGS_KEY]: text });
    const s = bridge.settings;
    assert.deepEqual({ name: s.name, mode: s.audio.mode, saver: s.audio.saver }, want, label);
    assert.equal(s.audio.threshold_db, -45, label);
  }
});

test('the recent list: newest first, without invite codes, at most ten', async () => {
  const { bridge, events, storage, until } = setup();
  for (let n = 1; n <= 11; n++) bridge.loggedIn(`https://w/#a=h${n}:1&i=secret&k=x`, `S${n}`);
  bridge.loggedIn('https://w/#a=h5:1&k=x', 'again');
  await until(() => events.length === 12);
  const recent = JSON.parse(storage.getItem(SETTINGS_KEY)).recent;
  assert.deepEqual(
    recent.map((r) => r.server_name),
    ['again', 'S11', 'S10', 'S9', 'S8', 'S7', 'S6', 'S4', 'S3', 'S2'],
  );
  assert.ok(recent.every((r) => !r.address.includes('secret') && r.has_password === false));
  assert.deepEqual(events.at(-1), { type: 'recent', recent });
});

test('forget drops the recent entry and the pin of its server', async () => {
  const link = 'https://w/#a=10.0.0.1:443&k=AA&h=AA&t=1&s=AA';
  const { call, storage } = setup({
    [SETTINGS_KEY]: JSON.stringify({ recent: [{ address: link }, { address: 'other' }] }),
    [KNOWN_KEY]: JSON.stringify({ '10.0.0.1:443': 'F1', 'relay:ABCDEFGH23': 'F2' }),
  });
  assert.deepEqual((await call('forget', { address: link })).data, [{ address: 'other' }]);
  assert.deepEqual((await call('forget', { address: ' relay:ABCDEFGH23 ' })).data, [{ address: 'other' }]);
  assert.deepEqual(JSON.parse(storage.getItem(KNOWN_KEY)), {});
});

test('chat history is stored encrypted, and turning it off clears it', async () => {
  const { call, db } = setup();
  assert.equal((await call('history_save', { server: 'a', data: 'hello there' })).ok, true);
  await call('history_save', { server: 'b', data: 'x' });
  assert.ok(![...db.map.values()].some((v) => v?.data && new TextDecoder().decode(v.data).includes('hello')));
  assert.equal((await call('history_load', { server: 'a' })).data, 'hello there');
  assert.equal((await call('history_load', { server: 'none' })).data, null);
  await call('history_save', { server: 'b', data: '' });
  assert.equal((await call('history_load', { server: 'b' })).data, null);

  assert.deepEqual(await call('set_chat_history', { keep: false }), { type: 'reply', id: 7, ok: true, data: null });
  assert.deepEqual([...db.map.keys()], ['wrap']);
  assert.equal((await call('history_load', { server: 'a' })).data, null);
});

test('a history whose wrap key is gone is not replaced', async () => {
  const { call, db } = setup();
  db.map.set('identity', { iv: new Uint8Array(12), data: new Uint8Array(48) });
  const reply = await call('history_save', { server: 'a', data: 'x' });
  assert.equal(reply.ok, false);
  assert.match(reply.error, /it was kept, not replaced/);
  assert.equal(db.map.has('wrap'), false);
});

test('only web addresses are opened', async () => {
  const cases = [
    ['https://example.org/a', true],
    ['HTTP://example.org/', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['korvan://h:1/', false],
    ['', false],
  ];
  for (const [url, opens] of cases) {
    const { call, opened } = setup();
    assert.deepEqual((await call('open_url', { url })).ok, true, url);
    assert.equal(opened.length, opens ? 1 : 0, url);
  }
  const { call, opened } = setup();
  await call('open_site', { page: 'donate' });
  await call('open_site', { page: 'x' });
  assert.deepEqual(opened, ['https://korvan.app/donate/', 'https://korvan.app/']);
});

test('two tabs that make the identity at once end up with the same one', async () => {
  const db = memoryDb();
  const random = (b) => crypto.getRandomValues(b);
  // Both tabs read "no identity" before either adds one.
  const get = db.get;
  let reads = 0;
  let release;
  const bothRead = new Promise((resolve) => (release = resolve));
  db.get = async (k) => {
    const v = await get(k);
    if (k === 'identity' && ++reads === 2) release();
    if (k === 'identity' && reads <= 2) await bothRead;
    return v;
  };
  const [a, b] = await Promise.all([secretStore(db, crypto.subtle, random).loadIdentity(), secretStore(db, crypto.subtle, random).loadIdentity()]);
  assert.equal(a.length, 32);
  assert.deepEqual([...a], [...b]);
  assert.deepEqual([...(await secretStore(db, crypto.subtle, random).loadIdentity())], [...a]);

  const store = secretStore(db, crypto.subtle, random);
  const next = random(new Uint8Array(32));
  await store.replaceIdentity(next, 1234);
  assert.deepEqual([...(await store.loadIdentity())], [...next]);
  const previous = db.map.get('identity-previous-1234');
  assert.ok(previous?.iv && previous?.data);
});

// The second tab reads no wrap key, the first makes key and identity, and
// only then does the second look for an identity: it takes the first's.
test('a tab that finds the identity made between its reads of the wrap key and the identity uses it', async () => {
  const db = memoryDb();
  const random = (b) => crypto.getRandomValues(b);
  let firstDone;
  const firstFinished = new Promise((resolve) => (firstDone = resolve));
  let noWrapSeen;
  const noWrap = new Promise((resolve) => (noWrapSeen = resolve));
  let readWrap = false;
  const second = {
    ...db,
    async get(k) {
      if (k === 'identity' && readWrap) await firstFinished;
      const v = await db.get(k);
      if (k === 'wrap') {
        readWrap = true;
        noWrapSeen();
      }
      return v;
    },
  };
  const late = secretStore(second, crypto.subtle, random).loadIdentity();
  await noWrap;
  const first = await secretStore(db, crypto.subtle, random).loadIdentity();
  firstDone();
  assert.deepEqual([...(await late)], [...first]);
});

test('the identity: the same on every init, exported and imported through the module', async () => {
  const { call, downloads, db } = setup();
  const first = (await call('init')).data;
  assert.equal(first.version, '1.6.0 (web)');
  assert.equal(first.connected, false);
  assert.equal(first.host.running, false);
  assert.match(first.identity.fingerprint, /^[0-9A-F]{32}$/);
  assert.equal(first.identity.short, first.identity.fingerprint.slice(0, 10));
  assert.deepEqual((await call('init')).data.identity, first.identity);

  assert.deepEqual(await call('identity_export', { password: 'short' }), { type: 'reply', id: 3, ok: false, error: 'password too short' });
  const name = `Korvan identity ${first.identity.short}.korvanid`;
  assert.deepEqual((await call('identity_export', { password: 'long enough' })).data, { path: name });
  assert.equal(downloads[0][0], name);

  // Into a second browser profile, which has an identity of its own.
  const other = setup();
  const own = (await other.call('init')).data.identity;
  const data = btoa(String.fromCharCode(...downloads[0][1]));
  const cases = [
    ['wrong password', { data, password: 'not it!!' }, { ok: false, error: 'wrong password or file changed' }],
    ['the right one', { data, password: 'long enough' }, { ok: true, data: first.identity }],
  ];
  for (const [label, fields, want] of cases) {
    const { type, id, ...rest } = await other.call('identity_import', fields);
    assert.deepEqual(rest, want, label);
  }
  assert.deepEqual((await other.call('init')).data.identity, first.identity);
  const kept = [...other.db.map.keys()].filter((k) => k.startsWith('identity-previous-'));
  assert.deepEqual(kept, ['identity-previous-1700000000000']);
  assert.notDeepEqual(own, first.identity);
  assert.ok(db.map.has('wrap'));

  const busy = setup({}, { connected: true });
  const before = (await busy.call('init')).data.identity;
  assert.deepEqual(await busy.call('identity_import', { data, password: 'long enough' }), { type: 'reply', id: 2, ok: false, error: 'connected' });
  assert.deepEqual((await busy.call('init')).data.identity, before);
  assert.deepEqual((await busy.call('qr', { text: 'x' })).data, { size: 21, rows: ['x'] });
});

test('devices are named by label, once each, without the default entries', async () => {
  const list = [
    { kind: 'audioinput', deviceId: 'default', label: 'Default - Mic' },
    { kind: 'audioinput', deviceId: 'communications', label: 'Comms' },
    { kind: 'audioinput', deviceId: 'a', label: 'Mic' },
    { kind: 'audioinput', deviceId: 'b', label: 'Mic' },
    { kind: 'audioinput', deviceId: 'c', label: '' },
    { kind: 'audiooutput', deviceId: 'd', label: 'Speakers' },
    { kind: 'videoinput', deviceId: 'e', label: 'Camera' },
  ];
  const media = { enumerateDevices: async () => list };
  assert.deepEqual(await listDevices(media, true), { inputs: ['Mic'], outputs: ['Speakers'], default_input: null, default_output: null, can_choose_output: true });
  assert.deepEqual((await listDevices(media, false)).outputs, []);
  const broken = { enumerateDevices: async () => Promise.reject(new Error('NotAllowedError')) };
  assert.deepEqual(await listDevices(broken, true), { inputs: [], outputs: [], default_input: null, default_output: null, can_choose_output: true });
});
