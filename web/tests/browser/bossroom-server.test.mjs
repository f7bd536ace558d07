// The Boss Room against a real korvan-server in a network namespace of the
// test's own: the page's "admin" calls for this PC go to the server's admin
// API with its key, as the desktop sends them; the other Boss Room calls are
// scripted. korvan-cli joins, is kicked from the players page, and the black
// box shows and checks the kick. A floor plan made in the Boss Room is saved,
// the client is seated and shows on the party window's grid.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from '../../tools/build.mjs';
import { serve } from './server.mjs';
import { BUILD, binariesMissing, startServer } from '../harness/korvan-server.mjs';
import { makeNamespace, namespaceSkip } from '../harness/netns.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const out = path.join(repo, 'build', 'web-test-bossroom-server');
const CLI = path.join(BUILD, 'apps', 'korvan-cli', 'korvan-cli');
const ADMIN_PORT = 33703;
const skip = binariesMissing() || (!fs.existsSync(CLI) && `not built: ${CLI}`) || namespaceSkip();

let browser;
let web;
let ns;
let server;
let scratch;

before(async () => {
  if (skip) return;
  build({ out });
  web = await serve(out);
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  ns = makeNamespace();
  // The web listener gives the status its browser link, which the party window needs.
  server = await startServer([], { prefix: ns.prefix, admin: true });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-boss-'));
});

after(async () => {
  await browser?.close();
  await web?.close();
  await server?.stop();
  ns?.remove();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// The server writes its key before it says it listens.
const adminKey = () => fs.readFileSync(path.join(server.dataDir, 'admin.key'), 'utf8').trim();

// One admin command through the API inside the namespace; the key goes in a
// header file, not on a command line.
function adminCall(headers, body) {
  return new Promise((resolve) => {
    const [cmd, ...rest] = [...ns.prefix, 'curl', '-s', '--max-time', '10', '-H', `@${headers}`, '--data-binary', '@-', `http://127.0.0.1:${ADMIN_PORT}/v1/command`];
    const child = execFile(cmd, rest, (err, stdout) => resolve(err ? JSON.stringify({ failed: 'offline' }) : stdout));
    child.stdin.end(body);
  });
}

function scriptedHost() {
  window.__calls = [];
  const reply = (id, msg) => window.__korvan.receive({ type: 'reply', id, ...msg });
  const calls = {
    boss_init: { version: '1.6.0', language: 'en', me: null },
    servers: [],
    service: { installed: true, state: 'running', start_error: null },
    // The desktop's setup files are its own; here they are scripted.
    setup_import: { changes: [{ action: 'create', kind: 'channel', name: 'Team B', detail: '' }, { action: 'skip', kind: 'member', name: 'Zed', detail: 'unknown identity' }] },
  };
  window.ipc = {
    postMessage(text) {
      const call = JSON.parse(text);
      window.__calls.push(call);
      if (call.cmd === 'admin' && call.server === null) {
        window.__adminHost(JSON.stringify(call.command)).then((answer) => {
          const parsed = JSON.parse(answer);
          // The namespace has no LAN address, so the server has no browser link of its own.
          if (window.__statusLink && call.command.cmd === 'status' && parsed.data) parsed.data.web_link ??= window.__statusLink;
          if (parsed.failed) reply(call.id, { ok: false, error: parsed.failed });
          else reply(call.id, { ok: true, data: parsed });
        });
        return;
      }
      setTimeout(() => reply(call.id, { ok: true, data: calls[call.cmd] ?? null }), 0);
    },
  };
}

// The page for this PC, its admin calls going to the server's admin API.
async function openBossRoom() {
  const headers = path.join(scratch, 'headers');
  fs.writeFileSync(headers, `Host: 127.0.0.1:${ADMIN_PORT}\nAuthorization: Bearer ${adminKey()}\nContent-Type: application/json\n`, { mode: 0o600 });
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // On the context, so a party window opened beside it reaches the server too.
  await context.exposeFunction('__adminHost', (body) => adminCall(headers, body));
  await context.addInitScript(scriptedHost);
  await page.goto(`http://127.0.0.1:${web.port}/?view=bossroom`);
  await page.waitForSelector('[data-boss-state="running"]', { timeout: 30000 });
  return { context, page, errors };
}

// korvan-cli logged in as `name`, answering the key question when it comes; waitFor(needle) waits for its output.
async function joinCli(name) {
  const cliData = path.join(scratch, `cli-${name}`);
  const [cmd, ...rest] = [...ns.prefix, 'script', '-qfec', `${CLI} 127.0.0.1:${server.quicPort} --name ${name} --data-dir ${cliData}`, '/dev/null'];
  const cli = spawn(cmd, rest, { env: { ...server.env, PULSE_SERVER: 'unix:/nonexistent/korvan-test', DISPLAY: '' }, stdio: ['pipe', 'pipe', 'pipe'] });
  let seen = '';
  cli.stdout.on('data', (d) => (seen += d.toString()));
  const exited = new Promise((resolve) => cli.on('exit', resolve));
  // Waits for the first of the needles to show; gives that needle. Looks again at each piece of output.
  const waitFor = (needles, ms = 30000) => new Promise((resolve, reject) => {
    const check = () => {
      const hit = [needles].flat().find((n) => seen.includes(n));
      if (hit) (done(), resolve(hit));
    };
    const done = () => (cli.stdout.off('data', check), clearTimeout(timer));
    const timer = setTimeout(() => (done(), reject(new Error(`no "${needles}" in:\n${seen}`))), ms);
    cli.stdout.on('data', check);
    check();
  });
  // The key question comes only before this server is trusted, by any client of the folder.
  if ((await waitFor(['[y/N]', 'Logged in to'])) === '[y/N]') {
    cli.stdin.write('y\n');
    await waitFor('Logged in to');
  }
  return { waitFor, exited, stop: async () => { cli.kill('SIGTERM'); await exited; } };
}

test('the Boss Room shows a real server, kicks a player from it and checks the black box', { skip, timeout: 120000 }, async () => {
  const { context, page, errors } = await openBossRoom();
  await page.waitForSelector('[data-boss-facts]');
  assert.match(await page.textContent('[data-boss-facts]'), new RegExp(`:${server.quicPort}`));

  const cli = await joinCli('Mallory');
  const { waitFor } = cli;
  try {
    await page.click('[data-page="players"]');
    const row = page.locator('[data-boss-players] tr', { hasText: 'Mallory' });
    await row.waitFor({ timeout: 30000 });
    await row.click({ button: 'right' });
    await page.click('.k-menu-item:has-text("Kick…")');
    await page.fill('[data-boss-reason]', 'enough');
    await page.click('[data-boss-confirm]');
    await waitFor('Kicked by an admin: enough');

    await page.click('[data-page="blackbox"]');
    await page.locator('[data-boss-blackbox] td', { hasText: 'Mallory was kicked: enough' }).waitFor({ timeout: 30000 });
    await page.click('[data-boss-verify]');
    await page.locator('[data-boss-verdict]', { hasText: 'All good' }).waitFor({ timeout: 30000 });
    assert.deepEqual(errors, []);
  } finally {
    await cli.stop();
    await context.close();
  }
});


test('typed commands kick a real client with a two-word reason and add a channel to the tree', { skip, timeout: 120000 }, async () => {
  const { context, page, errors } = await openBossRoom();
  const cli = await joinCli('Trudy');
  const shots = path.join(repo, 'build', 'artifacts', 'web');
  fs.mkdirSync(shots, { recursive: true });
  const type = async (line) => {
    await page.fill('[data-boss-cmd]', line);
    await page.press('[data-boss-cmd]', 'Enter');
  };
  const out = page.locator('[data-boss-cmd-out]');
  try {
    await page.click('[data-page="commands"]');
    await type('users');
    const row = out.locator('[data-kind="out"]', { hasText: 'Trudy' });
    await row.waitFor({ timeout: 30000 });
    const session = (await row.textContent()).trim().split(/\s+/)[0];
    assert.match(session, /^\d+$/);

    await type('channel-add Team A');
    await out.locator('[data-kind="out"]', { hasText: /Channel "Team A" created with id \d+\./ }).waitFor({ timeout: 30000 });
    // A sub-channel by its parent's path, found in the server's own list.
    await type('channel-add "team a/Quake"');
    await out.locator('[data-kind="out"]', { hasText: /Channel "Quake" created with id \d+\./ }).waitFor({ timeout: 30000 });
    await type('channels');
    const quake = out.locator('[data-kind="out"]', { hasText: /^\s*\d+ +Quake/ });
    await quake.waitFor({ timeout: 30000 });
    assert.match(await quake.textContent(), /^\s*\d+ {4}Quake\b/);
    await type(`kick ${session} "two words"`);
    await out.locator('[data-kind="out"]', { hasText: `Kicked session ${session}.` }).waitFor({ timeout: 30000 });
    await cli.waitFor('Kicked by an admin: two words');
    await type('password "sesame seed"');
    await out.locator('[data-kind="out"]', { hasText: 'Password set.' }).waitFor({ timeout: 30000 });
    assert.ok(!(await out.textContent()).includes('sesame'));
    await type('password');
    await out.locator('[data-kind="out"]', { hasText: 'Password removed.' }).waitFor({ timeout: 30000 });
    await page.screenshot({ path: path.join(shots, 'bossroom-server-commands.png') });

    await page.click('[data-page="channels"]');
    await page.locator('.k-boss-channel', { hasText: 'Team A' }).waitFor({ timeout: 30000 });
    // The output lives on across screens.
    await page.click('[data-page="commands"]');
    await out.locator('[data-kind="in"]', { hasText: 'channel-add Team A' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await cli.stop();
    await context.close();
  }
});

test('a ban from the players page is lifted on the bans screen and the client logs in again', { skip, timeout: 120000 }, async () => {
  const { context, page, errors } = await openBossRoom();
  let cli = await joinCli('Eve');
  try {
    await page.click('[data-page="players"]');
    const row = page.locator('[data-boss-players] tr', { hasText: 'Eve' });
    await row.waitFor({ timeout: 30000 });
    await row.click({ button: 'right' });
    await page.click('.k-menu-item:has-text("Ban…")');
    await page.fill('[data-boss-reason]', 'cheating');
    await page.click('[data-boss-confirm]');
    await row.waitFor({ state: 'detached', timeout: 30000 });
    await cli.stop();

    await page.click('[data-page="bans"]');
    const ban = page.locator('[data-boss-bans] tr', { hasText: 'Eve' });
    await ban.waitFor({ timeout: 30000 });
    assert.match(await ban.textContent(), /cheating.*until \d{4}-\d\d-\d\d/);
    await page.screenshot({ path: path.join(repo, 'build', 'artifacts', 'web', 'bossroom-server-bans.png') });
    await ban.locator('[data-boss-unban]').click();
    await page.locator('[data-boss-nobans]').waitFor({ state: 'visible', timeout: 30000 });
    cli = await joinCli('Eve');
    assert.deepEqual(errors, []);
  } finally {
    await cli.stop();
    await context.close();
  }
});

test('the access screen logs everyone out with a new password, clamps the limit and makes and revokes an invite', { skip, timeout: 120000 }, async () => {
  const { context, page, errors } = await openBossRoom();
  const cli = await joinCli('Walter');
  try {
    await page.click('[data-page="access"]');
    await page.fill('[data-boss-password]', 'open sesame');
    await page.check('[data-boss-logout]');
    await page.click('[data-boss-setpw]');
    await page.locator('[data-boss-pwresult]', { hasText: /Saved · [1-9]\d* players have to log in again/ }).waitFor({ timeout: 30000 });
    await cli.exited;
    await page.locator('[data-boss-haspw="yes"]').waitFor({ timeout: 30000 });

    await page.fill('[data-boss-maxusers]', '25000');
    await page.click('[data-boss-savemax]');
    await page.locator('[data-boss-maxresult]', { hasText: 'Saved' }).waitFor({ timeout: 30000 });
    assert.equal(await page.inputValue('[data-boss-maxusers]'), '10000');

    const invites = page.locator('[data-boss-invites] li');
    await page.locator('[data-boss-noinvites]').waitFor({ state: 'visible', timeout: 30000 });
    await page.fill('.k-invite [name="note"]', 'for Bo');
    await page.selectOption('.k-invite [name="uses"]', '5');
    // A role made elsewhere meanwhile redraws the form; what was typed stays.
    await adminCall(path.join(scratch, 'headers'), JSON.stringify({ cmd: 'role.create', name: 'Scout', color: '#123456', rights: [] }));
    await page.locator('.k-invite-role', { hasText: 'Scout' }).waitFor({ timeout: 30000 });
    await page.click('.k-invite button[type="submit"]');
    await invites.first().waitFor({ timeout: 30000 });
    assert.match(await invites.first().textContent(), /Lobby · for Bo.*used 0 \/ 5/);
    await page.waitForSelector('.k-invite-links code');
    await page.screenshot({ path: path.join(repo, 'build', 'artifacts', 'web', 'bossroom-server-access.png'), fullPage: true });
    await invites.first().locator('[data-boss-revoke]').click();
    await page.locator('[data-boss-noinvites]').waitFor({ state: 'visible', timeout: 30000 });

    await page.click('[data-boss-removepw]');
    await page.locator('[data-boss-haspw="no"]').waitFor({ timeout: 30000 });
    assert.deepEqual(errors, []);
  } finally {
    // Later tests log in without a password, whatever happened here.
    await adminCall(path.join(scratch, 'headers'), JSON.stringify({ cmd: 'password.set', password: null }));
    await cli.stop();
    await context.close();
  }
});

test('a custom role made on the roles screen, given to a client, lists it among its holders', { skip, timeout: 120000 }, async () => {
  const { context, page, errors } = await openBossRoom();
  const cli = await joinCli('Peggy');
  try {
    await page.click('[data-page="roles"]');
    await page.click('[data-boss-newrole]');
    // The editor is drawn anew for the new role on the next frame: fill that one.
    await page.waitForSelector('[data-boss-rolesave]:has-text("Create")');
    await page.fill('[data-boss-rolename]', 'Medic');
    await page.check('[data-boss-roleeditor] [data-right="kick"]');
    await page.click('[data-boss-rolesave]');
    // The editor moves to the new role only when the list is back within
    // 400 ms, which a loaded machine can miss: the node tests cover that.
    await page.locator('[data-boss-roleitems] [data-role-item^="custom:"]', { hasText: 'Medic' }).waitFor({ timeout: 30000 });

    await page.click('[data-page="players"]');
    const row = page.locator('[data-boss-players] tr', { hasText: 'Peggy' });
    await row.waitFor({ timeout: 30000 });
    await row.click({ button: 'right' });
    await page.click('.k-menu-item:has-text("Roles")');
    await page.click('.k-menu-item:has-text("Medic")');
    await page.locator('[data-boss-players] tr', { hasText: 'Peggy' }).locator('.k-dot[title="Medic"]').waitFor({ timeout: 30000 });

    await page.click('[data-page="roles"]');
    await page.click('[data-boss-roleitems] [data-role-item^="custom:"]:has-text("Medic")');
    await page.locator('[data-boss-holders] li', { hasText: 'Peggy' }).waitFor({ timeout: 30000 });
    await page.screenshot({ path: path.join(repo, 'build', 'artifacts', 'web', 'bossroom-server-roles.png'), fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await cli.stop();
    await context.close();
  }
});

test('the setup screen previews a file it reads twice in a row', { skip, timeout: 120000 }, async () => {
  const { context, page, errors } = await openBossRoom();
  try {
    await page.click('[data-page="setup"]');
    const file = { name: 'setup.csv', mimeType: 'text/csv', buffer: Buffer.from('kind,name\nchannel,Team B\n') };
    for (let i = 0; i < 2; i++) {
      await page.setInputFiles('[data-boss-setup-file]', file);
      await page.locator('[data-boss-setup-preview] li', { hasText: 'New channel Team B' }).waitFor({ timeout: 30000 });
      if (i === 0) await page.screenshot({ path: path.join(repo, 'build', 'artifacts', 'web', 'bossroom-server-setup.png') });
      await page.click('[data-boss-cancel]');
      await page.locator('[data-boss-setup-preview] li').first().waitFor({ state: 'detached' });
    }
    const imports = await page.evaluate(() => window.__calls.filter((x) => x.cmd === 'setup_import').map((x) => [x.dry_run, x.name, x.data]));
    assert.deepEqual(imports, [[true, 'setup.csv', 'a2luZCxuYW1lCmNoYW5uZWwsVGVhbSBCCg=='], [true, 'setup.csv', 'a2luZCxuYW1lCmNoYW5uZWwsVGVhbSBCCg==']]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a floor plan made in the Boss Room is saved, and a seated client shows on the party window', { skip, timeout: 120000 }, async () => {
  const { context, page, errors } = await openBossRoom();
  const headers = path.join(scratch, 'headers');
  await page.click('[data-page="floor"]');
  await page.waitForSelector('[data-floor-make]:not([disabled])', { timeout: 30000 });
  await page.fill('[data-floor-field="rows"]', '1');
  await page.fill('[data-floor-field="perRow"]', '4');
  await page.click('[data-floor-make]');
  await page.click('[data-floor-save]');
  await page.waitForSelector('[data-floor-message]:has-text("Saved")', { timeout: 30000 });
  const read = JSON.parse(await adminCall(headers, JSON.stringify({ cmd: 'floor.get' })));
  assert.deepEqual(read.data.plan.seats.map((x) => x.label), ['A1', 'A2', 'A3', 'A4']);
  assert.deepEqual([read.data.plan.width, read.data.plan.height], [6, 4]);

  const cli = await joinCli('Trudy');
  try {
    await page.click('[data-floor-screen] [data-seat="2"]');
    const put = page.locator('[data-floor-put]');
    await put.waitFor({ timeout: 30000 });
    await put.selectOption({ label: 'Trudy' });
    await page.locator('[data-floor-side] [data-floor-standup]').waitFor({ timeout: 30000 });

    const party = await context.newPage();
    party.on('pageerror', (e) => errors.push(String(e)));
    await party.addInitScript(() => {
      window.__statusLink = 'https://127.0.0.1/#party';
    });
    await party.goto(`http://127.0.0.1:${web.port}/?view=party`);
    const seat = party.locator('[data-party-side] [data-seat="2"].taken');
    await seat.waitFor({ timeout: 30000 });
    assert.match(await seat.getAttribute('title'), /^A2 · Trudy/);
    assert.deepEqual(errors, []);
  } finally {
    await cli.stop();
    await context.close();
  }
});
