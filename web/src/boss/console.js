// The Boss Room's console state and the rules of its frame: which server is
// managed, polling, failure states, saved servers and service control. The
// bridge, clock and storage are handed in, so that node tests drive it.
import { cell } from '../state.js';
import { classifyFailure } from './classify.js';
import { BLACKBOX_PAGE, channelNamesOf } from './blackbox.js';
import { mergeSamples } from './replay.js';

export const STATUS_EVERY_MS = 2000;
export const LOG_EVERY_MS = 1000;
export const LOG_KEEP = 2000;
export const STORE_SERVER = 'korvan.bossroom.server';
export const STORE_SOUNDS = 'korvan.bossroom.effectSounds';
export const REFRESH_AFTER = {
  service: [300, 1000, 2000],
  use_port: [500, 1500, 3000],
  repair_access: [0, 1000, 3000],
};

const NO_SERVICE = { hosted: false, installed: false, state: 'not_installed', start_error: null };
// Records that read the same are no change, so screens are not rebuilt per poll.
export const sameRecord = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// A failed admin answer or call, keeping the server's code apart from its text.
export class AdminFailure extends Error {
  constructor(message, code = '') {
    super(message);
    this.code = code;
  }
}

const textOf = (err) => String(err?.message ?? err);
const sameAddress = (a, b) => String(a ?? '').trim().toLowerCase() === String(b ?? '').trim().toLowerCase();

export function createConsole({ request, clock, storage = null, log = (line) => console.warn(line) }) {
  const c = {
    version: cell(''),
    trayProblem: cell(''),
    localNewer: cell(''),
    conn: cell('loading'),
    noAccess: cell(''),
    remoteNote: cell(''),
    target: cell(null),
    servers: cell([]),
    service: cell(NO_SERVICE, sameRecord),
    status: cell(null),
    players: cell([]),
    channels: cell([], sameRecord),
    log: cell([]),
    roles: cell([], sameRecord),
    members: cell([], sameRecord),
    custom: cell([], sameRecord),
    tagged: cell([], sameRecord),
    newcomer: cell(null),
    admitRequired: cell(false),
    bans: cell(null, sameRecord),
    // Status polls that answered: news for screens that read more with them.
    polls: cell(0),
    me: cell(null),
    replay: cell({ samples: [], loaded: false }),
    blackbox: cell({ entries: [], loaded: false }),
    generation: cell(0),
  };

  // Bookkeeping beside the cells. Every poll notes the server it was for
  // (generation) and a number; late answers are dropped rather than stored.
  let cursor = 0;
  let lastUptime = null;
  let failures = 0;
  let logEpoch = 0;
  const sent = { status: 0, log: 0, blackbox: 0 };
  const applied = { status: 0, log: 0, blackbox: 0 };
  const timers = new Set();
  const later = (fn, ms) => {
    const id = clock.setTimer(() => {
      timers.delete(id);
      fn();
    }, ms);
    timers.add(id);
  };

  const store = {
    get: (k) => {
      try {
        return storage?.getItem(k) ?? null;
      } catch {
        return null;
      }
    },
    set: (k, v) => {
      try {
        if (v === null) storage?.removeItem(k);
        else storage?.setItem(k, v);
      } catch {
        // No storage: the choice lives as long as the page.
      }
    },
  };

  c.remote = () => c.target.get() !== null;

  function classify(what, err) {
    const text = textOf(err);
    log(`Boss Room: ${what} failed: ${text}`);
    return classifyFailure(text, c.target.peek() !== null);
  }

  async function adminOn(target, command) {
    let answer;
    try {
      answer = await request('admin', { command, server: target });
    } catch (err) {
      throw new AdminFailure(textOf(err));
    }
    if (answer && answer.ok === false) throw new AdminFailure(answer.message || answer.error || 'error', answer.error ?? '');
    return answer?.data;
  }

  c.runAdmin = async (command) => {
    try {
      return await adminOn(c.target.peek(), command);
    } catch (err) {
      classify(command?.cmd, err);
      throw err;
    }
  };

  c.applyChange = async (command) => {
    let failure = '';
    try {
      await c.runAdmin(command);
    } catch (err) {
      failure = textOf(err);
    }
    c.statusPoll();
    return failure;
  };

  function clearData() {
    c.status.set(null);
    c.players.set([]);
    c.channels.set([]);
    c.members.set([]);
    c.bans.set(null);
  }

  function resetLog() {
    cursor = 0;
    logEpoch++;
    c.log.set([]);
  }

  function applyFailure(pending) {
    failures++;
    if (!pending) return;
    if (c.conn.peek() === 'ok' && failures < 2) return;
    if (c.conn.peek() !== pending.state) clearData();
    c.conn.set(pending.state);
    if (pending.state === 'no_access') c.noAccess.set(pending.detail);
    else c.remoteNote.set(pending.detail);
  }

  c.statusPoll = async () => {
    const gen = c.generation.peek();
    const target = c.target.peek();
    const n = ++sent.status;
    const current = () => gen === c.generation.peek() && n > applied.status;
    if (target === null) {
      try {
        const service = await request('service', { action: 'status' });
        if (gen === c.generation.peek() && service) c.service.set(service);
      } catch {
        // The service record is only a hint; the status below decides.
      }
    }
    let answers;
    try {
      answers = await Promise.all([adminOn(target, { cmd: 'status' }), adminOn(target, { cmd: 'users.list' }), adminOn(target, { cmd: 'channels.list' })]);
    } catch (err) {
      if (!current()) return;
      applied.status = n;
      applyFailure(classify('status', err));
      return;
    }
    if (!current()) return;
    applied.status = n;
    const [status, players, channels] = answers;
    const uptime = Number(status?.uptime_s ?? 0);
    if (c.conn.peek() !== 'ok' || (lastUptime !== null && uptime < lastUptime)) resetLog();
    lastUptime = uptime;
    c.status.set(status ?? {});
    c.players.set(Array.isArray(players) ? players : []);
    c.channels.set(Array.isArray(channels) ? channels : []);
    c.conn.set('ok');
    c.polls.update((n) => n + 1);
    failures = 0;
    adminOn(target, { cmd: 'roles.list' }).then((r) => {
      if (gen !== c.generation.peek() || !r) return;
      c.roles.set(r.roles ?? []);
      c.members.set(r.members ?? []);
      c.custom.set(r.custom ?? []);
      c.tagged.set(r.tagged ?? []);
      c.newcomer.set(r.newcomer_role ?? null);
      c.admitRequired.set(r.admit_required === true);
    }, () => {});
    adminOn(target, { cmd: 'bans.list' }).then((b) => {
      if (gen === c.generation.peek()) c.bans.set(Array.isArray(b) ? b : []);
    }, () => {});
  };

  c.logPoll = async () => {
    if (c.conn.peek() !== 'ok') return;
    const gen = c.generation.peek();
    const epoch = logEpoch;
    const n = ++sent.log;
    let lines;
    try {
      lines = await adminOn(c.target.peek(), { cmd: 'log.tail', after: cursor });
    } catch {
      return;
    }
    if (gen !== c.generation.peek() || epoch !== logEpoch || n <= applied.log) return;
    applied.log = n;
    const fresh = (Array.isArray(lines) ? lines : []).filter((l) => Number(l.seq) > cursor);
    if (fresh.length === 0) return;
    cursor = Number(fresh[fresh.length - 1].seq);
    c.log.set([...c.log.peek(), ...fresh].slice(-LOG_KEEP));
  };

  // Black-box lines, read in pages until one comes back short.
  c.loadBlackBox = async () => {
    const gen = c.generation.peek();
    for (;;) {
      const have = c.blackbox.peek().entries;
      const after = have.length ? have[have.length - 1].n : 0;
      const n = ++sent.blackbox;
      const answer = await c.runAdmin({ cmd: 'blackbox.list', after });
      if (gen !== c.generation.peek() || n <= applied.blackbox) return;
      applied.blackbox = n;
      const newest = c.blackbox.peek().entries.at(-1)?.n ?? 0;
      const got = Array.isArray(answer?.entries) ? answer.entries : [];
      const fresh = got.filter((e) => e.n > newest);
      c.blackbox.set({ entries: [...c.blackbox.peek().entries, ...fresh], loaded: true });
      if (got.length < BLACKBOX_PAGE) return;
    }
  };
  c.channelMemory = () => channelNamesOf(c.blackbox.get().entries);

  c.loadReplay = async () => {
    const gen = c.generation.peek();
    const have = c.replay.peek().samples;
    const after = have.length ? have[have.length - 1].at_ms : 0;
    const answer = await c.runAdmin({ cmd: 'replay', after_ms: after });
    if (gen !== c.generation.peek()) return;
    c.replay.set({ samples: mergeSamples(c.replay.peek().samples, answer?.samples), loaded: true });
  };

  c.switchServer = (address) => {
    store.set(STORE_SERVER, address);
    c.target.set(address);
    c.generation.set(c.generation.peek() + 1);
    clearData();
    c.conn.set('loading');
    c.noAccess.set('');
    c.remoteNote.set('');
    resetLog();
    lastUptime = null;
    failures = 0;
    c.replay.set({ samples: [], loaded: false });
    c.blackbox.set({ entries: [], loaded: false });
    if (address !== null) request('server_retry', { address }).catch(() => {});
    return c.statusPoll();
  };

  c.retryServer = () => {
    const address = c.target.peek();
    if (address !== null) request('server_retry', { address }).catch(() => {});
    failures = 2;
    return c.statusPoll();
  };

  c.reloadServers = async () => {
    let list = [];
    try {
      list = (await request('servers')) ?? [];
    } catch {
      list = [];
    }
    c.servers.set(list);
    const target = c.target.peek();
    if (target !== null && !list.some((s) => s.address === target)) await c.switchServer(null);
    return list;
  };

  c.probeServer = (address) => request('server_probe', { address: String(address).trim() });

  c.addServer = async ({ address, fingerprint, name }) => {
    const typed = String(address).trim();
    const list = (await request('server_add', { address: typed, fingerprint, name })) ?? [];
    c.servers.set(list);
    const saved = list.find((s) => sameAddress(s.address, typed));
    await c.switchServer(saved ? saved.address : typed);
  };

  c.removeServer = async (address) => {
    const list = (await request('server_remove', { address })) ?? [];
    c.servers.set(list);
    if (c.target.peek() === address) await c.switchServer(null);
  };

  function refreshLater(kind) {
    for (const ms of REFRESH_AFTER[kind]) later(() => c.statusPoll(), ms);
  }

  c.serviceAction = async (action) => {
    try {
      const record = await request('service', { action });
      if (record) c.service.set(record);
      return '';
    } catch (err) {
      return textOf(err);
    } finally {
      refreshLater('service');
    }
  };

  c.usePort = async (port) => {
    try {
      const record = await request('use_port', { port });
      if (record) c.service.set(record);
      return '';
    } catch (err) {
      return textOf(err);
    } finally {
      refreshLater('use_port');
    }
  };

  c.repairAccess = async () => {
    try {
      await request('repair_access');
      return '';
    } catch (err) {
      return textOf(err);
    } finally {
      refreshLater('repair_access');
    }
  };

  c.headerState = () => {
    const conn = c.conn.get();
    if (conn === 'ok') return 'running';
    if (conn === 'no_access') return 'no_access';
    if (c.target.get() !== null) return conn === 'offline' || conn === 'loading' ? 'stopped' : 'no_access';
    const service = c.service.get();
    if (service.state === 'starting' || service.state === 'stopping') return service.state;
    // The main window's own server, which has no admin API to call.
    if (service.hosted && service.state !== 'running') return 'hosted';
    if (!service.installed || service.state === 'not_installed') return conn === 'loading' ? 'stopped' : 'not_installed';
    return 'stopped';
  };

  c.serverName = () => {
    const target = c.target.get();
    const saved = c.servers.get().find((s) => s.address === target);
    return saved?.name || target || '';
  };

  // What every screen shows when there is nothing to show.
  c.offlineText = (t) => (c.target.get() === null ? t('br_offline') : t('rm_notConnected', { name: c.serverName() }));

  c.effectSounds = cell(store.get(STORE_SOUNDS) === 'on');
  c.setEffectSounds = (on) => {
    c.effectSounds.set(on);
    store.set(STORE_SOUNDS, on ? 'on' : 'off');
  };

  // Start: greeting, saved servers, a restored choice when it still fits.
  c.start = async ({ setLanguage = () => {} } = {}) => {
    try {
      const init = await request('boss_init');
      c.version.set(init?.version ?? '');
      c.me.set(init?.me ?? null);
      c.trayProblem.set(typeof init?.tray === 'string' ? init.tray : '');
      setLanguage(typeof init?.language === 'string' ? init.language : '');
    } catch {
      setLanguage('');
    }
    try {
      c.servers.set((await request('servers')) ?? []);
    } catch {
      c.servers.set([]);
    }
    const stored = store.get(STORE_SERVER);
    if (stored !== null) {
      await c.statusPoll();
      if (!c.service.peek().installed && c.servers.peek().some((s) => s.address === stored)) await c.switchServer(stored);
      else store.set(STORE_SERVER, null);
    }
    c.statusPoll();
    c.logPoll();
    const statusTick = () => {
      c.statusPoll();
      later(statusTick, STATUS_EVERY_MS);
    };
    const logTick = () => {
      c.logPoll();
      later(logTick, LOG_EVERY_MS);
    };
    later(statusTick, STATUS_EVERY_MS);
    later(logTick, LOG_EVERY_MS);
  };

  c.stop = () => {
    for (const id of timers) clock.clearTimer(id);
    timers.clear();
  };

  return c;
}
