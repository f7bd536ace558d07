// The page's identity in Debian's Chromium and a native client's: tabs of one
// profile share it, and the password-protected identity file goes both ways
// between the page and the client library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, chromiumMissing } from '../harness/chromium.mjs';
import { startServer, binariesMissing, BUILD } from '../harness/korvan-server.mjs';
import { serveSite, bridgePage, wasmMissing } from '../harness/bridge-page.mjs';

const TOOL = path.join(BUILD, 'libs', 'client', 'korvan-identity-file');
const skip = chromiumMissing() || binariesMissing() || wasmMissing() || (!fs.existsSync(TOOL) && `not built: ${TOOL}`);
const PASSWORD = 'correct horse battery';

let site;
let browser;

before(async () => {
  if (skip) return;
  site = await serveSite();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await site?.close();
});

// The native client's side, in a client folder of its own.
function native(mode, dir, password, input) {
  const r = spawnSync(TOOL, [mode, dir, password], { input, env: { ...process.env, HOME: dir, XDG_DATA_HOME: dir } });
  assert.ok(r.stdout.length > 0, r.stderr.toString());
  return JSON.parse(r.stdout.toString());
}

function clientFolder() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-client-'));
}

test('tabs opened at once in a fresh profile get the same identity', { skip }, async () => {
  const own = await launch();
  try {
    const tabs = await Promise.all([1, 2, 3].map(() => bridgePage(own.context, site)));
    const replies = await Promise.all(tabs.map((t) => t.call('init')));
    for (const r of replies) assert.equal(r.ok, true, JSON.stringify(r));
    const shown = replies.map((r) => r.data.identity.fingerprint);
    assert.match(shown[0], /^[A-Z2-7]{32}$/);
    assert.deepEqual(shown, [shown[0], shown[0], shown[0]]);
    const later = await bridgePage(own.context, site);
    assert.equal((await later.call('init')).data.identity.fingerprint, shown[0]);
    for (const t of [...tabs, later]) assert.deepEqual(t.errors, []);
  } finally {
    await own.close();
  }
});

test("the page's identity file opens in the client library, and the client's file imports in the page", { skip }, async () => {
  const b = await bridgePage(browser.context, site);
  const mine = (await b.call('init')).data.identity;
  const download = b.page.waitForEvent('download');
  const exported = await b.call('identity_export', { password: PASSWORD });
  assert.deepEqual(exported.data, { path: `Korvan identity ${mine.short}.korvanid` });
  const file = await download;
  assert.equal(file.suggestedFilename(), exported.data.path);
  const bytes = fs.readFileSync(await file.path());
  assert.equal(bytes.length, 86);

  const dir = clientFolder();
  const other = clientFolder();
  try {
    assert.deepEqual(native('import', dir, 'not the password', bytes.toString('base64')), { error: 'wrong password or file changed' });
    assert.deepEqual(native('import', dir, PASSWORD, bytes.toString('base64')), { fingerprint: mine.fingerprint });
    // The native client now exports the very identity the page made.
    assert.equal(native('export', dir, PASSWORD).fingerprint, mine.fingerprint);

    const theirs = native('export', other, PASSWORD);
    assert.notEqual(theirs.fingerprint, mine.fingerprint);
    const refused = await b.call('identity_import', { data: theirs.file, password: 'not the password' });
    assert.deepEqual([refused.ok, refused.error], [false, 'wrong password or file changed']);
    assert.equal((await b.call('init')).data.identity.fingerprint, mine.fingerprint);
    const imported = await b.call('identity_import', { data: theirs.file, password: PASSWORD });
    assert.equal(imported.ok, true, JSON.stringify(imported));
    assert.deepEqual(imported.data, { fingerprint: theirs.fingerprint, short: theirs.fingerprint.slice(0, 10) });
    // Another tab of the profile, and a reload, read the new one.
    const again = await bridgePage(browser.context, site);
    assert.equal((await again.call('init')).data.identity.fingerprint, theirs.fingerprint);
    const keys = await again.page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const req = indexedDB.open('korvan', 1);
          req.onerror = () => reject(req.error);
          req.onsuccess = () => {
            const r = req.result.transaction('keys').objectStore('keys').getAllKeys();
            r.onsuccess = () => resolve(r.result);
          };
        }),
    );
    assert.equal(keys.filter((k) => String(k).startsWith('identity-previous-')).length, 1, JSON.stringify(keys));
    assert.deepEqual([...b.errors, ...again.errors], []);
    await again.page.close();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(other, { recursive: true, force: true });
  }
  await b.page.close();
});

test('an import while connected answers "connected" and keeps the identity', { skip }, async () => {
  const server = await startServer([]);
  const dir = clientFolder();
  try {
    const line = await server.waitFor(/^Browser link: /);
    const link = `${site.origin}/#` + line.slice(line.indexOf('#') + 1);
    const theirs = native('export', dir, PASSWORD);
    const b = await bridgePage(browser.context, site);
    const mine = (await b.call('init')).data.identity;
    await b.call('connect', { name: 'Gast', address: link, password: '' });
    await b.seen('trust');
    await b.page.evaluate(() => window.__call('client', { command: { cmd: 'trust', accept: true } }));
    await b.seen('logged_in');
    const refused = await b.call('identity_import', { data: theirs.file, password: PASSWORD });
    assert.deepEqual([refused.ok, refused.error], [false, 'connected']);
    assert.equal((await b.call('init')).data.identity.fingerprint, mine.fingerprint);

    // Once the call is over the same file goes in.
    await b.page.evaluate(() => window.__call('client', { command: { cmd: 'disconnect' } }));
    await b.seen('ended', { reason: 'disconnected' });
    const imported = await b.call('identity_import', { data: theirs.file, password: PASSWORD });
    assert.equal(imported.data?.fingerprint, theirs.fingerprint, JSON.stringify(imported));
    assert.deepEqual(b.errors, []);
    await b.page.close();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await server.stop();
  }
});
