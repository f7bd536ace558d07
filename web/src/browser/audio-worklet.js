// The audio thread's side: the microphone cut into frames for the page, and
// the page's output frames played.
import { CaptureBuffer, PlaybackQueue } from './audio-frames.js';

class Capture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.frames = new CaptureBuffer();
  }
  process(inputs) {
    const channel = inputs[0]?.[0];
    if (channel) this.frames.push(channel, (frame) => this.port.postMessage(frame, [frame.buffer]));
    return true;
  }
}

class Playback extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.queue = new PlaybackQueue(options?.processorOptions?.startLevel);
    this.asked = false;
    this.port.onmessage = (event) => {
      this.queue.push(event.data);
      this.asked = false;
    };
  }
  process(_inputs, outputs) {
    const out = outputs[0];
    if (!out?.length) return true;
    this.queue.fillBlock(out[0]);
    // One request at a time, with the samples still held; -1 when the ring
    // is idle, between talks.
    if (!this.asked && this.queue.queued <= this.queue.level) {
      this.asked = true;
      this.port.postMessage(this.queue.playing ? this.queue.queued : -1);
    }
    for (let i = 1; i < out.length; i++) out[i].set(out[0]);
    return true;
  }
}

registerProcessor('korvan-capture', Capture);
registerProcessor('korvan-playback', Playback);
