// The page's calls answered inside a plain browser: settings, pins, recent
// servers and chat history live in the browser's own storage (secrets under
// a wrap key that never leaves it), and the connection does the rest.

import { sitePages } from '../site.js';
import { parseInvite, withoutInvite } from './links.js';
import { loadPageModule } from '../websession.js';
import { listAddress } from '../list-address.js';
import { createConnection } from './connection.js';
import { createBroker } from './broker.js';
import { connectWebRtc, connectThroughRelay } from './rtc.js';
import { audioAvailable, createAudioEngine } from './audio.js';
import { realClock } from '../runtime.js';

export const SETTINGS_KEY = 'korvan.settings';
export const KNOWN_KEY = 'korvan.known';
export const DIRECT_KEY = 'korvan.direct';
const RECENT_MAX = 10;
const HISTORY = 'history:';

export const DEFAULT_AUDIO = Object.freeze({
  input: null,
  output: null,
  mode: 'voice',
  threshold_db: -45,
  ptt_key: 0,
  ptt_label: '',
  whisper_key: 0,
  whisper_label: '',
  mute_keys: [],
  mute_label: '',
  deaf_keys: [],
  deaf_label: '',
  noise_suppression: true,
  input_gain: 1,
  output_volume: 1,
  effect_sounds: false,
  saver: 'auto',
});

function defaultSettings() {
  return {
    name: '',
    audio: { ...DEFAULT_AUDIO },
    volumes: {},
    recent: [],
    host: { name: 'Korvan', channels: [], port: 33700, open_router: false, hostname: '' },
    language: '',
  };
}

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Stored members replace the defaults' members whole; unreadable storage
// gives the defaults.
export function readKey(storage, key, defaults) {
  try {
    const stored = JSON.parse(storage.getItem(key));
    return isRecord(stored) ? { ...defaults, ...stored } : { ...defaults };
  } catch {
    return { ...defaults };
  }
}

export function writeKey(storage, key, value) {
  try {
    storage.setItem(key, JSON.stringify(value));
  } catch {
    // full or forbidden storage: the page goes on with what it has in memory
  }
}

export function loadSettings(storage) {
  const settings = readKey(storage, SETTINGS_KEY, defaultSettings());
  settings.audio = { ...DEFAULT_AUDIO, ...(isRecord(settings.audio) ? settings.audio : {}) };
  return settings;
}

// The recent list after a login to `address` (already without its invite).
export function withRecent(recent, address, serverName) {
  const rest = (Array.isArray(recent) ? recent : []).filter((r) => r?.address !== address);
  return [{ address, server_name: serverName, has_password: false }, ...rest].slice(0, RECENT_MAX);
}

// Calls that only the desktop program can carry out.
const DESKTOP_ONLY = new Set([
  'attention', 'paste_image', 'set_password', 'host_start', 'host_stop', 'host_port', 'service_server',
  'open_boss_room', 'host_password', 'server_list', 'host_reach', 'party_count', 'update_status',
  'update_now', 'update_settings', 'in_call', 'problem_preview', 'problem_send',
]);
const NOTHING_TO_DO = new Set(['show_export', 'test', 'check_update', 'lan_scan']);

function isWebAddress(url) {
  return /^https?:/i.test(String(url ?? '').trim());
}

// The history store: `db` {get, add, put, delete, keys} over the "keys"
// store; `subtle` as crypto.subtle.
export function secretStore(db, subtle, random) {
  const IDENTITY = 'identity';
  async function wrapKey() {
    const wrap = await db.get('wrap');
    if (wrap) return wrap;
    if (await db.get(IDENTITY)) {
      throw new Error('Your Korvan identity in this browser cannot be read right now; it was kept, not replaced. Close other Korvan tabs and reload the page.');
    }
    const made = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    try {
      await db.add('wrap', made);
      return made;
    } catch (e) {
      // Another tab added its key first: that one seals everything.
      const winner = await db.get('wrap');
      if (!winner) throw e;
      return winner;
    }
  }
  async function seal(bytes) {
    const iv = random(new Uint8Array(12));
    return { iv, data: new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv }, await wrapKey(), bytes)) };
  }
  async function open(record) {
    return new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv: record.iv }, await wrapKey(), record.data));
  }
  async function addIdentity(secret) {
    await db.add(IDENTITY, await seal(secret));
  }
  // The identity secret, made on first use. Another tab may make one at the
  // same moment: the add then fails and that tab's identity is the one.
  async function loadIdentity() {
    const stored = await db.get(IDENTITY);
    if (stored) return open(stored);
    const secret = random(new Uint8Array(32));
    try {
      await addIdentity(secret);
      return secret;
    } catch (e) {
      const winner = await db.get(IDENTITY);
      if (!winner) throw e;
      return open(winner);
    }
  }
  return {
    loadIdentity,
    // Keeps the current identity under "identity-previous-" and the time.
    async replaceIdentity(secret, nowMs) {
      const current = await loadIdentity();
      await db.put('identity-previous-' + nowMs, await seal(current));
      await db.put(IDENTITY, await seal(secret));
    },
    async loadHistory(server) {
      try {
        const record = await db.get(HISTORY + server);
        return record ? new TextDecoder().decode(await open(record)) : null;
      } catch {
        return null;
      }
    },
    async saveHistory(server, text) {
      if (text == null || text === '') return db.delete(HISTORY + server);
      return db.put(HISTORY + server, await seal(new TextEncoder().encode(String(text))));
    },
    async clearHistory() {
      for (const key of await db.keys()) if (String(key).startsWith(HISTORY)) await db.delete(key);
    },
  };
}

const NO_HOST = {
  running: false, name: '', port: 0, lan_address: '', local_address: '', fingerprint: '', web_link: '',
  password: false, error: null, internet: { address: '', web_link: '', router: null, checking: false, reach: null },
};

function base64Decode(text) {
  return Uint8Array.from(atob(String(text ?? '')), (c) => c.charCodeAt(0));
}

// `deps`: {storage, secrets (secretStore), module() (the WebAssembly module,
// loaded once), openWindow(url), download(name, bytes), random(bytes), now(),
// connection, later(fn), audioAvailable() (absent: audio is not checked)}. `connection` {connect(address, name, password),
// end(reason), answerTrust(yes), command(json), sendImage(data, peer),
// setAudio(record), exists()}.
export const NO_OPUS = 'This browser cannot encode Opus yet (WebCodecs). Use a current browser.';

export function createBrowserBridge(receive, deps) {
  const { storage, secrets, connection } = deps;
  const later = deps.later ?? ((fn) => setTimeout(fn, 0));
  const settings = loadSettings(storage);
  const save = () => writeKey(storage, SETTINGS_KEY, settings);
  const emit = (event) => later(() => receive(event));

  async function client(command) {
    if (command.cmd === 'trust') return connection.answerTrust(Boolean(command.accept));
    if (command.cmd === 'disconnect') {
      if (!connection.answerTrust(false)) connection.end('disconnected');
      return;
    }
    if (command.cmd === 'send_image') {
      try {
        await connection.sendImage(String(command.data ?? ''), typeof command.peer === 'number' ? command.peer : null);
      } catch (e) {
        emit({ type: 'notice', kind: 'not_sent', name: '', channel: '', detail: 'Error: ' + (e?.message ?? String(e)) });
      }
      return;
    }
    connection.command(JSON.stringify(command));
  }

  async function identity(secret) {
    const text = (await deps.module()).identityFingerprint(secret ?? (await secrets.loadIdentity()));
    const blank = text.indexOf(' ');
    return { fingerprint: text.slice(0, blank), short: text.slice(blank + 1) };
  }

  function openWeb(url) {
    if (isWebAddress(url)) deps.openWindow(String(url).trim());
    return null;
  }

  const calls = {
    async init() {
      return {
        version: '1.6.0 (web)',
        settings,
        devices: { inputs: [], outputs: [], default_input: null, default_output: null },
        ptt_supported: false,
        host: NO_HOST,
        connected: false,
        identity: await identity(),
      };
    },
    async qr(a) {
      return JSON.parse((await deps.module()).qr(String(a.text ?? '')));
    },
    async identity_export(a) {
      const module = await deps.module();
      const secret = await secrets.loadIdentity();
      const file = module.exportIdentity(secret, String(a.password ?? ''), deps.random(new Uint8Array(16)));
      const name = 'Korvan identity ' + (await identity(secret)).short + '.korvanid';
      deps.download(name, file);
      return { path: name };
    },
    async identity_import(a) {
      if (connection.exists()) throw new Error('connected');
      const module = await deps.module();
      const secret = module.importIdentity(base64Decode(a.data), String(a.password ?? ''));
      const shown = await identity(secret);
      await secrets.replaceIdentity(secret, deps.now());
      return shown;
    },
    connect(a) {
      const name = String(a.name ?? '').trim();
      if (name === '') throw new Error('name');
      settings.name = name;
      save();
      if (deps.audioAvailable && !deps.audioAvailable()) emit({ type: 'audio_error', device: 'input', detail: NO_OPUS });
      later(() => connection.connect(String(a.address ?? ''), name, String(a.password ?? '')));
      return null;
    },
    client(a) {
      later(() => client(isRecord(a.command) ? a.command : {}));
      return null;
    },
    set_volume(a) {
      settings.volumes = { ...settings.volumes, [a.fingerprint]: Number(a.volume) };
      save();
      connection.command(JSON.stringify({ cmd: 'set_volume', fingerprint: a.fingerprint, volume: Number(a.volume) }));
      return null;
    },
    save_audio(a) {
      settings.audio = { ...DEFAULT_AUDIO, ...(isRecord(a.audio) ? a.audio : {}) };
      save();
      connection.setAudio(settings.audio);
      return null;
    },
    set_language(a) {
      settings.language = String(a.language ?? '');
      save();
      return null;
    },
    set_hide_chat(a) {
      settings.hide_chat = Boolean(a.hide);
      save();
      return null;
    },
    async set_chat_history(a) {
      settings.forget_chat = !a.keep;
      save();
      if (!a.keep) await secrets.clearHistory();
      return null;
    },
    forget(a) {
      const address = String(a.address ?? '');
      settings.recent = settings.recent.filter((r) => r?.address !== address);
      save();
      const known = readKey(storage, KNOWN_KEY, {});
      delete known[parseInvite(address)?.a ?? address.trim()];
      writeKey(storage, KNOWN_KEY, known);
      return settings.recent;
    },
    open_url: (a) => openWeb(a.url),
    open_site: (a) => openWeb(a.page === 'donate' ? sitePages.donate : sitePages.product),
    history_load: (a) => secrets.loadHistory(String(a.server ?? '')),
    async history_save(a) {
      await secrets.saveHistory(String(a.server ?? ''), a.data);
      return null;
    },
    async history_clear() {
      await secrets.clearHistory();
      return null;
    },
    ...deps.calls,
  };

  async function handle(call) {
    const name = call?.cmd;
    if (NOTHING_TO_DO.has(name)) return null;
    if (DESKTOP_ONLY.has(name) || !Object.hasOwn(calls, name)) throw new Error('browser');
    return calls[name](call);
  }

  return {
    settings,
    send(text) {
      let call = null;
      try {
        call = JSON.parse(text);
      } catch {
        // not JSON: the reply carries a null id
      }
      const id = isRecord(call) && 'id' in call ? call.id : null;
      Promise.resolve()
        .then(() => handle(call))
        .then(
          (data) => emit({ type: 'reply', id, ok: true, data: data ?? null }),
          (e) => emit({ type: 'reply', id, ok: false, error: e?.message ?? String(e) }),
        );
    },
    // A login: the recent list gets the link without its invite code.
    loggedIn(address, serverName) {
      settings.recent = withRecent(settings.recent, withoutInvite(address), serverName);
      save();
      emit({ type: 'recent', recent: settings.recent });
    },
    // The server renewed its certificate: recent entries follow the link.
    linkUpdated(old, address) {
      settings.recent = settings.recent.map((r) => (r?.address === old ? { ...r, address } : r));
      save();
      emit({ type: 'recent', recent: settings.recent });
      emit({ type: 'link_updated', address });
    },
    emit,
  };
}

// The browser database "korvan", store "keys", opened per operation.
function idbStore(indexedDB) {
  const run = (mode, op) =>
    new Promise((resolve, reject) => {
      const req = indexedDB.open('korvan', 1);
      req.onupgradeneeded = () => req.result.createObjectStore('keys');
      req.onerror = () => reject(req.error);
      req.onsuccess = () => {
        const db = req.result;
        const r = op(db.transaction('keys', mode).objectStore('keys'));
        r.onsuccess = () => {
          db.close();
          resolve(r.result);
        };
        r.onerror = () => {
          db.close();
          reject(r.error);
        };
      };
    });
  return {
    get: (k) => run('readonly', (s) => s.get(k)),
    put: (k, v) => run('readwrite', (s) => s.put(v, k)),
    add: (k, v) => run('readwrite', (s) => s.add(v, k)),
    delete: (k) => run('readwrite', (s) => s.delete(k)),
    keys: () => run('readonly', (s) => s.getAllKeys()),
  };
}

function download(name, bytes) {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// Audio devices by label; outputs only where the audio context can choose one.
export async function listDevices(mediaDevices, canChooseOutput) {
  const labels = (devices, kind) => [
    ...new Set(devices.filter((d) => d.kind === kind && d.label && d.deviceId !== 'default' && d.deviceId !== 'communications').map((d) => d.label)),
  ];
  let devices = [];
  try {
    devices = await mediaDevices.enumerateDevices();
  } catch {
    // no list: both empty
  }
  return {
    inputs: labels(devices, 'audioinput'),
    outputs: canChooseOutput ? labels(devices, 'audiooutput') : [],
    default_input: null,
    default_output: null,
    can_choose_output: canChooseOutput,
  };
}

// The page's bridge in a plain browser: takes `receive`, gives send(text).
export function install(receive) {
  const loading = loadPageModule();
  loading.catch(() => {});
  const storage = globalThis.localStorage;
  const random = (b) => crypto.getRandomValues(b);
  const secrets = secretStore(idbStore(globalThis.indexedDB), crypto.subtle, random);
  const clock = realClock;
  const broker = createBroker({ base: listAddress, fetch: (...a) => fetch(...a), clock });
  let bridge;
  const loadIdentity = async () => {
    navigator.storage?.persist?.().catch(() => {});
    return secrets.loadIdentity();
  };
  const connection = createConnection({
    module: () => loading,
    store: {
      known: () => readKey(storage, KNOWN_KEY, {}),
      setKnown: (k) => writeKey(storage, KNOWN_KEY, k),
      direct: () => readKey(storage, DIRECT_KEY, {}),
      setDirect: (d) => writeKey(storage, DIRECT_KEY, d),
    },
    // Session events reach the page at once and in order.
    emit: (event) => receive(event),
    loggedIn: (address, name) => bridge.loggedIn(address, name),
    linkUpdated: (old, address) => bridge.linkUpdated(old, address),
    audioRecord: () => bridge.settings.audio,
    audio: (hooks) => (audioAvailable() ? createAudioEngine(hooks, bridge.settings.audio.input ?? null, bridge.settings.audio.output ?? null) : null),
    loadIdentity,
    clock,
    WebTransport: globalThis.WebTransport,
    connectWebRtc,
    relayWebRtc: (join, hash) => connectThroughRelay(join, hash, { peer: (ticket, relay) => broker.peer(ticket, relay) }),
    broker,
    random,
    log: (text) => console.warn(text),
  });
  bridge = createBrowserBridge(receive, {
    storage,
    secrets: { ...secrets, loadIdentity },
    module: () => loading,
    openWindow: (url) => window.open(url, '_blank', 'noopener,noreferrer'),
    download,
    random,
    now: () => Date.now(),
    connection,
    audioAvailable: () => audioAvailable(),
    calls: {
      devices: () => listDevices(navigator.mediaDevices, typeof globalThis.AudioContext?.prototype?.setSinkId === 'function'),
    },
  });
  return bridge.send;
}
