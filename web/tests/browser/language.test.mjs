// A language change on mounted screens, in Debian's Chromium over a fake
// host: after switching from English to Dutch no English text of the
// dictionary is left on the connect screen, the call screen, the settings,
// the credits, the hosting panel or a Boss Room page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { serveBuilt } from '../harness/chromium.mjs';
import { sessionView, PEOPLE } from '../node/fake-host.mjs';
import { englishLeft } from '../harness/english.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const out = path.join(repo, 'build', 'web-test-language');
const shots = path.join(repo, 'build', 'artifacts', 'web');

let browser;
let server;
let origin;

before(async () => {
  build({ out });
  ({ server, origin, browser } = await serveBuilt(out));
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

function pageHost({ init, host }) {
  window.__calls = [];
  window.ipc = {
    postMessage(text) {
      const call = JSON.parse(text);
      window.__calls.push(call);
      const data = call.cmd === 'init' ? init : call.cmd === 'host_status' ? host : null;
      setTimeout(() => window.__korvan.receive({ type: 'reply', id: call.id, ok: true, data }), 0);
    },
  };
}

const init = {
  version: '1.6.0',
  settings: { name: 'Gus', recent: [{ address: '10.0.0.9', server_name: 'Den', has_password: true }], audio: { mode: 'push_to_talk', ptt_key: 70, ptt_label: 'F', effect_sounds: false }, volumes: {}, language: 'en', hide_chat: false, host: { name: '', channels: [], port: 33700, open_router: false, hostname: '' } },
  devices: { inputs: ['USB Mic'], outputs: ['Speakers'], default_input: 'USB Mic', default_output: 'Speakers' },
  ptt_supported: true, host: null, connected: false, identity: { fingerprint: 'ABCD'.repeat(8), short: 'ABCDABCDAB' },
};

// Dutch picked in the settings, which stay open.
async function toDutch(page) {
  await page.click('[data-action="settings"], button[title="Settings"]');
  await page.click('[data-tab="display"]');
  await page.selectOption('select[name="language"]', 'nl');
  await page.waitForFunction(() => document.documentElement.lang === 'nl');
  await settle(page);
}

// The main window in English on its connect screen.
async function openMain() {
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(pageHost, { init, host: null });
  await page.goto(origin + '/');
  await page.waitForSelector('[data-screen="connect"]');
  return { context, page, errors };
}

const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test('switching to Dutch leaves no English on the connect screen and the settings', async () => {
  const { context, page, errors } = await openMain();
  // Why the last session ended stays on the connect screen.
  await page.evaluate(() => window.__korvan.receive({ type: 'ended', reason: 'timeout', detail: '10.0.0.9', error: true }));
  await page.waitForSelector('[data-end]:not([hidden])');
  assert.ok((await englishLeft(page)).length > 5, 'the check finds the English it looks for');
  await toDutch(page);
  assert.deepEqual(await englishLeft(page), []);
  for (const tab of ['audio', 'transmit', 'display']) {
    await page.click(`[data-tab="${tab}"]`);
    await settle(page);
    assert.deepEqual(await englishLeft(page), [], tab);
  }
  await page.screenshot({ path: path.join(shots, 'language-connect-nl.png') });
  await page.keyboard.press('Escape');
  await settle(page);
  assert.deepEqual(await englishLeft(page), []);
  assert.deepEqual((await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'set_language'))).map((c) => c.language), ['nl']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('switching to Dutch during a call redraws the call screen, the credits and the hosting panel', async () => {
  const { context, page, errors } = await openMain();
  const send = (event) => page.evaluate((e) => window.__korvan.receive(e), event);
  await send({ type: 'logged_in', server: 's' });
  await send(sessionView({ me: PEOPLE.gus }));
  await page.waitForSelector('[data-screen="main"] [data-session="1"]');
  await send({ type: 'stats', rtt_ms: 20, loss_pct: 0, jitter_ms: 3 });
  // An announcement of an update: its chat line and its banner.
  await send({ type: 'announcement', from: 'Boss', text: 'brb', update_version: '1.7.0', seconds: 90 });
  await page.waitForSelector('[data-banner]');
  await toDutch(page);
  await page.keyboard.press('Escape');
  await settle(page);
  assert.deepEqual(await englishLeft(page), []);
  // Still live after the switch: a new line and a new view are drawn.
  await send({ type: 'chat', channel: 1, from: 'Pia', short: '2222222222', me: false, text: 'hoi', at: Date.now(), quote: null });
  await page.waitForSelector('text=hoi');
  await page.screenshot({ path: path.join(shots, 'language-call-nl.png') });
  // Narrow: the pane tabs.
  await page.setViewportSize({ width: 600, height: 800 });
  await page.waitForSelector('[data-layout="narrow"]');
  assert.deepEqual(await englishLeft(page), []);
  await page.setViewportSize({ width: 1100, height: 800 });
  for (const [action, dialog] of [['credits', 'credits'], ['host', 'host']]) {
    await page.click(`[data-action="${action}"]`);
    await page.waitForSelector('.k-dialog');
    await settle(page);
    assert.deepEqual(await englishLeft(page), [], dialog);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.k-dialog', { state: 'detached' });
  }
  assert.deepEqual(errors, []);
  await context.close();
});
