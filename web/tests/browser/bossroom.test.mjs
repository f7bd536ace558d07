// The Boss Room in Debian's Chromium over a fake host injected before load:
// the players' and channels' menus and forms, and the overview's failure states.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { settledText, serveBuilt } from '../harness/chromium.mjs';
import { englishLeft } from '../harness/english.mjs';
import nl from '../../src/i18n/nl.js';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const out = path.join(repo, 'build', 'web-test-bossroom');
const shots = path.join(repo, 'build', 'screenshots', 'bossroom');
const artifacts = path.join(repo, 'build', 'artifacts', 'web');

let browser;
let server;
let origin;

before(async () => {
  build({ out });
  ({ server, origin, browser } = await serveBuilt(out));
  fs.mkdirSync(shots, { recursive: true });
  fs.mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The desktop's side: Boss Room calls from a table, "admin" from
// window.__server (cmd -> data, or {fail} for a refused command, or
// {error} for a failed call). Every call is recorded.
function fakeHost(setup) {
  window.__calls = [];
  window.__server = setup.server;
  // Replies arrive as fresh objects, as the desktop's JSON does.
  const reply = (id, msg) => setTimeout(() => window.__korvan.receive(JSON.parse(JSON.stringify({ type: 'reply', id, ...msg }))), 0);
  window.ipc = {
    postMessage(text) {
      const call = JSON.parse(text);
      window.__calls.push(call);
      if (call.cmd === 'admin') {
        const v = window.__server[call.command.cmd];
        if (v && v.error) return reply(call.id, { ok: false, error: v.error });
        if (v && v.fail) return reply(call.id, { ok: true, data: { ok: false, error: 'failed', message: v.fail } });
        return reply(call.id, { ok: true, data: { ok: true, data: v ?? null } });
      }
      const data = Object.prototype.hasOwnProperty.call(setup.calls, call.cmd) ? setup.calls[call.cmd] : null;
      if (data && data.error) return reply(call.id, { ok: false, error: data.error });
      return reply(call.id, { ok: true, data });
    },
  };
  if (setup.stored) localStorage.setItem('korvan.bossroom.server', setup.stored);
  if (setup.theme) localStorage.setItem('korvan.theme', setup.theme);
}

const medals = (n) => Array.from({ length: n }, (_, i) => ({ id: i + 1, title: `M${i + 1}`, icon: 'star', event: '' }));
const channels = [
  { id: 1, name: 'Lobby', parent: 0, users: 2 },
  { id: 2, name: 'Raid', parent: 0, users: 0, min_role: 3, roles: [7] },
  { id: 3, name: 'Tmp', parent: 2, users: 0, temporary: true },
];
const players = [
  { session: 11, name: 'Ada', fingerprint: 'a'.repeat(32), role: 1, channel: 1, ping_ms: 20, loss_permille: 7, connected_s: 65, ip: '10.0.0.5', medals: medals(5) },
  { session: 12, name: 'Bob', fingerprint: 'b'.repeat(32), role: 2, channel: 1, ping_ms: 90, loss_permille: 11, connected_s: 3725, ip: '10.0.0.6' },
];
const baseServer = () => ({
  status: { name: 'Alpha', version: '1.6.0', uptime_s: 90061, lan_address: '192.168.1.5', port: 33700, users: 2, channels: 3, fingerprint: 'f'.repeat(32), can_restart: true, os: 'linux', insights: [{ code: 'all_good', people: 2, ping_ms: 55 }] },
  'users.list': players,
  'channels.list': channels,
  'log.tail': [],
  'roles.list': { roles: [], members: [{ fingerprint: 'c'.repeat(32), name: 'Cid', role: 2 }], custom: [{ id: 7, name: 'Medic', color: '#33cc99', rights: [] }], tagged: [] },
  'bans.list': [],
  'access.list': { person: { name: 'x', role: 1, custom_roles: [] }, channels: [{ id: 2, entry: { allowed: false, password: false, why: { reason: 'rank_too_low' } } }] },
});
const baseCalls = (extra = {}) => ({
  boss_init: { version: '1.6.0', language: 'en', me: { key: 'k', name: 'Me', fingerprint: 'e'.repeat(32) } },
  servers: [{ address: '10.0.0.2', fingerprint: 'ab', name: 'Far' }],
  service: { installed: true, state: 'running', start_error: null },
  server_retry: null,
  ...extra,
});

async function openBoss({ server = baseServer(), calls = baseCalls(), stored = null, clock = false, theme = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.addInitScript(fakeHost, { server, calls, stored, theme });
  await page.goto(`${origin}/?view=bossroom`);
  await page.waitForSelector('[data-view="bossroom"]');
  const admin = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === 'admin' && x.command.cmd === c).map((x) => x.command), cmd);
  return { context, page, errors, admin };
}

async function menuItems(page) {
  return page.$$eval('.k-menu:last-of-type .k-menu-item', (els) => els.map((e) => ({ text: e.textContent.replace('›', '').trim(), disabled: e.disabled })));
}

test('players: current rank or channel sends nothing, five medals show three and +2', async () => {
  const { context, page, errors, admin } = await openBoss();
  await page.click('[data-page="players"]');
  await page.waitForSelector('[data-session="11"]');
  const medalsShown = await page.$$eval('[data-session="11"] [data-medals] .k-medal-more', (els) => els.map((e) => e.textContent));
  assert.deepEqual(medalsShown, ['+2']);
  assert.equal(await page.locator('[data-session="11"] [data-medals] .k-medals > :not(.k-medal-more)').count(), 3);

  await page.click('[data-session="11"]', { button: 'right' });
  await page.click('.k-menu-item:has-text("Move to")');
  const moves = await menuItems(page);
  assert.deepEqual(moves.find((m) => m.text === 'Lobby'), { text: 'Lobby', disabled: true });
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');

  await page.click('[data-session="11"]', { button: 'right' });
  await page.click('.k-menu-item:has-text("Role")');
  const ranks = await menuItems(page);
  assert.equal(ranks.find((m) => m.text === 'Player').disabled, true);
  await page.click('.k-menu:last-of-type .k-menu-item:has-text("Game Master")');
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'user.role'));
  assert.deepEqual(await admin('user.role'), [{ cmd: 'user.role', session: 11, role: 2 }]);
  assert.deepEqual(await admin('user.move'), []);
  assert.equal(await settledText(page, '[data-session="11"] [data-col="loss"]', '0.7%'), '0.7%');
  assert.equal(await page.getAttribute('[data-session="12"] [data-col="loss"]', 'class'), 'warn');
  assert.deepEqual(errors, []);
  await context.close();
});

test('players: a week ban sends now + 604800 with the reason trimmed', async () => {
  const { context, page, admin } = await openBoss();
  await page.click('[data-page="players"]');
  await page.waitForSelector('[data-session="12"]');
  await page.click('[data-session="12"]', { button: 'right' });
  await page.click('.k-menu-item:has-text("Ban…")');
  await page.fill('[data-boss-reason]', '  spam  ');
  await page.selectOption('[data-boss-length]', '604800');
  const before = Math.floor(Date.now() / 1000);
  await page.click('[data-boss-confirm]');
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'user.ban'));
  const [ban] = await admin('user.ban');
  assert.equal(ban.reason, 'spam');
  assert.ok(ban.until_unix >= before + 604800 && ban.until_unix <= before + 604800 + 5, String(ban.until_unix - before));
  await context.close();
});

test('overview: a remote stop needs two clicks within 5 seconds', async () => {
  const { context, page, admin } = await openBoss({ calls: baseCalls({ service: { installed: false, state: 'not_installed', start_error: null } }), stored: '10.0.0.2', clock: true });
  await page.waitForSelector('[data-boss-stop]');
  const label = async () => {
    await page.clock.runFor(50); // the next frame draws the label
    return page.textContent('[data-boss-stop]');
  };
  await page.click('[data-boss-stop]');
  assert.equal(await label(), 'Stop for real');
  await page.clock.runFor(5100);
  assert.equal(await label(), 'Stop');
  await page.click('[data-boss-stop]');
  assert.equal(await label(), 'Stop for real');
  await page.clock.runFor(1000);
  assert.deepEqual(await admin('server.stop'), []);
  await page.click('[data-boss-stop]');
  await page.clock.runFor(50);
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'server.stop'));
  const calls = await page.evaluate(() => window.__calls.filter((c) => c.command?.cmd === 'server.stop').map((c) => c.server));
  assert.deepEqual(calls, ['10.0.0.2']);
  await context.close();
});

test('channels: menus of the Lobby and of a temporary channel, roles and password forms', async () => {
  const { context, page, admin } = await openBoss();
  await page.click('[data-page="channels"]');
  await page.waitForSelector('[data-channel="1"]');
  await page.click('[data-boss-tree] [data-channel="1"]', { button: 'right' });
  const lobby = Object.fromEntries((await menuItems(page)).map((m) => [m.text, m.disabled]));
  assert.equal(lobby['Add subchannel…'], true);
  assert.equal(lobby['Rename…'], true);
  assert.equal(lobby['Delete…'], true);
  assert.equal(lobby['Password…'], false);
  await page.keyboard.press('Escape');

  await page.click('[data-boss-tree] [data-channel="3"]', { button: 'right' });
  const temp = await menuItems(page);
  const enabled = temp.filter((m) => !m.disabled).map((m) => m.text);
  assert.deepEqual(enabled.sort(), ['Add subchannel…', 'Delete…', 'Rename…']);
  await page.keyboard.press('Escape');

  // The last role taken off a channel leaves it open: an empty list.
  await page.click('[data-boss-tree] [data-channel="2"]', { button: 'right' });
  await page.click('.k-menu-item:has-text("Only for roles")');
  await page.click('.k-menu:last-of-type .k-menu-item:has-text("Medic")');
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'channel.roles'));
  assert.deepEqual(await admin('channel.roles'), [{ cmd: 'channel.roles', id: 2, roles: [] }]);

  // An empty password on a channel without one cannot be sent.
  await page.click('[data-boss-tree] [data-channel="2"]', { button: 'right' });
  await page.click('.k-menu-item:has-text("Password…")');
  assert.equal(await page.isDisabled('[data-boss-form="password"] [data-boss-submit]'), true);
  await page.press('[data-boss-form="password"] [data-boss-field]', 'Enter');
  assert.deepEqual(await admin('channel.password'), []);
  await context.close();
});

test('channels: who may enter reads Final Boss alone, checks by fingerprint or session, asks again on a change only', async () => {
  const { context, page, admin } = await openBoss({ clock: true });
  await page.click('[data-page="channels"]');
  await page.click('[data-boss-tab="access"]');
  await page.waitForSelector('[data-boss-access] [data-channel="2"]');
  const shown = await page.$eval('[data-boss-access] [data-channel="2"] [data-boss-minrole]', (s) => s.options[s.selectedIndex].textContent);
  assert.equal(shown, 'Final Boss');
  const options = await page.$$eval('[data-boss-access] [data-channel="2"] [data-boss-minrole] option', (os) => os.map((o) => o.textContent));
  assert.deepEqual(options, ['Everyone', 'Player or higher', 'Game Master or higher', 'Final Boss']);

  await page.click('.k-boss-check summary');
  const keyOf = (name) => page.$eval('[data-boss-person]', (s, n) => [...s.options].find((o) => o.textContent.startsWith(n)).value, name);
  await page.selectOption('[data-boss-person]', await keyOf('Cid'));
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'access.list'));
  await page.selectOption('[data-boss-person]', await keyOf('Ada'));
  await page.waitForFunction(() => window.__calls.filter((c) => c.command?.cmd === 'access.list').length >= 2);
  const asked = await admin('access.list');
  assert.deepEqual(asked.slice(0, 2), [{ cmd: 'access.list', fingerprint: 'c'.repeat(32) }, { cmd: 'access.list', session: 11 }]);
  // Polls that bring the same rules ask nothing.
  await page.clock.runFor(4100);
  assert.equal((await admin('access.list')).length, 2);

  await page.evaluate(() => {
    window.__server['channels.list'] = window.__server['channels.list'].map((c) => (c.id === 2 ? { ...c, min_role: 2 } : c));
  });
  await page.selectOption('[data-boss-access] [data-channel="2"] [data-boss-minrole]', '2');
  await page.clock.runFor(100);
  await page.waitForFunction(() => window.__calls.filter((c) => c.command?.cmd === 'access.list' && c.command.session === 11).length >= 2);
  assert.deepEqual(await admin('channel.min_role'), [{ cmd: 'channel.min_role', id: 2, role: 2 }]);
  await context.close();
});

test('black box: newest 200 lines first, Show more adds 200, the check reads its verdict', async () => {
  const server = baseServer();
  const entries = Array.from({ length: 1234 }, (_, i) => ({ n: i + 1, at_ms: 1_700_000_000_000 + i * 1000, who: 'admin', action: 'server.restart', detail: {}, hash: `h${i + 1}` }));
  server['blackbox.verify'] = { ok: false, entries: 1234, broken_at: 17, reason: 'chain' };
  const { context, page, admin } = await openBoss({ server });
  await page.evaluate((all) => {
    window.__all = all;
  }, entries);
  // Pages of 500 after the asked line, as the server gives them.
  await page.evaluate(() => {
    const post = window.ipc.postMessage;
    window.ipc.postMessage = (text) => {
      const call = JSON.parse(text);
      if (call.cmd === 'admin' && call.command.cmd === 'blackbox.list') {
        window.__calls.push(call);
        const got = window.__all.filter((e) => e.n > call.command.after).slice(0, 500);
        setTimeout(() => window.__korvan.receive({ type: 'reply', id: call.id, ok: true, data: { ok: true, data: { entries: got, count: 1234 } } }), 0);
        return;
      }
      post(text);
    };
  });
  await page.click('[data-page="blackbox"]');
  await page.waitForFunction(() => document.querySelectorAll('[data-boss-blackbox] tbody tr').length === 200);
  assert.deepEqual((await admin('blackbox.list')).map((c) => c.after).slice(0, 3), [0, 500, 1000]);
  assert.equal(await page.getAttribute('[data-boss-blackbox] tbody tr:first-child', 'data-n'), '1234');
  assert.equal(await settledText(page, '[data-boss-count]', '1234 lines'), '1234 lines');
  await page.click('[data-boss-more]');
  await page.waitForFunction(() => document.querySelectorAll('[data-boss-blackbox] tbody tr').length === 400);
  await page.click('[data-boss-verify]');
  await page.locator('[data-boss-verdict]', { hasText: 'Broken at line 17' }).waitFor();
  assert.match(await page.textContent('[data-boss-verdict]'), /\(chain broken\)/);
  await context.close();
});

test('reports: opening asks the saved list and last evening in the page language; an empty period says so', async () => {
  const server = baseServer();
  const t0 = 1_700_000_000_000;
  server['reports.list'] = { reports: [] };
  server.report = {
    period: 'session', ongoing: true, auto: false, made_ms: t0, from_ms: t0, to_ms: t0 + 3600_000, minutes: 60, text: 'x',
    people: [{ name: 'Ada', first_ms: t0, last_ms: t0 + 3600_000, minutes: 60, ping_ms: 90, loss_pct: 1.5, worst_loss_pct: 4, jitter_ms: 31, relay: true }],
    peak: 2, peak_ms: t0, counts: { kicks: 1, bans: 2 }, perf: { cpu_max: 12.5, mem_max_mb: 80, out_max: 1500, relay_pct: 50 },
    conclusions: [{ code: 'x', level: 'warn', text: 'Loss was high.' }],
    series: [{ t: t0, n: 1, cpu: 10, loss: 5 }, { t: t0 + 60_000, n: 2, cpu: null, loss: 12 }],
    events: [{ at_ms: t0, kind: 'kick', name: 'Bob', reason: 'spam: many links', by: 'AI K-AI (automatic: spam: many links)' }],
  };
  const { context, page, errors, admin } = await openBoss({ server });
  await page.click('[data-page="reports"]');
  await page.locator('[data-boss-report]', { hasText: 'This evening' }).waitFor();
  assert.deepEqual(await admin('report'), [{ cmd: 'report', period: 'session', lang: 'en' }]);
  assert.equal((await admin('reports.list')).length, 1);
  const text = await page.textContent('[data-boss-report]');
  for (const want of ['Still going', 'kick 1 · ban 2', '1.5 Mbit/s', 'Loss was high.', 'spam: many links', 'automatic: spam: many links']) assert.ok(text.includes(want), want);
  await page.screenshot({ path: path.join(shots, 'reports.png') });

  await page.evaluate(() => {
    window.__server.report = { ...window.__server.report, period: 'day', ongoing: false, minutes: 0 };
  });
  await page.click('[data-period="day"]');
  await page.locator('[data-boss-report]', { hasText: 'Nobody was online in this period.' }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test('overview: each failure state shows what it means', async () => {
  const states = [
    ['offline-here', null, { error: 'offline' }, 'The server is not running on this PC.'],
    ['no-access', null, { error: 'no_access:  permission denied' }, 'permission denied'],
    ['offline-remote', '10.0.0.2', { error: 'timed out' }, 'Far does not answer.'],
    ['key-changed', '10.0.0.2', { error: 'key_changed: AAAA | BBBB' }, 'Expected'],
    ['denied', '10.0.0.2', { error: 'denied' }, 'is not the Final Boss there'],
    ['unsupported', '10.0.0.2', { error: 'unsupported' }, 'Korvan 1.2.0 or newer'],
    ['no-identity', '10.0.0.2', { error: 'no_identity' }, 'no Korvan identity on this PC'],
    ['rate-limited', '10.0.0.2', { error: 'rate_limited' }, 'Wait 15 minutes'],
  ];
  for (const [name, stored, failure, text] of states) {
    const server = { ...baseServer(), status: failure };
    const calls = baseCalls({ service: { installed: stored === null, state: 'stopped', start_error: null } });
    const { context, page, errors } = await openBoss({ server, calls, stored });
    await page.waitForSelector('[data-boss-notice]');
    assert.match(await page.textContent('[data-boss-notice]'), new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), name);
    if (name === 'key-changed') {
      assert.equal(await settledText(page, '[data-boss-expected]', 'AAAA'), 'AAAA');
      assert.equal(await settledText(page, '[data-boss-now]', 'BBBB'), 'BBBB');
      assert.equal(await page.locator('[data-boss-retry]').count(), 0);
    }
    await page.screenshot({ path: path.join(shots, `overview-${name}.png`) });
    assert.deepEqual(errors, [], name);
    await context.close();
  }
  const { context, page } = await openBoss();
  await page.waitForSelector('[data-boss-facts]');
  await page.screenshot({ path: path.join(shots, 'overview-running.png') });
  await context.close();
});

// Two status polls with changed numbers; each brings fresh lists.
async function twoPolls(page, change) {
  for (let i = 0; i < 2; i++) {
    await page.evaluate(change, i);
    await page.clock.runFor(2100);
  }
}

test('players: a focused row and a kick reason being typed survive two polls, and the kick shows K.O.', async () => {
  const { context, page, admin, errors } = await openBoss({ clock: true });
  await page.click('[data-page="players"]');
  await page.waitForSelector('[data-session="11"]');
  await page.focus('[data-session="11"]');
  await page.$eval('[data-session="11"]', (el) => { el.__first = true; });
  await twoPolls(page, (i) => {
    window.__server['users.list'] = window.__server['users.list'].map((p) => ({ ...p, ping_ms: 30 + i, connected_s: p.connected_s + 2 }));
  });
  await page.locator('[data-session="11"] [data-col="ping"]', { hasText: '31 ms' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.__first === true), true);

  await page.screenshot({ path: path.join(shots, 'players.png') });
  await page.keyboard.press('Shift+F10');
  await page.click('.k-menu-item:has-text("Kick…")');
  await page.type('[data-boss-reason]', 'too lo');
  await twoPolls(page, (i) => {
    window.__server['users.list'] = window.__server['users.list'].map((p) => ({ ...p, ping_ms: 40 + i }));
  });
  await page.locator('[data-session="11"] [data-col="ping"]', { hasText: '41 ms' }).waitFor();
  await page.keyboard.type('ud');
  assert.equal(await page.inputValue('[data-boss-reason]'), 'too loud');
  await page.evaluate(() => {
    window.__ko = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.matches?.('[data-boss-ko]')) window.__ko.push(n.textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.click('[data-boss-confirm]');
  await page.waitForFunction(() => window.__ko.length > 0);
  assert.deepEqual(await admin('user.kick'), [{ cmd: 'user.kick', session: 11, reason: 'too loud' }]);
  assert.deepEqual(await page.evaluate(() => window.__ko), ['K.O.!']);
  await page.waitForSelector('[data-boss-ko]', { state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('channels: a focused channel and a password being typed survive two polls', async () => {
  const { context, page, admin } = await openBoss({ clock: true });
  await page.click('[data-page="channels"]');
  await page.waitForSelector('[data-boss-tree] [data-channel="2"]');
  await page.focus('[data-boss-tree] [data-channel="2"]');
  await page.$eval('[data-boss-tree] [data-channel="2"]', (el) => { el.__first = true; });
  await page.keyboard.press('Shift+F10');
  await page.click('.k-menu-item:has-text("Password…")');
  await page.type('[data-boss-form="password"] [data-boss-field]', 'sec');
  await twoPolls(page, (i) => {
    window.__server['channels.list'] = window.__server['channels.list'].map((c) => (c.id === 2 ? { ...c, users: 1 + i } : c));
  });
  await page.locator('[data-boss-tree] [data-channel="2"] .k-boss-count', { hasText: '2' }).waitFor();
  assert.equal(await page.$eval('[data-boss-tree] [data-channel="2"]', (el) => el.__first === true), true);
  await page.keyboard.type('ret');
  assert.equal(await page.inputValue('[data-boss-form="password"] [data-boss-field]'), 'secret');
  await page.click('[data-boss-form="password"] [data-boss-submit]');
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'channel.password'));
  assert.deepEqual(await admin('channel.password'), [{ cmd: 'channel.password', id: 2, password: 'secret' }]);
  await context.close();
});

test('replay: ticks on the hour, a trend per person, the slider by keys and a press on the chart choose the moment', async () => {
  const server = baseServer();
  const start = new Date(2026, 0, 10, 20, 0).getTime(); // local 20:00
  const ada = (i) => ({ fingerprint: 'a'.repeat(32), name: 'Ada', channel: 2, ping_ms: 40 + i, loss_permille: i });
  const bob = { fingerprint: 'b'.repeat(32), name: 'Bob', channel: 1, ping_ms: 200, loss_permille: 60 };
  server.replay = { samples: Array.from({ length: 121 }, (_, i) => ({
    at_ms: start + i * 60_000,
    people: i < 60 ? [ada(i), bob] : [ada(i)],
    kbps_in: 100 + i, kbps_out: 300, cpu_pct: i % 50 === 10 ? null : 20,
  })) };
  const { context, page, errors } = await openBoss({ server });
  await page.click('[data-page="replay"]');
  await page.waitForSelector('[data-boss-chart]');
  const ticks = await page.$$eval('[data-boss-tick]', (els) => els.map((e) => e.getAttribute('data-boss-tick')));
  assert.ok(ticks.includes('21:00') && ticks.every((x) => /^2[0-2]:[0-5][05]$/.test(x)), ticks.join(' '));
  assert.equal(await page.locator('[data-boss-line="cpu"]').count(), 4, 'three unknown minutes leave three gaps');
  assert.equal(await settledText(page, '[data-boss-moment]', 'now'), 'now');
  assert.deepEqual(await page.$$eval('[data-boss-replaypeople] tr', (rows) => rows.map((r) => r.querySelectorAll('[data-boss-trend]').length)), [2, 2]);
  assert.match(await page.textContent('[data-boss-replaypeople] tr:last-child'), /Bob.*not there/);

  // Keys keep working on the slider as the moment moves.
  await page.focus('[data-boss-slider]');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.inputValue('[data-boss-slider]'), '118');
  assert.equal(await settledText(page, '[data-boss-moment]', '1 online'), '1 online');

  // A press at the chart's left edge takes the first sample; Bob is there.
  const box = await page.locator('[data-boss-chartarea]').boundingBox();
  await page.mouse.move(box.x + 47, box.y + 100);
  await page.mouse.down();
  await page.mouse.move(box.x + 30, box.y + 100);
  await page.mouse.up();
  assert.equal(await page.inputValue('[data-boss-slider]'), '0');
  assert.equal(await settledText(page, '[data-boss-moment]', '2 online'), '2 online');
  assert.match(await page.textContent('[data-boss-replaypeople] tr:last-child'), /Bob.*Lobby.*200 ms/);
  const mark = await page.$eval('[data-boss-momentline]', (l) => Number(l.getAttribute('x1')));
  assert.equal(mark, 46);
  await page.screenshot({ path: path.join(shots, 'replay.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('players: a row dragged onto another channel moves it, onto its own sends nothing; a waiting row does not drag', async () => {
  const server = baseServer();
  server['users.list'] = [...players, { session: 13, name: 'Eve', fingerprint: 'd'.repeat(32), role: 1, channel: 1, waiting: true }];
  const { context, page, admin, errors } = await openBoss({ server });
  await page.click('[data-page="players"]');
  await page.waitForSelector('[data-session="13"]');
  assert.equal(await page.getAttribute('[data-session="13"]', 'draggable'), null);
  assert.equal(await page.getAttribute('[data-session="11"]', 'draggable'), 'true');
  await page.dragAndDrop('[data-session="11"]', '[data-drop="1"]');
  await page.dragAndDrop('[data-session="12"]', '[data-drop="3"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'user.move'));
  assert.deepEqual(await admin('user.move'), [{ cmd: 'user.move', session: 12, channel: 3 }]);
  assert.equal(await page.locator('.k-boss-drop.on').count(), 0, 'the highlight goes with the drop');
  assert.deepEqual(errors, []);
  await context.close();
});

test('players: the medal form sends the trimmed title and event with the icon picked, and needs a title', async () => {
  const { context, page, admin } = await openBoss();
  await page.click('[data-page="players"]');
  await page.click('[data-session="12"]', { button: 'right' });
  await page.click('.k-menu-item:has-text("Give a medal…")');
  const give = page.locator('.k-dialog button[type="submit"]');
  assert.equal(await give.isDisabled(), true);
  assert.equal(await page.locator('.k-boss-medalpick.on').getAttribute('title'), 'Trophy');
  await page.fill('.k-dialog input >> nth=0', '   ');
  assert.equal(await give.isDisabled(), true, 'blanks are no title');
  await page.fill('.k-dialog input >> nth=0', '  MVP ');
  await page.fill('.k-dialog input >> nth=1', ' LAN 3 ');
  await page.click('.k-boss-medalpick[title="Rocket"]');
  await give.click();
  await page.waitForSelector('.k-dialog', { state: 'detached' });
  assert.deepEqual(await admin('medal.give'), [{ cmd: 'medal.give', session: 12, title: 'MVP', icon: 'rocket', event: 'LAN 3' }]);
  await context.close();
});

test('add-server dialog: a probe failure says what it means; a good probe shows the fingerprint and trusting adds and switches', async () => {
  const probe = { name: 'Beta', version: '1.6.0', fingerprint: '0123456789abcdef'.repeat(2) };
  const cases = [
    ['offline', { error: 'offline' }, /192\.168\.2\.7 does not answer/],
    ['denied', { error: 'denied' }, /not the Final Boss there/],
    ['other', { error: 'failed: bad address' }, /^bad address$/],
    ['good', probe, null],
  ];
  for (const [name, reply, text] of cases) {
    const calls = baseCalls({ server_probe: reply, server_add: [...baseCalls().servers, { address: '192.168.2.7', fingerprint: probe.fingerprint, name: 'Beta' }] });
    const { context, page, errors } = await openBoss({ calls });
    await page.waitForSelector('[data-boss-server] option[value="+"]', { state: 'attached' });
    await page.selectOption('[data-boss-server]', '+');
    await page.fill('[data-boss-address]', ' 192.168.2.7 ');
    await page.click('[data-boss-connect]');
    if (text) {
      await page.waitForFunction(() => document.querySelector('[data-boss-adderror]')?.textContent !== '');
      assert.match(await page.textContent('[data-boss-adderror]'), text, name);
      assert.equal(await page.locator('[data-boss-trust]').count(), 0, name);
    } else {
      await page.waitForSelector('[data-boss-trust]');
      assert.match(await page.textContent('[data-boss-add] code'), /^0123 4567/);
      await page.click('[data-boss-trust]');
      await page.waitForSelector('[data-boss-add]', { state: 'detached' });
      const added = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'server_add').map(({ address, fingerprint, name: n }) => ({ address, fingerprint, name: n })));
      assert.deepEqual(added, [{ address: '192.168.2.7', fingerprint: probe.fingerprint, name: 'Beta' }]);
      await page.waitForFunction(() => document.querySelector('[data-boss-server]').value === '192.168.2.7');
      await page.screenshot({ path: path.join(shots, 'added-server.png') });
    }
    assert.deepEqual(errors, [], name);
    await context.close();
  }
});

test('reports: a slow answer for an earlier choice does not replace the report chosen after it', async () => {
  const server = baseServer();
  const t0 = 1_700_000_000_000;
  const report = (period, text) => ({ period, ongoing: false, auto: false, made_ms: t0, from_ms: t0, to_ms: t0 + 60_000, minutes: 0, text, people: [] });
  server['reports.list'] = { reports: [{ ...report('day', 'saved'), auto: true, made_ms: t0 - 1 }] };
  server.report = report('day', 'day');
  const { context, page } = await openBoss({ server });
  await page.click('[data-page="reports"]');
  await page.waitForSelector('[data-saved]');
  // The next "today" report is held until the test lets it go.
  await page.evaluate(() => {
    const post = window.ipc.postMessage;
    window.__held = [];
    window.ipc.postMessage = (text) => {
      const call = JSON.parse(text);
      if (call.cmd === 'admin' && call.command.cmd === 'report' && call.command.period === 'today') {
        window.__held.push(call);
        return;
      }
      post(text);
    };
    window.__release = (r) => {
      for (const call of window.__held.splice(0)) window.__korvan.receive({ type: 'reply', id: call.id, ok: true, data: { ok: true, data: r } });
    };
  });
  const slow = report('today', 'today');
  for (const [name, after, want] of [['a period', '[data-period="day"]', 'Last 24 hours'], ['a saved report', '[data-saved]', 'Automatic']]) {
    await page.click('[data-period="today"]');
    await page.waitForFunction(() => window.__held.length === 1);
    await page.click(after);
    await page.locator('[data-boss-report] h2', { hasText: 'Last 24 hours' }).waitFor();
    await page.evaluate((r) => window.__release(r), slow);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.equal(await page.textContent('[data-boss-report] h2'), 'Last 24 hours', name);
    assert.match(await page.textContent('[data-boss-report]'), new RegExp(want), name);
  }
  await context.close();
});

test('overview: a focused Copy button and the log lines already shown stay through polls', async () => {
  const server = baseServer();
  server['log.tail'] = [{ seq: 1, time_ms: 1_700_000_000_000, level: 'info', text: 'first' }];
  const { context, page, errors } = await openBoss({ server, clock: true });
  await page.waitForSelector('.k-boss-logline');
  await page.focus('[data-boss-facts] button');
  await page.$eval('.k-boss-logline', (el) => { el.__first = true; });
  await twoPolls(page, (i) => {
    window.__server.status = { ...window.__server.status, uptime_s: 93600 + 120 * i };
    window.__server['log.tail'] = [{ seq: 2 + i, time_ms: 1_700_000_001_000, level: 'warn', text: `next ${i}` }];
  });
  await page.locator('.k-boss-logline', { hasText: 'next 1' }).waitFor();
  assert.equal(await settledText(page, '[data-boss-uptime]', '1d 2h'), '1d 2h');
  assert.equal(await page.evaluate(() => document.activeElement?.closest('[data-boss-facts]') !== null), true, 'focus stays on Copy');
  assert.deepEqual(await page.$$eval('.k-boss-logline', (els) => els.map((e) => [e.__first === true, e.textContent.split(' ').slice(1).join(' ')])),
    [[true, 'info first'], [false, 'warn next 0'], [false, 'warn next 1']]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('ai: a typed key is sent trimmed, the rights the server grants stay ticked, the other kind hides web search', async () => {
  const server = baseServer();
  server['ai.get'] = { settings: { enabled: true, name: '', kind: 'anthropic', web_search: true, channels: ['Raid'], rights: ['kick'] }, has_key: true, actions: [] };
  server['ai.test'] = { answer: 'hello' };
  const { context, page, errors, admin } = await openBoss({ server });
  await page.click('[data-page="ai"]');
  await page.waitForSelector('[data-ai-save]');
  assert.match(await settledText(page, '[data-ai-namehint]', /K-AI/), /@K-AI/);
  for (const name of ['switch_channel', 'enter_locked', 'skip_password', 'whisper']) {
    const box = page.locator(`[data-ai-right="${name}"]`);
    assert.equal(await box.isChecked(), true, name);
    assert.equal(await box.isDisabled(), true, name);
  }
  assert.deepEqual(await page.$$eval('[data-ai-channel]', (els) => els.map((e) => e.dataset.aiChannel)), ['Lobby', 'Raid']);
  await page.selectOption('[data-ai-kind]', 'openai');
  await page.waitForSelector('[data-ai-websearch]', { state: 'hidden' });
  await page.fill('[data-ai-key]', '  sk-typed  ');
  await page.screenshot({ path: path.join(shots, 'ai.png'), fullPage: true });
  await page.click('[data-ai-save]');
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'ai.set'));
  const [sent] = await admin('ai.set');
  assert.equal(sent.api_key, 'sk-typed');
  assert.equal(sent.settings.kind, 'openai');
  assert.equal(sent.settings.web_search, true, 'a hidden box keeps its value');
  assert.equal(await settledText(page, '[data-ai-result]', 'Saved'), 'Saved');
  assert.deepEqual(errors, []);
  await context.close();
});

test('ai: a duty that is on names its missing rights, the daily report shows its time, the recent actions are listed', async () => {
  const server = baseServer();
  server['ai.get'] = {
    settings: { enabled: true, name: 'Bot', kind: 'anthropic', channels: [], rights: ['kick'], min_rank: 1, language: 'en', color: '#FF3EA5', auto: { spam: true, spam_burst: 5 } },
    has_key: false,
    actions: [{ at_ms: Date.UTC(2026, 9, 29, 12), action: 'user.move', who: 'AI Bot for Alice', detail: { name: 'Bob', channel: 2 } }],
  };
  const { context, page, errors, admin } = await openBoss({ server });
  await page.click('[data-page="ai"]');
  await page.waitForSelector('[data-ai-save]');
  assert.equal(await settledText(page, '[data-ai-needs="spam"]', /Ban/), 'Tick under Rights of the AI: Ban');
  assert.equal(await page.locator('[data-ai-needs="afk"]').isHidden(), true);
  assert.equal(await page.locator('[data-ai-auto-doorman_raid]').isHidden(), true);
  await page.check('[data-ai-auto-afk]');
  assert.equal(await settledText(page, '[data-ai-needs="afk"]', /Move/), 'Tick under Rights of the AI: Move');
  await page.check('[data-ai-right="ban"]');
  await page.waitForSelector('[data-ai-needs="spam"]', { state: 'hidden' });
  assert.deepEqual(await page.$$eval('[data-ai-auto-afk_channel] option', (els) => els.map((e) => e.value)), ['', 'Raid']);
  await page.selectOption('[data-ai-auto-afk_channel]', 'Raid');
  assert.equal(await page.locator('[data-ai-reporttime]').isHidden(), true);
  await page.selectOption('[data-ai-report]', 'daily');
  await page.waitForSelector('[data-ai-reporttime]');
  await page.fill('[data-ai-reporttime]', '21:30');
  await page.selectOption('[data-ai-minrank]', '2');
  assert.match(await settledText(page, '[data-ai-recent] li', /Alice/), /Raid.*\(Alice\)/);
  await page.screenshot({ path: path.join(shots, 'ai-duties.png'), fullPage: true });
  await page.click('[data-ai-save]');
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'ai.set'));
  const [sent] = await admin('ai.set');
  assert.equal(Object.hasOwn(sent, 'api_key'), false);
  assert.equal(sent.settings.min_rank, 2);
  assert.deepEqual(sent.settings.report, { mode: 'daily', time: '21:30' });
  assert.deepEqual(sent.settings.auto, { spam: true, spam_burst: 5, afk: true, afk_channel: 'Raid' });
  assert.deepEqual(sent.settings.rights, ['kick', 'ban']);
  assert.equal(await settledText(page, '[data-ai-result]', 'Saved'), 'Saved');
  // Saved, but the AI could not start: the line says so and why.
  await page.evaluate(() => { window.__server['ai.set'] = { saved: true, running: false, reason: 'AI identity damaged' }; });
  await page.click('[data-ai-save]');
  assert.equal(await settledText(page, '[data-ai-result]', /damaged/), 'Saved, but the AI does not run: AI identity damaged');
  // The reports duty says what a report does.
  assert.match(await page.textContent('[data-ai-duty="reports"] .k-hint'), /kicks them at once/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('publishing: no listing without a password, the relay error told, the address form kept through polls', async () => {
  const server = baseServer();
  server.status = { ...server.status, password: false, public_source: 'router', listing: { settings: { mode: 'off', terms: true, terms_version: '2026-10-29' }, state: {} } };
  const { context, page, errors } = await openBoss({ server });
  await page.click('[data-page="visibility"]');
  await page.waitForSelector('[data-boss-listed]');
  assert.equal(await page.locator('[data-boss-listed]').isDisabled(), true);
  await page.waitForSelector('[data-boss-needpw]');
  await page.fill('[data-boss-publichost]', 'play.example.net');
  await page.screenshot({ path: path.join(shots, 'visibility.png'), fullPage: true });
  await page.evaluate(() => {
    window.__server.status = { ...window.__server.status, listing: { settings: { mode: 'open', terms: true, terms_version: '2026-10-29' }, state: { status: 'pending' } }, relay: { state: { active: true, reported: false, error: 'rate' }, guests: 2 } };
  });
  assert.equal(await settledText(page, '[data-boss-relayerror]', /Too many/), 'Last error: Too many relay requests; it tries again in a minute.');
  await page.click('[data-boss-makeprivate]');
  await page.fill('[data-boss-privatepw]', 'abc');
  assert.equal(await page.locator('[data-boss-toprivate] [data-boss-makeprivate]').isDisabled(), true);
  await page.fill('[data-boss-privatepw]', 'abcd');
  await page.waitForSelector('[data-boss-toprivate] [data-boss-makeprivate]:not([disabled])');
  await page.fill('[data-boss-privatepw]', 'abc');
  await page.waitForSelector('[data-boss-toprivate] [data-boss-makeprivate][disabled]');
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await context.close();
});

test('access: an open server shows no password form, only the way to publishing', async () => {
  const server = baseServer();
  server.status = { ...server.status, password: false, listing: { settings: { mode: 'open' }, state: {} } };
  const { context, page, errors } = await openBoss({ server });
  await page.click('[data-page="access"]');
  await page.waitForSelector('[data-boss-pwopen]', { state: 'visible' });
  assert.equal(await page.locator('[data-boss-pwcard]').isHidden(), true);
  await page.click('[data-boss-tovisibility]');
  await page.waitForSelector('[data-boss-visibility]');
  assert.deepEqual(errors, []);
  await context.close();
});

test('publishing: newer terms on the list are accepted only after reading to the end and opening them', async () => {
  const server = baseServer();
  server.status = { ...server.status, password: true, listing: { settings: { mode: 'private', terms: true, terms_version: '2026-10-29' }, state: { terms_current: '2027-01-15', status: 'approved' } } };
  const { context, page, errors, admin } = await openBoss({ server });
  await page.click('[data-page="visibility"]');
  await page.waitForSelector('[data-boss-terms="no"]');
  await page.click('[data-boss-readterms]');
  await page.waitForSelector('[data-boss-termsnewer]');
  await page.$eval('[data-boss-termsdoc]', (el) => { el.style.maxHeight = '80px'; });
  await page.$eval('[data-boss-termsdoc]', (el) => { el.scrollTop = el.scrollHeight; el.dispatchEvent(new Event('scroll')); });
  await page.waitForSelector('[data-boss-termsread="no"]');
  assert.equal(await page.locator('[data-boss-termsaccept]').isDisabled(), true);
  await page.screenshot({ path: path.join(shots, 'terms.png') });
  await page.click('.k-dialog .k-link');
  await page.click('[data-boss-termsaccept]');
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'server.listing'));
  const [sent] = await admin('server.listing');
  assert.equal(sent.mode, 'private');
  assert.equal(sent.terms, true);
  assert.equal(sent.terms_version, '2027-01-15');
  assert.deepEqual(errors, []);
  await context.close();
});

test('publishing: typed listing fields survive a poll and go for approval, the name and relay limits are saved, the terms link must really open', async () => {
  const server = baseServer();
  const listing = { settings: { mode: 'private', description: 'Old', contact: '', server_lang: 'nl', terms: true, terms_version: '2026-10-29' }, state: { status: 'approved', terms_current: '2027-01-15', terms_deadline: Date.UTC(2027, 1, 1, 12) / 1000 } };
  server.status = { ...server.status, password: true, listing, relay: { state: { active: false }, guests: 0 } };
  const { context, page, errors, admin } = await openBoss({ server, calls: baseCalls({ open_url: { error: 'no_browser' } }) });
  await page.click('[data-page="visibility"]');
  await page.waitForSelector('[data-boss-sendlisting]');
  assert.match(await settledText(page, '[data-boss-termsdeadline]', /2027/), /^Accept the new terms before .*2027\./);
  assert.equal(await page.locator('[data-boss-sendlisting]').isDisabled(), true, 'no contact yet');
  assert.equal(await page.locator('[data-boss-rename]').isDisabled(), true, 'name unchanged');
  assert.equal(await page.inputValue('[data-boss-relay-connections_per_minute]'), '20');
  await page.fill('[data-boss-description]', 'Raids on Friday');
  await page.fill('[data-boss-contact]', 'boss@example.net');
  await page.selectOption('[data-boss-serverlang]', 'multi');
  await page.fill('[data-boss-servername]', '  Beta ');
  await page.fill('[data-boss-relay-entree_guests]', '5000');
  await page.evaluate(() => {
    const s = window.__server.status;
    window.__server.status = { ...s, users: 3, relay: { ...s.relay, limits: { connections_per_minute: 30, entree_guests: 40 } } };
  });
  await page.waitForFunction(() => document.querySelector('[data-boss-relay-connections_per_minute]').value === '30');
  assert.equal(await page.inputValue('[data-boss-description]'), 'Raids on Friday');
  assert.equal(await page.inputValue('[data-boss-contact]'), 'boss@example.net');
  assert.equal(await page.inputValue('[data-boss-relay-entree_guests]'), '5000');
  assert.equal(await settledText(page, '[data-boss-descriptionlength]', '15/200'), '15/200');
  await page.screenshot({ path: path.join(shots, 'publishing-fields.png'), fullPage: true });
  await page.click('[data-boss-sendlisting]');
  await page.click('[data-boss-rename]');
  await page.click('[data-boss-relaysave]');
  await page.click('[data-boss-directknown]');
  await page.waitForFunction(() => ['server.listing', 'server.rename', 'server.relay_limits', 'server.direct_known'].every((cmd) => window.__calls.some((c) => c.command?.cmd === cmd)));
  const [sent] = await admin('server.listing');
  assert.deepEqual(sent, { cmd: 'server.listing', mode: 'private', description: 'Raids on Friday', contact: 'boss@example.net', lang: 'en', terms: true, terms_version: '2026-10-29', server_lang: 'multi' });
  assert.deepEqual(await admin('server.rename'), [{ cmd: 'server.rename', name: 'Beta' }]);
  assert.deepEqual(await admin('server.relay_limits'), [{ cmd: 'server.relay_limits', connections_per_minute: 30, entree_guests: 1000 }]);
  assert.deepEqual(await admin('server.direct_known'), [{ cmd: 'server.direct_known', on: false }]);

  // The page could not open the newer terms, so they do not count as opened.
  await page.click('[data-boss-readterms]');
  await page.$eval('[data-boss-termsdoc]', (el) => { el.style.maxHeight = '80px'; el.scrollTop = el.scrollHeight; el.dispatchEvent(new Event('scroll')); });
  await page.click('[data-boss-termslink]');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_url'));
  const opened = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'open_url'));
  assert.match(opened.url, /\/terms\/$/);
  assert.equal(await settledText(page, '[data-boss-termsread]', /newer/), 'The list has newer terms than these. Open them on the list\'s site first.');
  assert.equal(await page.locator('[data-boss-termsaccept]').isDisabled(), true);
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await context.close();
});

test('publishing: each switch dialog lists what changes', async () => {
  const server = baseServer();
  server.status = { ...server.status, password: true, listing: { settings: { mode: 'private', terms: true, terms_version: '2026-10-29' }, state: { status: 'approved' } } };
  const { context, page, errors } = await openBoss({ server });
  await page.click('[data-page="visibility"]');
  await page.click('[data-boss-makeopen]');
  assert.equal(await page.locator('[data-boss-consequences="toOpen"] li').count(), 5);
  await page.screenshot({ path: path.join(shots, 'publishing-toopen.png') });
  await page.keyboard.press('Escape');
  server.status.listing.settings.mode = 'open';
  await page.evaluate((status) => { window.__server.status = status; }, server.status);
  await page.click('[data-boss-makeprivate]');
  assert.equal(await page.locator('[data-boss-consequences="toPrivate"] li').count(), 4);
  assert.match(await settledText(page, '[data-boss-consequences="toPrivate"] li:nth-child(3)', /password/), /at least 4/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('in Dutch every page shows no English text of the dictionary', async () => {
  const server = baseServer();
  const t0 = 1_700_000_000_000;
  server.report = {
    period: 'session', ongoing: false, auto: true, made_ms: t0, from_ms: t0, to_ms: t0 + 3600_000, minutes: 60, text: 'x',
    people: [{ name: 'Ada', first_ms: t0, last_ms: t0 + 3600_000, minutes: 60, ping_ms: 20, loss_pct: 0, worst_loss_pct: 0, jitter_ms: 2, relay: true }],
    peak: 1, peak_ms: t0, counts: { kicks: 0, bans: 0 }, perf: { cpu_max: null, mem_max_mb: null, out_max: 10, relay_pct: 0 },
    conclusions: [], series: [], events: [],
  };
  server['reports.list'] = { reports: [] };
  server['blackbox.list'] = { entries: [{ n: 1, at_ms: t0, who: 'admin', action: 'user.role', detail: { name: 'Cid', role: 2 }, hash: 'h1' }], count: 1 };
  const calls = baseCalls({ boss_init: { version: '1.6.0', language: 'nl', me: { key: 'k', name: 'Me', fingerprint: 'e'.repeat(32) } } });
  const { context, page, errors } = await openBoss({ server, calls });
  await page.waitForFunction(() => document.documentElement.lang === 'nl');
  const pages = await page.$$eval('[data-page]', (els) => els.map((e) => e.dataset.page));
  assert.equal(pages.length, 14);
  for (const name of pages) {
    await page.click(`[data-page="${name}"]`);
    await page.waitForSelector(`[data-page="${name}"].on`);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // The command console is English only, and carries its own head.
    assert.deepEqual(await englishLeft(page, '[data-boss-commands]'), [], name);
    const head = name === 'commands' ? null : { setup: 'ux_page_setup', visibility: 'br_visibility' }[name] ?? `br_${name}`;
    assert.deepEqual(await page.$$eval('.k-boss-page-head h1', (els) => els.map((e) => e.textContent)), head ? [nl[head]] : [], name);
  }
  // The server's role table is empty: the black box names the default rank.
  await page.click('[data-page="blackbox"]');
  await page.locator('[data-boss-blackbox]', { hasText: 'Game Master' }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

// The page's own dictionary module, as the views load it.
const i18nModule = () => '/' + fs.readFileSync(path.join(out, 'assets.list'), 'utf8').split('\n').find((l) => /^assets\/i18n-[0-9a-f]+\.js$/.test(l));

test('switching the language on each mounted page leaves no text of the old one', async () => {
  const server = baseServer();
  const t0 = 1_700_000_000_000;
  server['bans.list'] = [{ id: 1, fingerprint: '1'.repeat(32), name: 'B1', reason: 'spam', until_ms: 0 }];
  server['invites.list'] = [{ id: 4, hint: 'abcd', rank: 1, custom_roles: [], channel: 0, note: '', expires_ms: 0, uses: 0, max_uses: 0 }];
  server['blackbox.list'] = { entries: [{ n: 1, at_ms: t0, who: 'admin', action: 'user.role', detail: { name: 'Cid', role: 2 }, hash: 'h1' }], count: 1 };
  server['reports.list'] = { reports: [] };
  const { context, page, errors, admin } = await openBoss({ server });
  const language = (code) => page.evaluate(async ([url, c]) => (await import(url)).setLanguage(c), [i18nModule(), code]);
  const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const pages = await page.$$eval('[data-page]', (els) => els.map((e) => e.dataset.page));
  for (const name of pages) {
    await page.click(`[data-page="${name}"]`);
    await page.waitForSelector(`[data-page="${name}"].on`);
    // A list the page shows is drawn again with what the next poll brings.
    await page.evaluate(() => {
      window.__server['bans.list'] = [...window.__server['bans.list'], { id: window.__server['bans.list'].length + 1, fingerprint: '2'.repeat(32), name: 'B', reason: 'spam', until_ms: 0 }];
    });
    const polls = (await admin('status')).length;
    await page.waitForFunction((n) => window.__calls.filter((x) => x.command?.cmd === 'status').length > n + 1, polls, { timeout: 6000 });
    await settle();
    await language('nl');
    await settle();
    // The console's own output and input line are English by design.
    assert.deepEqual(await englishLeft(page, '.k-boss-cmd-out, .k-boss-cmd-row, .k-boss-cmd-suggest'), [], name);
    if (name === 'bans') await page.screenshot({ path: path.join(shots, 'bans-switched-nl.png') });
    await language('en');
    await settle();
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('invites and bans follow their server: new ones come with the polls, and a stopped server leaves no live button', async () => {
  const server = baseServer();
  const invite = (id) => ({ id, hint: `h${id}`, rank: 1, custom_roles: [], channel: 0, note: '', expires_ms: 0, uses: 0, max_uses: 0 });
  server['invites.list'] = [invite(1)];
  server['bans.list'] = [{ id: 1, fingerprint: '1'.repeat(32), name: 'B1', reason: 'spam', until_ms: 0 }];
  for (const theme of ['arcade', 'dark', 'light']) {
    const { context, page, errors } = await openBoss({ server, theme });
    await page.click('[data-page="access"]');
    await page.waitForSelector('[data-invite="1"]');
    await page.evaluate((list) => { window.__server['invites.list'] = list; }, [invite(1), invite(2)]);
    await page.waitForSelector('[data-invite="2"]', { timeout: 6000 });
    await page.locator('[data-boss-invites]').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(artifacts, `boss-access-invites-${theme}.png`) });
    const live = (what) => page.locator(`${what}:visible:enabled`).count();
    await page.evaluate(() => { window.__server.status = { error: 'offline' }; });
    await page.waitForSelector('[data-boss-state="stopped"]', { timeout: 8000 });
    assert.equal(await live('[data-boss-revoke]'), 0, theme);
    await page.click('[data-page="bans"]');
    assert.equal(await live('[data-boss-unban]'), 0, theme);
    await page.screenshot({ path: path.join(artifacts, `boss-bans-stopped-${theme}.png`) });
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('overview: both update panels show their answer; a newer version for this PC shows in the menu foot', async () => {
  const status = { installed: true, pending: false, in_call: false, status: { state: '' }, settings: { auto_app: false, auto_server: false } };
  const cases = [
    [{ current: '1.6.0', latest: '1.7.0', newer: true, notes: '' }, 'Version 1.7.0 is out', '1.6.0 → 1.7.0'],
    [{ current: '1.6.0', latest: '1.6.0', newer: false, notes: '' }, 'Version 1.6.0 is the newest', '1.6.0'],
  ];
  for (const [info, head, foot] of cases) {
    const { context, page, errors } = await openBoss({ calls: baseCalls({ check_update: info, update_status: status }) });
    await page.locator('[data-update-head]', { hasText: head }).waitFor();
    assert.equal(await settledText(page, '[data-boss-version]', foot), foot);
    assert.deepEqual(errors, []);
    await context.close();
  }

  // A managed server: its panel answers from the server, this PC's from the desktop.
  const server = baseServer();
  server['update.status'] = { ...status, check: { latest: '1.8.0', notes: 'Faster.' } };
  const calls = baseCalls({ service: { installed: false, state: 'not_installed', start_error: null }, check_update: cases[0][0], update_status: status });
  const { context, page } = await openBoss({ server, calls, stored: '10.0.0.2' });
  await page.locator('[data-update-head]', { hasText: 'Version 1.8.0 is out' }).waitFor();
  await page.locator('[data-update-head]', { hasText: 'Version 1.7.0 is out' }).waitFor();
  await page.click('[data-boss-version] button');
  await page.waitForFunction(() => localStorage.getItem('korvan.bossroom.server') === null);
  await context.close();
});

test('menu: the ban count and the open dot follow the server; Ctrl+K opens the console from any page; the newer version opens this PC\'s overview', async () => {
  const server = baseServer();
  const ban = (id) => ({ id, fingerprint: String(id).repeat(32), name: `B${id}`, reason: 'spam', until_ms: 0 });
  server['bans.list'] = [ban(1), ban(2)];
  server.status = { ...server.status, listing: { settings: { mode: 'open', terms: true, terms_version: '2026-10-29' }, state: { status: 'approved' } } };
  const update = { installed: true, pending: false, in_call: false, status: { state: '' }, settings: { auto_app: false, auto_server: false } };
  const calls = baseCalls({ check_update: { current: '1.6.0', latest: '1.7.0', newer: true, notes: '' }, update_status: update });
  const { context, page, errors } = await openBoss({ server, calls });
  assert.equal(await settledText(page, '[data-page="bans"] .k-boss-badge', '2'), '2');
  await page.waitForSelector('[data-page="visibility"] [data-boss-open]');
  assert.equal(await page.getAttribute('[data-page="visibility"] [data-boss-open]', 'title'), 'Open');
  await page.screenshot({ path: path.join(shots, 'menu-badges.png') });
  // No bans and a private listing: neither shows after the next poll.
  await page.evaluate(() => {
    window.__server['bans.list'] = [];
    window.__server.status = { ...window.__server.status, listing: { settings: { mode: 'private' }, state: {} } };
  });
  await page.waitForSelector('[data-page="visibility"] [data-boss-open]', { state: 'detached' });
  assert.equal(await settledText(page, '[data-page="bans"] .k-boss-badge', ''), '');

  const consoleFocused = () => page.evaluate(() => document.activeElement?.matches('[data-boss-commands] input') === true);
  for (const [from, keys] of [['players', 'Control+k'], ['bans', 'Meta+k'], ['commands', 'Control+K']]) {
    await page.click(`[data-page="${from}"]`);
    await page.click('.k-boss-page-head, [data-boss-commands] .k-boss-cmd-head');
    await page.keyboard.press(keys);
    await page.waitForSelector('[data-page="commands"].on');
    await page.waitForFunction(() => document.activeElement?.matches('[data-boss-commands] input') === true);
    assert.equal(await consoleFocused(), true, `${keys} from ${from}`);
  }
  // With Alt it is another key.
  await page.click('[data-page="players"]');
  await page.keyboard.press('Control+Alt+k');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.locator('[data-page="players"].on').count(), 1);

  await page.locator('[data-boss-version] button').waitFor();
  await page.click('[data-boss-version] button');
  await page.waitForSelector('[data-page="overview"].on');
  assert.deepEqual(errors, []);
  await context.close();
});

test('at 400 px the menu folds away and no page runs past the window', async () => {
  const server = baseServer();
  server.status = { ...server.status, password: true, listing: { settings: { mode: 'private', terms: true, terms_version: '2026-10-29' }, state: { status: 'approved' } } };
  server['bans.list'] = [{ id: 1, fingerprint: '1'.repeat(32), name: 'B1', reason: 'spam', until_ms: 0 }];
  for (const theme of ['arcade', 'dark', 'light']) {
    const { context, page, errors } = await openBoss({ server, theme });
    await page.setViewportSize({ width: 400, height: 800 });
    const menuShown = () => page.locator('.k-boss-menu').isVisible();
    assert.equal(await menuShown(), false, theme);
    await page.click('[data-boss-menubutton]');
    assert.equal(await menuShown(), true, theme);
    await page.screenshot({ path: path.join(artifacts, `boss-narrow-menu-${theme}.png`) });
    const pages = await page.$$eval('[data-page]', (els) => els.map((e) => e.dataset.page));
    for (const name of pages) {
      if (!(await menuShown())) await page.click('[data-boss-menubutton]');
      await page.click(`[data-page="${name}"]`);
      await page.waitForSelector(`[data-page="${name}"].on`, { state: 'attached' });
      // Choosing a page folds the menu again.
      assert.equal(await menuShown(), false, `${theme} ${name}`);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 400, `${theme} ${name}: ${wide} px wide`);
      if (name === 'visibility' || name === 'bans' || name === 'commands') await page.screenshot({ path: path.join(artifacts, `boss-narrow-${name}-${theme}.png`), fullPage: true });
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('publishing: private and open compared in six rows under their tag lines; without direct links the address row says relay', async () => {
  const server = baseServer();
  server.status = { ...server.status, password: true, direct_known: true, listing: { settings: { mode: 'private', terms: true, terms_version: '2026-10-29' }, state: { status: 'approved' } } };
  const table = (page) => page.$$eval('[data-boss-compare] tbody tr', (rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));
  for (const theme of ['arcade', 'dark', 'light']) {
    const { context, page, errors } = await openBoss({ server, theme });
    await page.click('[data-page="visibility"]');
    await page.waitForSelector('[data-boss-compare]');
    const rows = await table(page);
    assert.deepEqual(rows.map((r) => r[0]), ['Who can join', 'Password', 'Your address', 'In the list', 'Approval', 'Protection']);
    assert.equal(rows[2][1], 'Known players connect directly, others through the relay');
    assert.equal(rows[2][2], 'Hidden: everyone comes through the relay');
    const heads = await page.$$eval('[data-boss-compare] thead th', (els) => els.map((e) => [e.dataset.mode, e.querySelector('.k-hint').textContent, e.querySelector('.k-chip, button').textContent]));
    assert.deepEqual(heads, [['private', 'For your friends and your own group.', 'Current'], ['open', 'For anyone who wants to play along.', 'Make open']]);
    await page.locator('[data-boss-compare]').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(artifacts, `publishing-${theme}.png`) });
    if (theme === 'light') {
      await page.evaluate(() => { window.__server.status = { ...window.__server.status, direct_known: false }; });
      await page.waitForFunction(() => document.querySelector('[data-boss-compare] [data-row="address"] td')?.textContent === 'Always through the relay');
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('layout: floor labels stand apart from their fields, an empty tick is a box, the console wraps its long help lines', async () => {
  const server = baseServer();
  server['floor.get'] = { width: 12, height: 8, self_pick: true, seats: [], tables: [] };
  server['roles.list'] = { ...server['roles.list'], custom: [{ id: 7, name: 'Medic', color: '#33cc99', rights: [] }, { id: 8, name: 'Scout', color: '#cc3399', rights: [] }] };
  const { context, page, errors } = await openBoss({ server });
  // The gap between each label's text and its number field, in pixels.
  await page.click('[data-page="floor"]');
  await page.waitForSelector('[data-floor-field="rows"]');
  const gaps = await page.$$eval('[data-floor-field="floor_width"], [data-floor-field="floor_height"], [data-floor-field="rows"], [data-floor-field="perRow"]', (inputs) => inputs.map((input) => {
    const text = [...input.parentElement.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.data.trim());
    const range = document.createRange();
    range.selectNodeContents(text);
    const [a, b] = [range.getBoundingClientRect(), input.getBoundingClientRect()];
    return Math.round(a.left >= b.right ? a.left - b.right : b.left - a.right);
  }));
  for (const gap of gaps) assert.ok(gap >= 4, `label and field ${gaps}`);

  await page.click('[data-page="channels"]');
  await page.click('[data-boss-tab="access"]');
  await page.waitForSelector('[data-boss-access] [data-channel="2"] [data-boss-tick="8"]');
  const box = await page.locator('[data-boss-access] [data-channel="2"] [data-boss-tick="8"]').boundingBox();
  assert.equal(await page.textContent('[data-boss-access] [data-channel="2"] [data-boss-tick="8"]'), '');
  assert.ok(box.width >= 20 && box.height >= 20, JSON.stringify(box));

  await page.click('[data-page="commands"]');
  await page.fill('[data-boss-commands] input', 'help');
  await page.keyboard.press('Enter');
  await page.locator('[data-boss-commands]', { hasText: 'controller rocket fire skull' }).waitFor();
  assert.equal(await page.$eval('.k-boss-cmd-out', (o) => o.scrollWidth <= o.clientWidth), true, 'no line runs past the console');
  // The wrapped part of the medal help goes on under its own column.
  const wrap = await page.$$eval('.k-boss-cmd-line', (lines) => {
    const line = lines.find((l) => l.textContent.startsWith('medal <session>'));
    const text = line.firstChild;
    const column = text.data.indexOf('Give a medal');
    const all = document.createRange();
    all.selectNodeContents(text);
    const rows = [...new Set([...all.getClientRects()].map((r) => Math.round(r.top)))];
    const at = (i) => {
      const r = document.createRange();
      r.setStart(text, i);
      r.setEnd(text, i + 1);
      return r.getBoundingClientRect();
    };
    // The first character on the second row.
    let i = column;
    while (Math.round(at(i).top) === rows[0]) i++;
    return { rows: rows.length, help: Math.round(at(column).left), next: Math.round(at(i).left) };
  });
  assert.ok(wrap.rows >= 2, JSON.stringify(wrap));
  assert.ok(Math.abs(wrap.next - wrap.help) <= 1, JSON.stringify(wrap));
  assert.deepEqual(errors, []);
  await context.close();
});

test('screenshots: the overview with its update panel, the floor plan, the players and the console in each theme', async () => {
  const server = baseServer();
  server['floor.get'] = { width: 12, height: 8, self_pick: true, seats: [], tables: [] };
  const status = { installed: true, pending: false, in_call: false, status: { state: '' }, settings: { auto_app: false, auto_server: false } };
  const calls = baseCalls({ check_update: { current: '1.6.0', latest: '1.7.0', newer: true, notes: 'Faster joins.' }, update_status: status });
  for (const theme of ['arcade', 'dark', 'light']) {
    const { context, page, errors } = await openBoss({ server, calls, theme });
    await page.locator('[data-update-head]', { hasText: '1.7.0' }).waitFor();
    await page.screenshot({ path: path.join(artifacts, `boss-overview-${theme}.png`), fullPage: true });
    for (const [name, ready] of [['floor', '[data-floor-field="rows"]'], ['players', '[data-session="12"]'], ['commands', '[data-boss-commands] input']]) {
      await page.click(`[data-page="${name}"]`);
      await page.waitForSelector(ready);
      await page.screenshot({ path: path.join(artifacts, `boss-${name}-${theme}.png`) });
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('screenshots: the menu with its ban count and open dot, the console help and the AI that could not start, in each theme', async () => {
  const server = baseServer();
  server['bans.list'] = [{ id: 1, fingerprint: '1'.repeat(32), name: 'B1', reason: 'spam', until_ms: 0 }];
  server.status = { ...server.status, listing: { settings: { mode: 'open', terms: true, terms_version: '2026-10-29' }, state: { status: 'approved' } } };
  server['ai.get'] = { settings: { enabled: true, name: 'Bot', kind: 'anthropic', channels: [], rights: ['kick', 'ban'], language: 'en', auto: { reports: true } }, has_key: true, actions: [] };
  server['ai.set'] = { saved: true, running: false, reason: 'AI identity damaged' };
  for (const theme of ['arcade', 'dark', 'light']) {
    const { context, page, errors } = await openBoss({ server, theme });
    await page.waitForSelector('[data-page="visibility"] [data-boss-open]');
    await page.click('[data-page="commands"]');
    await page.fill('[data-boss-commands] input', 'help');
    await page.keyboard.press('Enter');
    await page.locator('[data-boss-commands]', { hasText: 'controller rocket fire skull' }).waitFor();
    await page.screenshot({ path: path.join(artifacts, `boss-console-help-${theme}.png`) });
    await page.click('[data-page="ai"]');
    await page.waitForSelector('[data-ai-save]');
    await page.click('[data-ai-save]');
    await settledText(page, '[data-ai-result]', /damaged/);
    await page.screenshot({ path: path.join(artifacts, `boss-ai-notrunning-${theme}.png`), fullPage: true });
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('publishing: an open server without admission is advised to turn it on; the private switch shows the password on request', async () => {
  const server = baseServer();
  server.status = { ...server.status, password: false, listing: { settings: { mode: 'open', terms: true, terms_version: '2026-10-29' }, state: { status: 'approved' } } };
  const { context, page, errors, admin } = await openBoss({ server });
  await page.click('[data-page="visibility"]');
  await page.locator('[data-boss-admitadvice]', { hasText: 'Recommended for an open server' }).waitFor();
  await page.click('[data-boss-admitadvice] button:has-text("Turn on")');
  await page.waitForFunction(() => window.__calls.some((c) => c.command?.cmd === 'server.admit_required'));
  assert.deepEqual(await admin('server.admit_required'), [{ cmd: 'server.admit_required', on: true }]);

  await page.click('[data-boss-makeprivate]');
  await page.fill('[data-boss-privatepw]', 'abcd');
  assert.equal(await page.getAttribute('[data-boss-privatepw]', 'type'), 'password');
  await page.click('[data-boss-showpw]');
  await page.waitForSelector('[data-boss-privatepw][type="text"]');
  assert.equal(await page.textContent('[data-boss-showpw]'), 'Hide');
  assert.deepEqual(errors, []);
  await context.close();
});
