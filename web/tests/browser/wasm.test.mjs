// The WebAssembly client core from the built page folder in Debian's
// Chromium: the page's binding fetches the module's bytes and instantiates
// them (whatever content type the host gives), and its exports answer.
// Needs the module (make wasm); skipped where it was not built.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { generateKeyPairSync } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from '../../tools/build.mjs';
import { serve } from './server.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const wasm = path.resolve(process.env.KORVAN_WASM_DIR ?? path.join(repo, 'build', 'wasm'));
const missing = fs.existsSync(path.join(wasm, 'korvan_web_bg.wasm')) ? false : `no WebAssembly build in ${wasm}`;
// make test builds the module first and asks for it, so there it is a failure.
if (missing && process.env.KORVAN_REQUIRE_WASM) throw new Error(missing);
const out = path.join(repo, 'build', 'web-wasm-test');

let browser;
let server;
let built;

before(async () => {
  if (missing) return;
  built = build({ out, wasm });
  // A web host's serving: no desktop policy, the .wasm as plain bytes.
  server = await serve(out, { policy: false });
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  await server?.close();
  fs.rmSync(out, { recursive: true, force: true });
});

test('the module loads in Chromium from the built page folder and its exports answer', { skip: missing }, async () => {
  const page = await browser.newPage();
  const errors = [];
  const failed = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('response', (r) => r.status() >= 400 && failed.push(`${r.status()} ${r.url()}`));
  await page.goto(`http://127.0.0.1:${server.port}/404.html`);
  const jwk = generateKeyPairSync('ed25519').publicKey.export({ format: 'jwk' });
  const key = [...Buffer.from(jwk.x, 'base64url')];
  const got = await page.evaluate(
    async ({ binding, key }) => {
      const m = await import(`/assets/${binding}`);
      const mod = await m.loadPageModule();
      const s = mod.newSession(new Uint8Array(32).fill(1), new Uint8Array(key), 'Ann', null, null, 2);
      s.setAudio('{"mode":"always"}');
      const hello = s.transmit().length;
      const events = s.takeEvents();
      s.free();
      return {
        built: m.moduleBuilt,
        fingerprint: mod.identityFingerprint(new Uint8Array(32).fill(4)),
        qr: JSON.parse(mod.qr('hello')).size,
        hello,
        events,
        error: (() => {
          try {
            mod.newSession(new Uint8Array(31), new Uint8Array(key), 'Ann', null, null, null);
          } catch (e) {
            return e.message;
          }
          return null;
        })(),
      };
    },
    { binding: built.modules.get('websession.js'), key },
  );
  assert.equal(got.built, true);
  assert.match(got.fingerprint, /^[A-Z2-7]{32} [A-Z2-7]{10}$/);
  assert.equal(got.qr, 21);
  assert.ok(got.hello > 0);
  assert.equal(got.events, '[]');
  assert.equal(got.error, 'identity must be 32 bytes');
  assert.deepEqual(errors, []);
  assert.deepEqual(failed, []);
  await page.close();
});
