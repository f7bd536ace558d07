// Voice and pictures between the page in Chromium and a native client, both
// in one channel of a real korvan-server on loopback: the page's fake microphone
// plays a 440 Hz tone, the native client speaks from a sound card in memory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launch, chromiumMissing } from '../harness/chromium.mjs';
import { startServer, binariesMissing } from '../harness/korvan-server.mjs';
import { serveSite, bridgePage, wasmMissing } from '../harness/bridge-page.mjs';
import { startPeer, peerMissing } from '../harness/native-peer.mjs';
import { toneWav } from '../harness/tone.mjs';

const skip = chromiumMissing() || binariesMissing() || wasmMissing() || peerMissing();

let browser;
let site;
let server;
let link;

before(async () => {
  if (skip) return;
  site = await serveSite();
  const wav = path.join(site.out, 'tone.wav');
  toneWav(wav);
  browser = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    '--autoplay-policy=no-user-gesture-required', `--use-file-for-fake-audio-capture=${wav}`]);
  // With a password newcomers get a role that may send pictures.
  server = await startServer(['--password', 'pw']);
  link = site.link(await server.waitFor(/^Browser link: /));
});

after(async () => {
  await server?.stop();
  await browser?.close();
  await site?.close();
});

// The native client and the page, both in channel 2's end-to-end group.
async function meet() {
  const peer = startPeer(`127.0.0.1:${server.quicPort}`, 'Native', 'pw');
  await peer.seen('view', (v) => v.current === 2 && v.secured);
  const b = await bridgePage(browser, site, {
    // The loudest sample the page hands to its playback worklet.
    init: () => {
      const post = MessagePort.prototype.postMessage;
      window.__peak = 0;
      MessagePort.prototype.postMessage = function (message, transfer) {
        if (message instanceof Float32Array) for (const v of message) window.__peak = Math.max(window.__peak, Math.abs(v));
        return post.call(this, message, transfer);
      };
    },
  });
  await b.send('save_audio', { audio: { mode: 'always' } });
  await b.join(link, 'Gast', 'pw');
  await b.seen('view', { current: 2, secured: true });
  return { peer, b };
}

test('voice goes both ways: the native client hears 440 Hz, and the page plays what the native client says', { skip, timeout: 120000 }, async () => {
  const { peer, b } = await meet();
  try {
    // The page's tone reaches the native speakers at its own pitch.
    const heard = await peer.hear(440);
    assert.ok(heard.rms > 0.01, JSON.stringify(heard));
    assert.ok(Math.abs(heard.peak_hz - 440) <= 10, JSON.stringify(heard));

    assert.ok((await b.page.evaluate(() => window.__peak)) < 0.001, 'silence before the native client talks');
    peer.send('talk');
    await b.page.waitForFunction(() => window.__peak > 0.01, null, { timeout: 60000, polling: 50 });
    const audioErrors = (await b.events()).filter((e) => e.type === 'audio_error');
    assert.deepEqual(audioErrors, []);
    assert.equal(peer.lines.filter((l) => l.startsWith('{"audio_error"')).length, 0, peer.lines.join('\n'));
    assert.deepEqual(b.errors, []);
  } finally {
    await b.page.close();
    await peer.stop();
  }
});

// A PNG drawn in the page, as Base64.
const png = (b, width, height) =>
  b.page.evaluate(([w, h]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext('2d');
    g.fillStyle = '#c33';
    g.fillRect(0, 0, w, h);
    g.fillStyle = '#3c3';
    g.fillRect(0, 0, w / 2, h / 2);
    return canvas.toDataURL('image/png').split(',')[1];
  }, [width, height]);

// The size of a received picture, decoded by the browser.
const pictureSize = (b, { mime, data }) =>
  b.page.evaluate(async ([m, d]) => {
    const bitmap = await createImageBitmap(await (await fetch(`data:${m};base64,${d}`)).blob());
    return [bitmap.width, bitmap.height];
  }, [mime, data]);

test('a picture each way between the page and the native client opens on the other side', { skip, timeout: 120000 }, async () => {
  const { peer, b } = await meet();
  try {
    await b.client({ cmd: 'send_image', data: await png(b, 40, 30) });
    const got = await peer.seen('image', (i) => !i.me);
    assert.equal(got.from, 'Gast');
    assert.deepEqual(await pictureSize(b, got), [40, 30]);
    assert.deepEqual([got.width, got.height], [40, 30], 'the native client tells the size it got');

    peer.send('image ' + (await png(b, 24, 12)));
    const shown = await b.seen('image', { from: 'Native' });
    assert.equal(shown.me, false);
    assert.deepEqual(await pictureSize(b, shown), [24, 12]);
    assert.deepEqual([shown.width, shown.height], [24, 12]);
    assert.equal((await b.events()).filter((e) => e.type === 'notice' && e.kind === 'not_sent').length, 0);
    assert.deepEqual(b.errors, []);
  } finally {
    await b.page.close();
    await peer.stop();
  }
});
