// The audio engine's rules that need no browser: frame sizes, the worklets'
// buffers, the codec settings, device choice and the voice header.

export const RATE = 48000;
export const FRAME = 960; // 20 ms
export const FRAME_US = 20000;
export const HEADER = 7; // sender u32, sequence u16, whispered u8

// Cuts the capture worklet's blocks into whole frames.
export class CaptureBuffer {
  constructor() {
    this.buffer = new Float32Array(FRAME);
    this.fill = 0;
  }
  // Calls post(frame) for every frame filled; the frame is the caller's to keep.
  push(samples, post) {
    let at = 0;
    while (at < samples.length) {
      const n = Math.min(FRAME - this.fill, samples.length - at);
      this.buffer.set(samples.subarray(at, at + n), this.fill);
      this.fill += n;
      at += n;
      if (this.fill === FRAME) {
        post(this.buffer);
        this.buffer = new Float32Array(FRAME);
        this.fill = 0;
      }
    }
  }
}

// The playback worklet's ring keeps the native client's device queue rules:
// a level of samples it wants ahead of the device, raised a step by each
// frame that came late and lowered a step after each second played clean,
// and nothing kept beyond level + one frame, oldest let go first, so that a
// stalled page never leaves delay behind for the rest of the call. A talk's
// first frame plays at once: the jitter buffer holds the talk's margin, and
// silence put before it would stay as delay to the end of the talk.
export const LEVEL_START = 480; // 10 ms
export const LEVEL_STEP = 240; // 5 ms
export const LEVEL_MAX = 1920; // 40 ms
export const LEVEL_SLACK = FRAME;
export const CLEAN_STRETCH = RATE; // 1 s
export const QUANTUM = 128; // samples per render call of the graph

// The level a ring starts at for a context whose device asks for
// `baseLatency` seconds a call: the graph renders that much in one go, before
// the page can answer the ring's request.
export function startLevel(baseLatency) {
  const call = Math.ceil(((Number(baseLatency) || 0) * RATE) / QUANTUM) * QUANTUM;
  return Math.min(LEVEL_MAX, Math.max(LEVEL_START, call + QUANTUM));
}

export class PlaybackQueue {
  constructor(start = LEVEL_START) {
    this.start = start;
    this.level = start;
    this.frames = [];
    this.at = 0; // played of frames[0]
    this.queued = 0; // unplayed samples
    this.playing = false;
    this.dry = -1; // samples rendered since the ring ran dry while playing; -1 when it did not
    this.clean = 0;
    this.underruns = 0;
  }
  push(frame) {
    // Dry for less than a frame: this one was late, not the start of a
    // talk. Played at once, the time it was late is the margin from now on.
    if (this.dry >= 0 && this.dry < FRAME) {
      this.level = Math.min(this.level + LEVEL_STEP, LEVEL_MAX);
      this.underruns++;
    }
    if (!this.playing) this.clean = 0;
    this.dry = -1;
    this.playing = true;
    this.frames.push(frame);
    this.queued += frame.length;
    this.trim(this.queued - (this.level + LEVEL_SLACK));
  }
  trim(n) {
    while (n > 0 && this.frames.length) {
      const take = Math.min(n, this.frames[0].length - this.at);
      this.at += take;
      this.queued -= take;
      n -= take;
      if (this.at >= this.frames[0].length) {
        this.frames.shift();
        this.at = 0;
      }
    }
  }
  // Fills `out` from the ring, silence where none is left.
  fillBlock(out) {
    let i = 0;
    if (this.playing) {
      while (i < out.length && this.frames.length) {
        const frame = this.frames[0];
        const n = Math.min(out.length - i, frame.length - this.at);
        out.set(frame.subarray(this.at, this.at + n), i);
        i += n;
        this.at += n;
        if (this.at >= frame.length) {
          this.frames.shift();
          this.at = 0;
        }
      }
      this.queued -= i;
      if (i < out.length) {
        this.playing = false;
        this.dry = out.length - i;
        this.queued = 0;
      } else if ((this.clean += out.length) >= CLEAN_STRETCH) {
        this.clean = 0;
        this.level = Math.max(this.level - LEVEL_STEP, this.start);
      }
    } else if (this.dry >= 0) {
      this.dry += out.length;
    }
    out.fill(0, i);
  }
}

export function encoderConfig(saver) {
  return {
    codec: 'opus',
    sampleRate: RATE,
    numberOfChannels: 1,
    bitrate: saver ? 12000 : 32000,
    opus: { frameDuration: FRAME_US, useinbandfec: true, complexity: 9, packetlossperc: saver ? 25 : 10 },
  };
}

export const decoderConfig = () => ({ codec: 'opus', sampleRate: RATE, numberOfChannels: 1 });

// Noise suppression stays off: the session does its own.
export function micConstraints(deviceId) {
  const audio = { channelCount: 1, echoCancellation: true, noiseSuppression: false, autoGainControl: true };
  if (deviceId) audio.deviceId = { exact: deviceId };
  return { audio };
}

// The first device of `kind` whose label is `label`; '' (the default) otherwise.
export function pickDevice(devices, kind, label) {
  if (!label || !Array.isArray(devices)) return '';
  return devices.find((d) => d.kind === kind && d.label === label)?.deviceId ?? '';
}

// An opened voice datagram: its header, with endOfTalk when it carries only
// the header; null when it is no voice.
export function voiceHeader(bytes) {
  if (!bytes || bytes.length < HEADER) return null;
  const sender = ((bytes[0] << 24) >>> 0) + (bytes[1] << 16) + (bytes[2] << 8) + bytes[3];
  return { sender, sequence: (bytes[4] << 8) | bytes[5], whispered: bytes[6] === 1, endOfTalk: bytes.length === HEADER };
}
