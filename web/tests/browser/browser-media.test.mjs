// The page against the test hook server: a kick and a certificate renewal
// as the page's user sees them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, chromiumMissing } from '../harness/chromium.mjs';
import { startHooks, binariesMissing } from '../harness/korvan-server.mjs';
import { serveSite, bridgePage, wasmMissing } from '../harness/bridge-page.mjs';

const skip = chromiumMissing() || binariesMissing() || wasmMissing();

let browser;
let site;

before(async () => {
  if (skip) return;
  site = await serveSite();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await site?.close();
});

test('a kick ends the page as "kicked" with its reason', { skip }, async () => {
  const hooks = await startHooks('server');
  try {
    const b = await bridgePage(browser, site);
    await b.join(site.link(hooks.first.link), 'Gast', 'pw');
    hooks.send('kick too loud');
    const ended = await b.seen('ended');
    assert.deepEqual({ reason: ended.reason, detail: ended.detail, error: ended.error }, { reason: 'kicked', detail: 'too loud', error: true });
    assert.deepEqual(b.errors, []);
    await b.page.close();
  } finally {
    await hooks.stop();
  }
});

test('a login the server refuses ends with its reason, not as lost', { skip }, async () => {
  const hooks = await startHooks('server');
  try {
    for (const password of ['', 'wrong']) {
      const b = await bridgePage(browser, site);
      await b.send('connect', { name: 'Gast', address: site.link(hooks.first.link), password });
      const first = await Promise.race([b.seen('trust'), b.seen('ended')]);
      if (first.type === 'trust') await b.client({ cmd: 'trust', accept: true });
      const ended = await b.seen('ended');
      assert.equal(ended.reason, 'password_wrong', `${JSON.stringify(password)}: ${JSON.stringify(ended)}`);
      assert.deepEqual(b.errors, []);
      await b.page.close();
    }
  } finally {
    await hooks.stop();
  }
});

test('after a certificate renewal "link_updated" and the recent list carry the new link, which connects', { skip }, async () => {
  const hooks = await startHooks('server');
  try {
    const b = await bridgePage(browser, site);
    const old = site.link(hooks.first.link);
    await b.join(old, 'Gast', 'pw');
    assert.equal((await b.seen('recent')).recent[0].address, old);
    const before = hooks.lines.length;
    hooks.send('renew');
    const renewed = await hooks.json(before);
    assert.notEqual(renewed.hash, hooks.first.hash);
    const fresh = site.link(renewed.link);
    const updated = await b.seen('link_updated');
    assert.equal(updated.address, fresh);
    const recent = (await b.events()).filter((e) => e.type === 'recent').at(-1);
    assert.equal(recent.recent[0].address, fresh);
    // Only the new certificate opens now: the stored link reaches the server again.
    await b.client({ cmd: 'disconnect' });
    await b.seen('ended', { reason: 'disconnected' });
    await b.page.evaluate(() => (window.__events = []));
    await b.join(recent.recent[0].address, 'Gast', 'pw');
    assert.equal((await b.events()).some((e) => e.type === 'trust'), false);
    assert.deepEqual(b.errors, []);
    await b.page.close();
    // Its input closed, the hook server ends by itself.
    assert.deepEqual(await hooks.stop(), { code: 0, signal: null });
  } finally {
    await hooks.stop();
  }
});

test('a browser without Opus codecs hears "Use a current browser." on connect and still logs in', { skip }, async () => {
  const hooks = await startHooks('server');
  try {
    const b = await bridgePage(browser, site, {
      init: () => {
        delete globalThis.AudioEncoder;
        delete globalThis.AudioDecoder;
      },
    });
    assert.equal(await b.page.evaluate(() => typeof AudioEncoder), 'undefined');
    await b.join(site.link(hooks.first.link), 'Gast', 'pw');
    const audio = await b.seen('audio_error');
    assert.match(audio.detail, /Use a current browser\.$/);
    await b.seen('view', { current: 1 });
    assert.deepEqual(b.errors, []);
    await b.page.close();
  } finally {
    await hooks.stop();
  }
});
