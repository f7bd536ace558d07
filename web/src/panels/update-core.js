// The update panel's state: the check, the updater's status polled while the
// panel shows, update-now and the automatic-update choices. The page's calls
// or a managed server's adapter are handed in, so the rules run in node.
import { cell } from '../state.js';
import { isNewer, updateBusy } from './format.js';

export const POLL_BUSY_MS = 1000;
export const POLL_IDLE_MS = 5000;

// request: the page bridge's; checkUpdate(): the store's check, giving the
// UpdateInfo or null; result: the cell the check writes. adapter: {info,
// status, now, auto, current, serverOnly} for a managed server. alive():
// false once the panel's screen is gone, which ends the polling.
export function updateState({ request, clock, checkUpdate, result, adapter = null, alive = () => true }) {
  const check = result ?? cell(undefined);
  const status = cell(null);
  const checkedAt = cell(null);
  const asking = cell(false);
  const started = cell(null);
  let timer = null;
  let running = false;

  async function runCheck() {
    let info = null;
    if (adapter) {
      check.set('busy');
      try {
        const got = await adapter.info();
        const current = adapter.current();
        if (got && typeof got === 'object') info = { ...got, current, newer: Boolean(got.latest) && isNewer(got.latest, current) };
      } catch {
        info = null;
      }
      check.set(info);
    } else if (result) {
      info = await checkUpdate();
    } else {
      // No one else keeps the answer: the panel does.
      check.set('busy');
      info = (await checkUpdate()) ?? null;
      check.set(info);
    }
    checkedAt.set(clock.now());
    return info;
  }

  async function loadStatus() {
    try {
      status.set((await (adapter ? adapter.status() : request('update_status'))) ?? null);
    } catch {
      status.set(null);
    }
  }

  function poll() {
    if (timer !== null) clock.clearTimer(timer);
    timer = null;
    if (running && !alive()) running = false;
    if (!running) return;
    timer = clock.setTimer(async () => {
      timer = null;
      await loadStatus();
      if (running && timer === null) poll();
    }, updateBusy(status.peek()) ? POLL_BUSY_MS : POLL_IDLE_MS);
  }

  async function start() {
    running = true;
    const loading = loadStatus().then(poll);
    await Promise.all([loading, runCheck()]);
  }

  function stop() {
    running = false;
    if (timer !== null) clock.clearTimer(timer);
    timer = null;
  }

  async function updateNow() {
    if (asking.peek()) return;
    asking.set(true);
    try {
      const info = await runCheck();
      if (info && !info.error && !info.newer) return;
      let answer = null;
      try {
        answer = await (adapter ? adapter.now() : request('update_now'));
      } catch {
        answer = null;
      }
      started.set(answer?.started === true);
      await loadStatus();
      poll();
    } finally {
      asking.set(false);
    }
  }

  async function setAuto(which, on) {
    const s = status.peek()?.settings ?? {};
    const next = { auto_app: s.auto_app === true, auto_server: s.auto_server === true, [which]: on === true };
    try {
      await (adapter ? adapter.auto(next) : request('update_settings', next));
    } catch {
      // the reload below shows what holds
    }
    await loadStatus();
  }

  return { check, status, checkedAt, asking, started, start, stop, runCheck, loadStatus, updateNow, setAuto, serverOnly: adapter?.serverOnly === true };
}
