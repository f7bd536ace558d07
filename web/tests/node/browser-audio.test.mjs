import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CaptureBuffer, PlaybackQueue, FRAME, QUANTUM, LEVEL_START, LEVEL_STEP, LEVEL_MAX, LEVEL_SLACK, startLevel, encoderConfig, micConstraints, pickDevice, voiceHeader } from '../../src/browser/audio-frames.js';
import { audioAvailable, createAudioEngine } from '../../src/browser/audio.js';
import { settle } from './fake-clock.mjs';

const ramp = (n, from = 0) => Float32Array.from({ length: n }, (_, i) => from + i);

test('the capture buffer cuts any block size into whole frames in order', () => {
  for (const block of [128, 960, 1000, 2000, 7]) {
    const buffer = new CaptureBuffer();
    const frames = [];
    let at = 0;
    for (let i = 0; i < 20; i++) {
      buffer.push(ramp(block, at), (f) => frames.push(f));
      at += block;
    }
    assert.equal(frames.length, Math.floor((20 * block) / FRAME), `block ${block}`);
    frames.forEach((f, i) => {
      assert.equal(f.length, FRAME);
      assert.equal(f[0], i * FRAME, `block ${block}: frame ${i} starts where the last ended`);
      assert.equal(f[FRAME - 1], i * FRAME + FRAME - 1);
    });
    assert.equal(new Set(frames).size, frames.length, 'each frame is a buffer of its own');
  }
});

// The playback ring on the graph's clock, served as the page serves it:
// `ready` are [sample time, frames] the page has decoded from then on, and it
// answers each of the ring's requests with one of them, `hop` samples after
// both; [time, frames, true] are posted at once, asked for or not. Each
// frame's samples count on from where the last frame ended (1, 2, ...).
// Gives what was heard (0 for silence) per sample.
function render(queue, ready, until, hop = 0) {
  const heard = new Float32Array(until);
  let next = 1;
  const block = new Float32Array(QUANTUM);
  const waiting = [];
  let asked = null; // when the ring asked, as the worklet does after a block
  const post = () => {
    queue.push(ramp(FRAME, next));
    next += FRAME;
    asked = null;
  };
  for (let t = 0, r = 0; t < until; t += QUANTUM) {
    for (; r < ready.length && ready[r][0] <= t; r++) {
      for (let f = 0; f < ready[r][1]; f++) ready[r][2] ? post() : waiting.push(ready[r][0]);
    }
    if (asked !== null && waiting.length && Math.max(asked, waiting[0]) + hop <= t) {
      waiting.shift();
      post();
    }
    queue.fillBlock(block);
    heard.set(block.subarray(0, Math.min(QUANTUM, until - t)), t);
    if (asked === null && queue.queued <= queue.level) asked = t + QUANTUM;
  }
  return heard;
}
// A talk's frames as the page decodes them, one each 960 samples from
// `from`; the first is taken 3 ms (144 samples) after it, as the page does.
const talk = (from, count, held = 1) => Array.from({ length: count }, (_, k) => [k < held ? from + 144 : from + k * FRAME, 1]);
// Where sample v (of the counting above) was heard; -1 when it never was.
const heardAt = (heard, v) => heard.indexOf(v);

test('the playback ring plays a talk\'s first frame at once and every later sample in its turn', () => {
  const cases = [
    // [what, ready, hop]
    ['one frame held, the next ones just in time', talk(1000, 50), 0],
    ['two frames held at the start', talk(1000, 50, 2), 0],
    ['the page answers 2 ms after each request', talk(1000, 50, 2), 96],
  ];
  for (const [what, ready, hop] of cases) {
    const queue = new PlaybackQueue();
    const heard = render(queue, ready, 60 * FRAME, hop);
    const start = Math.ceil((ready[0][0] + hop) / QUANTUM) * QUANTUM;
    assert.equal(heardAt(heard, 1), start, `${what}: the first sample is played in the block it came for`);
    for (let v = 1; v <= 50 * FRAME; v += 317) assert.equal(heardAt(heard, v), start + v - 1, `${what}: sample ${v} in its turn`);
    assert.ok(heard.subarray(start + 50 * FRAME).every((x) => x === 0), `${what}: silence after the talk`);
    assert.equal(queue.underruns, 0, what);
    assert.equal(queue.level, LEVEL_START, `${what}: the end of the talk was no underrun`);
  }
});

test('the playback ring follows a late frame and a stalled page as the native device queue does', () => {
  const late = talk(0, 20);
  late[10] = [10 * FRAME + 600, 1];
  const stalled = [...talk(0, 10), [15 * FRAME, 6, true], ...talk(16 * FRAME, 9).map(([t]) => [t + 144, 1])];
  const cases = [
    // [what, ready, underruns, level after, newest played at most this far behind its post]
    ['a frame 12.5 ms late plays at once, raises the level a step, and nothing is lost', late, 1, LEVEL_START + LEVEL_STEP, null],
    // Dry for longer than a frame is a pause, which raises nothing.
    ['a page stalled for 100 ms: its backlog is let go down to level and a frame, oldest first', stalled, 0, LEVEL_START, LEVEL_START + LEVEL_SLACK],
  ];
  for (const [what, ready, underruns, level, behind] of cases) {
    const queue = new PlaybackQueue();
    const frames = ready.reduce((n, p) => n + p[1], 0);
    const heard = render(queue, ready, (frames + 10) * FRAME);
    assert.equal(queue.underruns, underruns, what);
    assert.equal(queue.level, level, what);
    const last = (frames - 1) * FRAME + 1;
    const lastPost = ready.at(-1)[0];
    if (behind === null) {
      for (let v = 1; v <= frames * FRAME; v += 97) assert.ok(heardAt(heard, v) >= 0, `${what}: sample ${v} is heard`);
      const order = Array.from({ length: frames }, (_, k) => heardAt(heard, k * FRAME + 1));
      assert.deepEqual(order, [...order].sort((a, b) => a - b), `${what}: in order`);
    } else {
      assert.ok(heardAt(heard, last) - lastPost <= behind, `${what}: the last frame ${heardAt(heard, last) - lastPost} samples after its post`);
      assert.ok(heardAt(heard, 10 * FRAME + 1) < 0, `${what}: the oldest of the backlog is let go`);
    }
  }
});

test('a second played clean lowers a raised level a step, never below where it started; the start follows the render call', () => {
  const queue = new PlaybackQueue(startLevel(0.011625));
  assert.equal(queue.level, 768, 'a 12 ms call renders 640 samples at once: one more quantum on that');
  const slow = talk(0, 66);
  slow[5] = [5 * FRAME + 900, 1];
  render(queue, slow, 70 * FRAME);
  assert.equal(queue.underruns, 1);
  assert.equal(queue.level, 768, 'raised a step, and a second later down again');
  const cases = [[0, LEVEL_START], [QUANTUM / 48000, LEVEL_START], [undefined, LEVEL_START], [1, LEVEL_MAX]];
  for (const [base, level] of cases) assert.equal(startLevel(base), level, `base latency ${base}`);
});

test('voice headers: sender, sequence and whisper flag; the header alone is an end of talk', () => {
  const cases = [
    ['seven bytes end a talk', [0, 0, 0, 1, 0, 1, 0], { sender: 1, sequence: 1, whispered: false, endOfTalk: true }],
    ['six bytes are nothing', [0, 0, 0, 1, 0, 1], null],
    ['empty', [], null],
    ['a plain frame', [0, 0, 1, 2, 0x12, 0x34, 0, 9], { sender: 258, sequence: 0x1234, whispered: false, endOfTalk: false }],
    ['the top sender bit', [0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 1, 9], { sender: 0xfffffffe, sequence: 0xffff, whispered: true, endOfTalk: false }],
    ['only 1 whispers', [0, 0, 0, 5, 0, 0, 2, 9], { sender: 5, sequence: 0, whispered: false, endOfTalk: false }],
  ];
  for (const [name, bytes, want] of cases) assert.deepEqual(voiceHeader(Uint8Array.from(bytes)), want, name);
});

test('devices are chosen by label, and the microphone keeps noise suppression off', () => {
  const devices = [
    { kind: 'audiooutput', label: 'Desk', deviceId: 'o1' },
    { kind: 'audioinput', label: 'Desk', deviceId: 'i1' },
    { kind: 'audioinput', label: 'Desk', deviceId: 'i2' },
  ];
  const cases = [
    ['the first of its kind', 'audioinput', 'Desk', 'i1'],
    ['another kind', 'audiooutput', 'Desk', 'o1'],
    ['no match', 'audioinput', 'Headset', ''],
    ['no label', 'audioinput', null, ''],
  ];
  for (const [name, kind, label, want] of cases) assert.equal(pickDevice(devices, kind, label), want, name);
  assert.equal(pickDevice(undefined, 'audioinput', 'Desk'), '');
  assert.deepEqual(micConstraints('i1'), { audio: { channelCount: 1, echoCancellation: true, noiseSuppression: false, autoGainControl: true, deviceId: { exact: 'i1' } } });
  assert.equal(micConstraints('').audio.deviceId, undefined);
});

// The browser's audio classes, recording what the engine does with them.
function fakeBrowser({ devices = [], sink = true, mic } = {}) {
  const log = { configs: [], encoded: [], decoders: [], posted: [], gum: [], released: [], sinks: [], intervals: [], timeouts: [], closed: [], now: 0 };
  class Node {
    constructor(ctx, name, options) {
      this.name = name;
      this.options = options;
      this.port = { postMessage: (m) => log.posted.push(m) };
      if (name === 'korvan-playback') log.playback = this;
    }
    connect() {}
    disconnect() {}
  }
  class Context {
    constructor(options) {
      log.context = options;
      this.state = 'suspended';
      this.baseLatency = 0.011625;
      this.destination = {};
      this.audioWorklet = { addModule: async (url) => (log.worklet = url) };
      if (sink) this.setSinkId = async (id) => log.sinks.push(id);
    }
    createMediaStreamSource(stream) {
      return { stream, connect: (n) => (log.capture = n), disconnect() {} };
    }
    async resume() {
      this.state = 'running';
    }
    async close() {
      log.closed.push('context');
    }
  }
  class Encoder {
    constructor(init) {
      this.init = init;
      this.state = 'unconfigured';
      log.encoder = this;
    }
    configure(c) {
      this.state = 'configured';
      log.configs.push(c);
    }
    encode(data) {
      log.encoded.push(data.init);
    }
    close() {
      this.state = 'closed';
      log.closed.push('encoder');
    }
  }
  class Decoder {
    constructor(init) {
      this.init = init;
      this.state = 'unconfigured';
      this.chunks = [];
      log.decoders.push(this);
    }
    configure() {
      this.state = 'configured';
    }
    decode(chunk) {
      if (this.state !== 'configured') throw new DOMException('Cannot call decode on a closed codec.', 'InvalidStateError');
      this.chunks.push(chunk.init);
    }
    // Outputs for the next n inputs numbered as Chromium numbers them: on from
    // the first input's timestamp, 20 ms each, gaps in the input ignored;
    // `off` moves the k-th output by 1 µs.
    answer(n, off = -1) {
      this.answered ??= 0;
      for (let i = 0; i < n; i++, this.answered++) {
        const timestamp = this.chunks[0].timestamp + this.answered * 20000 + (this.answered === off ? 1 : 0);
        this.init.output({ numberOfFrames: FRAME, timestamp, copyTo: (b) => b.fill(0.1), close() {} });
      }
    }
    fail() {
      this.state = 'closed';
      this.init.error(new DOMException('Decoding error.', 'EncodingError'));
    }
    close() {
      this.state = 'closed';
      log.closed.push('decoder');
    }
  }
  class Wrap {
    constructor(init) {
      this.init = init;
    }
    close() {}
  }
  let streams = 0;
  const env = {
    AudioContext: Context,
    AudioWorkletNode: Node,
    AudioEncoder: Encoder,
    AudioDecoder: Decoder,
    AudioData: Wrap,
    EncodedAudioChunk: Wrap,
    workletUrl: 'worklet.js',
    performance: { now: () => log.now },
    setInterval: (fn, ms) => log.intervals.push({ fn, ms }) - 1,
    setTimeout: (fn, ms) => log.timeouts.push({ fn, ms }) - 1,
    clearTimeout: (id) => (log.timeouts[id].cleared = true),
    clearInterval: (id) => (log.intervals[id].cleared = true),
    navigator: {
      mediaDevices: {
        enumerateDevices: async () => devices,
        getUserMedia: (constraints) => {
          log.gum.push(constraints);
          if (mic) return mic(constraints);
          const id = ++streams;
          return Promise.resolve({ id, getTracks: () => [{ stop: () => log.released.push(id) }] });
        },
      },
    },
  };
  return { env, log };
}

function fakeSession({ micOut = (f) => f } = {}) {
  const s = { datagrams: [], packets: [], pcm: [], mics: 0, playouts: 0 };
  Object.assign(s, {
    mic: (f) => (s.mics++, micOut(f)),
    playout: () => (s.playouts++, s.silent ? new Float32Array() : new Float32Array(FRAME).fill(0.5)),
    voicePacket: (b) => s.packets.push([...b]),
    takeDatagram: () => s.datagrams.shift() ?? new Uint8Array(),
    receiveDatagram: (d) => d,
    pushPcm: (sender, sequence, samples, whispered, arrived) => s.pcm.push({ sender, sequence, n: samples.length, whispered, arrived }),
    endTalk: (sender) => s.pcm.push({ sender, end: true }),
  });
  return s;
}

function engineWith(options = {}, labels = [null, null]) {
  const { env, log } = fakeBrowser(options);
  const session = fakeSession(options);
  const sent = [];
  const errors = [];
  let flushes = 0;
  const hooks = {
    session: () => session,
    send: (d) => sent.push([...d]),
    flush: () => flushes++,
    error: (device, detail) => errors.push([device, detail]),
  };
  const engine = createAudioEngine(hooks, labels[0], labels[1], env);
  return { engine, env, log, session, sent, errors, flushes: () => flushes };
}

test('audio needs an encoder, a decoder and worklets', () => {
  const all = { AudioEncoder: class {}, AudioDecoder: class {}, AudioWorkletNode: class {} };
  assert.equal(audioAvailable(all), true);
  for (const missing of Object.keys(all)) assert.equal(audioAvailable({ ...all, [missing]: undefined }), false, missing);
});

test('each captured frame is one mic step and one encoded frame on the frame clock', async () => {
  let n = 0;
  const s = engineWith({ micOut: (f) => (n++ === 1 ? new Float32Array() : f) });
  await s.engine.start();
  assert.deepEqual(s.log.context, { sampleRate: 48000, latencyHint: 0 });
  assert.deepEqual(s.log.playback.options.processorOptions, { startLevel: 768 }, 'the ring starts where the render call asks');
  assert.equal(s.log.worklet, 'worklet.js');
  assert.ok(s.log.capture, 'the microphone feeds the capture node');
  s.session.datagrams.push(Uint8Array.of(1), Uint8Array.of(2));
  for (let i = 0; i < 3; i++) s.log.capture.port.onmessage({ data: ramp(FRAME) });
  assert.deepEqual(s.log.encoded.map((d) => d.timestamp), [0, 40000], 'a frame the session keeps still counts');
  assert.deepEqual(s.log.encoded[0], { format: 'f32', sampleRate: 48000, numberOfFrames: FRAME, numberOfChannels: 1, timestamp: 0, data: s.log.encoded[0].data });
  assert.deepEqual(s.sent, [[1], [2]], 'the datagram queue is drained');
  assert.equal(s.log.posted.length, 0, 'the playback ring takes its frames when it asks');
  assert.equal(s.flushes(), 3);
  s.session.datagrams.push(Uint8Array.of(3));
  s.log.encoder.init.output({ byteLength: 2, copyTo: (b) => b.set([9, 8]) });
  assert.deepEqual(s.session.packets, [[9, 8]]);
  assert.deepEqual(s.sent.at(-1), [3], 'an encoded packet drains the queue');
  assert.equal(s.flushes(), 4);
});

test('the playback ring pulls its frames: at once while it plays, a moment after a talk\'s first frame is decoded', async () => {
  const s = engineWith();
  await s.engine.start();
  const ask = (idle) => s.log.playback.port.onmessage({ data: idle ? -1 : 400 });
  const frame = (seq) => {
    s.engine.receive(Uint8Array.of(0, 0, 0, 7, 0, seq, 0, 0xaa));
    s.log.decoders[0].answer(1);
  };
  s.session.silent = true;
  ask(true);
  assert.equal(s.log.timeouts.length, 1, 'an idle ring is served a moment later');
  s.log.timeouts[0].fn();
  assert.equal(s.log.posted.length, 0, 'nothing to play between talks');
  s.session.silent = false;
  frame(1);
  assert.equal(s.log.posted.length, 0);
  assert.deepEqual(s.log.timeouts.map((t) => t.ms), [3, 3], 'the first frame of a talk is taken 3 ms after it is decoded');
  s.log.timeouts[1].fn();
  assert.equal(s.log.posted.length, 1);
  frame(2);
  assert.equal(s.log.posted.length, 1, 'no frame the ring did not ask for');
  ask(false);
  assert.equal(s.log.posted.length, 2, 'a playing ring is served at once');
  assert.equal(s.log.timeouts.length, 2);
  s.session.silent = true;
  ask(false);
  s.session.silent = false;
  frame(3);
  assert.equal(s.log.posted.length, 3, 'a ring left waiting gets the next frame decoded');
  ask(true);
  s.engine.stop();
  assert.equal(s.log.timeouts.at(-1).cleared, true);
});

test('a playing ring that asks before the next frame is decoded waits for it, until shortly before it runs dry', async () => {
  const s = engineWith();
  await s.engine.start();
  const ask = (left) => s.log.playback.port.onmessage({ data: left });
  const decoders = {};
  const frame = (sender, seq) => {
    s.engine.receive(Uint8Array.of(0, 0, 0, sender, 0, seq, 0, 0xaa));
    decoders[sender] ??= s.log.decoders.at(-1);
    decoders[sender].answer(1);
  };
  const posted = () => s.log.posted.length;
  ask(-1);
  frame(7, 1);
  s.log.timeouts.at(-1).fn();
  assert.equal(posted(), 1, 'the talk has begun');
  const steps = [
    // [what, step, frames posted after it, the wait it left (ms) or null]
    ['asked with 10 ms held and no new frame: the page waits up to 4 ms before the ring runs dry', () => ask(480), 1, 6],
    ['the frame decoded meanwhile is taken at once', () => frame(7, 2), 2, null],
    ['a frame decoded before the ask is taken with it', () => (frame(7, 3), ask(480)), 3, null],
    ['asked with 3 ms held: no wait left', () => ask(144), 3, 0],
    ['at the wait\'s end the session plays what it has', () => s.log.timeouts.at(-1).fn(), 4, null],
    ['a second talker: one frame of each is waited for', () => (frame(9, 1), frame(7, 5), ask(480)), 5, null],
    ['the first talker\'s frame alone leaves a wait', () => (frame(7, 6), ask(480)), 5, 6],
    ['and the second\'s ends it', () => frame(9, 2), 6, null],
    ['an end of talk takes its talker out of the wait', () => (s.engine.receive(Uint8Array.of(0, 0, 0, 9, 0, 3, 0)), frame(7, 7), ask(480)), 7, null],
  ];
  for (const [what, step, count, wait] of steps) {
    const timers = s.log.timeouts.length;
    step();
    assert.equal(posted(), count, what);
    if (wait === null) continue;
    assert.equal(s.log.timeouts.length, timers + 1, `${what}: a wait`);
    assert.equal(s.log.timeouts.at(-1).ms, wait, what);
  }
  s.engine.stop();
});

test('the saver switches a configured encoder between 32 and 12 kbit/s once per change', async () => {
  const s = engineWith();
  s.engine.saver(true);
  assert.equal(s.log.configs.length, 0, 'no encoder yet');
  await s.engine.start();
  const steps = [
    [null, 12000, 25],
    [true, null],
    [false, 32000, 10],
    [false, null],
  ];
  for (const [on, bitrate, loss] of steps) {
    const before = s.log.configs.length;
    if (on !== null) s.engine.saver(on);
    if (bitrate === null) {
      assert.equal(s.log.configs.length, before, `saver ${on} again changes nothing`);
      continue;
    }
    const c = s.log.configs.at(-1);
    assert.equal(c.bitrate, bitrate);
    assert.equal(c.opus.packetlossperc, loss);
    assert.deepEqual(c.opus, { ...c.opus, frameDuration: 20000, useinbandfec: true, complexity: 9 });
  }
  assert.deepEqual(encoderConfig(false), { codec: 'opus', sampleRate: 48000, numberOfChannels: 1, bitrate: 32000, opus: { frameDuration: 20000, useinbandfec: true, complexity: 9, packetlossperc: 10 } });
});

test('a refused microphone is an input error; the session is pumped on the 20 ms timer and voice is still heard', async () => {
  const s = engineWith({ mic: () => Promise.reject(new Error('Permission denied')) });
  await s.engine.start();
  assert.deepEqual(s.errors, [['input', 'Permission denied']]);
  assert.equal(s.log.intervals.length, 1);
  assert.equal(s.log.intervals[0].ms, 20);
  s.log.intervals[0].fn();
  assert.equal(s.session.mics, 0, 'no microphone step without a frame');
  assert.equal(s.flushes(), 1);
  s.log.playback.port.onmessage({ data: 0 });
  s.log.timeouts.at(-1).fn();
  assert.equal(s.log.posted.length, 1, 'the playback ring still gets its frames');
  // Each datagram arrives 20 ms after the last; the decoder answers later, all at once.
  for (const [sender, seq, flag] of [[7, 3, 0], [7, 4, 1], [9, 3, 0]]) {
    s.log.now += 20;
    s.engine.receive(Uint8Array.of(0, 0, 0, sender, 0, seq, flag, 0xaa, 0xbb));
  }
  s.log.now += 50;
  s.engine.receive(Uint8Array.of(0, 0, 0, 7, 0, 5, 0));
  assert.equal(s.log.decoders.length, 2, 'one decoder per sender');
  const [first] = s.log.decoders;
  assert.deepEqual(first.chunks.map((c) => [c.type, c.timestamp, [...c.data]]), [['key', 60000, [0xaa, 0xbb]], ['key', 80000, [0xaa, 0xbb]]]);
  first.answer(2);
  assert.deepEqual(s.session.pcm, [
    { sender: 7, sequence: 3, n: FRAME, whispered: false, arrived: 20 },
    { sender: 7, sequence: 4, n: FRAME, whispered: true, arrived: 40 },
    { sender: 7, end: true },
  ], 'each decoded frame once, with its own sequence, flag and arrival time, then the end of talk');
  s.engine.stop();
  assert.equal(s.log.intervals[0].cleared, true);
  assert.deepEqual(s.log.closed, ['decoder', 'decoder', 'encoder', 'context']);
});

// Talks as a sender's datagrams come: 'v' voice, 'e' its end of talk, 'x' a
// datagram lost on the way; each has the next sequence number. A digit lets
// the decoder answer that many of its inputs.
test('decoded frames take their own datagram\'s sequence and arrival time, and an end of talk its place, however the decoder numbers them', async () => {
  const cases = [
    ['the decoder answering each frame at once', 'v1v1v1e v1v1x v1e v1v1e', -1],
    ['the decoder behind by a whole talk', 'vvve vvxve 7 vvxxve 4', -1],
    ['ends of talk queued two deep behind the frames', 'vve vve 4 vve 2', -1],
    ['one output a microsecond off', 'vvve vvve vvve 9', 4],
    ['a sender starting high and wrapping', 'vvv 3 e vv 2', -1, 65534],
  ];
  for (const [name, script, off, from = 100] of cases) {
    const s = engineWith();
    await s.engine.start();
    let seq = from;
    const want = [];
    for (const c of script.replaceAll(' ', '')) {
      if (/[0-9]/.test(c)) {
        s.log.decoders[0].answer(Number(c), off);
        continue;
      }
      s.log.now += 20;
      const sequence = seq++ & 0xffff;
      if (c === 'x') continue;
      const header = [0, 0, 0, 7, sequence >> 8, sequence & 0xff, 0];
      s.engine.receive(Uint8Array.from(c === 'e' ? header : [...header, 0xaa]));
      want.push(c === 'e' ? { sender: 7, end: true } : { sender: 7, sequence, n: FRAME, whispered: false, arrived: s.log.now });
    }
    assert.deepEqual(s.session.pcm, want, name);
    assert.equal(s.log.decoders.length, 1, name);
  }
});

test('a decoder that fails closes no one\'s voice: the next packet gets a new one, and the end of talk is not kept waiting', async () => {
  const s = engineWith();
  await s.engine.start();
  const at = (seq, end) => Uint8Array.from([0, 0, 0, 7, 0, seq, 0, ...(end ? [] : [0xaa])]);
  s.engine.receive(at(1));
  s.engine.receive(at(2));
  s.log.decoders[0].fail();
  assert.deepEqual(s.errors, [['output', 'Decoding error.']]);
  s.engine.receive(at(3, true));
  assert.deepEqual(s.session.pcm, [{ sender: 7, end: true }], 'frames the failed decoder owed are not waited for');
  s.engine.receive(at(4));
  assert.equal(s.log.decoders.length, 2);
  s.log.decoders[1].answer(1);
  assert.deepEqual(s.session.pcm.at(-1), { sender: 7, sequence: 4, n: FRAME, whispered: false, arrived: 0 });
  s.engine.stop();
});

test('output devices: chosen by label where the context can, silently nothing where it cannot', async () => {
  const devices = [{ kind: 'audiooutput', label: 'Headset', deviceId: 'h' }];
  const can = engineWith({ devices }, [null, 'Headset']);
  await can.engine.start();
  await can.engine.useDevices(null, 'Gone');
  await can.engine.useDevices(null, 'Gone');
  assert.deepEqual(can.log.sinks, ['h', ''], 'an unknown label is the default; an unchanged one selects nothing');
  const cannot = engineWith({ devices, sink: false }, [null, 'Headset']);
  await cannot.engine.start();
  await cannot.engine.useDevices(null, 'Other');
  assert.deepEqual(cannot.errors, []);
  assert.equal(cannot.engine.canChooseOutput(), false);
});

test('two quick input switches open the microphone one after the other and release the first', async () => {
  const grants = [];
  const s = engineWith({
    devices: [{ kind: 'audioinput', label: 'A', deviceId: 'a' }, { kind: 'audioinput', label: 'B', deviceId: 'b' }],
    mic: () => new Promise((resolve) => grants.push(resolve)),
  });
  const started = s.engine.start();
  await settle();
  const stream = (id) => ({ id, getTracks: () => [{ stop: () => s.log.released.push(id) }] });
  grants[0](stream(1));
  await started;
  const first = s.engine.useDevices('A', null);
  const second = s.engine.useDevices('B', null);
  await settle();
  assert.equal(grants.length, 2, 'the second opening waits for the first');
  grants[1](stream(2));
  await first;
  await settle();
  assert.equal(grants.length, 3);
  assert.deepEqual(s.log.released, [1]);
  grants[2](stream(3));
  await second;
  assert.deepEqual(s.log.gum.map((c) => c.audio.deviceId?.exact ?? ''), ['', 'a', 'b']);
  assert.deepEqual(s.log.released, [1, 2]);
  assert.equal(s.log.capture.name, 'korvan-capture');
});

test('a microphone granted after stop is released at once', async () => {
  const grants = [];
  const s = engineWith({ mic: () => new Promise((resolve) => grants.push(resolve)) });
  const started = s.engine.start();
  await settle();
  s.engine.stop();
  grants[0]({ getTracks: () => [{ stop: () => s.log.released.push('late') }] });
  await started;
  assert.deepEqual(s.log.released, ['late']);
  assert.equal(s.log.capture, undefined, 'nothing is connected');
  assert.deepEqual(s.errors, []);
});
