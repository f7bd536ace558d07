// The page's one bridge: every view imports request and subscribe from here.
import { createBridge } from './bridge-core.js';

let send = () => {};
const bridge = createBridge((text) => send(text));

export const request = bridge.request;
export const subscribe = bridge.subscribe;
export const receive = bridge.receive;

const root = globalThis;
root.__korvan = { receive };

const host = root.ipc;
export const isBrowser = !(host && typeof host.postMessage === 'function');

if (!isBrowser) {
  send = (text) => host.postMessage(text);
} else {
  // Top-level await: no importer runs before the transport is in place.
  const browser = await import('./browser/bridge.js');
  send = browser.install(receive);
}
