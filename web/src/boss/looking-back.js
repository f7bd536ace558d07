// The screens that look back: reports, the 24-hour replay and the black box.
import { h, s, region } from '../dom.js';
import { cell, effect } from '../state.js';
import { currentLanguage } from '../i18n.js';
import { rankInfo, clockTime, dateTime, lossText, lossLevel, pingLevel } from './format.js';
import { blackBoxText, byText, reasonText, shortActor, verifyText } from './blackbox.js';
import { chosenIndex, pickMoment, replayPeople, niceCeil, timeTicks, runs, personTrend, nearestIndex } from './replay.js';
import { channelLabel } from './players.js';

const REPLAY_EVERY_MS = 60_000;
const BLACKBOX_EVERY_MS = 3000;
const BLACKBOX_SHOWN = 200;
const COPIED_MS = 1500;

// Repeats fn while the screen that started it is shown.
function every(env, ms, fn) {
  const mine = env.built;
  const tick = () => {
    if (!env.alive(mine)) return;
    fn();
    env.clock.setTimer(tick, ms);
  };
  env.clock.setTimer(tick, ms);
}

// Reads once when the state turns "ok" before anything was loaded.
function whenOk(env, loaded, fn) {
  let was = env.c.conn.peek();
  effect(() => {
    const now = env.c.conn.get();
    if (now === 'ok' && was !== 'ok' && !loaded()) fn();
    was = now;
  });
}

const pct = (v) => (v === null || v === undefined ? '-' : `${v >= 10 || Number.isInteger(v) ? Math.round(v) : v.toFixed(1)}%`);
const md = (ms) => dateTime(ms).slice(5);

const SMALL_W = 220;
const SMALL_H = 54;

// One of the report's small charts; a null top label shows the top as loss.
function smallChart(label, series, key, max, top, filled = false) {
  const known = series.filter((p) => p[key] !== null && p[key] !== undefined);
  const first = series[0]?.t ?? 0;
  const last = series.at(-1)?.t ?? first;
  const x = (tt) => (last === first ? 0 : ((tt - first) / (last - first)) * SMALL_W);
  const y = (v) => SMALL_H - (Math.min(v, max) / max) * SMALL_H;
  const points = known.map((p) => `${x(p.t)},${y(p[key])}`).join(' ');
  const area = filled && known.length ? `0,${SMALL_H} ${points} ${x(known.at(-1).t)},${SMALL_H}` : null;
  return h('div', { class: 'k-boss-tile' },
    h('p', { class: 'k-label' }, label, ' ', h('span', { class: 'k-hint' }, top === null ? lossText(max) : top)),
    s('svg', { viewBox: `0 0 ${SMALL_W} ${SMALL_H}`, width: '100%', height: String(SMALL_H), preserveAspectRatio: 'none' },
      area ? s('polygon', { points: area, fill: 'var(--amber)', opacity: '0.3' }) : null,
      s('polyline', { points, fill: 'none', stroke: 'var(--amber)' })),
    series.length ? h('p', { class: 'k-hint' }, `${clockTime(first)} – ${clockTime(last)}`) : null);
}

export function reportsPage(env) {
  const { c, t } = env;
  const saved = cell([]);
  const shown = cell(null);
  const period = cell('session');
  const busy = cell(false);
  const failure = cell('');
  const copied = cell(false);
  const lang = () => (currentLanguage() === 'nl' ? 'nl' : 'en');
  // Only the answer to the latest choice is shown; a slow one for an earlier
  // period or before a saved report was picked is dropped.
  let asked = 0;
  const make = async (p) => {
    const n = ++asked;
    period.set(p);
    busy.set(true);
    failure.set('');
    try {
      const r = await c.runAdmin({ cmd: 'report', period: p, lang: lang() });
      if (n === asked) shown.set(r);
    } catch (err) {
      if (n === asked) failure.set(String(err?.message ?? err));
    }
    if (n === asked) busy.set(false);
  };
  const showSaved = (r) => {
    asked += 1;
    busy.set(false);
    failure.set('');
    period.set(null);
    shown.set(r);
  };
  c.runAdmin({ cmd: 'reports.list' }).then((a) => saved.set(a?.reports ?? []), () => saved.set([]));
  make('session');
  effect(() => {
    if (c.conn.get() === 'ok' && shown.peek() === null && !busy.peek() && failure.peek() === '') make(period.peek());
  });

  const titleOf = (r) => (r.period === 'session' ? t(r.ongoing ? 'rep_sessionNow' : 'rep_session') : t(`rep_${r.period}`));
  const report = region('div', { class: 'k-boss-report', 'data-boss-report': '' }, () => {
    const r = shown.get();
    if (failure.get()) return h('p', { class: 'k-error' }, failure.get());
    if (!r) return h('p', { class: 'k-hint' }, c.conn.get() === 'ok' ? t('rep_loading') : c.offlineText(t));
    const head = h('div', { class: 'k-boss-bar' },
      h('h2', null, titleOf(r)),
      h('span', { class: 'k-hint' }, `${dateTime(r.from_ms)} – ${clockTime(r.to_ms)}`),
      r.ongoing ? h('span', { class: 'k-chip amber' }, () => t('rep_ongoing')) : null,
      r.auto ? h('span', { class: 'k-chip' }, () => t('rep_auto')) : null,
      h('button', {
        type: 'button',
        class: 'k-button small',
        onClick: async () => {
          try {
            await env.clipboard?.writeText(r.text ?? '');
            copied.set(true);
            env.clock.setTimer(() => copied.set(false), COPIED_MS);
          } catch {
            // Nothing copied, nothing claimed.
          }
        },
      }, () => t(copied.get() ? 'copied' : 'rep_copy')));
    if (!r.minutes) return [head, h('p', { class: 'k-hint' }, () => t('rep_empty'))];
    const perf = r.perf ?? {};
    const tile = (label, value, sub = '') => h('div', { class: 'k-boss-tile' }, h('p', { class: 'k-label' }, label), h('strong', null, value), sub ? h('p', { class: 'k-hint' }, sub) : null);
    const k = r.counts?.kicks ?? 0;
    const b = r.counts?.bans ?? 0;
    return [head,
      h('div', { class: 'k-boss-tiles' },
        tile(t('rep_tilePlayers'), String((r.people ?? []).length)),
        tile(t('rep_tilePeak'), String(r.peak ?? 0), r.peak_ms ? clockTime(r.peak_ms) : ''),
        tile(t('rep_tileEvents'), String(k + b), t('rep_kicksBans', { k, b })),
        tile(t('rep_tileCpu'), pct(perf.cpu_max), perf.mem_max_mb === null || perf.mem_max_mb === undefined ? '' : `${perf.mem_max_mb} MB`),
        tile(t('rep_tileOut'), `${((perf.out_max ?? 0) / 1000).toFixed(1)} Mbit/s`),
        tile(t('br_relay'), pct(perf.relay_pct ?? 0))),
      h('ul', { class: 'k-boss-insights' }, (r.conclusions ?? []).map((x) => h('li', { class: ['k-boss-insight', { good: 'green', info: 'blue', warn: 'amber', bad: 'pink' }[x.level] ?? 'dim'] }, h('span', { class: 'k-dot' }), x.text))),
      h('div', { class: 'k-boss-tiles' },
        smallChart(t('rep_chart_players'), r.series ?? [], 'n', Math.max(2, ...(r.series ?? []).map((x) => x.n ?? 0)), '', true),
        smallChart(t('rep_chart_cpu'), r.series ?? [], 'cpu', 100, '100%'),
        smallChart(t('rep_chart_loss'), r.series ?? [], 'loss', Math.max(50, ...(r.series ?? []).map((x) => x.loss ?? 0)), null)),
      h('table', { class: 'k-boss-table' },
        h('thead', null, h('tr', null, ['br_col_name', 'rep_col_when', 'rep_col_minutes', 'br_col_ping', 'br_col_loss', 'jitter'].map((key) => h('th', null, () => t(key))))),
        h('tbody', null, (r.people ?? []).map((p) => h('tr', null,
          h('td', null, p.name, p.relay ? h('span', { class: 'k-chip blue' }, () => t('br_relay')) : null),
          h('td', null, `${clockTime(p.first_ms)} - ${clockTime(p.last_ms)}`),
          h('td', null, String(p.minutes ?? 0)),
          h('td', { class: p.ping_ms >= 150 ? 'bad' : p.ping_ms > 80 ? 'warn' : '' }, `${p.ping_ms ?? 0} ms`),
          h('td', { class: p.loss_pct >= 3 ? 'bad' : p.loss_pct >= 1 ? 'warn' : '', title: () => t('rep_worst', { pct: pct(p.worst_loss_pct) }) }, pct(p.loss_pct ?? 0)),
          h('td', { class: p.jitter_ms >= 30 ? 'warn' : '' }, `${p.jitter_ms ?? 0} ms`))))),
      (r.events ?? []).length ? [h('h3', null, () => t('rep_events')), h('table', { class: 'k-boss-table' }, h('tbody', null, r.events.map((e) => h('tr', null,
        h('td', null, clockTime(e.at_ms)),
        h('td', { class: e.kind === 'kick' || e.kind === 'ban' ? 'bad' : '' }, () => t(`rep_kind_${e.kind}`)),
        h('td', null, e.name ?? ''),
        h('td', null, reasonText(e.reason, t)),
        h('td', null, shortActor(e.by, t))))))] : null];
  });

  return h('div', { class: 'k-boss-split', 'data-screen': 'reports' },
    h('aside', { class: 'k-boss-side' },
      h('p', { class: 'k-label' }, () => t('rep_now')),
      ['session', 'today', 'day'].map((p) => h('button', { type: 'button', class: () => ['k-boss-nav', period.get() === p && 'on'], 'data-period': p, onClick: () => make(p) }, () => t(`rep_${p}`))),
      h('p', { class: 'k-label' }, () => t('rep_saved')),
      region('div', null, () => (saved.get().length === 0 ? h('p', { class: 'k-hint' }, () => t('rep_noSaved')) : saved.get().map((r) => h('button', {
        type: 'button', class: () => ['k-boss-nav', shown.get() === r && 'on'], 'data-saved': String(r.made_ms ?? ''), onClick: () => showSaved(r),
      }, () => `${md(r.from_ms)} ${r.period === 'session' ? t('rep_session') : t('rep_day')} · ${t('rep_players', { n: (r.people ?? []).length })}`))))),
    report);
}

const LANE = 58;
const GAP = 22;
const TOP = 16;
const LEFT = 46;
const RIGHT = 14;
const CHART_H = 256;

const TREND_W = 120;
const TREND_H = 18;

// A small line of one person's ping or loss over all samples, with a mark at
// the chosen moment.
function trendLine(samples, fingerprint, key, least, index, title) {
  const { parts, max } = personTrend(samples, fingerprint, key, least);
  const first = samples[0].at_ms;
  const span = Math.max(1, samples[samples.length - 1].at_ms - first);
  const x = (at) => 1 + ((at - first) / span) * (TREND_W - 2);
  const y = (v) => TREND_H - 1 - (Math.min(v, max) / max) * (TREND_H - 2);
  const at = samples[index];
  const here = (at.people ?? []).find((p) => p.fingerprint === fingerprint)?.[key];
  return s('svg', { class: 'k-boss-trend', width: String(TREND_W), height: String(TREND_H), viewBox: `0 0 ${TREND_W} ${TREND_H}`, 'data-boss-trend': key },
    s('title', null, title),
    parts.map((run) => (run.length === 1
      ? s('circle', { cx: x(run[0][0]), cy: y(run[0][1]), r: 1, fill: 'var(--blue, #4FC3F7)' })
      : s('polyline', { points: run.map(([t0, v]) => `${x(t0)},${y(v)}`).join(' '), fill: 'none', stroke: 'var(--blue, #4FC3F7)' }))),
    s('line', { x1: x(at.at_ms), x2: x(at.at_ms), y1: 0, y2: TREND_H, stroke: 'var(--muted)', 'data-boss-trendmark': '' }),
    here === undefined || here === null ? null : s('circle', { cx: x(at.at_ms), cy: y(here), r: 2, fill: 'var(--text)' }));
}

export function replayPage(env) {
  const { c, t } = env;
  const chosenAt = cell(null);
  const width = cell(720);
  const load = () => c.loadReplay().catch(() => {});
  load();
  every(env, REPLAY_EVERY_MS, load);
  whenOk(env, () => c.replay.peek().loaded, load);

  const samplesNow = () => c.replay.get().samples;
  const span = (samples) => {
    const first = samples[0].at_ms;
    return [first, samples.length > 1 ? samples[samples.length - 1].at_ms : first + 60_000];
  };
  const choose = (index) => chosenAt.set(pickMoment(c.replay.peek().samples, index));

  const chart = region('div', null, () => {
    const samples = samplesNow();
    if (samples.length === 0) return null;
    const w = width.get();
    const index = chosenIndex(samples, chosenAt.get());
    const [first, last] = span(samples);
    const x = (at) => LEFT + ((at - first) / (last - first)) * (w - LEFT - RIGHT);
    const laneTop = (i) => TOP + i * (LANE + GAP);
    const y = (i, v, max) => laneTop(i) + LANE - (Math.min(v, max) / max) * LANE;
    const most = Math.max(2, ...samples.map((sm) => (sm.people ?? []).length));
    // The number online holds until the next sample: a filled step line.
    let online = `M${x(first)},${laneTop(0) + LANE}`;
    samples.forEach((sm, i) => {
      const v = y(0, (sm.people ?? []).length, most);
      online += i === 0 ? ` V${v}` : ` H${x(sm.at_ms)} V${v}`;
    });
    online += ` H${x(last)} V${laneTop(0) + LANE} Z`;
    const kMax = niceCeil(Math.max(...samples.flatMap((sm) => [sm.kbps_in ?? 0, sm.kbps_out ?? 0])));
    const line = (lane, valueOf, max, stroke, name) => runs(samples, valueOf).map((run) => s('polyline', {
      points: (run.length === 1 ? [run[0], [run[0][0] + 60_000, run[0][1]]] : run).map(([at, v]) => `${x(at)},${y(lane, v, max)}`).join(' '),
      fill: 'none', stroke, 'data-boss-line': name,
    }));
    const at = samples[index];
    const label = (i, text) => s('text', { x: 2, y: laneTop(i) + 10, fill: 'var(--muted)', 'font-size': 10 }, text);
    return s('svg', { class: 'k-boss-chart', viewBox: `0 0 ${w} ${CHART_H}`, width: '100%', height: String(CHART_H), 'data-boss-chart': '' },
      timeTicks(first, last, w).map((tick) => s('g', { 'data-boss-tick': clockTime(tick) },
        s('line', { x1: x(tick), x2: x(tick), y1: TOP, y2: laneTop(2) + LANE, stroke: 'var(--line)', 'stroke-dasharray': '2 3' }),
        s('text', { x: x(tick), y: CHART_H - 6, fill: 'var(--muted)', 'font-size': 10, 'text-anchor': 'middle' }, clockTime(tick)))),
      s('path', { d: online, fill: 'var(--amber)', 'fill-opacity': 0.35, stroke: 'var(--amber)', 'data-boss-line': 'online' }),
      line(1, (sm) => sm.kbps_in ?? 0, kMax, 'var(--blue, #4FC3F7)', 'in'),
      line(1, (sm) => sm.kbps_out ?? 0, kMax, 'var(--green, #4caf50)', 'out'),
      line(2, (sm) => sm.cpu_pct, 100, 'var(--pink)', 'cpu'),
      s('line', { x1: x(at.at_ms), x2: x(at.at_ms), y1: 0, y2: laneTop(2) + LANE, stroke: 'var(--text)', 'data-boss-momentline': '' }),
      label(0, `${t('rp_online')} ${(at.people ?? []).length}`),
      s('text', { x: w - RIGHT, y: laneTop(1) + 10, fill: 'var(--muted)', 'font-size': 10, 'text-anchor': 'end' }, String(kMax)),
      label(1, `${t('rp_in')} ${at.kbps_in ?? 0} · ${t('rp_out')} ${at.kbps_out ?? 0}`),
      label(2, `${t('rp_cpu')} ${at.cpu_pct ?? '-'}`));
  });

  // The handlers sit on a part that is not drawn again, so a drag goes on
  // while the chart follows it.
  const pick = (e) => {
    const samples = c.replay.peek().samples;
    if (samples.length === 0) return;
    const r = e.currentTarget.getBoundingClientRect();
    const w = width.peek();
    const px = ((e.clientX - r.left) / Math.max(1, r.width)) * w;
    const [first, last] = span(samples);
    choose(nearestIndex(samples, first + ((px - LEFT) / (w - LEFT - RIGHT)) * (last - first)));
  };
  const chartArea = h('div', {
    class: 'k-boss-chartarea',
    'data-boss-chartarea': '',
    onPointerdown: (e) => {
      e.currentTarget.setPointerCapture?.(e.pointerId);
      pick(e);
    },
    onPointermove: (e) => {
      if (e.buttons & 1) pick(e);
    },
  }, chart);
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(([entry]) => {
      const w = Math.round(entry.contentRect.width);
      if (w > LEFT + RIGHT) width.set(w);
    }).observe(chartArea);
  }

  const slider = h('input', {
    type: 'range', min: '0', 'data-boss-slider': '',
    ref: (el) => effect(() => {
      const samples = samplesNow();
      el.max = String(Math.max(0, samples.length - 1));
      el.value = String(Math.max(0, chosenIndex(samples, chosenAt.get())));
    }),
    onInput: (e) => choose(Number(e.target.value)),
  });

  const people = region('div', null, () => {
    const samples = samplesNow();
    if (samples.length === 0) return null;
    const index = chosenIndex(samples, chosenAt.get());
    const list = replayPeople(samples, index);
    if (list.length === 0) return h('p', { class: 'k-hint' }, () => t('rp_nobody'));
    const channels = c.channels.get();
    return h('table', { class: 'k-boss-table', 'data-boss-replaypeople': '' },
      h('tbody', null, list.map((p) => h('tr', { 'data-fingerprint': p.fingerprint },
        h('td', null, p.name),
        p.now ? [h('td', null, channelLabel(p.now.channel, channels, t)),
          h('td', { class: pingLevel(p.now.ping_ms) }, `${p.now.ping_ms ?? 0} ms`),
          h('td', { class: lossLevel(p.now.loss_permille) }, lossText(p.now.loss_permille))]
          : h('td', { colspan: '3', class: 'k-hint' }, () => t('rp_away')),
        h('td', null, trendLine(samples, p.fingerprint, 'ping_ms', 100, index, t('rp_pingTrend'))),
        h('td', null, trendLine(samples, p.fingerprint, 'loss_permille', 50, index, t('rp_lossTrend')))))));
  });

  return h('div', { class: 'k-boss-replay', 'data-screen': 'replay' },
    region('div', { class: 'k-boss-bar' }, () => {
      const samples = samplesNow();
      const head = [h('h2', null, () => t('br_replay'))];
      if (samples.length) {
        const at = samples[chosenIndex(samples, chosenAt.get())];
        head.push(h('span', { class: 'k-hint' }, `${clockTime(samples[0].at_ms)} – ${clockTime(samples[samples.length - 1].at_ms)}`),
          h('span', { class: 'k-chip', 'data-boss-moment': '' }, () => chosenAt.get() === null ? t('rp_latest') : t('rp_people', { n: (at.people ?? []).length })));
      }
      head.push(h('p', { class: 'k-hint' }, () => t('rp_hint')));
      return head;
    }),
    h('p', { class: 'k-hint', 'data-boss-empty': '', hidden: () => samplesNow().length > 0 },
      () => (c.conn.get() === 'ok' ? t('rp_empty') : c.offlineText(t))),
    h('div', { hidden: () => samplesNow().length === 0 },
      chartArea,
      h('label', { class: 'k-field' }, h('span', null, () => t('rp_scrub')), slider),
      people));
}

export function blackBoxPage(env) {
  const { c, t } = env;
  const shownCount = cell(BLACKBOX_SHOWN);
  const checking = cell(false);
  const check = cell(null);
  const load = () => c.loadBlackBox().catch(() => {});
  load();
  every(env, BLACKBOX_EVERY_MS, load);
  whenOk(env, () => c.blackbox.peek().loaded, load);

  const verify = async () => {
    checking.set(true);
    try {
      check.set(verifyText(await c.runAdmin({ cmd: 'blackbox.verify' }), t));
    } catch (err) {
      check.set({ ok: false, text: String(err?.message ?? err), failed: true });
    }
    checking.set(false);
  };

  return h('div', { class: 'k-boss-blackbox', 'data-screen': 'blackbox' },
    h('div', { class: 'k-boss-bar' },
      h('h2', null, () => t('br_blackbox')),
      h('span', { class: 'k-hint', 'data-boss-count': '' }, () => t('bb_count', { n: c.blackbox.get().entries.length })),
      h('button', { type: 'button', class: 'k-button', 'data-boss-verify': '', disabled: () => checking.get() || c.conn.get() !== 'ok', onClick: verify }, () => t(checking.get() ? 'bb_verifying' : 'bb_verify'))),
    h('p', { class: 'k-hint' }, () => t('bb_intro')),
    region('p', { class: 'k-boss-verdict', 'data-boss-verdict': '' }, () => {
      const v = check.get();
      if (!v) return null;
      return [v.failed ? null : h('span', { class: ['k-dot', v.ok ? 'green' : 'pink'] }), v.text];
    }),
    region('div', null, () => {
      const entries = c.blackbox.get().entries;
      if (entries.length === 0) return h('p', { class: 'k-hint' }, c.conn.get() === 'ok' ? t('bb_empty') : c.offlineText(t));
      const { at } = c.channelMemory();
      const roles = c.roles.get();
      const custom = c.custom.get();
      const channels = c.channels.get();
      const ctx = {
        t,
        channelName: (id) => channels.find((ch) => ch.id === id)?.name ?? `#${id}`,
        rankName: (n) => rankInfo(n, roles).name,
        customName: (id) => custom.find((r) => r.id === id)?.name ?? String(id),
      };
      const newest = [...entries].reverse().slice(0, shownCount.get());
      return [h('table', { class: 'k-boss-table', 'data-boss-blackbox': '' },
        h('thead', null, h('tr', null, h('th', null, '#'), h('th', null, () => t('bb_col_time')), h('th', null, () => t('bb_col_who')), h('th', null, () => t('bb_col_what')))),
        h('tbody', null, newest.map((e) => h('tr', { 'data-n': String(e.n) },
          h('td', null, String(e.n)),
          h('td', null, dateTime(e.at_ms, true)),
          h('td', { class: e.who === 'server' || e.who === 'admin' ? 'k-boss-by-server' : 'k-boss-by-person' }, byText(e.who, t)),
          h('td', { title: e.hash ?? '' }, blackBoxText(e, { ...ctx, remembered: at.get(e.n) })))))),
      entries.length > shownCount.get() ? h('button', { type: 'button', class: 'k-button', 'data-boss-more': '', onClick: () => shownCount.set(shownCount.peek() + BLACKBOX_SHOWN) }, () => t('bb_more')) : null];
    }));
}
