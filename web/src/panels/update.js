// The update panel: the check's headline and notes, and while an updater is
// installed its progress, update-now and the automatic-update boxes. The
// main window shows it in the credits; a managed server passes an adapter.
import { h, region } from '../dom.js';
import { translate as t, currentLanguage } from '../i18n.js';
import { headline, statusLine, updateProgress, updateBusy, clockText, UPDATE_STEPS, STEP_KEYS } from './format.js';
import { updateState } from './update-core.js';

// people: () => number of people connected, or null for no people line.
export function updatePanel({ request, clock, checkUpdate, result, adapter = null, people = () => null, alive }) {
  const u = updateState({ request, clock, checkUpdate, result, adapter, alive });
  const at = (ms) => clockText(ms, clock.now(), currentLanguage());
  const head = () => headline(u.check.get(), u.checkedAt.get() === null ? '' : at(u.checkedAt.get()));
  const box = (key, field, hidden = false) =>
    h('label', { class: 'k-check', hidden },
      h('input', {
        type: 'checkbox',
        'data-update-auto': field,
        checked: () => u.status.get()?.settings?.[field] === true,
        onChange: (e) => u.setAuto(field, e.target.checked),
      }),
      h('span', null, () => t(key)));

  const node = h('div', { class: 'k-update', 'data-update': '' },
    h('p', { class: () => ['k-update-head', head().newer && 'new', head().error && 'error'], 'data-update-head': '' }, () => t(head().key, head().params)),
    region('div', { class: 'k-update-notes' }, () => {
      const info = u.check.get();
      if (!info || info === 'busy' || !info.newer || !info.notes) return null;
      return [h('p', { class: 'k-label' }, () => t('upd_notes', { version: info.latest })), h('pre', { class: 'k-notes' }, info.notes)];
    }),
    region('div', { class: 'k-update-task' }, () => {
      const data = u.status.get();
      const info = u.check.get();
      if (data?.installed !== true) {
        return info && info !== 'busy' && info.newer ? h('p', { class: 'k-hint', 'data-update-notask': '' }, () => t('upd_noTask')) : null;
      }
      const busy = updateBusy(data);
      const n = people();
      const line = statusLine(data, u.started.get(), (s) => at((Number(s) || 0) * 1000));
      const progress = updateProgress(data.status);
      return [
        n === null || n === undefined ? null : h('p', { class: ['k-hint', n > 0 && 'warn'] }, () => n > 0 ? t('upd_people', { n }) : t('upd_nobody')),
        data.in_call === true && !busy ? h('p', { class: 'k-hint' }, () => t('upd_callWait')) : null,
        h('button', { type: 'button', class: 'k-button primary', 'data-action': 'update-now', disabled: () => busy || u.asking.get(), onClick: () => u.updateNow() }, () => t('upd_now')),
        line ? h('p', { class: ['k-update-line', line.error && 'error'], 'data-update-line': '' }, () => t(line.key, line.params)) : null,
        progress
          ? [
            h('progress', { class: 'k-progress', max: '100', value: String(progress.bar), 'data-update-bar': String(progress.bar) }),
            h('ol', { class: 'k-steps' }, UPDATE_STEPS.map((step, i) =>
              h('li', { class: i < progress.index ? 'done' : i === progress.index ? 'now' : null },
                () => t(STEP_KEYS[i]) + (step === 'downloading' && i === progress.index ? ` ${progress.pct}%` : '')))),
          ]
          : null,
        box('upd_autoApp', 'auto_app', u.serverOnly),
        box('upd_autoServer', 'auto_server'),
        h('p', { class: 'k-hint' }, () => t('upd_autoHint')),
        h('p', { class: 'k-hint' }, () => t('upd_hint')),
      ];
    }),
  );
  u.start();
  return { node, state: u, stop: () => u.stop() };
}
