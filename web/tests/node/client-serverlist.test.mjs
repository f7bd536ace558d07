import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cell } from '../../src/state.js';
import { cleanServers, createListState, fetchServers, filterServers, keepFresh, nextSort, reasonOk, sendReport, sortServers, viewMode } from '../../src/client/serverlist.js';
import { storeOver } from './store-setup.mjs';
import { fakeClock, settle } from './fake-clock.mjs';

const server = (over = {}) => ({ id: 'ABCDEFGHIJ', name: 'S', description: '', mode: 'open', users: 0, version: '1.6.0', lang: 'en', max: 0, ...over });

test('list entries are cleaned: control characters out, texts cut, numbers read, bad ids dropped', () => {
  const cases = [
    ['control characters', { ...server(), name: 'Ca\u0000fe\u001b\u007f\u0085 \u200bX' }, { name: 'Cafe \u200bX' }],
    ['cuts', { ...server(), name: 'n'.repeat(50), description: 'd'.repeat(300), mode: 'm'.repeat(20), version: 'v'.repeat(30) },
      { name: 'n'.repeat(40), description: 'd'.repeat(200), mode: 'm'.repeat(10), version: 'v'.repeat(20) }],
    ['lang cut, then lower case', { ...server(), lang: 'PT-BRX' }, { lang: 'pt-br' }],
    ['numbers', { ...server(), users: '12', max: 'many' }, { users: 12, max: 0 }],
    ['missing and wrong types', { id: 'ABCDEFGHIJ', name: 5, users: null }, { name: '', description: '', mode: '', version: '', lang: '', users: 0, max: 0 }],
    ['an id of 9', { ...server(), id: 'ABCDEFGHI' }, null],
    ['an id of 11 is cut to 10', { ...server(), id: 'ABCDEFGHIJK' }, { id: 'ABCDEFGHIJ' }],
    ['an id of 10 with a control character', { ...server(), id: 'ABCDEFGHI\u0001' }, null],
  ];
  for (const [name, raw, want] of cases) {
    const got = cleanServers({ servers: [raw] });
    if (want === null) assert.deepEqual(got, [], name);
    else for (const [k, v] of Object.entries(want)) assert.deepEqual(got[0][k], v, `${name}: ${k}`);
  }
  for (const body of [{}, { servers: 'x' }, null, [server()], { servers: [null, 3, 'x'] }]) {
    assert.deepEqual(cleanServers(body), [], JSON.stringify(body));
  }
});

test('search ignores case and accents and wants every word', () => {
  const list = [
    server({ id: 'AAAAAAAAAA', name: 'Le Café du Coin' }),
    server({ id: 'BBBBBBBBBB', name: 'Cafeteria', description: 'Lunch talk' }),
    server({ id: 'CCCCCCCCCC', name: 'Raid night', description: 'ÉLITE players only' }),
  ];
  const cases = [
    ['cafe', ['AAAAAAAAAA', 'BBBBBBBBBB']],
    ['CAFÉ coin', ['AAAAAAAAAA']],
    ['elite', ['CCCCCCCCCC']],
    ['  lunch   cafe ', ['BBBBBBBBBB']],
    ['cccc', ['CCCCCCCCCC']],
    ['cafe raid', []],
    ['', ['AAAAAAAAAA', 'BBBBBBBBBB', 'CCCCCCCCCC']],
  ];
  for (const [search, ids] of cases) assert.deepEqual(filterServers(list, { search }).map((s) => s.id), ids, search);
});

test('filters: access, language and not full', () => {
  const list = [
    server({ id: 'AAAAAAAAAA', mode: 'open', lang: 'en', users: 5, max: 5 }),
    server({ id: 'BBBBBBBBBB', mode: 'private', lang: 'nl', users: 5, max: 0 }),
    server({ id: 'CCCCCCCCCC', mode: 'open', lang: 'nl', users: 1, max: 5 }),
  ];
  const cases = [
    [{ access: 'open' }, ['AAAAAAAAAA', 'CCCCCCCCCC']],
    [{ access: 'private' }, ['BBBBBBBBBB']],
    [{ lang: 'nl' }, ['BBBBBBBBBB', 'CCCCCCCCCC']],
    [{ notFull: true }, ['BBBBBBBBBB', 'CCCCCCCCCC']],
  ];
  for (const [filters, ids] of cases) assert.deepEqual(filterServers(list, filters).map((s) => s.id), ids, JSON.stringify(filters));
});

test('sorting: favourites first, then the key, then name and id', () => {
  const list = [
    server({ id: 'BUSYBUSYBU', name: 'Busy', users: 40, lang: 'en', mode: 'open' }),
    server({ id: 'FAVFAVFAVF', name: 'Quiet favourite', users: 0, lang: 'nl', mode: 'private' }),
    server({ id: 'SOMESOMESO', name: 'server 10', users: 3, lang: 'fr', mode: 'open' }),
    server({ id: 'OTHEROTHER', name: 'Server 9', users: 3, lang: 'fr', mode: 'private' }),
    server({ id: 'ACCENTACCE', name: 'Émile', users: 3, lang: 'fr', mode: 'open' }),
  ];
  const favs = new Set(['FAVFAVFAVF']);
  const cases = [
    [{ key: 'users', desc: true }, ['FAVFAVFAVF', 'BUSYBUSYBU', 'ACCENTACCE', 'OTHEROTHER', 'SOMESOMESO']],
    [{ key: 'users', desc: false }, ['FAVFAVFAVF', 'ACCENTACCE', 'OTHEROTHER', 'SOMESOMESO', 'BUSYBUSYBU']],
    [{ key: 'name', desc: false }, ['FAVFAVFAVF', 'BUSYBUSYBU', 'ACCENTACCE', 'OTHEROTHER', 'SOMESOMESO']],
    [{ key: 'access', desc: true }, ['FAVFAVFAVF', 'BUSYBUSYBU', 'ACCENTACCE', 'SOMESOMESO', 'OTHEROTHER']],
  ];
  for (const [sort, ids] of cases) assert.deepEqual(sortServers(list, sort, favs).map((s) => s.id), ids, JSON.stringify(sort));
  assert.deepEqual(sortServers(list, { key: 'users', desc: true }, new Set()).map((s) => s.id)[0], 'BUSYBUSYBU');
  // Choosing the key again flips it; a new key starts its own way.
  assert.deepEqual(nextSort({ key: 'users', desc: true }, 'users'), { key: 'users', desc: false });
  assert.deepEqual(nextSort({ key: 'users', desc: true }, 'name'), { key: 'name', desc: false });
  assert.deepEqual(nextSort({ key: 'name', desc: false }, 'access'), { key: 'access', desc: true });
  assert.deepEqual(nextSort({ key: 'name', desc: false }, 'lang'), { key: 'lang', desc: false });
});

test('view mode: a stored choice, else the list from 7 servers on', () => {
  const cases = [[null, 7, 'list'], [null, 6, 'cards'], ['cards', 50, 'cards'], ['list', 1, 'list'], ['tiles', 7, 'list'], ['', 0, 'cards']];
  for (const [stored, n, want] of cases) assert.equal(viewMode(stored, n), want, `${stored} ${n}`);
});

test('a report reason takes 10 to 1000 characters after trimming', () => {
  const cases = [['x'.repeat(9), false], ['x'.repeat(10), true], [`  ${'x'.repeat(9)}  `, false], ['x'.repeat(1000), true], ['x'.repeat(1001), false]];
  for (const [reason, ok] of cases) assert.equal(reasonOk(reason), ok, String(reason.length));
});

const response = (status, body) => ({ ok: status >= 200 && status < 300, status, json: async () => (typeof body === 'string' ? JSON.parse(body) : body) });

test('a report is posted with its language and its error is read', async () => {
  const sent = [];
  const fetchWith = (answer) => async (url, init) => {
    sent.push([url, init]);
    if (answer instanceof Error) throw answer;
    return answer;
  };
  const cases = [
    [response(200, {}), null],
    [response(429, { error: 'rate' }), 'rate'],
    [response(400, { error: 'e'.repeat(60) }), 'e'.repeat(40)],
    [response(500, 'not json'), 'HTTP 500'],
    [new TypeError('no network'), 'offline'],
  ];
  for (const [answer, want] of cases) {
    assert.equal(await sendReport(fetchWith(answer), 'http://127.0.0.1:9/list', { id: 'ABCDEFGHIJ', reason: '  spam spam spam ', lang: 'nl' }), want);
  }
  const [url, init] = sent[0];
  assert.equal(url, 'http://127.0.0.1:9/list/report');
  assert.deepEqual(JSON.parse(init.body), { id: 'ABCDEFGHIJ', reason: 'spam spam spam', lang: 'nl' });
  assert.deepEqual([init.method, init.credentials, init.referrerPolicy, init.headers['Content-Type']], ['POST', 'omit', 'no-referrer', 'application/json']);
  await sendReport(fetchWith(response(200, {})), 'http://127.0.0.1:9/list', { id: 'ABCDEFGHIJ', reason: 'x'.repeat(10), contact: 'me@example.org', lang: 'fr' });
  assert.deepEqual(JSON.parse(sent.at(-1)[1].body), { id: 'ABCDEFGHIJ', reason: 'x'.repeat(10), contact: 'me@example.org', lang: 'fr' });
});

test('fetching the list: HTTP failures, network failures and cleaned entries', async () => {
  const cases = [
    [async () => response(200, { servers: [server(), server({ id: 'short' })] }), { servers: [server()], error: null }],
    [async () => response(503, {}), { servers: [], error: 'HTTP 503' }],
    [async () => { throw new TypeError('down'); }, { servers: [], error: 'offline' }],
  ];
  for (const [fetchFn, want] of cases) assert.deepEqual(await fetchServers(fetchFn, 'http://127.0.0.1:9/list'), want);
});

test('a failed refresh keeps the old list; only a first load shows the error', async () => {
  const clock = fakeClock();
  const answers = [{ servers: [], error: 'HTTP 502' }, { servers: [server()], error: null }, { servers: [], error: 'offline' }, Promise.reject(new Error('x'))];
  const list = createListState({ cell, load: async () => answers.shift(), now: clock.now });
  await list.refresh();
  assert.deepEqual([list.status.peek(), list.error.peek(), list.servers.peek()], ['error', 'HTTP 502', []]);
  clock.advance(1000);
  await list.refresh();
  assert.deepEqual([list.status.peek(), list.error.peek(), list.updated.peek()], ['ready', null, clock.now()]);
  const loadedAt = clock.now();
  clock.advance(30000);
  const running = list.refresh();
  assert.equal(list.refreshing.peek(), true);
  assert.equal(list.refresh(), running, 'no second load while one runs');
  await running;
  assert.deepEqual([list.status.peek(), list.error.peek(), list.servers.peek(), list.updated.peek(), list.refreshing.peek()], ['ready', 'offline', [server()], loadedAt, false]);
  await list.refresh();
  assert.deepEqual([list.status.peek(), list.error.peek(), list.servers.peek().length], ['ready', 'offline', 1]);
});

test('in a browser the store fetches the public list itself, once at a time', async () => {
  let fetches = 0;
  const t = await storeOver({ isBrowser: true, fetch: async () => (fetches++, response(200, { servers: [server()] })) });
  t.store.askServerList();
  t.store.askServerList();
  assert.equal(t.store.serverList.peek(), 'busy');
  await settle();
  assert.deepEqual(t.store.serverList.peek(), { servers: [server()], error: null });
  assert.equal(fetches, 1);
  assert.equal(t.calls('server_list').length, 0);
});

test('on the desktop the list state waits for the "server_list" event, at most 20 s', async () => {
  const t = await storeOver({ script: { server_list: () => ({ ok: true, data: null }) } });
  const first = t.store.publicList.refresh();
  await settle();
  assert.equal(t.calls('server_list').length, 1);
  t.clock.advance(300);
  await t.send({ type: 'server_list', servers: [server()], error: null });
  t.clock.advance(100);
  await first;
  assert.deepEqual([t.store.publicList.status.peek(), t.store.publicList.servers.peek()], ['ready', [server()]]);
  const second = t.store.publicList.refresh();
  await settle();
  t.clock.advance(19999);
  assert.equal(t.store.publicList.refreshing.peek(), true);
  t.clock.advance(100);
  await second;
  assert.deepEqual([t.store.publicList.status.peek(), t.store.publicList.error.peek(), t.store.publicList.servers.peek()], ['ready', 'offline', [server()]]);
});

test('keep fresh: every 30 s while visible, and at once when shown again after 30 s', async () => {
  const clock = fakeClock();
  let loads = 0;
  let shown = true;
  let onShow = null;
  const list = createListState({ cell, load: async () => (loads++, { servers: [], error: null }), now: clock.now });
  const stop = keepFresh(list, { clock, visible: () => shown, listen: (fn) => ((onShow = fn), () => (onShow = null)) });
  await settle();
  assert.equal(loads, 1);
  clock.advance(30000);
  await settle();
  assert.equal(loads, 2);
  shown = false;
  clock.advance(60000);
  await settle();
  assert.equal(loads, 2, 'nothing while hidden');
  shown = true;
  onShow();
  await settle();
  assert.equal(loads, 3, 'back in view with an old list');
  clock.advance(29999);
  onShow();
  await settle();
  assert.equal(loads, 3, 'a fresh list is not loaded again');
  clock.advance(1);
  await settle();
  assert.equal(loads, 4, 'the 30 s started over');
  stop();
  clock.advance(120000);
  await settle();
  assert.equal(loads, 4);
  assert.equal(onShow, null);
});
