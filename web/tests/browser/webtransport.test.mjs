// Debian's Chromium as the real peer of the browser endpoint: a page from
// http://127.0.0.1 opens WebTransport to a real korvan-server on loopback,
// pinning the certificate by hash, and logs in as a browser does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, chromiumMissing } from '../harness/chromium.mjs';
import { startServer, startHooks, binariesMissing } from '../harness/korvan-server.mjs';
import { PAGE_HTML } from '../harness/webtransport-page.mjs';
import { openSession, logIn, until, exchange } from '../harness/session-page.mjs';
import * as wire from '../harness/wire.mjs';

const skip = chromiumMissing() || binariesMissing();
const b64 = (b) => Buffer.from(b).toString('base64');

let browser;
let site;
let server;

before(async () => {
  if (skip) return;
  browser = await launch();
  site = await servePage(PAGE_HTML);
  server = await startServer(['--password', 'pw']);
});

after(async () => {
  await server?.stop();
  await browser?.close();
  await site?.close();
});

// One page with one WebTransport session and the Envelopes it has received.
const openPage = (target, hash = target.hash) =>
  openSession(browser, site.origin + '/', (page) => page.evaluate(([port, h]) => K.open(port, h), [target.webPort, b64(hash)]));

test('Hello gets ServerHello; a browser proof logs in and the WebCert names the pinned certificate', { skip }, async () => {
  const p = await openPage(server);
  assert.deepEqual(p.opened.ok, true, JSON.stringify(p.opened));
  const { serverHello } = await logIn(p, server);
  assert.equal(wire.text(serverHello.fields, 3), '1.6.0');
  assert.equal(wire.num(serverHello.fields, 5), 1, 'password required');
  assert.ok(p.session > 0);
  assert.deepEqual(wire.bytes(p.webCert.fields, 1), server.hash);
  assert.equal(wire.bytes(p.webCert.fields, 3).length, 64);
  await p.page.close();
});

test('blobs of 10 MiB and 1200-byte datagrams go both ways through the server', { skip }, async () => {
  const a = await openPage(server);
  const b = await openPage(server);
  await logIn(a, server, undefined, 'Ann');
  await logIn(b, server, undefined, 'Bob');
  for (const [from, to] of [[a, b], [b, a]]) await exchange(from, to);
  await a.page.close();
  await b.page.close();
});

test('a second login of the same identity ends the first with 5 "replaced"', { skip }, async () => {
  const id = wire.identity();
  const first = await openPage(server);
  await logIn(first, server, id);
  const second = await openPage(server);
  await logIn(second, server, id);
  assert.deepEqual(await first.closed(), { code: 5, reason: 'replaced' });
  await first.page.close();
  await second.page.close();
});

test("the page's close and an aborted control stream reach the server", { skip }, async () => {
  const closing = await openPage(server);
  await logIn(closing, server);
  await closing.page.evaluate(() => K.close(7, 'tab closed'));
  const line = await server.waitFor(`connection ended session=${closing.session} `);
  assert.match(line, /reason=.*tab closed/);
  assert.match(line, /browser=true/);

  const aborting = await openPage(server);
  await logIn(aborting, server);
  await aborting.page.evaluate(() => K.abortControl());
  await server.waitFor(`connection ended session=${aborting.session} reason=control stream ended`);
  await server.waitFor(`left session=${aborting.session}`);
  await closing.page.close();
  await aborting.page.close();
});

test('a wrong hash and a certificate valid for 15 days are refused', { skip }, async () => {
  const wrong = Buffer.from(server.hash);
  wrong[0] ^= 1;
  const p = await openPage(server, wrong);
  assert.ok(p.opened.error, 'wrong hash');
  await p.page.close();
  // Browsers pin only certificates valid for at most 14 days: the 13 of the server's own are taken.
  for (const [days, taken] of [[13, true], [15, false]]) {
    const endpoint = await startHooks('cert', days);
    try {
      const q = await openPage(endpoint);
      assert.equal(q.opened.ok === true, taken, `${days} days: ${JSON.stringify(q.opened)}`);
      await q.page.close();
    } finally {
      await endpoint.stop();
    }
  }
});

test('a kick closes the page with 4 "kicked: spam"; after a renewal a new page connects while the old goes on', { skip }, async () => {
  const hooks = await startHooks('server');
  try {
    const old = await openPage(hooks);
    assert.equal(old.opened.ok, true, JSON.stringify(old.opened));
    await logIn(old, hooks, undefined, 'Old');
    const before = hooks.lines.length;
    hooks.send('renew');
    const renewed = await hooks.json(before);
    const fresh = Buffer.from(renewed.hash, 'hex');
    assert.notDeepEqual(fresh, hooks.hash);
    // The session that began under the old certificate hears of the new one.
    const cert = await old.next(wire.BODY.webCert);
    assert.deepEqual(wire.bytes(cert.fields, 1), fresh);
    // New connections get only the new certificate.
    const stale = await openPage(hooks);
    assert.ok(stale.opened.error, 'old hash after the renewal');
    const next = await openPage(hooks, fresh);
    assert.equal(next.opened.ok, true, JSON.stringify(next.opened));
    await logIn(next, { ...hooks, hash: fresh }, undefined, 'New');
    await old.page.evaluate((x) => K.datagram(x), b64(wire.voiceDatagram(200, 1)));
    await until(next.page, () => K.datagrams.length > 0, undefined, 'datagram from the old session');
    assert.equal(await old.page.evaluate(() => K.closed), null);

    hooks.send('kick spam');
    assert.deepEqual(await old.closed(), { code: 4, reason: 'kicked: spam' });
    assert.deepEqual(await next.closed(), { code: 4, reason: 'kicked: spam' });
    for (const p of [old, stale, next]) await p.page.close();
  } finally {
    await hooks.stop();
  }
});

// Last: it stops the shared server.
test('Ctrl+C closes the page with 0 "server stopping"', { skip }, async () => {
  const p = await openPage(server);
  await logIn(p, server);
  await server.stop('SIGINT');
  assert.deepEqual(await p.closed(), { code: 0, reason: 'server stopping' });
  await p.page.close();
  server = null;
});
