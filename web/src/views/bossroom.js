// The Boss Room: the console that manages the server on this PC or a saved
// remote one.
import { request } from '../bridge.js';
import { sounds } from '../sounds.js';
import { bossRoom } from '../boss/frame.js';

const clock = {
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (id) => clearTimeout(id),
};

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function mount(root) {
  const room = bossRoom({ request, clock, storage: storage(), sounds: sounds() });
  root.appendChild(room.node);
}
