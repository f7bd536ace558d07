// The Boss Room: the console that manages the server on this PC or a saved
// remote one.
import { request } from '../bridge.js';
import { sounds } from '../sounds.js';
import { bossRoom } from '../boss/frame.js';
import { realClock as clock, localStore } from '../runtime.js';

export function mount(root) {
  const room = bossRoom({ request, clock, storage: localStore(), sounds: sounds() });
  root.appendChild(room.node);
}
