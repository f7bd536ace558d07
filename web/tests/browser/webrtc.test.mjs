// Debian's Chromium as the real WebRTC peer: the page writes the server's
// answer itself with the attested certificate hash, and reaches a real
// korvan-server bound to 0.0.0.0 on its QUIC port over 127.0.0.1, while a
// native client uses the same port. Server and browser run in a
// loopback-only network namespace of the test's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, routePages, chromiumMissing } from '../harness/chromium.mjs';
import { startServer, startHooks, binariesMissing } from '../harness/korvan-server.mjs';
import { rtcPageFiles } from '../harness/webtransport-page.mjs';
import { makeNamespace, namespaceSkip } from '../harness/netns.mjs';
import { openSession, logIn, exchange } from '../harness/session-page.mjs';
import * as wire from '../harness/wire.mjs';

const skip = chromiumMissing() || binariesMissing() || namespaceSkip();
const b64 = (b) => Buffer.from(b).toString('base64');

let ns;
let browser;
let origin;
let server;

before(async () => {
  if (skip) return;
  ns = makeNamespace();
  browser = await launch(['--allow-loopback-in-peer-connection'], { prefix: ns.prefix });
  origin = await routePages(browser.context, rtcPageFiles());
  // Chromium gathers candidates on every interface, loopback among them,
  // only for a page that may use the microphone, as the browser client's may.
  await browser.context.grantPermissions(['microphone'], { origin });
  server = await startServer(['--password', 'pw'], { prefix: ns.prefix, bind: '0.0.0.0' });
});

after(async () => {
  await server?.stop();
  await browser?.close();
  ns?.remove();
});

// One page with the browser client's WebRTC transport to a server's QUIC port.
const openPage = (target, hash = target.rtcHash) =>
  openSession(browser, origin + '/', (page) =>
    page.evaluate(([a, h]) => K.openRtc(a, h), [`127.0.0.1:${target.quicPort}`, b64(hash)]));

test('"c" opens beside a native client on the same port; Hello gets ServerHello; the WebCert attests the hash', { skip }, async () => {
  const [p, native] = await Promise.all([openPage(server), startHooks('native', server.quicPort, { prefix: ns.prefix })]);
  try {
    assert.equal(p.opened.ok, true, JSON.stringify(p.opened));
    assert.equal(native.first.serverHello, '1.6.0');
    const { serverHello } = await logIn(p, server);
    assert.equal(wire.text(serverHello.fields, 3), '1.6.0');
    assert.ok(p.session > 0);
    const cert = p.webCert.fields;
    assert.deepEqual(wire.bytes(cert, 4), server.rtcHash);
    assert.equal(wire.num(cert, 7), server.quicPort);
    assert.ok(wire.webCertHolds(server.key, wire.bytes(cert, 4), cert.get(5)[0], wire.bytes(cert, 6)), 'attestation');
  } finally {
    await native.stop();
  }
  assert.ok(native.lines.includes('{"held":true}'), native.lines.join('\n'));
  await p.page.close();
});

test('blobs of 10 MiB and 1200-byte datagrams go both ways between two WebRTC pages', { skip }, async () => {
  const a = await openPage(server);
  const b = await openPage(server);
  await logIn(a, server, undefined, 'Ann');
  await logIn(b, server, undefined, 'Bob');
  for (const [from, to] of [[a, b], [b, a]]) await exchange(from, to);
  await a.page.close();
  await b.page.close();
});

test("the page's close message and a bare pc.close() give their reasons at the server", { skip }, async () => {
  const cases = [
    [7, 'tab closed', 'closed by peer (7): tab closed'],
    [0, '', 'closed by peer'],
  ];
  for (const [code, reason, want] of cases) {
    const p = await openPage(server);
    await logIn(p, server);
    await p.page.evaluate(([c, r]) => K.close(c, r), [code, reason]);
    const line = await server.waitFor(`connection ended session=${p.session} `);
    assert.ok(line.includes(`reason=${want} browser=true`), line);
    await server.waitFor(`left session=${p.session}`);
    await p.page.close();
  }
});

test('a wrong fingerprint gives no Link; the right one connects after it', { skip }, async () => {
  const wrong = Buffer.from(server.rtcHash);
  wrong[0] ^= 1;
  const before = server.lines.length;
  const bad = await openPage(server, wrong);
  assert.match(String(bad.opened.error), /WebRTC: no answer from the server/);
  await bad.page.close();
  const good = await openPage(server);
  assert.equal(good.opened.ok, true, JSON.stringify(good.opened));
  await logIn(good, server);
  // Only the good page's session came to be.
  assert.deepEqual(server.lines.slice(before).filter((l) => l.includes('logged in session=')).length, 1);
  await good.page.close();
});

test('a kick reaches the page over WebRTC as 4 "kicked: x"', { skip }, async () => {
  const hooks = await startHooks('server', '0.0.0.0', { prefix: ns.prefix });
  try {
    const p = await openPage(hooks);
    assert.equal(p.opened.ok, true, JSON.stringify(p.opened));
    await logIn(p, hooks);
    hooks.send('kick x');
    assert.deepEqual(await p.closed(), { code: 4, reason: 'kicked: x' });
    await p.page.close();
  } finally {
    await hooks.stop();
  }
});

test('an attempt given up stops at once: its peer connection is closed and its wait ends, long before its own limit', { skip }, async () => {
  const page = await browser.newPage();
  try {
    await page.goto(origin + '/');
    const r = await page.evaluate(async () => {
      const stop = new AbortController();
      let pc = null;
      // Nothing answers on port 9: left alone, the attempt would wait 25 s.
      const attempt = window.connectWebRtc('127.0.0.1:9', new Uint8Array(32), { signal: stop.signal, created: (p) => (pc = p) })
        .then(() => 'open', (e) => e.message);
      await new Promise((resolve) => setTimeout(resolve, 300));
      const at = performance.now();
      stop.abort();
      const how = await Promise.race([attempt, new Promise((resolve) => setTimeout(() => resolve('still waiting'), 10000))]);
      return { how, ms: performance.now() - at, signaling: pc.signalingState };
    });
    assert.equal(r.how, 'WebRTC: no answer from the server', JSON.stringify(r));
    assert.equal(r.signaling, 'closed');
    assert.ok(r.ms < 2000, JSON.stringify(r));
  } finally {
    await page.close();
  }
});
