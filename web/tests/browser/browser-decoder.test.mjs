// The audio engine's receive path on Chromium's own Opus codecs: talks with
// lost datagrams and an end of talk after each, as a sender's datagrams come,
// against a session that records what the engine hands it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, chromiumMissing, servePage } from '../harness/chromium.mjs';

const skip = chromiumMissing();
const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src');

let browser;
let site;

before(async () => {
  if (skip) return;
  site = await servePage('<!doctype html><title>decoder</title>');
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await site?.close();
});

// In the page: Opus packets from Chromium's encoder, then each talk's
// datagrams handed to the engine, some lost on the way, the decoder left to
// catch up between some of them. Gives what the session got, and what was sent.
async function talks([count, firstSequence]) {
  const { createAudioEngine } = await import('/browser/audio.js');
  const packets = [];
  const encoder = new AudioEncoder({
    output: (chunk) => {
      const bytes = new Uint8Array(chunk.byteLength);
      chunk.copyTo(bytes);
      packets.push(bytes);
    },
    error: (e) => packets.push(String(e)),
  });
  encoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 1, bitrate: 32000, opus: { frameDuration: 20000 } });
  for (let i = 0; i < 200; i++) {
    const data = new Float32Array(960).map((_, k) => 0.3 * Math.sin((2 * Math.PI * 440 * (i * 960 + k)) / 48000));
    encoder.encode(new AudioData({ format: 'f32', sampleRate: 48000, numberOfFrames: 960, numberOfChannels: 1, timestamp: i * 20000, data }));
  }
  await encoder.flush();

  const got = [];
  let clock = 0;
  const session = {
    receiveDatagram: (d) => d,
    pushPcm: (sender, sequence, samples, whispered, arrived) => got.push({ sequence, arrived, n: samples.length }),
    endTalk: () => got.push({ end: true }),
  };
  const env = {
    AudioContext, AudioEncoder, AudioDecoder, AudioData, EncodedAudioChunk, AudioWorkletNode, navigator,
    setInterval: (...a) => setInterval(...a),
    clearInterval: (id) => clearInterval(id),
    performance: { now: () => clock },
  };
  const errors = [];
  const engine = createAudioEngine({ session: () => session, send() {}, flush() {}, error: (d, e) => errors.push(e) }, null, null, env);
  const sent = [];
  let sequence = firstSequence;
  let packet = 0;
  const pause = () => new Promise((resolve) => setTimeout(resolve, 25));
  for (let talk = 0; talk < count; talk++) {
    const frames = 4 + ((talk * 7) % 9);
    for (let i = 0; i < frames; i++) {
      const s = sequence++ & 0xffff;
      clock += 20;
      // Some datagrams never come: one inside every third talk, the first of another.
      if ((talk % 3 === 1 && i === 2) || (talk === 4 && i === 0)) continue;
      engine.receive(Uint8Array.from([0, 0, 0, 9, s >> 8, s & 0xff, 0, ...packets[packet++ % packets.length]]));
      sent.push({ sequence: s, arrived: clock, n: 960 });
      if (talk % 2 === 0) await pause();
    }
    const end = sequence++ & 0xffff;
    clock += 20;
    engine.receive(Uint8Array.of(0, 0, 0, 9, end >> 8, end & 0xff, 0));
    sent.push({ end: true });
    if (talk % 4 === 3) await pause();
  }
  const until = performance.now() + 5000;
  while (got.length < sent.length && performance.now() < until) await pause();
  await pause();
  engine.stop();
  return { got, sent, errors };
}

test('every decoded frame reaches the session under its own sequence number and arrival time, each end of talk after its talk', { skip, timeout: 60000 }, async () => {
  const page = await browser.newPage();
  try {
    // The engine's modules as the source tree has them.
    await page.route(`${site.origin}/browser/*.js`, (route) => route.fulfill({
      contentType: 'text/javascript', body: fs.readFileSync(path.join(src, new URL(route.request().url()).pathname)),
    }));
    await page.goto(site.origin);
    // Ten talks crossing the wrap of the 16-bit sequence numbers.
    const { got, sent, errors } = await page.evaluate(talks, [10, 65480]);
    assert.deepEqual(errors, []);
    assert.ok(sent.filter((s) => !s.end).length > 60);
    const frames = (list) => list.filter((f) => !f.end);
    assert.deepEqual(frames(got), frames(sent), 'the frames, each under its own datagram');
    assert.deepEqual(got, sent, 'each end of talk after the frames sent before it');
  } finally {
    await page.close();
  }
});
