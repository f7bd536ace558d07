// The main window in Debian's Chromium over a fake host injected before load:
// connecting from a link, the whisper key, LAN servers and the kicked dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { serveBuilt } from '../harness/chromium.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const out = path.join(repo, 'build', 'web-test-main');

let browser;
let server;
let origin;

before(async () => {
  build({ out });
  ({ server, origin, browser } = await serveBuilt(out));
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Records calls and answers each from the script (cmd -> data); every other call gets null.
function fakeHost(script) {
  window.__calls = [];
  window.ipc = {
    postMessage(text) {
      const call = JSON.parse(text);
      window.__calls.push(call);
      const data = Object.prototype.hasOwnProperty.call(script, call.cmd) ? script[call.cmd] : null;
      setTimeout(() => window.__korvan.receive({ type: 'reply', id: call.id, ok: true, data }), 0);
    },
  };
}

const initWith = (settings = {}, extra = {}) => ({
  version: '1.6.0',
  settings: { name: '', recent: [], audio: { mode: 'voice', effect_sounds: false }, volumes: {}, language: 'en', ...settings },
  devices: { inputs: [], outputs: [], default_input: null, default_output: null },
  ptt_supported: false,
  host: null,
  connected: false,
  identity: null,
  ...extra,
});

async function openMain(init, { clock = false } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.addInitScript(fakeHost, { init });
  await page.goto(origin + '/');
  await page.waitForSelector('[data-screen="connect"]');
  const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);
  const send = (event) => page.evaluate((e) => window.__korvan.receive(e), event);
  return { context, page, errors, calls, send };
}

const me = { session: 1, name: 'Ada', fingerprint: 'A'.repeat(32), short: 'AAAAAAAAAA', me: true };
const view = { type: 'view', server_name: 'S', current: 1, channels: [{ id: 1, name: 'Lobby', parent: 0, users: [me] }], mute: false, deaf: false, my_role: 1 };

test('an app link with a stored name connects at once, without the form', async () => {
  const { context, page, calls, errors } = await openMain(initWith({ name: 'Ada' }, { open_link: 'korvan://relay/abcdefghij' }));
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'connect'));
  const [call] = await calls('connect');
  assert.deepEqual([call.address, call.name, call.password, call.remember, call.use_saved], ['korvan://relay/abcdefghij', 'Ada', '', false, false]);
  assert.equal(await page.isVisible('[data-action="connect"]'), false, 'the phase shows instead of the button');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the whisper key held sends one true and one false; repeats send nothing', async () => {
  const { context, page, send, errors } = await openMain(initWith({ name: 'Ada', audio: { mode: 'voice', whisper_key: 87 } }));
  await send({ type: 'logged_in', server: 's' });
  await send(view);
  await page.waitForSelector('[data-screen="main"]');
  await page.keyboard.down('KeyW');
  await page.keyboard.down('KeyW'); // held: the browser repeats it
  await page.keyboard.down('KeyW');
  await page.keyboard.up('KeyW');
  await page.keyboard.press('KeyQ');
  const sent = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'client' && c.command.cmd.startsWith('push_to')).map((c) => c.command));
  assert.deepEqual(sent, [{ cmd: 'push_to_whisper', down: true }, { cmd: 'push_to_whisper', down: false }]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('double-clicking a LAN server with a saved password connects with remember and use-saved', async () => {
  const address = '10.0.0.9:33700';
  const { context, page, send, calls } = await openMain(initWith({ name: 'Ada', recent: [{ address, server_name: 'LAN', has_password: true }] }));
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'lan_scan'));
  await send({ type: 'lan', servers: [{ address, name: 'LAN', version: '1.6.0', password: true, short: 'SSSSSSSSSS', this_pc: false }] });
  await page.dblclick(`[data-list="lan"] [data-address="${address}"]`);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'connect'));
  const [call] = await calls('connect');
  assert.deepEqual([call.address, call.password, call.remember, call.use_saved], [address, '', true, true]);
  await context.close();
});

test('the kicked dialog closes itself after 10 s without reconnecting', async () => {
  const { context, page, send, calls } = await openMain(initWith({ name: 'Ada' }), { clock: true });
  await page.fill('input[name="address"]', '10.0.0.5:33700');
  await page.click('[data-action="connect"]');
  await send({ type: 'logged_in', server: 's' });
  await send(view);
  // Time stands still until the test moves it, frames included.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await send({ type: 'ended', reason: 'kicked', detail: 'banned: spam', error: true });
  await page.clock.runFor(50);
  await page.waitForSelector('[data-kicked-reason]');
  assert.equal(await page.textContent('[data-kicked-reason]'), 'You are banned from this server: spam');
  await page.clock.runFor(8950);
  assert.equal(await page.isVisible('[data-kicked-reason]'), true);
  await page.clock.runFor(1000);
  await page.waitForSelector('[data-kicked-reason]', { state: 'detached' });
  assert.equal((await calls('connect')).length, 1);
  await context.close();
});

test('a private listed server given the invite link of another server is refused before any call', async () => {
  const { context, page, send, calls } = await openMain(initWith({ name: 'Ada', recent: [{ address: 'relay:ABCDEFGHIJ', server_name: 'Raid', has_password: false }] }));
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'server_list'));
  await send({ type: 'server_list', servers: [{ id: 'ABCDEFGHIJ', name: 'Raid night', description: '', mode: 'private', users: 3, version: '1.6.0', lang: 'en', max: 10 }], error: null });
  await page.waitForFunction(() => document.querySelector('[data-chosen]')?.textContent.includes('Private'));
  const otherKey = Buffer.alloc(32, 7).toString('base64url');
  await page.fill('input[name="password"]', `https://k.example/#a=10.0.0.5%3A33700&k=${otherKey}&i=INVITE`);
  // A link is shown as text, and a link has nothing to remember.
  await page.waitForSelector('input[name="password"][type="text"]');
  await page.waitForSelector('input[name="remember"]', { state: 'hidden' });
  await page.click('[data-action="connect"]');
  await page.waitForFunction(() => document.querySelector('[data-end]')?.textContent !== '');
  assert.equal(await page.textContent('[data-end]'), 'This invite link belongs to another server.');
  assert.deepEqual(await calls('connect'), []);
  assert.match(await page.textContent('[data-list="recent"]'), /3 of 10 online/);
  await context.close();
});

test('the public list keeps its order under the pointer during a refresh until the pointer leaves', async () => {
  const { context, page, send } = await openMain(initWith({ name: 'Ada' }));
  await page.click('[data-action="browse"]');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'server_list').length === 1);
  const entry = (id, users) => ({ id, name: id, description: '', mode: 'open', users, version: '1.6.0', lang: 'en', max: 0 });
  await send({ type: 'server_list', servers: [entry('AAAAAAAAAA', 5), entry('BBBBBBBBBB', 3)], error: null });
  const order = () => page.evaluate(() => [...document.querySelectorAll('[data-list="servers"] [data-id]')].map((e) => e.dataset.id[0]).join(''));
  await page.waitForFunction(() => document.querySelectorAll('[data-list="servers"] [data-id]').length === 2);
  assert.equal(await order(), 'AB');
  await page.hover('[data-id="BBBBBBBBBB"]');
  await page.evaluate(() => [...document.querySelectorAll('[data-screen="browse"] button')].find((b) => b.textContent.includes('Refresh')).click());
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'server_list').length === 2);
  await send({ type: 'server_list', servers: [entry('AAAAAAAAAA', 5), entry('BBBBBBBBBB', 9)], error: null });
  await page.waitForFunction(() => document.querySelector('[data-id="BBBBBBBBBB"] [data-users]').textContent === '9 online');
  assert.equal(await order(), 'AB', 'frozen under the pointer');
  await page.mouse.move(1, 1);
  await page.waitForFunction(() => document.querySelector('[data-list="servers"] [data-id]').dataset.id[0] === 'B');
  await page.click('[data-id="AAAAAAAAAA"] [data-action="pick"]');
  await page.waitForSelector('[data-screen="connect"] [data-chosen]:not([hidden])');
  assert.match(await page.textContent('[data-chosen]'), /AAAAAAAAAA/);
  await context.close();
});

test('a recent entry saves a password from its inline editor, and only a typed one', async () => {
  const address = '10.0.0.7:33700';
  const { context, page, calls } = await openMain(initWith({ name: 'Ada', recent: [{ address, server_name: 'Den', has_password: false }] }));
  const row = `[data-list="recent"] [data-address="${address}"]`;
  await page.click(`${row} [data-action="password"]`);
  await page.waitForSelector(`${row} [data-editor]:not([hidden])`);
  assert.equal(await page.isDisabled(`${row} [data-action="password-save"]`), true);
  await page.fill(`${row} input[name="recent-password"]`, 'hunter22');
  await page.waitForSelector(`${row} [data-action="password-save"]:not([disabled])`);
  await page.click(`${row} [data-action="password-save"]`);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'set_password'));
  assert.deepEqual((await calls('set_password')).map((c) => [c.address, c.password]), [[address, 'hunter22']]);
  await page.waitForSelector(`${row} [data-editor]`, { state: 'hidden' });
  assert.deepEqual(await calls('connect'), [], 'the clicks inside the editor connect nothing');
  await context.close();
});
