// A client store over the fake host, a fake clock and memory storage.
import { fakeHost, loadBridge } from './fake-host.mjs';
import { fakeClock, memoryStorage, settle } from './fake-clock.mjs';
import { createStore } from '../../src/client/store.js';

const ok = (data = null) => () => ({ ok: true, data });

// Keys and parameters instead of texts, so that tests see what was chosen.
export const keyText = (key, params = {}) => {
  const given = Object.fromEntries(Object.entries(params ?? {}).filter(([, v]) => v !== undefined));
  return Object.keys(given).length > 0 ? `${key} ${JSON.stringify(given)}` : key;
};

// Images are "WxH" texts; the stub codec scales them and names the quality.
export const stubCodec = {
  async decode(mime, data) {
    const m = /^(\d+)x(\d+)$/.exec(data);
    if (!m) throw new Error('not an image');
    return { width: Number(m[1]), height: Number(m[2]) };
  },
  async encode(picture, width, height, quality) {
    return `jpeg:${width}x${height}:${quality}`;
  },
};

export async function storeOver({ script = {}, settings = {}, init = {}, storage = memoryStorage(), isBrowser = false, fetch } = {}) {
  const host = fakeHost({
    init: () => ({
      ok: true,
      data: {
        version: '1.6.0',
        settings: { name: 'Ada', recent: [], audio: { effect_sounds: true }, volumes: {}, language: 'en', ...settings },
        devices: { inputs: [], outputs: [], default_input: null, default_output: null },
        ptt_supported: false,
        host: null,
        connected: false,
        identity: { fingerprint: 'F'.repeat(32), short: 'FFFFFFFFFF' },
        ...init,
      },
    }),
    connect: ok(),
    client: ok(),
    in_call: ok(),
    attention: ok(),
    history_load: ok(null),
    history_save: ok(),
    history_clear: ok(),
    ...script,
  });
  const bridge = await loadBridge(host);
  const clock = fakeClock();
  const played = [];
  const listeners = {};
  const store = createStore({
    request: bridge.request,
    subscribe: bridge.subscribe,
    clock,
    storage,
    sounds: { play: (name) => played.push(name), setEnabled() {} },
    translate: keyText,
    isBrowser,
    codec: stubCodec,
    fetch,
    listAddress: 'http://127.0.0.1:9/list',
    listen: (name, fn) => (listeners[name] = fn),
  });
  await store.start();
  const calls = (cmd) => host.calls.map((c) => c.call).filter((c) => c.cmd === cmd);
  const commands = (cmd) => calls('client').map((c) => c.command).filter((c) => c.cmd === cmd);
  const send = async (event) => {
    host.deliver(event);
    await settle();
  };
  return { host, store, clock, played, storage, listeners, calls, commands, send };
}

export const me = { session: 1, name: 'Ada', fingerprint: 'A'.repeat(32), short: 'AAAAAAAAAA', me: true };
export const bob = { session: 2, name: 'Bob', fingerprint: 'B'.repeat(32), short: 'BBBBBBBBBB', me: false };

// Lobby (1) with Games (5) under it; I am in `current`.
export function viewEvent({ current = 5, games = 'Games', mute = false, deaf = false, myRole = 1, extra = [] } = {}) {
  const channels = [
    { id: 1, name: 'Lobby', parent: 0, min_role: 0, users: current === 1 ? [me, bob] : [] },
    { id: 5, name: games, parent: 1, min_role: 0, users: current === 5 ? [me, bob] : [] },
    ...extra,
  ];
  return { type: 'view', server_name: 'S', current, channels, mute, deaf, my_role: myRole, whisper_channels: [], whisper_sessions: [] };
}

// Connects, logs in and gets a view: the store is then in the call.
export async function inCall(t, { address = '10.0.0.5:33700', server = 'srv-1', view = {} } = {}) {
  t.store.connect(address, '', false, false);
  await settle();
  await t.send({ type: 'logged_in', server });
  await t.send(viewEvent(view));
}
