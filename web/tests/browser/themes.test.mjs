// The call screen and the Boss Room in each of the three themes, in Debian's
// Chromium over a fake host: names drawn in rank colours read at 4.5:1 on
// what they stand on, and screenshots of each screen go to the artifacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { serveBuilt } from '../harness/chromium.mjs';
import { sessionView, PEOPLE } from '../node/fake-host.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const out = path.join(repo, 'build', 'web-test-themes');
const shots = path.join(repo, 'build', 'artifacts', 'web');
const THEMES = ['arcade', 'dark', 'light'];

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

// The lowest contrast of the elements matched, each against the first
// painted ground behind it, as "text: ratio" for those under `min`.
function lowContrast(page, selector, min = 4.5) {
  return page.evaluate(([sel, min]) => {
    const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const ground = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length >= 3 && (c.length === 3 || c[3] > 0)) return c;
      }
      return [255, 255, 255];
    };
    const low = [];
    for (const el of document.querySelectorAll(sel)) {
      const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(ground(el))].sort((x, y) => y - x);
      const ratio = (a + 0.05) / (b + 0.05);
      if (ratio < min) low.push(`${el.textContent.trim() || el.className}: ${ratio.toFixed(2)}`);
    }
    return low;
  }, [selector, min]);
}

function pageHost({ init, theme }) {
  localStorage.setItem('korvan.theme', theme);
  window.ipc = {
    postMessage(text) {
      const call = JSON.parse(text);
      const data = call.cmd === 'init' ? init : null;
      setTimeout(() => window.__korvan.receive({ type: 'reply', id: call.id, ok: true, data }), 0);
    },
  };
}

const init = {
  version: '1.6.0',
  settings: { name: 'Gus', recent: [], audio: { mode: 'voice', effect_sounds: false }, volumes: {}, language: 'en', hide_chat: false },
  devices: { inputs: [], outputs: [], default_input: null, default_output: null },
  ptt_supported: true, host: null, connected: false, identity: null,
};

test('names in rank colours read in every theme of the call screen', async () => {
  for (const theme of THEMES) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
    const page = await context.newPage();
    await page.addInitScript(pageHost, { init, theme });
    await page.goto(origin + '/');
    await page.waitForSelector('[data-screen="connect"]');
    const send = (event) => page.evaluate((e) => window.__korvan.receive(e), event);
    await send({ type: 'logged_in', server: 's' });
    // Someone waiting to be let in shows the waiting list's heading too.
    await send({ ...sessionView({ me: PEOPLE.gus }), waiting: [{ session: 9, name: 'Nia', short: '9999999999', role: 1 }] });
    await page.waitForSelector('[data-screen="main"] [data-session="1"]');
    for (const [from, i] of [['Pia', 1], ['Gus', 2]]) {
      await send({ type: 'chat', channel: 1, from, short: String(i).repeat(10), me: from === 'Gus', text: `hello ${i}`, at: Date.now(), quote: null });
    }
    await page.waitForSelector('text=hello 2');
    assert.equal(await page.getAttribute('html', 'data-theme'), theme);
    assert.deepEqual(await lowContrast(page, '.k-person-name, .k-rank, .k-from'), [], theme);
    await page.screenshot({ path: path.join(shots, `call-${theme}.png`) });
    await context.close();
  }
});

test('screenshots: the transmit settings and the hosting panel in each theme', async () => {
  const host = { running: true, name: 'Korvan', port: 33701, lan_address: '192.168.1.20', local_address: '127.0.0.1:33701', fingerprint: 'F'.repeat(32), web_link: 'https://192.168.1.20:33702/#k', password: false, error: '', internet: { address: '', web_link: '', checking: false, suggested_port: 0, router: { busy: false, report: { status: 'partly_opened', method: 'upnp', ports: [{ port: 33701, status: 'opened' }, { port: 33702, status: 'port_in_use' }] } } }, reach: null };
  for (const theme of THEMES) {
    const context = await browser.newContext({ viewport: { width: 1000, height: 900 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.addInitScript(pageHost, { init: { ...init, host, settings: { ...init.settings, host: { name: 'Korvan', channels: [], port: 33701, open_router: true, hostname: '' } } }, theme });
    await page.goto(origin + '/');
    await page.waitForSelector('[data-screen="connect"]');
    await page.click('button[title="Settings"]');
    await page.click('[data-tab="transmit"]');
    await page.screenshot({ path: path.join(shots, `settings-transmit-${theme}.png`) });
    await page.keyboard.press('Escape');
    await page.click('button:has-text("Server on this PC")');
    await page.waitForSelector('[data-host-view="running"]');
    await page.screenshot({ path: path.join(shots, `host-running-${theme}.png`) });
    assert.deepEqual(errors, []);
    await context.close();
  }
});
