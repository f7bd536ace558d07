// Debian's Chromium as the real peer of the browser endpoint: a page from
// http://127.0.0.1 opens WebTransport to a real korvan-server on loopback,
// pinning the certificate by hash, and logs in as a browser does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { launch, servePage, chromiumMissing } from '../harness/chromium.mjs';
import { startServer, startHooks, binariesMissing } from '../harness/korvan-server.mjs';
import { PAGE_HTML } from '../harness/webtransport-page.mjs';
import * as wire from '../harness/wire.mjs';

const skip = chromiumMissing() || binariesMissing();
const MiB = 1024 * 1024;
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

async function until(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, arg, { timeout: 30000, polling: 20 });
  } catch (e) {
    throw new Error(`${what}: ${e.message}`);
  }
}

// One page with one WebTransport session and the Envelopes it has received.
async function openPage(target, hash = target.hash) {
  const page = await browser.newPage();
  await page.goto(site.origin + '/');
  const opened = await page.evaluate(([port, h]) => K.open(port, h), [target.webPort, b64(hash)]);
  const frames = new wire.FrameReader();
  const p = {
    page,
    opened,
    seen: [],
    async collect() {
      for (const chunk of await page.evaluate(() => K.takeControl())) p.seen.push(...frames.push(Buffer.from(chunk, 'base64')));
      return p.seen;
    },
    async next(body) {
      for (const start = Date.now(); Date.now() - start < 30000; ) {
        const hit = (await p.collect()).find((e) => e.body === body || e.body === wire.BODY.error);
        if (hit) {
          p.seen.splice(p.seen.indexOf(hit), 1);
          return hit;
        }
        await new Promise((r) => setTimeout(r, 20));
      }
      throw new Error(`no body ${body}; seen ${p.seen.map((e) => e.body)}`);
    },
    send: (bytes) => page.evaluate((d) => K.send(d), b64(bytes)),
    closed: async () => {
      await until(page, () => K.closed !== null, undefined, 'closed');
      return page.evaluate(() => K.closed);
    },
  };
  return p;
}

// Hello, ServerHello, Auth with the browser binding; gives the AuthResult's session.
async function logIn(p, target, id = wire.identity(), name = 'Page') {
  await p.send(wire.hello(1));
  const sh = await p.next(wire.BODY.serverHello);
  assert.equal(sh.body, wire.BODY.serverHello, 'ServerHello');
  assert.equal(sh.requestId, 1);
  const challenge = wire.bytes(sh.fields, 4);
  assert.equal(challenge.length, 32);
  await p.send(wire.auth(2, id, challenge, wire.webBinding(target.key), name, 'pw'));
  const result = await p.next(wire.BODY.authResult);
  if (result.body !== wire.BODY.authResult) assert.fail(`login refused: ${wire.num(result.fields, 1)} ${wire.text(result.fields, 2)}`);
  p.session = wire.num(result.fields, 1);
  p.webCert = await p.next(wire.BODY.webCert);
  await p.next(wire.BODY.channelTree);
  return { id, serverHello: sh };
}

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
  for (const [from, to] of [[a, b], [b, a]]) {
    const d = wire.voiceDatagram(1200, 9);
    await from.page.evaluate((x) => K.datagram(x), b64(d));
    await until(to.page, () => K.datagrams.length > 0, undefined, 'datagram');
    const [got] = await to.page.evaluate(() => K.datagrams.splice(0));
    assert.equal(got.size, 1200);
    // The server stamps the sender's session into bytes 2 to 5.
    assert.equal(Buffer.from(got.head, 'base64').readUInt32BE(2), from.session);

    const digest = await from.page.evaluate(([h, n]) => K.blob(h, n), [b64(wire.blobHeader(1, 10 * MiB)), 10 * MiB]);
    await until(to.page, () => K.blobs.length > 0, undefined, 'blob');
    const [blob] = await to.page.evaluate(() => K.blobs.splice(0));
    assert.deepEqual(blob, { size: 10 * MiB, digest });
  }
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
