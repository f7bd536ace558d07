// One test page's session from the test's side: the Envelopes it received
// on its control stream, sending frames through it, and the browser login.
import assert from 'node:assert/strict';
import * as wire from './wire.mjs';

const b64 = (b) => Buffer.from(b).toString('base64');

export async function until(page, fn, arg, what, timeout = 30000) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 20 });
  } catch (e) {
    throw new Error(`${what}: ${e.message}`);
  }
}

// A new page at `url` whose `window.K` has just been opened by `open(page)`
// (what K.open or K.openRtc gave).
export async function openSession(browser, url, open) {
  const page = await browser.newPage();
  await page.goto(url);
  const opened = await open(page);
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
export async function logIn(p, target, id = wire.identity(), name = 'Page') {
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

// A datagram from one page reaches the other with the sender's session
// stamped into bytes 2 to 5; a 10 MiB blob arrives whole.
export async function exchange(from, to, { datagram = 1200, blob = 10 * 1024 * 1024 } = {}) {
  await from.page.evaluate((x) => K.datagram(x), b64(wire.voiceDatagram(datagram, 9)));
  await until(to.page, () => K.datagrams.length > 0, undefined, 'datagram');
  const [got] = await to.page.evaluate(() => K.datagrams.splice(0));
  assert.equal(got.size, datagram);
  assert.equal(Buffer.from(got.head, 'base64').readUInt32BE(2), from.session);

  const digest = await from.page.evaluate(([h, n]) => K.blob(h, n), [b64(wire.blobHeader(1, blob)), blob]);
  await until(to.page, () => K.blobs.length > 0, undefined, 'blob', 60000);
  const [got2] = await to.page.evaluate(() => K.blobs.splice(0));
  assert.deepEqual(got2, { size: blob, digest });
}
