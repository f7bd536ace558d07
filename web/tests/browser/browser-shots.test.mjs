// The page as a guest sees it, in headless Chromium against a real
// korvan-server on loopback: the join page from the server's browser link,
// the call after joining, and the 404 page, written as screenshots to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, chromiumMissing, settledText } from '../harness/chromium.mjs';
import { startServer, binariesMissing } from '../harness/korvan-server.mjs';
import { serveSite, wasmMissing } from '../harness/bridge-page.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const shots = path.join(repo, 'build', 'artifacts', 'web');
const skip = chromiumMissing() || binariesMissing() || wasmMissing();

let browser;
let site;
let server;

before(async () => {
  if (skip) return;
  fs.mkdirSync(shots, { recursive: true });
  site = await serveSite();
  browser = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
  server = await startServer(['--password', 'pw']);
});

after(async () => {
  await server?.stop();
  await browser?.close();
  await site?.close();
});

test('screenshots of the join page, the call and the 404 page', { skip, timeout: 120000 }, async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(site.link(await server.waitFor(/^Browser link: /)));
  await page.getByRole('button', { name: 'Connect', exact: true }).waitFor();
  await page.screenshot({ path: path.join(shots, 'browser-join.png'), fullPage: true });

  await page.fill('input[name=name]', 'Gast');
  await page.fill('input[name=password]', 'pw');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.getByRole('button', { name: 'Trust and connect' }).click();
  await page.locator('[data-secured=true]').waitFor();
  await page.screenshot({ path: path.join(shots, 'browser-call.png') });
  // A guest from the party's QR code is on a phone.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(shots, 'browser-call-phone.png') });
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390, 'nothing wider than the phone');
  await page.setViewportSize({ width: 1280, height: 800 });
  // Alone in the channel's group: one member, not "1 members".
  assert.equal(await settledText(page, '[data-secured]', 'End-to-end encrypted · 1 in the group'), 'End-to-end encrypted · 1 in the group');

  const missing = await page.goto(`${site.origin}/no/such/page`);
  assert.equal(missing.status(), 404);
  await page.screenshot({ path: path.join(shots, 'browser-404.png') });
  assert.deepEqual(errors, []);
  await page.close();
});
