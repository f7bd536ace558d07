// The small dialogs around a connection: trusting a new server, a changed
// server key, waiting for admission, being kicked, and the credits.
import { h } from '../../dom.js';
import { effect, untracked } from '../../state.js';
import { translate as t } from '../../i18n.js';
import { openDialog } from '../../components/dialog.js';
import { logo, icon } from '../../components/icons.js';
import { grouped } from '../../components/fingerprint.js';
import { request, isBrowser } from '../../bridge.js';
import { sounds } from '../../sounds.js';
import { openSettings } from '../../settings/dialog.js';
import { openHostPanel } from '../../host/panel.js';
import { updatePanel } from '../../panels/update.js';
import { mountNamedDialogs } from '../../call/dialogs.js';
import { getAppBox } from './links.js';

export const KICKED_SECONDS = 10;

export { grouped };

// Shows a dialog while show() gives a value; build(value, close) makes its parts.
function whileSet(show, make) {
  let dialog = null;
  effect(() => {
    const value = show();
    untracked(() => {
      dialog?.remove();
      dialog = value ? make(value) : null;
    });
  });
}

// The kicked reason as shown: known reasons by their texts, others quoted.
export function kickedText(reason) {
  const r = String(reason ?? '').trim();
  if (r === 'server password changed') return t('kicked_passwordChanged');
  const banned = /^banned(?::([\s\S]*))?$/.exec(r);
  if (banned) {
    const why = (banned[1] ?? '').trim();
    return why !== '' ? t('kicked_bannedFor', { reason: why }) : t('kicked_banned');
  }
  return `${t('kicked_reason')} “${r}”`;
}

export function mountDialogs(store, clock) {
  whileSet(
    () => store.trust.get(),
    (trust) =>
      openDialog({
        title: () => t('trustTitle'),
        close: () => store.answerTrust(false),
        content: () => [
          h('p', null, () => t('trustBody', { address: trust.address })),
          h('p', { class: 'k-label' }, () => t('fingerprint')),
          h('code', { 'data-fingerprint': '' }, grouped(trust.fingerprint)),
          h('div', { class: 'k-actions' },
            h('button', { type: 'button', class: 'k-button primary', 'data-action': 'trust', onClick: () => store.answerTrust(true) }, () => t('trustAccept')),
            h('button', { type: 'button', class: 'k-button', onClick: () => store.answerTrust(false) }, () => t('cancel'))),
        ],
      }),
  );
  whileSet(
    () => store.keyChanged.get(),
    (k) =>
      openDialog({
        title: () => t('keyTitle'),
        tone: 'pink',
        close: () => store.keyChanged.set(null),
        content: () => [
          h('p', null, () => t('keyBody', { address: k.address })),
          h('p', { class: 'k-label' }, () => t('keyKnown')),
          h('code', null, grouped(k.expected)),
          h('p', { class: 'k-label' }, () => t('keyNow')),
          h('code', null, grouped(k.actual)),
          h('p', { class: 'k-hint' }, () => t('keyHelp')),
          h('div', { class: 'k-actions' }, h('button', { type: 'button', class: 'k-button', onClick: () => store.keyChanged.set(null) }, () => t('close'))),
        ],
      }),
  );
  whileSet(
    () => store.waiting.get(),
    () => {
      const cancel = h('button', { type: 'button', class: 'k-button', onClick: () => store.disconnect() }, () => t('cancel'));
      const d = openDialog({
        title: () => t('waitingTitle'),
        close: () => store.disconnect(),
        content: () => [
          h('p', null, () => store.address.get()),
          h('div', { class: 'k-dots', 'aria-hidden': 'true' }, Array.from({ length: 10 }, (_, i) => h('span', { style: { animationDelay: `${(i * 0.12).toFixed(2)}s` } }))),
          h('p', null, () => t('waiting')),
          h('div', { class: 'k-actions' }, cancel),
        ],
      });
      cancel.focus();
      return d;
    },
  );
  whileSet(
    () => store.kicked.get(),
    (kicked) => {
      let left = KICKED_SECONDS;
      let timer = null;
      const marks = Array.from({ length: KICKED_SECONDS }, () => h('span', { class: 'on' }));
      const close = () => store.kicked.set(null);
      const tick = () => {
        left--;
        marks[left]?.setAttribute('class', 'off');
        if (left <= 0) close();
        else timer = clock.setTimer(tick, 1000);
      };
      timer = clock.setTimer(tick, 1000);
      const again = h('button', { type: 'button', class: 'k-button primary', 'data-action': 'reconnect', onClick: () => store.reconnect() }, () => t('kicked_reconnect'));
      const d = openDialog({
        title: () => t('kicked_title'),
        tone: 'pink',
        close,
        content: () => [
          h('p', { 'data-kicked-reason': '' }, kickedText(kicked.reason)),
          h('p', { class: 'k-label' }, () => t('kicked_continue')),
          h('div', { class: 'k-countdown', 'aria-hidden': 'true' }, marks),
          h('div', { class: 'k-actions' }, again, h('button', { type: 'button', class: 'k-button', onClick: close }, () => t('kicked_close'))),
        ],
      });
      again.focus();
      return { remove: () => (clock.clearTimer(timer), d.remove()) };
    },
  );
  whileSet(
    () => store.dialog.get() === 'credits',
    () => {
      let update = null;
      const newer = () => {
        const info = store.update.get();
        return Boolean(info && typeof info === 'object' && info.newer);
      };
      const d = openDialog({
        title: () => t('credits'),
        close: () => store.dialog.set(null),
        content: () => [
          logo({ size: 48 }),
          h('p', null, () => t('version', { version: store.version.peek() })),
          h('p', null, () => t('creditsStory')),
          isBrowser
            ? getAppBox({ class: 'k-box' })
            : [
              // Made inside the dialog, so that its effects go with it.
              (update = updatePanel({ request, clock, checkUpdate: () => store.checkUpdate(), result: store.update })).node,
              h('button', { type: 'button', class: 'k-button', hidden: () => !newer(), onClick: () => request('open_site', { page: 'tool' }).catch(() => {}) }, () => t('updateGet')),
              h('p', { class: 'k-hint' }, () => t('updateNote')),
            ],
          h('p', null, () => t('creditsFree')),
          h('p', { class: 'k-label' }, () => t('donateWith')),
          h('button', { type: 'button', class: 'k-button primary', onClick: () => request('open_site', { page: 'donate' }).catch(() => {}) }, icon('coin'), () => t('insertCoin')),
          h('p', { class: 'k-hint' }, () => t('donateNote')),
        ],
      });
      return { remove: () => (update?.stop(), d.remove()) };
    },
  );
  const closeDialog = () => {
    if (store.dialog.peek() !== null) store.dialog.set(null);
  };
  whileSet(
    () => store.dialog.get() === 'settings',
    () => openSettings({ store, request, sounds: sounds(), isBrowser, close: closeDialog }),
  );
  whileSet(
    () => !isBrowser && store.dialog.get() === 'host',
    () => openHostPanel({ store, request, clock, close: closeDialog }),
  );
  mountNamedDialogs(store, clock);
}
