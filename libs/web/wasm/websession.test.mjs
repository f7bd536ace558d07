// The module's exports through the page's binding, under node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { generateKeyPairSync } from 'node:crypto';
import path from 'node:path';
import { createRequire } from 'node:module';
import { loadWebSession } from '../../../web/src/websession.js';

const dir = process.env.KORVAN_WASM_DIR;
// Debian's emscripten emits the node branch of its ES module with CommonJS names.
globalThis.__dirname = dir;
globalThis.require = createRequire(import.meta.url);
const factory = (await import(path.join(dir, 'korvan_web_bg.mjs'))).default;
const mod = await loadWebSession(factory, await readFile(path.join(dir, 'korvan_web_bg.wasm')));

function serverKey() {
  const jwk = generateKeyPairSync('ed25519').publicKey.export({ format: 'jwk' });
  return new Uint8Array(Buffer.from(jwk.x, 'base64url'));
}

test('creation errors come back as their texts', () => {
  assert.throws(() => mod.newSession(new Uint8Array(31), serverKey(), 'Ann'), { message: 'identity must be 32 bytes' });
  const off = new Uint8Array(32);
  off[0] = 2;
  assert.throws(() => mod.newSession(new Uint8Array(32).fill(1), off, 'Ann'), { message: 'invalid server key' });
});

test('a session queues its hello, events come once, and a bad command throws', () => {
  const s = mod.newSession(new Uint8Array(32).fill(1), serverKey(), ' Ann ', null, 'abc', 2);
  s.setAudio('{"mode":"always"}');
  assert.ok(s.transmit().length > 0);
  assert.equal(s.transmit().length, 0);
  assert.equal(s.takeEvents(), '[]');
  assert.throws(() => s.command('{"cmd":"trust","accept":true}'));
  assert.equal(s.mic(new Float32Array(960)).length, 0);
  assert.equal(s.fingerprint().length, 32);
  assert.equal(s.ended(), false);
  assert.equal(s.kicked(), null);
  s.receive(new Uint8Array([0x03, 0xff, 0xff, 0xff]));
  const events = JSON.parse(s.takeEvents());
  assert.deepEqual(events.map((e) => e.type), ['ended']);
  assert.equal(events[0].reason, 'failed');
  assert.equal(s.ended(), true);
  s.free();
});

test('identity files and fingerprints', () => {
  const secret = new Uint8Array(32).fill(4);
  const file = mod.exportIdentity(secret, 'correct horse', new Uint8Array(16).fill(3));
  assert.equal(file.length, 86);
  assert.deepEqual(mod.importIdentity(file, 'correct horse'), secret);
  assert.throws(() => mod.importIdentity(file, 'wrong horse'), { message: 'wrong password or file changed' });
  assert.throws(() => mod.exportIdentity(secret, 'correct horse', new Uint8Array(15)), { message: 'salt must be 16 bytes' });
  const key = serverKey();
  const [fp, short] = mod.identityFingerprint(secret).split(' ');
  assert.equal(fp.slice(0, 10), short);
  assert.equal(mod.shortFingerprintOf(key), mod.fingerprintOf(key).slice(0, 10));
  assert.equal(mod.verifyWebCert(key, new Uint8Array(31), 2e9, new Uint8Array(64), 1e9), false);
});

test('qr answers the code as JSON text, and null for a text no version holds', () => {
  const code = JSON.parse(mod.qr('hello'));
  assert.equal(code.size, 21);
  assert.equal(code.rows.length, 21);
  assert.ok(code.rows.every((r) => /^[01]{21}$/.test(r)));
  assert.equal(mod.qr('a'.repeat(2332)), 'null');
});
