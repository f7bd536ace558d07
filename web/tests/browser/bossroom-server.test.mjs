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

// korvan-cli in the namespace, answering the key question; waitFor(text) waits for its output.
function startCli(name) {
  const cliData = path.join(scratch, `cli-${name}`);
  const [cmd, ...rest] = [...ns.prefix, 'script', '-qfec', `${CLI} 127.0.0.1:${server.quicPort} --name ${name} --data-dir ${cliData}`, '/dev/null'];
  const cli = spawn(cmd, rest, { env: { ...server.env, PULSE_SERVER: 'unix:/nonexistent/korvan-test', DISPLAY: '' }, stdio: ['pipe', 'pipe', 'pipe'] });
  let seen = '';
  cli.stdout.on('data', (d) => (seen += d.toString()));
  const exited = new Promise((resolve) => cli.on('exit', resolve));
  const waitFor = (needle, ms = 30000) => new Promise((resolve, reject) => {
    const poll = setInterval(() => seen.includes(needle) && (clearInterval(poll), clearTimeout(timer), resolve()), 50);
    const timer = setTimeout(() => (clearInterval(poll), reject(new Error(`no "${needle}" in:\n${seen}`))), ms);
  });
  return { cli, exited, waitFor };
}

test('the Boss Room shows a real server, kicks a player from it and checks the black box', { skip, timeout: 120000 }, async () => {
  const headers = path.join(scratch, 'headers');
  fs.writeFileSync(headers, `Host: 127.0.0.1:${ADMIN_PORT}\nAuthorization: Bearer ${adminKey()}\nContent-Type: application/json\n`, { mode: 0o600 });
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.exposeFunction('__adminHost', (body) => adminCall(headers, body));
  await page.addInitScript(scriptedHost);
  await page.goto(`http://127.0.0.1:${web.port}/?view=bossroom`);
  await page.waitForSelector('[data-boss-state="running"]', { timeout: 30000 });
  await page.waitForSelector('[data-boss-facts]');
  assert.match(await page.textContent('[data-boss-facts]'), new RegExp(`:${server.quicPort}`));

  const { cli, exited, waitFor } = startCli('Mallory');
  try {
    await waitFor('[y/N]');
    cli.stdin.write('y\n');
    await waitFor('Logged in to');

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
    cli.kill('SIGTERM');
    await exited;
    await context.close();
  }
});

test('a floor plan made in the Boss Room is saved, and a seated client shows on the party window', { skip, timeout: 120000 }, async () => {
  const headers = path.join(scratch, 'headers-floor');
  fs.writeFileSync(headers, `Host: 127.0.0.1:${ADMIN_PORT}\nAuthorization: Bearer ${adminKey()}\nContent-Type: application/json\n`, { mode: 0o600 });
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const errors = [];
  await context.exposeFunction('__adminHost', (body) => adminCall(headers, body));
  await context.addInitScript(scriptedHost);
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`http://127.0.0.1:${web.port}/?view=bossroom`);
  await page.waitForSelector('[data-boss-state="running"]', { timeout: 30000 });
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

  const { cli, exited, waitFor } = startCli('Trudy');
  try {
    await waitFor('[y/N]');
    cli.stdin.write('y\n');
    await waitFor('Logged in to');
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
    cli.kill('SIGTERM');
    await exited;
    await context.close();
  }
});
