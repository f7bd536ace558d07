// The page on a plain web host at http://localhost with its offline cache:
// install, a rebuild that brings the new-version notice, and what the worker
// answers once the network is gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { serve } from './server.mjs';
import { launch, chromiumMissing } from '../harness/chromium.mjs';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const skip = chromiumMissing();

let work;
let src;
let out;
let server;
let browser;
let page;
let origin;

const cacheNames = () => page.evaluate(() => caches.keys());
const noticeShown = () => page.evaluate(() => {
  const el = document.querySelector('.k-newversion');
  return Boolean(el) && !el.hidden;
});

before(async () => {
  if (skip) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-offline-'));
  // A copy of the sources, so that a second build can differ from the first.
  src = path.join(work, 'src');
  fs.cpSync(path.join(web, 'src'), src, { recursive: true });
  out = path.join(work, 'out');
  build({ src, out, wasm: null });
  server = await serve(out, { policy: false });
  origin = `http://localhost:${server.port}`;
  browser = await launch();
  page = await browser.newPage();
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('first install keeps quiet, a rebuild brings the notice and leaves only its own cache', { skip }, async () => {
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => Boolean(navigator.serviceWorker.controller), null, { timeout: 15000 });
  const first = await cacheNames();
  assert.equal(first.length, 1);
  assert.match(first[0], /^korvan-[0-9a-f]{12}$/);
  assert.equal(await noticeShown(), false, 'no notice for the first install');

  // A page that is not ours keeps its cache.
  await page.evaluate(() => caches.open('other-app').then((c) => c.put('/x', new Response('x'))));
  fs.appendFileSync(path.join(src, 'styles', 'entry.css'), '\n/* rebuilt */\n');
  build({ src, out, wasm: null });
  await page.reload();
  await page.waitForFunction(() => {
    const el = document.querySelector('.k-newversion');
    return Boolean(el) && !el.hidden;
  }, null, { timeout: 15000 });
  // The old cache goes in the new worker's activation, which may end after the notice.
  await page.evaluate(async () => {
    for (let i = 0; i < 300 && (await caches.keys()).filter((n) => n.startsWith('korvan-')).length > 1; i++) {
      await new Promise((r) => requestAnimationFrame(r));
    }
  });
  const second = (await cacheNames()).filter((n) => n.startsWith('korvan-'));
  assert.equal(second.length, 1, `only the new cache remains: ${second}`);
  assert.notEqual(second[0], first[0]);
  assert.ok((await cacheNames()).includes('other-app'));
});

test('offline the worker answers the page and its files, never a POST or another origin', { skip }, async () => {
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => Boolean(navigator.serviceWorker.controller), null, { timeout: 15000 });
  // Another app's cache on the same origin is not the worker's to answer from.
  await page.evaluate(() => caches.open('other-app').then((c) => c.put('/other-file', new Response('not ours'))));
  await page.context().setOffline(true);
  try {
    const res = await page.goto(`${origin}/?view=main&k=1`);
    assert.equal(res.status(), 200);
    await page.waitForFunction(() => document.getElementById('app')?.childElementCount > 0, null, { timeout: 10000 });

    const fetched = await page.evaluate(async (other) => {
      const attempt = (url, init) => fetch(url, init).then((r) => r.status, () => 'failed');
      return {
        get: await attempt('./favicon.ico'),
        post: await attempt('./favicon.ico', { method: 'POST' }),
        other: await attempt(`${other}/favicon.ico`, { mode: 'no-cors' }),
        foreign: await attempt('/other-file'),
      };
    }, origin.replace('localhost', '127.0.0.1'));
    assert.deepEqual(fetched, { get: 200, post: 'failed', other: 'failed', foreign: 'failed' });
  } finally {
    await page.context().setOffline(false);
  }
});

test('a missing address answered in time shows the host error page', { skip }, async () => {
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => Boolean(navigator.serviceWorker.controller), null, { timeout: 15000 });
  const res = await page.goto(`${origin}/no-such-room`);
  assert.equal(res.status(), 404);
  assert.equal(await page.title(), 'Game over - Korvan');
});
