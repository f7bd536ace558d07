import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-build-test-'));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

function readTree(dir) {
  const out = new Map();
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.set(path.relative(dir, p), fs.readFileSync(p));
    }
  };
  walk(dir);
  return out;
}

const swFiles = (out) => {
  const text = fs.readFileSync(path.join(out, 'sw.js'), 'utf8');
  return JSON.parse(/const FILES = (\[[\s\S]*?\]);/.exec(text)[1]);
};

const first = build({ src, out: path.join(tmp, 'a') });

test('two builds of one tree are byte for byte the same', () => {
  build({ src, out: path.join(tmp, 'b') });
  const a = readTree(path.join(tmp, 'a'));
  const b = readTree(path.join(tmp, 'b'));
  assert.deepEqual([...a.keys()].sort(), [...b.keys()].sort());
  for (const [name, bytes] of a) assert.ok(bytes.equals(b.get(name)), name);
  assert.deepEqual(fs.readFileSync(path.join(tmp, 'a', 'assets.list'), 'utf8').trim().split('\n'), [...a.keys()].filter((n) => n !== 'assets.list').sort());
});

test('changing one module renames it, the modules that import it, and the cache', () => {
  const copy = path.join(tmp, 'src');
  fs.cpSync(src, copy, { recursive: true });
  fs.appendFileSync(path.join(copy, 'dom.js'), '\n// changed\n');
  const changed = build({ src: copy, out: path.join(tmp, 'c') });
  const renamed = (rel) => first.modules.get(rel) !== changed.modules.get(rel);
  for (const rel of ['dom.js', 'components/icons.js', 'views/main.js', 'views/party.js', 'main.js']) assert.ok(renamed(rel), rel);
  for (const rel of ['state.js', 'bridge.js', 'bridge-core.js', 'theme.js', 'i18n.js']) assert.ok(!renamed(rel), rel);
  assert.notEqual(changed.cacheName, first.cacheName);
  assert.match(changed.cacheName, /^korvan-[0-9a-f]{12}$/);
  // The document points at the new entry module.
  assert.match(fs.readFileSync(path.join(tmp, 'c', 'index.html'), 'utf8'), new RegExp(changed.modules.get('main.js')));
});

test('the service worker keeps every page file and none that only the host or the build needs', () => {
  const listed = swFiles(first.out);
  const page = first.files.filter((f) => f.startsWith('assets/') || f.startsWith('img/') || f === 'favicon.ico' || f === 'manifest.webmanifest');
  assert.deepEqual([...listed].sort(), ['./', ...page.map((f) => `./${f}`)].sort());
  for (const f of listed) {
    // The 404 page by its path: a module's hash may hold those digits too.
    assert.ok(!/sw\.js$|\.htaccess$|\/404|font-licenses|NOTICES|assets\.list|gallery/.test(f), f);
    if (f !== './') assert.ok(fs.existsSync(path.join(first.out, f)), f);
  }
  // Every module a page file imports is itself listed.
  for (const f of listed.filter((x) => x.endsWith('.js'))) {
    const text = fs.readFileSync(path.join(first.out, f), 'utf8');
    for (const m of text.matchAll(/(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)['"]\.\/([\w.-]+\.js)['"]/g)) assert.ok(listed.includes(`./assets/${m[1]}`), `${f} -> ${m[1]}`);
  }
});

test('the client core goes in under hashed names and its loader is told them; without it the page still builds', async () => {
  const wasm = path.join(tmp, 'wasm');
  fs.mkdirSync(wasm, { recursive: true });
  fs.writeFileSync(path.join(wasm, 'korvan_web_bg.wasm'), Buffer.from([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]));
  fs.writeFileSync(path.join(wasm, 'korvan_web_bg.mjs'), 'export default async function korvanWeb() {}\n');
  const withCore = build({ src, out: path.join(tmp, 'w'), wasm });
  const core = withCore.files.filter((f) => f.startsWith('assets/korvan_web_bg-'));
  assert.equal(core.length, 2);
  assert.ok(core.some((f) => /^assets\/korvan_web_bg-[0-9a-f]{8}\.wasm$/.test(f)), core.join());
  assert.ok(core.some((f) => /^assets\/korvan_web_bg-[0-9a-f]{8}\.js$/.test(f)), core.join());
  for (const f of core) assert.ok(swFiles(withCore.out).includes(`./${f}`), f);
  const binding = await import(path.join(withCore.out, 'assets', withCore.modules.get('websession.js')));
  assert.equal(binding.moduleBuilt, true);
  assert.notEqual(withCore.modules.get('websession.js'), first.modules.get('websession.js'));

  // A folder without the module, and no folder at all.
  for (const none of [path.join(tmp, 'empty'), null]) {
    if (none) fs.mkdirSync(none, { recursive: true });
    const without = build({ src, out: path.join(tmp, 'n'), wasm: none });
    assert.deepEqual(without.files.filter((f) => f.includes('korvan_web_bg')), []);
    const plain = await import(path.join(without.out, 'assets', without.modules.get('websession.js')) + `?${none}`);
    assert.equal(plain.moduleBuilt, false);
    await assert.rejects(plain.loadPageModule(), { message: 'no WebAssembly module in this build' });
  }
});
