// The audio engine's rules that need no browser: frame sizes, the worklets'
// buffers, the codec settings, device choice and the voice header.

export const RATE = 48000;
export const FRAME = 960; // 20 ms
export const FRAME_US = 20000;
export const PLAYBACK_MAX = 10; // 200 ms: playback never lags further behind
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

// The playback worklet's frames; a frame beyond the bound is dropped.
export class PlaybackQueue {
  constructor() {
    this.frames = [];
    this.current = null;
    this.at = 0;
  }
  push(frame) {
    if (this.frames.length >= PLAYBACK_MAX) return false;
    this.frames.push(frame);
    return true;
  }
  // Fills `out` from the frames, silence where none is left.
  fillBlock(out) {
    let i = 0;
    while (i < out.length) {
      if (!this.current || this.at >= this.current.length) {
        this.current = this.frames.shift() ?? null;
        this.at = 0;
        if (!this.current) break;
      }
      const n = Math.min(out.length - i, this.current.length - this.at);
      out.set(this.current.subarray(this.at, this.at + n), i);
      i += n;
      this.at += n;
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
