// The floor pane, the Boss Room's floor screen and the party window in
// Debian's Chromium, over a host injected before load.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { settledText, serveBuilt } from '../harness/chromium.mjs';
import { sessionView, PEOPLE } from '../node/fake-host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
const out = path.join(repo, 'build', 'web-test-floor');
const shots = path.join(repo, 'build', 'artifacts', 'web');
const QR = JSON.parse(fs.readFileSync(path.join(here, '../node/fixtures/qr-link.json'), 'utf8'));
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

// Page calls answered from `calls` ({error} fails the call), "admin" from
// window.__server (cmd -> data, or {fail} for a refused command); every call
// is recorded.
function host({ calls, server: admin }) {
  window.__calls = [];
  window.__server = admin;
  const reply = (id, msg) => setTimeout(() => window.__korvan.receive(JSON.parse(JSON.stringify({ type: 'reply', id, ...msg }))), 0);
  window.ipc = {
    postMessage(text) {
      const call = JSON.parse(text);
      window.__calls.push(call);
      if (call.cmd === 'admin') {
        const v = window.__server[call.command.cmd] ?? null;
        if (v && v.fail) return reply(call.id, { ok: true, data: { ok: false, error: 'failed', message: v.fail } });
        return reply(call.id, { ok: true, data: { ok: true, data: v } });
      }
      const data = Object.prototype.hasOwnProperty.call(calls, call.cmd) ? calls[call.cmd] : null;
      if (data && data.error) return reply(call.id, { ok: false, error: data.error });
      return reply(call.id, { ok: true, data });
    },
  };
}

async function open(url, setup, viewport = { width: 1100, height: 760 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(host, setup);
  await page.goto(origin + url);
  const calls = (cmd, sub = null) => page.evaluate(([c, s]) => window.__calls.filter((x) => x.cmd === c && (!s || x.command?.cmd === s)), [cmd, sub]);
  return { context, page, errors, calls };
}

async function shoot(page, name) {
  for (const theme of THEMES) {
    await page.evaluate((th) => document.documentElement.setAttribute('data-theme', th), theme);
    await page.screenshot({ path: path.join(shots, `floor-${name}-${theme}.png`) });
  }
}

const plan = {
  width: 6, height: 4, self_pick: false,
  tables: [{ x: 0, y: 1, w: 6, h: 1, label: 'Table 1' }],
  seats: [{ id: 1, label: 'A1', x: 0, y: 0 }, { id: 2, label: 'A2', x: 1, y: 0 }, { id: 3, label: 'A3', x: 2, y: 0 }],
};

// The view with seats given by session.
function seated(me, seats, extra = {}) {
  const v = sessionView({ me, floor: plan, ...extra });
  for (const ch of v.channels) ch.users = ch.users.map((u) => ({ ...u, seat: seats[u.session] ?? 0 }));
  return v;
}

const init = {
  version: '1.6.0',
  settings: { name: 'Pia', recent: [], audio: { mode: 'voice', effect_sounds: false }, volumes: {}, language: 'en', hide_chat: false },
  devices: { inputs: [], outputs: [], default_input: null, default_output: null },
  ptt_supported: true, host: null, connected: false, identity: null,
};

test('the call screen\'s floor pane: who may take which seat, and the Hall tab', async () => {
  const { context, page, errors, calls } = await open('/', { calls: { init }, server: {} });
  await page.waitForSelector('[data-screen="connect"]');
  const send = (e) => page.evaluate((x) => window.__korvan.receive(x), e);
  await send({ type: 'logged_in', server: 's' });
  const cases = [
    // name, my seat, self pick, rights, seat clicked, take_seat sent
    ['free seat, no right to pick', 0, false, [], 3, []],
    ['someone else\'s seat', 0, true, ['move'], 2, []],
    ['my own seat stands up', 1, false, [], 1, [0]],
    ['free seat with self pick', 0, true, [], 3, [3]],
    ['free seat with move', 0, false, ['move'], 3, [3]],
  ];
  for (const [name, mine, selfPick, rights, click, want] of cases) {
    await page.evaluate(() => { window.__calls = []; });
    const seats = { [PEOPLE.sam]: 2, ...(mine ? { [PEOPLE.pia]: mine } : {}) };
    await send(seated(PEOPLE.pia, seats, { floor: { ...plan, self_pick: selfPick }, my_rights: rights }));
    if (!(await page.isVisible('[data-pane="floor"]'))) await page.click('[data-action="floor"]');
    await page.waitForSelector(`[data-floor-pane] [data-floor-state="${mine ? 'seated' : selfPick || rights.includes('move') ? 'pick' : 'admin'}"]`);
    await page.click(`[data-floor-pane] [data-seat="${click}"]`);
    const sent = (await calls('client', 'take_seat')).map((c) => c.command.seat);
    assert.deepEqual(sent, want, name);
  }
  assert.match(await page.getAttribute('[data-floor-pane] [data-seat="2"]', 'title'), /^A2 · Sam · Raid$/);
  await shoot(page, 'pane');

  await page.setViewportSize({ width: 500, height: 760 });
  await page.waitForSelector('[data-layout="narrow"]');
  await page.click('[data-tab="floor"]');
  await page.waitForSelector('[data-pane="floor"] [data-seat="1"]', { state: 'visible' });
  assert.equal(await page.isVisible('[data-pane="channels"]'), false);
  assert.deepEqual(errors, []);
  await context.close();
});

const bossCalls = {
  boss_init: { version: '1.6.0', language: 'en', me: { key: 'k', name: 'Me', fingerprint: 'e'.repeat(32) } },
  servers: [], service: { installed: true, state: 'running', start_error: null },
};
const bossServer = () => ({
  status: { name: 'Alpha', version: '1.6.0', lan_address: '192.168.1.5', port: 33700, users: 1, people: 1, channels: 1, fingerprint: 'f'.repeat(32), insights: [], web_link: QR.text },
  'users.list': [{ session: 11, name: 'Ada', fingerprint: 'a'.repeat(32), role: 1, channel: 1 }, { session: 12, name: 'Bob', fingerprint: 'b'.repeat(32), role: 1, channel: 1 }],
  'channels.list': [{ id: 1, name: 'Lobby', parent: 0, users: 2 }],
  'log.tail': [],
  'floor.get': { plan, occupants: [{ session: 11, fingerprint: 'a'.repeat(32), seat: 1, name: 'Ada', color: '#4FC3F7', talking: true, online: true, muted: false }] },
  'floor.set': { plan, occupants: [] },
  'floor.seat': { occupants: [] },
});

test('the Boss Room\'s floor screen: table corners, save, discard, stand up', async () => {
  const { context, page, errors, calls } = await open('/?view=bossroom', { calls: bossCalls, server: bossServer() });
  await page.click('[data-page="floor"]');
  await page.waitForSelector('[data-floor-screen] [data-seat="1"]');
  await page.waitForSelector('[data-floor-tool="seat"]:not([disabled])');
  await page.click('[data-floor-tool="table"]');
  await page.click('[data-cell="3,0"]');
  assert.equal(await settledText(page, '[data-floor-hint]', 'Click the opposite corner.'), 'Click the opposite corner.');
  await page.click('[data-floor-tool="seat"]');
  await page.click('[data-floor-tool="table"]');
  assert.equal(await settledText(page, '[data-floor-hint]', 'Click the first corner of the table.'), 'Click the first corner of the table.');
  await page.click('[data-cell="5,3"]');
  await page.click('[data-cell="4,2"]');
  await page.waitForSelector('[data-floor-save]:not([disabled])');
  assert.equal(await page.locator('[data-floor-screen] [data-table]').count(), 2);
  await shoot(page, 'editor');
  await page.click('[data-floor-save]');
  await page.waitForSelector('[data-floor-message]:has-text("Saved")');
  const saved = (await calls('admin', 'floor.set')).map((c) => c.command.plan.tables);
  assert.deepEqual(saved, [[...plan.tables, { x: 4, y: 2, w: 2, h: 2, label: '' }]]);

  // An edit thrown away brings back the saved plan.
  await page.click('[data-floor-tool="seat"]');
  await page.click('[data-cell="5,0"]');
  await page.waitForSelector('[data-floor-screen] [data-seat="4"]');
  await page.click('[data-floor-discard]');
  await page.waitForSelector('[data-floor-screen] [data-seat="4"]', { state: 'detached' });

  await page.click('[data-floor-side] [data-floor-standup]');
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'floor.seat'));
  assert.deepEqual((await calls('admin', 'floor.seat')).map((c) => c.command), [{ cmd: 'floor.seat', session: 11, fingerprint: 'a'.repeat(32), seat: 0 }]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the party window: display, count, online occupants, full screen and close, a code that decodes', async () => {
  const admin = {
    status: { name: 'Alpha', web_link: QR.text, lan_address: '192.168.1.5:33700', people: 3 },
    'floor.get': { plan: { ...plan, seats: [] }, occupants: [] },
  };
  const { context, page, errors, calls } = await open('/?view=party&server=10.0.0.2', { calls: { ...bossCalls, qr: { size: QR.size, rows: QR.rows } }, server: admin }, { width: 960, height: 780 });
  await page.waitForSelector('[data-party-count]:has-text("3 connected")');
  assert.equal(await settledText(page, '[data-party-name]', 'Alpha'), 'Alpha');
  assert.equal(await page.locator('[data-party-side]').count(), 0, 'a plan without seats is not shown');
  const status = await calls('admin', 'status');
  assert.equal(status[0].server, '10.0.0.2');
  await page.waitForSelector('[data-party-qr] svg');
  const qrShot = path.join(shots, 'floor-party-qr.png');
  await page.locator('[data-party-qr]').screenshot({ path: qrShot });
  assert.match(execFileSync('zbarimg', ['--raw', '-q', qrShot], { encoding: 'utf8' }).trim(), new RegExp(`^${QR.text.replace(/[.?+*()[\]]/g, '\\$&')}$`));

  await page.evaluate(() => {
    window.__server['floor.get'] = {
      plan: { width: 6, height: 4, self_pick: false, tables: [], seats: [{ id: 1, label: 'A1', x: 0, y: 0 }, { id: 2, label: 'A2', x: 1, y: 0 }] },
      occupants: [
        { session: 1, seat: 1, name: 'Ada', color: '#4FC3F7', online: true, talking: false, muted: false },
        { session: 2, seat: 2, name: 'Bob', color: '#FFB000', online: false, talking: false, muted: false },
      ],
    };
  });
  await page.waitForSelector('[data-party-side] [data-seat="1"].taken');
  assert.equal(await page.getAttribute('[data-party-side] [data-seat="2"]', 'class'), 'k-floor-seat');
  await shoot(page, 'party');

  await page.dblclick('[data-party-name]');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'party_fullscreen'));
  assert.equal((await calls('party_close')).length, 0, 'a click does not close the party window');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'party_close'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('the Boss Room: an old server gets the update text, and the party display opens in the page when its window cannot', async () => {
  const old = { ...bossServer(), 'floor.get': { fail: 'unknown command: floor.get' } };
  const calls = { ...bossCalls, party_open: { error: 'no window' }, qr: { size: QR.size, rows: QR.rows } };
  const { context, page, errors } = await open('/?view=bossroom', { calls, server: old });
  await page.click('[data-page="floor"]');
  await page.waitForSelector('[data-floor-old]:has-text("This server does not know floor plans yet; update it to 1.6 or later.")');
  assert.equal(await page.isVisible('[data-floor-tool="seat"]'), false);

  await page.click('[data-page="overview"]');
  await page.click('[data-boss-party]');
  await page.waitForSelector('[data-party] [data-party-count]:has-text("1 connected")');
  assert.equal(await settledText(page, '[data-party-name]', 'Alpha'), 'Alpha');
  // Escape while the title is edited leaves it and the display as they were.
  await page.click('[data-party-title]');
  await page.fill('[data-party-title-field]', 'HALL 3');
  await page.keyboard.press('Escape');
  assert.equal(await settledText(page, '[data-party-title]', 'JOIN THE PARTY'), 'JOIN THE PARTY');
  await page.click('[data-party-title]');
  await page.fill('[data-party-title-field]', 'HALL 3');
  await page.keyboard.press('Enter');
  assert.equal(await settledText(page, '[data-party-title]', 'HALL 3'), 'HALL 3');
  assert.equal(await page.evaluate(() => localStorage.getItem('korvan.partyTitle')), 'HALL 3');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-party]', { state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});
