// The browser's audio engine: microphone and playout through two worklets,
// Opus through the browser's codecs. All processing between them is the
// session's; every captured frame drives one mic step, and the playback
// worklet asks for each frame it plays.
import { RATE, FRAME, FRAME_US, HEADER, startLevel, encoderConfig, decoderConfig, micConstraints, pickDevice, voiceHeader } from './audio-frames.js';

// Replaced by the build with the worklet's hashed file name.
const WORKLET = /* korvan_audio_worklet */ 'audio-worklet.js';
const FALLBACK_MS = 20;
const START_MS = 3;
const GUARD_MS = 4;

export function audioAvailable(env = globalThis) {
  return typeof env.AudioEncoder === 'function' && typeof env.AudioDecoder === 'function' && typeof env.AudioWorkletNode === 'function';
}

const text = (e) => String(e?.message ?? e);

// hooks {session(), send(datagram), flush(), error(device, detail)}; labels
// null for the system default. `env` holds the browser's audio classes.
export function createAudioEngine(hooks, inputLabel, outputLabel, env = globalThis) {
  // The shortest render call the browser allows: Chromium's "interactive"
  // asks PulseAudio for 12 ms a call where 0 gets one quantum of 2.7 ms.
  const ctx = new env.AudioContext({ sampleRate: RATE, latencyHint: 0 });
  const workletUrl = env.workletUrl ?? new URL('./' + WORKLET, import.meta.url).href;
  let input = inputLabel ?? null;
  let output = outputLabel ?? null;
  let mic = null;
  const streams = [];
  let source = null;
  let capture = null;
  let playback = null;
  let encoder = null;
  let configured = false;
  let saverOn = false;
  const decoders = new Map(); // sender -> {decoder, queue: [{sequence, whispered, arrived} | {end}]}
  let frames = 0;
  let fallback = null;
  let stopped = false;
  let opening = Promise.resolve();

  const release = (stream) => {
    for (const track of stream.getTracks()) track.stop();
  };

  function drain(session) {
    for (;;) {
      const datagram = session.takeDatagram();
      if (!datagram.length) return;
      try {
        hooks.send(datagram);
      } catch {
        // voice is never retried
      }
    }
  }

  function step(frame) {
    const session = hooks.session();
    if (!session) return;
    if (frame && configured) {
      const out = session.mic(frame);
      if (out.length === FRAME) {
        const data = new env.AudioData({ format: 'f32', sampleRate: RATE, numberOfFrames: FRAME, numberOfChannels: 1, timestamp: frames * FRAME_US, data: out });
        encoder.encode(data);
        data.close();
      }
      frames++;
      drain(session);
    }
    hooks.flush();
  }

  // The playback ring asks for a frame when it falls to its level, as a
  // device asks the native client, and a talk's first frame is taken as soon
  // as it is decoded: the frames wait for no capture tick. After a pause the
  // first is taken a moment late, so the frames after it come before they
  // are asked for. While it plays, the ring asks a level ahead: a frame
  // decoded since the last pull is taken at once, else the page waits for it
  // until GUARD_MS before the ring runs dry. Taken sooner, the jitter buffer
  // would play a concealment for a frame still on its way, and every frame
  // after it would wait a frame longer to the end of the talk.
  let wanted = false;
  let idle = true;
  let waiting = null;
  const fresh = new Map(); // sender -> {frames decoded since the last pull, pulls since its last frame}
  function pull() {
    if (!wanted || !playback || waiting !== null || stopped) return;
    const session = hooks.session();
    if (!session) return;
    const play = session.playout();
    if (!play.length) return;
    wanted = false;
    for (const [sender, f] of fresh) {
      if (f.frames > 0) f.frames--;
      else if (++f.missed >= 3) fresh.delete(sender);
    }
    playback.port.postMessage(play, [play.buffer]);
  }
  function later(ms) {
    if (waiting !== null) return;
    waiting = env.setTimeout(() => {
      waiting = null;
      pull();
    }, ms);
  }
  const ready = () => fresh.size > 0 && [...fresh.values()].every((f) => f.frames > 0);
  function now() {
    if (waiting !== null) env.clearTimeout(waiting);
    waiting = null;
    pull();
  }
  function decoded(sender) {
    const f = fresh.get(sender) ?? { frames: 0, missed: 0 };
    f.frames++;
    f.missed = 0;
    fresh.set(sender, f);
    if (!wanted) return;
    if (idle) later(START_MS);
    else if (ready()) now();
  }
  // `left`: the samples a playing ring still holds, -1 from an idle one.
  function asked(left) {
    wanted = true;
    idle = left < 0;
    if (idle) later(START_MS);
    else if (ready()) now();
    else later(Math.max(0, (left * 1000) / RATE - GUARD_MS));
  }

  function configure() {
    encoder.configure(encoderConfig(saverOn));
    configured = true;
  }

  async function deviceId(kind, label) {
    if (!label) return '';
    try {
      return pickDevice(await env.navigator.mediaDevices.enumerateDevices(), kind, label);
    } catch {
      return '';
    }
  }

  const canChooseOutput = () => typeof ctx.setSinkId === 'function';

  async function selectOutput(label) {
    if (!canChooseOutput()) return;
    try {
      const id = await deviceId('audiooutput', label);
      if (stopped) return;
      await ctx.setSinkId(id);
    } catch (e) {
      hooks.error('output', text(e));
    }
  }

  // Openings queue up so that two switches never overlap.
  function openMic() {
    const label = input;
    const run = opening.then(async () => {
      if (stopped) return;
      const id = await deviceId('audioinput', label);
      const stream = await env.navigator.mediaDevices.getUserMedia(micConstraints(id));
      streams.push(stream);
      if (stopped) return release(stream);
      if (mic) release(mic);
      source?.disconnect();
      mic = stream;
      source = ctx.createMediaStreamSource(stream);
      if (!capture) {
        capture = new env.AudioWorkletNode(ctx, 'korvan-capture', { numberOfInputs: 1, numberOfOutputs: 0 });
        capture.port.onmessage = (event) => step(event.data);
      }
      source.connect(capture);
    });
    opening = run.catch(() => {});
    return run;
  }

  // Chromium's Opus decoder numbers its outputs one after another, gaps in
  // the input ignored and some a microsecond off, so its timestamps name no
  // datagram. It does answer in input order: each output takes the oldest
  // entry of its sender's queue, and an end of talk waits there behind the
  // frames sent before it.
  function decoderFor(sender) {
    let entry = decoders.get(sender);
    if (entry && entry.decoder.state !== 'closed') return entry;
    const queue = [];
    const endTalks = () => {
      while (queue[0]?.end) {
        queue.shift();
        hooks.session()?.endTalk(sender);
        fresh.delete(sender);
      }
    };
    const decoder = new env.AudioDecoder({
      output: (data) => {
        const samples = new Float32Array(data.numberOfFrames);
        // One float channel is the same in either layout; others are converted.
        const plain = data.format === 'f32' || data.format === 'f32-planar';
        data.copyTo(samples, plain ? { planeIndex: 0 } : { planeIndex: 0, format: 'f32-planar' });
        data.close();
        const meta = queue.shift();
        const session = hooks.session();
        if (meta && session) session.pushPcm(sender, meta.sequence, samples, meta.whispered, meta.arrived);
        endTalks();
        decoded(sender);
      },
      error: (e) => {
        // A closed decoder takes no more input, and what it still owed is
        // not coming: the sender's next packet starts a new one.
        queue.length = 0;
        hooks.error('output', text(e));
      },
    });
    decoder.configure(decoderConfig());
    entry = { decoder, queue };
    decoders.set(sender, entry);
    return entry;
  }

  return {
    canChooseOutput,
    async start() {
      await ctx.audioWorklet.addModule(workletUrl);
      if (stopped) return;
      playback = new env.AudioWorkletNode(ctx, 'korvan-playback', {
        numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2], processorOptions: { startLevel: startLevel(ctx.baseLatency) },
      });
      playback.port.onmessage = (event) => asked(event.data);
      playback.connect(ctx.destination);
      encoder = new env.AudioEncoder({
        output: (chunk) => {
          const bytes = new Uint8Array(chunk.byteLength);
          chunk.copyTo(bytes);
          const session = hooks.session();
          if (!session) return;
          session.voicePacket(bytes);
          drain(session);
          hooks.flush();
        },
        error: (e) => hooks.error('input', text(e)),
      });
      configure();
      await selectOutput(output);
      if (stopped) return;
      try {
        await openMic();
      } catch (e) {
        if (stopped) return;
        hooks.error('input', text(e));
        fallback = env.setInterval(() => step(null), FALLBACK_MS);
      }
      if (stopped) return;
      if (ctx.state === 'suspended') await ctx.resume().catch(() => {});
    },
    async useDevices(inLabel, outLabel) {
      const nextOut = outLabel ?? null;
      const nextIn = inLabel ?? null;
      const work = [];
      if (nextOut !== output) {
        output = nextOut;
        work.push(selectOutput(output));
      }
      if (nextIn !== input) {
        input = nextIn;
        if (mic) work.push(openMic().catch((e) => hooks.error('input', text(e))));
      }
      await Promise.all(work);
    },
    saver(on) {
      const next = Boolean(on);
      if (next === saverOn) return;
      saverOn = next;
      if (configured && encoder.state !== 'closed') configure();
    },
    receive(datagram) {
      // Stamped on arrival: the jitter buffer's depth is to follow the
      // network's jitter, not the page's ticks or the decoder's pace.
      const arrived = env.performance.now();
      const session = hooks.session();
      if (!session || stopped) return;
      const opened = session.receiveDatagram(datagram);
      const header = voiceHeader(opened);
      if (!header) return;
      if (header.endOfTalk) {
        const entry = decoders.get(header.sender);
        if (entry?.queue.length) entry.queue.push({ end: true });
        else session.endTalk(header.sender);
        fresh.delete(header.sender);
        return;
      }
      const { decoder, queue } = decoderFor(header.sender);
      queue.push({ sequence: header.sequence, whispered: header.whispered, arrived });
      decoder.decode(new env.EncodedAudioChunk({ type: 'key', timestamp: header.sequence * FRAME_US, data: opened.subarray(HEADER) }));
    },
    stop() {
      stopped = true;
      if (fallback !== null) env.clearInterval(fallback);
      if (waiting !== null) env.clearTimeout(waiting);
      fallback = null;
      source?.disconnect();
      for (const stream of streams) release(stream);
      for (const { decoder } of decoders.values()) if (decoder.state !== 'closed') decoder.close();
      if (encoder && encoder.state !== 'closed') encoder.close();
      ctx.close().catch(() => {});
    },
  };
}
