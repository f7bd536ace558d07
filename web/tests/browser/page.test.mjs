// The built page in Debian's Chromium, headless, with a fresh profile, served
// on loopback and driven through a fake host channel injected before load.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { serveBuilt } from '../harness/chromium.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const out = path.join(repo, 'build', 'web-test');
const shots = path.join(repo, 'build', 'artifacts', 'web');

let browser;
let server;
let origin;

before(async () => {
  // The built page plus the test-only gallery.
  build({ out, gallery: true });
  ({ server, origin, browser } = await serveBuilt(out));
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The fake host: records calls and answers each from the script (cmd -> data),
// refusing names it does not know.
function fakeHost(script) {
  window.__calls = [];
  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  window.ipc = {
    postMessage(text) {
      const call = JSON.parse(text);
      window.__calls.push(call);
      const known = Object.prototype.hasOwnProperty.call(script, call.cmd);
      const reply = known ? { type: 'reply', id: call.id, ok: true, data: script[call.cmd] } : { type: 'reply', id: call.id, ok: false, error: 'unknown request' };
      setTimeout(() => window.__korvan.receive(reply), 0);
    },
  };
}

async function openPage(context, address, script = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(fakeHost, script);
  await page.goto(origin + address);
  return { page, errors };
}

test('each view value mounts its view, in the language the host gives, without policy violations', async () => {
  const context = await browser.newContext();
  const cases = [
    ['/', 'main', 'Korvan', 'init'],
    ['/?view=bossroom', 'bossroom', 'Korvan Boss Room', 'boss_init'],
    ['/?view=party&server=10.0.0.2%3A33700', 'party', 'Korvan LAN party', 'boss_init'],
    ['/?view=nothing', 'main', 'Korvan', 'init'],
  ];
  for (const [address, view, title, call] of cases) {
    const { page, errors } = await openPage(context, address, { init: { settings: { language: 'fr' } }, boss_init: { language: 'nl' } });
    await page.waitForSelector(`main[data-view="${view}"]`);
    await page.waitForFunction(() => document.documentElement.lang !== 'en');
    assert.equal(await page.title(), title, address);
    assert.equal(await page.evaluate(() => document.documentElement.lang), call === 'init' ? 'fr' : 'nl');
    // The main window's connect screen starts a LAN scan once it is up.
    if (call === 'init') await page.waitForSelector('[data-screen="connect"]');
    const want = call === 'init' ? [[1, 'init'], [2, 'lan_scan']] : [[1, call]];
    // The Boss Room and the party window greet first and then go on to poll their server.
    const made = await page.evaluate(() => window.__calls.map((c) => [c.id, c.cmd]));
    assert.deepEqual(view === 'bossroom' || view === 'party' ? made.slice(0, 1) : made, want);
    assert.deepEqual(await page.evaluate(() => window.__csp), [], address);
    assert.deepEqual(errors, [], address);
    await page.close();
  }
  // Without an answer the view follows the browser's language.
  const { page } = await openPage(context, '/?view=bossroom', {});
  await page.waitForSelector('main[data-view="bossroom"]');
  await page.waitForFunction(() => window.__calls.length >= 1);
  const browserLang = (await page.evaluate(() => navigator.language)).slice(0, 2).toLowerCase();
  const want = ['en', 'nl', 'fr', 'es', 'pt'].includes(browserLang) ? browserLang : 'en';
  await page.waitForFunction((lang) => document.documentElement.lang === lang, want);
  await context.close();
});

const themeOf = (page) =>
  page.evaluate(() => [document.documentElement.dataset.theme, document.querySelector('meta[name="theme-color"]').content]);

test('with no stored theme the system scheme decides, and a change of scheme follows at once', async () => {
  for (const [scheme, want] of [['light', ['light', '#F4F1EA']], ['dark', ['dark', '#0F0D14']]]) {
    const context = await browser.newContext({ colorScheme: scheme });
    const { page } = await openPage(context, '/');
    await page.waitForSelector('main[data-view="main"]');
    assert.deepEqual(await themeOf(page), want, scheme);
    const other = scheme === 'light' ? 'dark' : 'light';
    await page.emulateMedia({ colorScheme: other });
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, other);
    await context.close();
  }
});

test('a theme chosen in a second page follows through the storage event; an unknown one means system', async () => {
  const context = await browser.newContext({ colorScheme: 'light' });
  const { page: first } = await openPage(context, '/');
  const { page: second } = await openPage(context, '/?view=bossroom');
  await first.waitForSelector('main[data-view="main"]');
  await second.waitForSelector('main[data-view="bossroom"]');
  await second.evaluate(() => localStorage.setItem('korvan.theme', 'arcade'));
  await first.waitForFunction(() => document.documentElement.dataset.theme === 'arcade');
  assert.deepEqual(await themeOf(first), ['arcade', '#08080A']);
  await second.evaluate(() => localStorage.setItem('korvan.theme', 'neon'));
  await first.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  await context.close();
});

test('a context menu stays 4 px inside the window and its keys wrap over the enabled entries', async () => {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  const { page } = await openPage(context, '/gallery.html', { init: { settings: { language: 'en' } } });
  await page.waitForSelector('html[data-ready="1"]');
  await page.evaluate(() => window.__gallery.openMenu(window.innerWidth - 10, 40));
  const box = await page.evaluate(() => {
    const r = document.querySelector('.k-menu').getBoundingClientRect();
    return { right: r.right, left: r.left, width: window.innerWidth };
  });
  assert.equal(box.right, box.width - 4);
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  assert.equal(await focused(), 'Friday LAN');
  await page.keyboard.press('ArrowUp'); // from the first to the last enabled entry, past the disabled one
  assert.equal(await focused(), 'Forever');
  await page.keyboard.press('ArrowDown'); // Down on the last wraps to the first
  assert.equal(await focused(), 'Friday LAN');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowRight'); // opens the sub-menu
  assert.equal(await focused(), '1 hour');
  await page.keyboard.press('Escape'); // closes the sub-menu, focus back on its entry
  assert.equal(await page.evaluate(() => document.querySelectorAll('.k-menu').length), 1);
  assert.match(await focused(), /^Invite people/);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => [document.querySelectorAll('.k-menu').length, window.__menuClosed]).then((x) => x.join()), '0,true');
  await context.close();
});

test('a server name holding markup shows as literal text everywhere', async () => {
  const name = '<img src=x onerror="window.__pwned=1"><b>Boss</b> & co';
  const context = await browser.newContext();
  const { page, errors } = await openPage(context, '/gallery.html', { init: { host: { name }, settings: { language: 'en' } } });
  await page.waitForSelector('html[data-ready="1"]');
  await page.evaluate(() => {
    window.__gallery.openDialog();
    window.__gallery.openMenu(20, 20);
  });
  const seen = await page.evaluate(() => [
    document.getElementById('server-name').textContent,
    document.querySelector('.k-dialog-title').textContent,
    document.getElementById('dialog-text').textContent,
    document.querySelector('.k-menu-item').textContent,
    document.querySelectorAll('#app img, .k-dialog img, .k-menu img, b').length,
    window.__pwned ?? null,
  ]);
  assert.deepEqual(seen, [name, name, name, name, 0, null]);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('choosing a language redraws the texts at once and sets the root language', async () => {
  const context = await browser.newContext();
  const { page } = await openPage(context, '/gallery.html', { init: { settings: { language: 'en' } } });
  await page.waitForSelector('html[data-ready="1"]');
  const makeButton = () => page.evaluate(() => document.querySelector('.k-invite button[type="submit"]').textContent);
  assert.equal(await makeButton(), 'Make invite');
  await page.click('.k-lang');
  await page.click('.k-menu-item:has-text("Français")');
  await page.waitForFunction(() => document.documentElement.lang === 'fr');
  await page.waitForFunction(() => document.querySelector('.k-lang').textContent === 'FR');
  assert.equal(await makeButton(), 'Créer l’invitation');
  await context.close();
});

test('a dialog closes on Escape and on the backdrop, not on a click in its panel', async () => {
  const context = await browser.newContext();
  const { page } = await openPage(context, '/gallery.html', { init: {} });
  await page.waitForSelector('html[data-ready="1"]');
  const open = () => page.evaluate(() => document.querySelectorAll('.k-backdrop').length);
  await page.evaluate(() => window.__gallery.openDialog());
  await page.click('#dialog-text');
  assert.equal(await open(), 1);
  await page.keyboard.press('Escape');
  assert.equal(await open(), 0);
  await page.evaluate(() => window.__gallery.openDialog());
  await page.mouse.click(3, 3);
  assert.equal(await open(), 0);
  await context.close();
});

test('the keyed list keeps the focused field and the scroll position when it reorders', async () => {
  const context = await browser.newContext();
  const { page } = await openPage(context, '/gallery.html', { init: {} });
  await page.waitForSelector('html[data-ready="1"]');
  const result = await page.evaluate(() => {
    const { updateList, h } = window.__gallery;
    const box = h('div', { style: { height: '60px', overflow: 'auto' } });
    document.body.appendChild(box);
    const render = (item) => ({ node: h('input', { 'data-key': item, style: { display: 'block', height: '30px' } }) });
    const cache = updateList(box, ['a', 'b', 'c', 'd', 'e'], (x) => x, render);
    const d = box.querySelector('[data-key="d"]');
    d.focus();
    box.scrollTop = 40;
    updateList(box, ['e', 'd', 'x', 'a', 'b'], (x) => x, render, cache);
    return [
      [...box.children].map((n) => n.dataset.key).join(''),
      document.activeElement === d,
      box.scrollTop,
      box.querySelector('[data-key="c"]'),
    ];
  });
  assert.deepEqual(result, ['edxab', true, 40, null]);
  await context.close();
});

test('gallery screenshots in the three applied themes', async () => {
  fs.mkdirSync(shots, { recursive: true });
  for (const theme of ['arcade', 'dark', 'light']) {
    const context = await browser.newContext({ viewport: { width: 1040, height: 900 } });
    await context.addInitScript((t) => localStorage.setItem('korvan.theme', t), theme);
    const { page } = await openPage(context, '/gallery.html', { init: { settings: { language: 'en' } } });
    await page.waitForSelector('html[data-ready="1"]');
    await page.evaluate(() => document.fonts.ready);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    const file = path.join(shots, `gallery-${theme}.png`);
    await page.screenshot({ path: file, fullPage: true });
    assert.ok(fs.statSync(file).size > 0);
    await context.close();
  }
});
