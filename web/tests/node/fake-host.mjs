// A stand-in for the desktop's message channel: records every call and
// answers from a script (cmd -> function of the call giving a reply, or nothing).
export function fakeHost(script = {}) {
  const calls = [];
  const host = {
    calls,
    deliver: (message) => globalThis.__korvan.receive(message),
    postMessage(text) {
      const call = JSON.parse(text);
      calls.push({ text, call });
      const answer = script[call.cmd];
      if (answer) queueMicrotask(() => {
        const reply = answer(call);
        if (reply) host.deliver({ type: 'reply', id: call.id, ...reply });
      });
    },
  };
  return host;
}

let loads = 0;

// Loads the page bridge afresh, as a page reload would.
export async function loadBridge(host) {
  if (host) globalThis.ipc = host;
  else delete globalThis.ipc;
  return import(`../../src/bridge.js?load=${++loads}`);
}

// A whole view for screens to play against.
export { sessionView, PEOPLE } from './fixtures/session-view.mjs';
