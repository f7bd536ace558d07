// The main window as a browser shows it, without the desktop: the public list
// from the test's own list server on loopback, the open-with screen, the
// mute and deafen combinations, and screenshots of both screens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { serveBuilt } from '../harness/chromium.mjs';
import { dictionaries } from '../../src/i18n.js';
import { englishLeft } from '../harness/english.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const out = path.join(repo, 'build', 'web-test-browser');
const shots = path.join(repo, 'build', 'artifacts', 'web');

let browser;
let server;
let origin;
let list;

const entry = (id, over = {}) => ({ id, name: id, description: '', mode: 'open', users: 0, version: '1.6.0', lang: 'en', max: 0, ...over });
const SERVERS = [
  entry('ABCDEFGHIJ', { name: 'Friday raid', description: 'Raids every Friday, all welcome.', users: 7, max: 20 }),
  entry('KLMNOPQRST', { name: 'Café Nord', description: 'Quiz nights in Dutch.', mode: 'private', users: 2, lang: 'nl' }),
  entry('UVWXYZ2345', { name: 'LAN 42', users: 0, lang: 'multi' }),
];

// The list service: GET answers the servers, POST …/report records the body.
function listServer() {
  const state = { servers: SERVERS, reports: [], gets: 0 };
  const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'content-type, accept', 'Access-Control-Allow-Methods': 'GET, POST' };
  const srv = http.createServer((req, res) => {
    if (req.method === 'OPTIONS') return res.writeHead(204, cors).end();
    if (req.method === 'GET' && req.url === '/servers') {
      state.gets++;
      return res.writeHead(200, { ...cors, 'Content-Type': 'application/json' }).end(JSON.stringify({ servers: state.servers }));
    }
    if (req.method === 'POST' && req.url === '/servers/report') {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        state.reports.push({ body: JSON.parse(body), type: req.headers['content-type'], cookie: req.headers.cookie ?? null, referer: req.headers.referer ?? null });
        res.writeHead(200, { ...cors, 'Content-Type': 'application/json' }).end('{"ok":true}');
      });
      return undefined;
    }
    return res.writeHead(404, cors).end();
  });
  return new Promise((resolve) => {
    srv.listen(0, '127.0.0.1', () => resolve({ state, url: `http://127.0.0.1:${srv.address().port}/servers`, close: () => new Promise((r) => srv.close(r)) }));
  });
}

before(async () => {
  build({ out });
  // As a plain web host serves it; the list service is another origin here.
  ({ server, origin, browser } = await serveBuilt(out, { policy: false }));
  list = await listServer();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await list?.close();
});

// Stands in for the in-page bridge: records every call and answers it from
// window.__script (cmd -> data), null otherwise.
const FAKE_BRIDGE = `export function install(receive) {
  window.__calls = [];
  return (text) => {
    const call = JSON.parse(text);
    window.__calls.push(call);
    const script = window.__script ?? {};
    const data = Object.prototype.hasOwnProperty.call(script, call.cmd) ? script[call.cmd] : null;
    setTimeout(() => receive({ type: 'reply', id: call.id, ok: true, data }), 0);
  };
}`;

const initWith = (settings = {}) => ({
  version: '1.6.0 (web)',
  settings: { name: 'Ada', recent: [], audio: { mode: 'voice', effect_sounds: false }, volumes: {}, language: 'en', ...settings },
  devices: { inputs: [], outputs: [], default_input: null, default_output: null },
  ptt_supported: false,
  host: null,
  connected: false,
  identity: { fingerprint: 'F'.repeat(32), short: 'FFFFFFFFFF' },
});

async function openBrowserPage({ settings = {}, storage = {}, hash = '', clock = false, viewport } = {}) {
  // The offline cache would answer a reload without the stand-ins below.
  const context = await browser.newContext({ serviceWorkers: 'block', ...(viewport ? { viewport } : {}) });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route('**/assets/browser-bridge-*.js', (route) => route.fulfill({ contentType: 'text/javascript; charset=utf-8', body: FAKE_BRIDGE }));
  await page.route('**/assets/list-address-*.js', (route) => route.fulfill({ contentType: 'text/javascript; charset=utf-8', body: `export const listAddress = ${JSON.stringify(list.url)};` }));
  if (clock) await page.clock.install();
  await page.addInitScript(({ init, storage }) => {
    window.__script = { init };
    // Only on the first load: a reload keeps what the page stored.
    if (!sessionStorage.getItem('seeded')) {
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      sessionStorage.setItem('seeded', '1');
    }
  }, { init: initWith(settings), storage });
  await page.goto(origin + '/' + hash);
  const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);
  const send = (event) => page.evaluate((e) => window.__korvan.receive(e), event);
  return { context, page, errors, calls, send };
}

const rowsShown = (page) => page.evaluate(() => [...document.querySelectorAll('[data-list="servers"] [data-id]')].map((e) => e.dataset.id));

test('the list is the start page: "/" finds the search, the footer links out, and a report reaches the list server with the language', async () => {
  list.state.reports.length = 0;
  const { context, page, errors } = await openBrowserPage({ settings: { language: 'nl' } });
  await page.waitForSelector('[data-screen="browse"]');
  await page.waitForFunction(() => document.querySelectorAll('[data-list="servers"] [data-id]').length === 3);
  assert.equal(await page.isVisible('[data-screen="browse"] .k-lang'), true, 'the language chooser');

  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'search');
  await page.keyboard.type('cafe');
  assert.deepEqual(await rowsShown(page), ['KLMNOPQRST']);
  await page.keyboard.press('/'); // typed into the field, not a jump
  assert.equal(await page.inputValue('input[name="search"]'), 'cafe/');
  await page.selectOption('select[name="access"]', 'open');
  await page.click('[data-action="clear-filters"]');
  // The fields follow the filters on the next frame.
  await page.waitForFunction(() => document.querySelector('select[name="access"]')?.value === 'all').catch(() => {});
  assert.deepEqual([await page.inputValue('input[name="search"]'), await page.inputValue('select[name="access"]')], ['', 'all']);
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'search');
  assert.equal((await rowsShown(page)).length, 3);

  const links = await page.$$eval('[data-footer] a', (as) => as.map((a) => [a.protocol, a.target, a.rel]));
  assert.equal(links.length, 4);
  for (const l of links) assert.deepEqual(l, ['https:', '_blank', 'noopener noreferrer']);

  await page.click('[data-id="ABCDEFGHIJ"] [data-action="report"]');
  await page.waitForSelector('[data-privacy]');
  assert.equal(await page.$eval('[data-privacy]', (a) => a.rel), 'noopener noreferrer');
  // With a dialog open, "/" is typed where the focus is.
  await page.focus('textarea[name="reason"]');
  await page.keyboard.type('Spam links/');
  await page.fill('input[name="contact"]', 'ada@example.invalid');
  await page.click('[data-action="report-send"]');
  await page.waitForFunction(() => !document.querySelector('[data-report-state]').hidden);
  assert.equal(await page.textContent('[data-report-state]'), dictionaries.nl.wh_reportDone);
  assert.equal(list.state.reports.length, 1);
  const [report] = list.state.reports;
  assert.deepEqual(report.body, { id: 'ABCDEFGHIJ', reason: 'Spam links/', contact: 'ada@example.invalid', lang: 'nl' });
  assert.equal(report.type, 'application/json');
  assert.equal(report.referer, null, 'no referrer goes to the list service');
  assert.deepEqual(errors, []);
  await context.close();
});

test('an empty list shows the steps; a fragment with "a=" leaves the list for the connect screen and its get-the-app card', async () => {
  list.state.servers = [];
  try {
    const { context, page, errors } = await openBrowserPage();
    await page.waitForSelector('[data-empty]:not([hidden])');
    assert.deepEqual(await page.$$eval('[data-empty] li', (li) => li.map((e) => e.textContent)), [dictionaries.en.wh_emptyStep1, dictionaries.en.wh_emptyStep2, dictionaries.en.wh_emptyStep3]);
    const fragment = '#a=10.0.0.5%3A33701&k=KEY';
    await page.evaluate((f) => (location.hash = f), fragment);
    await page.waitForSelector('[data-screen="connect"]');
    assert.equal(await page.inputValue('input[name="address"]'), fragment.slice(1));
    assert.equal(await page.isVisible('[data-list="lan"]'), false, 'no LAN panel in a browser');
    assert.equal(await page.textContent('[data-get-app] h2'), dictionaries.en.getApp);
    assert.match(await page.$eval('[data-get-app] a', (a) => a.href), /^https:/);
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    list.state.servers = SERVERS;
  }
});

// While Chromium holds the unknown scheme's launch, it delivers no input to
// the page; the buttons of the open-with screen are pressed through the DOM.
async function press(page, selector) {
  await page.waitForSelector(selector);
  await page.dispatchEvent(selector, 'click');
}

const screenState = (page) => page.$eval('[data-screen="open-with"]', (e) => e.dataset.state);

test('opening in the app: trying, missing after 2 s, a reload comes back, and the way back picks the listed server', async () => {
  const { context, page, errors } = await openBrowserPage({ storage: { 'korvan.openWith': 'app' }, clock: true });
  await page.waitForSelector('[data-id="ABCDEFGHIJ"] [data-action="pick"]');
  assert.equal(await page.getAttribute('[data-open-with="app"]', 'aria-pressed'), 'true');
  await page.click('[data-id="ABCDEFGHIJ"] [data-action="pick"]');
  await page.waitForSelector('[data-screen="open-with"]');
  assert.equal(await page.evaluate(() => location.hash), '#open=' + encodeURIComponent('korvan://relay/ABCDEFGHIJ') + '&back=' + encodeURIComponent('relay:ABCDEFGHIJ'));
  assert.equal(await screenState(page), 'trying');
  await page.clock.runFor(2000);
  await page.waitForSelector('[data-screen="open-with"][data-state="missing"]');
  assert.match(await page.$eval('[data-download]', (a) => a.href), /^https:/);

  await page.reload();
  await page.waitForSelector('[data-screen="open-with"]');
  assert.equal(await screenState(page), 'trying', 'the reload tries again');
  await page.clock.runFor(2000);
  await page.waitForSelector('[data-screen="open-with"][data-state="missing"]');
  await press(page, '[data-card="missing"] [data-action="retry"]');
  await page.waitForSelector('[data-screen="open-with"][data-state="trying"]');
  await page.clock.runFor(2000);
  await page.waitForSelector('[data-screen="open-with"][data-state="missing"]');

  await press(page, '[data-card="missing"] [data-action="browser"]');
  await page.waitForSelector('[data-screen="connect"] [data-chosen]:not([hidden])');
  assert.match(await page.textContent('[data-chosen]'), /Friday raid/);
  assert.equal(await page.evaluate(() => location.hash), '');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the app taking the focus shows "opened"; a private server opens in the browser first and in the app as its second way', async () => {
  const { context, page, errors } = await openBrowserPage({ clock: true });
  await page.waitForSelector('[data-id="KLMNOPQRST"] [data-action="other-way"]');
  assert.equal(await page.getAttribute('[data-open-with="browser"]', 'aria-pressed'), 'true');
  await page.click('[data-id="KLMNOPQRST"] [data-action="other-way"]');
  await page.waitForSelector('[data-screen="open-with"]');
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await page.waitForSelector('[data-screen="open-with"][data-state="opened"]');
  await page.clock.runFor(5000);
  assert.equal(await screenState(page), 'opened', 'no "missing" once the app took over');
  await press(page, '[data-card="opened"] [data-action="not-opened"]');
  await page.waitForSelector('[data-screen="open-with"][data-state="missing"]');
  await press(page, '[data-card="missing"] [data-action="browser"]');
  await page.waitForSelector('[data-screen="connect"] [data-chosen]:not([hidden])');
  assert.match(await page.textContent('[data-chosen]'), /Café Nord/);
  assert.equal(await page.isVisible('input[name="password"]'), true, 'a private server asks for its password or link');
  assert.deepEqual(errors, []);
  await context.close();
});

test('with the app chosen, a web link with an invite opens in the app, and the way back keeps the link', async () => {
  const fragment = '#a=10.0.0.5%3A33701&k=KEY&i=INVITE&q=40000';
  const { context, page, errors } = await openBrowserPage({ storage: { 'korvan.openWith': 'app' }, hash: fragment, clock: true });
  await page.waitForSelector('[data-screen="open-with"]');
  assert.equal(await page.evaluate(() => location.hash), '#open=' + encodeURIComponent('korvan://10.0.0.5:40000/?k=KEY&i=INVITE') + '&back=' + encodeURIComponent(fragment.slice(1)));
  await page.clock.runFor(2000);
  await press(page, '[data-card="missing"] [data-action="browser"]');
  await page.waitForSelector('[data-screen="connect"]');
  assert.equal(await page.inputValue('input[name="address"]'), fragment.slice(1));
  assert.deepEqual(errors, []);
  await context.close();
});

test('in a call the mute and deafen combinations toggle from the view, and take the key from push-to-whisper', async () => {
  const audio = { mode: 'voice', effect_sounds: false, whisper_key: 77, mute_keys: [17, 77], mute_label: 'Ctrl+M', deaf_keys: [18, 68], deaf_label: 'Alt+D' };
  const { context, page, send, errors } = await openBrowserPage({ settings: { audio } });
  await page.waitForSelector('[data-screen="browse"]');
  const me = { session: 1, name: 'Ada', fingerprint: 'F'.repeat(32), short: 'FFFFFFFFFF', me: true };
  const view = (over) => ({ type: 'view', server_name: 'S', current: 1, channels: [{ id: 1, name: 'Lobby', parent: 0, users: [me] }], mute: false, deaf: false, my_role: 1, ...over });
  await send({ type: 'logged_in', server: 's' });
  await send(view({}));
  await page.waitForSelector('[data-screen="main"]');
  const sent = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'client' && /^(set_mute|set_deaf|push_to)/.test(c.command.cmd)).map((c) => c.command));

  await page.keyboard.down('Control');
  await page.keyboard.down('KeyM');
  await page.keyboard.down('KeyM'); // held: a repeat
  await page.keyboard.up('KeyM');
  await page.keyboard.up('Control');
  await page.keyboard.press('Alt+KeyD');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'client').length >= 2);
  assert.deepEqual(await sent(), [{ cmd: 'set_mute', on: true }, { cmd: 'set_deaf', on: true }]);

  // The next press follows the view that the session sent back.
  await send(view({ mute: true, deaf: true }));
  await page.keyboard.press('Control+KeyM');
  await page.keyboard.press('Alt+KeyD');
  await page.keyboard.press('KeyM'); // alone: the whisper key
  await page.evaluate(() => window.postMessage({ source: 'korvan-plugin', command: 'toggle-mute' }, '*'));
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'client').length >= 7);
  assert.deepEqual((await sent()).slice(2), [
    { cmd: 'set_mute', on: false }, { cmd: 'set_deaf', on: false },
    { cmd: 'push_to_whisper', down: true }, { cmd: 'push_to_whisper', down: false },
    { cmd: 'set_mute', on: false },
  ]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('screenshots of the list and the connect screen in the three themes and two languages', async () => {
  fs.mkdirSync(shots, { recursive: true });
  for (const theme of ['arcade', 'dark', 'light']) {
    for (const language of ['en', 'nl']) {
      const { context, page, errors } = await openBrowserPage({ settings: { language, recent: [{ address: 'relay:ABCDEFGHIJ', server_name: 'Friday raid', has_password: false }] }, storage: { 'korvan.theme': theme }, viewport: { width: 1100, height: 900 } });
      await page.waitForFunction(() => document.querySelectorAll('[data-list="servers"] [data-id]').length === 3);
      await page.evaluate(() => document.fonts.ready);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      for (const [screen, go] of [['list', null], ['connect', '[data-action="back"]']]) {
        if (go) await page.click(go);
        await page.waitForSelector(`[data-screen="${screen === 'list' ? 'browse' : 'connect'}"]`);
        const file = path.join(shots, `main-${screen}-${theme}-${language}.png`);
        await page.screenshot({ path: file, fullPage: true });
        assert.ok(fs.statSync(file).size > 0);
      }
      assert.deepEqual(errors, []);
      await context.close();
    }
  }
});

test('an open fragment of a server the list does not hold comes back to the connect screen with its id as name', async () => {
  const hash = '#open=' + encodeURIComponent('korvan://relay/ZZZZZZZZZZ') + '&back=' + encodeURIComponent('relay:ZZZZZZZZZZ');
  const { context, page, errors } = await openBrowserPage({ hash, clock: true });
  await page.waitForSelector('[data-screen="open-with"][data-state="trying"]');
  await page.clock.runFor(2000);
  await press(page, '[data-card="missing"] [data-action="browser"]');
  await page.waitForSelector('[data-screen="connect"] [data-chosen]:not([hidden])');
  assert.match(await page.textContent('[data-chosen] .k-recent-name'), /^ZZZZZZZZZZ$/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the language chooser of the public list switches every text of the list and of the connect screen', async () => {
  const { context, page, errors, calls } = await openBrowserPage();
  await page.waitForFunction(() => document.querySelectorAll('[data-list="servers"] [data-id]').length === 3);
  await page.click('[data-screen="browse"] .k-lang');
  await page.locator('.k-menu-item', { hasText: 'Nederlands' }).click();
  await page.waitForFunction(() => document.documentElement.lang === 'nl');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await englishLeft(page), []);
  assert.deepEqual((await calls('set_language')).map((c) => c.language), ['nl']);
  await page.click('[data-screen="browse"] [data-action="back"]');
  await page.waitForSelector('[data-screen="connect"]');
  assert.deepEqual(await englishLeft(page), []);
  assert.deepEqual(errors, []);
  await context.close();
});
