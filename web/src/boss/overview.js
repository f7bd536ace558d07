// The overview: findings, the state and its buttons, what a failure means,
// the facts of a running server, updates and the server log.
import { h, region } from '../dom.js';
import { cell, effect, untracked } from '../state.js';
import { updateList } from '../list.js';
import { sameRecord } from './console.js';
import { icon } from '../components/icons.js';
import { grouped } from '../components/fingerprint.js';
import { updatePanel } from '../panels/update.js';
import { durationText, clockTime } from './format.js';
import { keyChangedParts } from './classify.js';
import { openPartyLayer } from '../party/display.js';

export const STOP_ARM_MS = 5000;
const RESTART_RETRIES_MS = [3000, 7000, 12000];
const COPIED_MS = 1500;

const INSIGHT_TONE = { all_good: 'green', user_loss: 'pink', all_loss: 'pink', user_ping: 'amber', cpu_high: 'amber', no_public: 'amber', link_changes: 'amber' };

export function insightText(f, t) {
  const time = f.since_ms ? clockTime(f.since_ms) : '';
  switch (f.code) {
    case 'all_good': return t('in_all_good', { people: f.people, ping: f.ping_ms });
    case 'user_loss': return t(f.only_them ? 'in_user_loss_only' : 'in_user_loss', { name: f.name, pct: f.pct, time });
    case 'all_loss': return t('in_all_loss', { pct: f.pct });
    case 'user_ping': return t('in_user_ping', { name: f.name, ms: f.ms, time });
    case 'cpu_high': return t('in_cpu_high', { pct: f.pct });
    case 'no_public': return t('in_no_public');
    case 'link_changes': return t('in_link_changes', { hours: f.hours });
    default: return '';
  }
}

function copyButton(text, env) {
  const copied = cell(false);
  return h('button', {
    type: 'button',
    class: 'k-button small',
    onClick: async () => {
      try {
        await env.clipboard?.writeText(text);
      } catch {
        return;
      }
      copied.set(true);
      env.clock.setTimer(() => copied.set(false), COPIED_MS);
    },
  }, () => env.t(copied.get() ? 'copied' : 'copy'));
}

function failureNotice(env) {
  const { c, t } = env;
  const conn = c.conn.get();
  const remote = c.remote();
  const notice = (...children) => h('div', { class: 'k-boss-notice', 'data-boss-notice': conn }, ...children);
  if (conn === 'no_access') {
    const busy = cell(false);
    const note = cell('');
    return notice(
      h('p', null, () => t('br_noAccess')),
      c.noAccess.get() ? h('p', { class: 'k-hint' }, c.noAccess.get()) : null,
      h('button', {
        type: 'button',
        class: 'k-button primary',
        'data-boss-repair': '',
        disabled: () => busy.get(),
        onClick: async () => {
          busy.set(true);
          const failure = await c.repairAccess();
          busy.set(false);
          note.set(failure === '' ? '' : failure === 'cancelled' ? t('br_repairCancelled') : t('br_repairFailed', { error: failure }));
        },
      }, () => t(busy.get() ? 'br_repairing' : 'br_repairAccess')),
      h('p', { class: 'k-error' }, () => note.get()),
    );
  }
  if (!remote) {
    if (conn !== 'offline') return null;
    const { installed, hosted } = c.service.get();
    if (hosted && c.headerState() === 'hosted') return notice(h('p', null, () => t('br_hosted')), h('p', { class: 'k-hint' }, () => t('br_hostedHow')));
    return notice(h('p', null, () => t('br_offline')), h('p', { class: 'k-hint' }, () => t(installed ? 'br_offlineStart' : 'br_notInstalled')));
  }
  const lines = [];
  if (conn === 'offline') lines.push(h('p', null, () => t('rm_offline', { name: c.serverName() })), h('p', { class: 'k-hint' }, () => t('rm_offlineHint')));
  if (conn === 'key_changed') {
    const { expected, now } = keyChangedParts(c.remoteNote.get());
    lines.push(h('p', null, () => t('rm_keyChanged')),
      h('dl', { class: 'k-boss-facts' },
        h('dt', null, () => t('rm_keyExpected')), h('dd', { 'data-boss-expected': '' }, expected),
        h('dt', null, () => t('rm_keyNow')), h('dd', { 'data-boss-now': '' }, now)));
  }
  if (conn === 'denied') lines.push(h('p', null, () => t('rm_denied')), h('p', { class: 'k-hint' }, () => t('rm_deniedHow')), h('code', null, grouped(c.me.get()?.fingerprint ?? '')));
  if (conn === 'unsupported') lines.push(h('p', null, () => t('rm_unsupported')));
  if (conn === 'no_identity') lines.push(h('p', null, () => t('rm_noIdentity')));
  if (conn === 'rate_limited') lines.push(h('p', null, () => t('rm_rateLimited')));
  if (lines.length === 0) return null;
  if (conn !== 'offline' && c.remoteNote.get() && conn !== 'key_changed') lines.push(h('p', { class: 'k-hint' }, c.remoteNote.get()));
  const target = c.target.get();
  return notice(...lines, h('div', { class: 'k-actions' },
    conn === 'key_changed' ? null : h('button', { type: 'button', class: 'k-button', 'data-boss-retry': '', onClick: () => c.retryServer() }, () => t('rm_retry')),
    h('button', { type: 'button', class: 'k-button', 'data-boss-remove': '', onClick: () => c.removeServer(target) }, () => t('rm_remove'))));
}

function buttons(env) {
  const { c, t, clock } = env;
  const busy = cell(false);
  const failure = cell('');
  const armed = cell(false);
  let armTimer = null;
  const run = async (fn) => {
    busy.set(true);
    failure.set('');
    const text = await fn();
    busy.set(false);
    failure.set(text);
  };
  const restart = () => run(async () => {
    const text = await c.applyChange({ cmd: 'server.restart' });
    if (text === '' && c.remote()) for (const ms of RESTART_RETRIES_MS) clock.setTimer(() => c.retryServer(), ms);
    return text;
  });
  return region('div', { class: 'k-boss-buttons' }, () => {
    // Status fields are read by the controls themselves, so that a poll does
    // not build them anew under the pointer.
    const conn = c.conn.get();
    const canRestart = () => c.status.get()?.can_restart === true;
    if (c.remote()) {
      if (conn !== 'ok') return null;
      return [h('div', { class: 'k-actions' },
        h('button', { type: 'button', class: 'k-button', 'data-boss-restart': '', hidden: () => !canRestart(), disabled: () => busy.get(), onClick: restart }, () => t('rm_restart')),
        h('button', {
          type: 'button',
          class: () => ['k-button', armed.get() && 'danger'],
          'data-boss-stop': '',
          disabled: () => busy.get(),
          onClick: () => {
            if (!armed.peek()) {
              armed.set(true);
              armTimer = clock.setTimer(() => armed.set(false), STOP_ARM_MS);
              return;
            }
            clock.clearTimer(armTimer);
            armed.set(false);
            run(() => c.applyChange({ cmd: 'server.stop' }));
          },
        }, () => t(armed.get() ? 'rm_stopSure' : 'stop'))),
      h('p', { class: 'k-hint', hidden: () => !armed.get() }, () => t('rm_stopHint')),
      h('p', { class: 'k-error' }, () => failure.get())];
    }
    const service = c.service.get();
    if (!service.installed && conn !== 'ok') return null;
    const header = untracked(() => c.headerState());
    return [h('div', { class: 'k-actions' },
      h('button', {
        type: 'button', class: 'k-button primary', 'data-boss-start': '',
        disabled: () => busy.get() || conn === 'ok' || !service.installed || service.state === 'running' || header === 'starting',
        onClick: () => run(() => c.serviceAction('start')),
      }, () => t('start')),
      h('button', {
        type: 'button', class: 'k-button', 'data-boss-stop': '',
        disabled: () => busy.get() || (conn !== 'ok' && service.state !== 'running'),
        onClick: () => run(() => (service.installed ? c.serviceAction('stop') : c.applyChange({ cmd: 'server.stop' }))),
      }, () => t('stop')),
      conn === 'ok' ? h('button', { type: 'button', class: 'k-button', 'data-boss-restart': '', hidden: () => !canRestart(), disabled: () => busy.get(), onClick: restart }, () => t('rm_restart')) : null),
    h('p', { class: 'k-error' }, () => failure.get())];
  });
}

function portTaken(env) {
  const { c, t } = env;
  const err = c.service.get().start_error;
  if (c.remote() || c.conn.get() === 'ok' || err?.code !== 'port_in_use') return null;
  const lines = [h('p', null, () => t('br_portTaken', { port: err.port }))];
  if (err.suggest) {
    lines.push(h('p', null, () => t('br_portSuggest', { port: err.suggest, web: err.suggest + 1 })),
      h('button', { type: 'button', class: 'k-button', onClick: () => c.usePort(err.suggest) }, () => t('br_portUse', { port: err.suggest })));
  } else lines.push(h('p', { class: 'k-hint' }, () => t('br_portNone')));
  return h('div', { class: 'k-boss-notice' }, lines);
}

// Drawn again only when an address, link, key or password changes; the
// numbers follow each poll in place, so a Copy button keeps its focus.
function facts(env) {
  const { c, t } = env;
  const shape = cell(null, sameRecord);
  effect(() => {
    const s = c.status.get();
    if (c.conn.get() !== 'ok' || !s) return shape.set(null);
    return shape.set({
      lan: `${s.lan_address || '127.0.0.1'}:${s.port ?? ''}`,
      pub: s.public_address ? `${s.public_address}:${s.port ?? ''}` : null,
      web: s.web_link || null,
      internet: s.internet_link || null,
      fingerprint: s.fingerprint ?? '',
      password: !!s.password,
    });
  });
  const now = (fn) => () => fn(c.status.get() ?? {});
  return region('div', null, () => {
    const f = shape.get();
    if (!f) return null;
    const row = (label, value, copy = null, attrs = {}) => [h('dt', null, () => t(label).trim()), h('dd', attrs, value, copy ? copyButton(copy, env) : null)];
    return h('dl', { class: 'k-boss-facts', 'data-boss-facts': '' },
      row('br_address', f.lan, f.lan),
      f.pub ? row('br_internet', f.pub, f.pub) : [h('dt', null, () => t('br_internet')), h('dd', { title: () => t('br_internetUnknownHint') }, () => t('br_internetUnknown'))],
      f.web ? row('br_browserLink', f.web, f.web) : row('br_browserLink', t('br_off')),
      f.internet ? row('br_browserLinkInternet', f.internet, f.internet) : null,
      row('fingerprint', h('code', null, grouped(f.fingerprint))),
      row('password', h('span', { class: 'k-chip' }, () => t(f.password ? 'br_passwordOn' : 'br_passwordOff'))),
      row('rp_online', now((s) => `${s.users ?? 0} · ${t('br_channelCount', { n: s.channels ?? 0 })}`), null, { 'data-boss-online': '' }),
      row('br_uptime', now((s) => durationText(s.uptime_s)), null, { 'data-boss-uptime': '' }),
      row('version', now((s) => s.version ?? '-')));
  });
}

function updates(env, alive) {
  const { c, t, request, clock } = env;
  const people = () => (c.conn.get() === 'ok' ? (c.status.get()?.people ?? c.status.get()?.users ?? 0) : null);
  const local = () => {
    const panel = updatePanel({ request, clock, checkUpdate: () => request('check_update').catch(() => null), people: c.remote() ? () => null : people, alive });
    // The menu foot offers what this PC could update to.
    effect(() => {
      const info = panel.state.check.get();
      if (info && typeof info === 'object') c.localNewer.set(info.newer && info.latest ? String(info.latest) : '');
    });
    return panel.node;
  };
  if (!c.remote()) {
    return h('section', { class: 'k-boss-section' },
      h('h2', null, () => t('upd_title')),
      h('p', { class: 'k-hint' }, () => t('upd_here', { version: c.version.get() || c.status.get()?.version || '-' })),
      local());
  }
  const s = c.status.peek();
  const adapter = {
    info: () => c.runAdmin({ cmd: 'update.status' }).then((st) => st?.check ?? st),
    status: () => c.runAdmin({ cmd: 'update.status' }),
    now: () => c.runAdmin({ cmd: 'update.now' }),
    auto: (next) => c.runAdmin({ cmd: 'update.settings', ...next }),
    current: () => c.status.peek()?.version ?? '',
    serverOnly: s?.os !== 'windows',
  };
  return [
    h('section', { class: 'k-boss-section' },
      h('h2', null, () => `${t('upd_title')} · ${c.status.get()?.name ?? c.serverName()}`),
      h('p', { class: 'k-hint' }, () => t('rm_versionThere', { version: c.status.get()?.version ?? '-' })),
      updatePanel({ request, clock, adapter, people, alive }).node),
    h('section', { class: 'k-boss-section' },
      h('h2', null, () => `${t('upd_title')} · ${t('upd_thisPc')}`),
      h('p', { class: 'k-hint' }, () => t('upd_here', { version: c.version.get() || '-' })),
      local()),
  ];
}

const FOLLOW_PX = 12;

function serverLog(env) {
  const { c, t } = env;
  let follow = true;
  const box = h('div', {
    class: 'k-boss-log',
    'data-boss-log': '',
    onScroll: () => {
      follow = box.scrollHeight - box.scrollTop - box.clientHeight <= FOLLOW_PX;
    },
  });
  // Lines are kept by their number, so a selection in the log survives new lines.
  const empty = h('p', { class: 'k-hint', hidden: () => c.log.get().length > 0 },
    () => (c.conn.get() === 'ok' ? t('br_logEmpty') : c.conn.get() === 'no_access' ? t('br_state_no_access') : c.offlineText(t)));
  const inner = h('div');
  const shown = new Map();
  effect(() => {
    const lines = c.log.get();
    updateList(inner, lines, (l) => l.seq, (l) => ({ node: h('div', { class: ['k-boss-logline', l.level] }, `${clockTime(l.time_ms, true)} ${l.level} ${l.text}`) }), shown);
    if (lines.length) queueMicrotask(() => {
      if (follow) box.scrollTop = box.scrollHeight;
    });
  });
  box.appendChild(empty);
  box.appendChild(inner);
  return h('section', { class: 'k-boss-section' }, h('h2', null, () => t('br_log')), box);
}

export function overviewPage(env) {
  const { c, t } = env;
  const page = env.built;
  let panelsBuilt = 0;
  return h('div', { class: 'k-boss-overview', 'data-screen': 'overview' },
    region('ul', { class: 'k-boss-insights' }, () => (c.conn.get() !== 'ok' ? null : (c.status.get()?.insights ?? []).map((f) =>
      h('li', { class: ['k-boss-insight', INSIGHT_TONE[f.code] ?? 'dim'], 'data-insight': f.code },
        h('span', { class: 'k-dot' }), insightText(f, t),
        f.code === 'no_public' ? h('button', { type: 'button', class: 'k-link', 'data-boss-topublish': '', onClick: () => env.show('visibility') }, () => t('br_visibility')) : null)))),
    h('div', { class: 'k-boss-statepanel' },
      h('span', { class: () => ['k-lamp', c.headerState()] }),
      h('strong', null, () => t(`br_state_${c.headerState()}`)),
      h('span', { class: 'k-label' }, () => t('br_server')),
      h('span', null, () => c.status.get()?.name ?? '-')),
    buttons(env),
    // floor plan and party
    region('div', null, () => {
      const s = c.status.get();
      if (c.conn.get() !== 'ok' || !s?.web_link) return null;
      return h('button', {
        type: 'button', class: 'k-button', 'data-boss-party': '',
        onClick: () => env.request('party_open', { server: c.target.peek() }).catch(() => {
          const now = c.status.peek() ?? s;
          openPartyLayer({ request: env.request, clock: env.clock, link: now.web_link, name: now.name ?? '', address: now.lan_address ?? '', count: () => c.status.peek()?.people });
        }),
      }, () => t('party_show'));
    }),
    region('div', null, () => portTaken(env)),
    region('div', null, () => failureNotice(env)),
    facts(env),
    region('div', null, () => {
      c.target.get();
      if (c.remote() && c.conn.get() !== 'ok') return null;
      // Panels drawn again replace the ones before, which stop polling.
      const mine = ++panelsBuilt;
      return updates(env, () => env.alive(page) && mine === panelsBuilt);
    }),
    serverLog(env));
}
