// The call screen's dialogs: announcement, invite, a person's profile and
// giving a medal.
import { h, region } from '../dom.js';
import { cell, effect, untracked } from '../state.js';
import { translate as t, currentLanguage } from '../i18n.js';
import { openDialog } from '../components/dialog.js';
import { inviteForm } from '../components/invite.js';
import { medalIcon, medalIconNames, medalDate, MAX_MEDALS, MAX_MEDAL_TEXT } from '../components/medals.js';
import { request, isBrowser } from '../bridge.js';
import { meFromView, inviteRanks, mayGiveMedal, mayTakeMedal, roleOf, customRolesToGive } from '../rights.js';
import { LOBBY } from './tree.js';

export const MAX_ANNOUNCEMENT = 300;
const INVITE_BUSY_MS = 1500;

// Shows a dialog while value() is set; remove() takes it away for good.
export function whileShown(value, make) {
  let dialog = null;
  const stop = effect(() => {
    const v = value();
    untracked(() => {
      dialog?.remove();
      dialog = v !== null && v !== undefined && v !== false ? make(v) : null;
    });
  });
  return { remove: () => (stop(), dialog?.remove(), (dialog = null)) };
}

const personIn = (view, session) => {
  for (const ch of view?.channels ?? []) for (const u of ch.users ?? []) if (u.session === session) return u;
  return null;
};

function announceDialog(store) {
  const text = cell('');
  const close = () => store.dialog.set(null);
  const send = () => {
    const v = text.peek().trim();
    if (v === '') return;
    store.command('announce', { text: v });
    close();
  };
  const d = openDialog({
    title: () => t('ann_title'),
    tone: 'green',
    close,
    content: () => [
      h('p', null, () => t('ann_intro')),
      h('textarea', { class: 'k-input', name: 'announcement', rows: '3', maxlength: String(MAX_ANNOUNCEMENT), placeholder: () => t('ann_placeholder'), onInput: (e) => text.set(e.target.value) }),
      h('div', { class: 'k-actions' },
        h('button', { type: 'button', class: 'k-button primary', 'data-action': 'announce-send', disabled: () => text.get().trim() === '', onClick: send }, () => t('ann_send')),
        h('button', { type: 'button', class: 'k-button', onClick: close }, () => t('close'))),
    ],
  });
  d.panel.querySelector('textarea')?.focus();
  return d;
}

function inviteDialog(store, clock) {
  const busy = cell(false);
  const qr = cell(null);
  let timer = null;
  const close = () => store.dialog.set(null);
  store.inviteLinks.set(null);
  const view = store.view.peek();
  const me = meFromView(view);
  const ranks = inviteRanks(me).map((r) => roleOf(r, view?.roles));
  const custom = customRolesToGive(me, view?.custom_roles ?? [], 0, true);
  const stop = effect(() => {
    const links = store.inviteLinks.get();
    if (!links) return;
    busy.set(false);
    if (links.link) {
      const ask = isBrowser ? Promise.resolve(null) : request('qr', { text: links.link });
      ask.then((code) => qr.set(code), () => qr.set(null));
    }
  });
  const d = openDialog({
    title: () => t('inv_title'),
    tone: 'green',
    wide: true,
    close,
    content: () => [
      h('p', null, () => t('inv_intro')),
      inviteForm({
        ranks,
        channels: view?.channels ?? [],
        lobbyId: LOBBY,
        customRoles: custom,
        busy: () => busy.get(),
        links: () => store.inviteLinks.get(),
        qr: () => qr.get(),
        create: (fields) => {
          store.inviteLinks.set(null);
          qr.set(null);
          busy.set(true);
          clock.clearTimer(timer);
          timer = clock.setTimer(() => busy.set(false), INVITE_BUSY_MS);
          store.createInvite(fields);
        },
      }),
    ],
  });
  return { remove: () => (stop(), clock.clearTimer(timer), store.inviteLinks.set(null), d.remove()) };
}

// The dialogs that the frame opens by name.
export function mountNamedDialogs(store, clock) {
  whileShown(() => store.dialog.get() === 'announce', () => announceDialog(store));
  whileShown(() => store.dialog.get() === 'invite', () => inviteDialog(store, clock));
}

function profileDialog(store, ui, session) {
  const close = () => ui.profileFor.set(null);
  return openDialog({
    title: () => t('medal_profile'),
    close,
    content: () =>
      region('div', { class: 'k-profile', 'data-profile': String(session) }, () => {
        const view = store.view.get();
        const u = personIn(view, session);
        if (!u) return h('p', { class: 'k-hint' }, '—');
        const me = meFromView(view);
        const medals = u.medals ?? [];
        const mayTake = mayTakeMedal(me, { isMe: u.me === true, rank: u.role ?? 0 });
        return [
          h('p', { class: 'k-profile-name' }, u.name),
          h('p', null, u.bot ? t('ai_bot') : roleOf(u.role ?? 0, view.roles).name),
          h('p', { class: 'k-hint' }, () => t('fingerprint'), ': ', h('code', null, u.short)),
          h('p', { class: 'k-label' }, () => t('medal_medals'), ' ', String(medals.length)),
          medals.length === 0
            ? h('p', { class: 'k-hint' }, () => t('medal_none'))
            : h('ul', { class: 'k-medal-list' }, medals.map((m) =>
                h('li', { class: 'k-medal-row' },
                  medalIcon(m.icon, { size: 24 }),
                  h('span', null, h('strong', null, m.title), m.event ? ` · ${m.event}` : '', ' · ', medalDate(m.date, currentLanguage()), ' · ', () => t('medal_by', { name: m.given_by })),
                  mayTake
                    ? h('button', { type: 'button', class: 'k-icon-button', title: () => t('medal_removeTitle'), onClick: () => store.command('take_medal', { session: u.session, id: m.id }) }, h('span', { 'aria-hidden': 'true' }, '×'))
                    : null))),
          mayGiveMedal(me, u)
            ? h('div', { class: 'k-actions' }, h('button', { type: 'button', class: 'k-button primary', onClick: () => (close(), ui.medalFor.set(u.session)) }, () => t('medal_give')))
            : null,
        ];
      }),
  });
}

function medalDialog(store, ui, session) {
  const close = () => ui.medalFor.set(null);
  const u = personIn(store.view.peek(), session);
  const title = cell('');
  const event = cell('');
  const chosen = cell(medalIconNames[0]);
  const full = (u?.medals?.length ?? 0) >= MAX_MEDALS;
  const submit = (e) => {
    e.preventDefault();
    if (full || !u || title.peek().trim() === '') return;
    store.command('give_medal', { session: u.session, title: title.peek().trim(), icon: chosen.peek(), event: event.peek().trim() });
    close();
  };
  return openDialog({
    title: () => t('medal_giveTitle', { name: u?.name ?? '?' }),
    tone: 'green',
    close,
    content: () =>
      full
        ? [h('p', { 'data-medal-full': '' }, () => t('medal_full', { name: u.name, max: MAX_MEDALS })), h('div', { class: 'k-actions' }, h('button', { type: 'button', class: 'k-button', onClick: close }, () => t('close')))]
        : h('form', { class: 'k-medal-form', onSubmit: submit },
            h('label', { class: 'k-field' }, h('span', { class: 'k-label' }, () => t('medal_title')),
              h('input', { class: 'k-input', name: 'medal-title', required: true, maxlength: String(MAX_MEDAL_TEXT), placeholder: () => t('medal_titlePh'), onInput: (e) => title.set(e.target.value) })),
            h('p', { class: 'k-label' }, () => t('medal_icon')),
            h('div', { class: 'k-medal-icons', role: 'radiogroup' }, medalIconNames.map((name) =>
              h('button', {
                type: 'button', class: () => ['k-icon-button', chosen.get() === name && 'on'], role: 'radio',
                'aria-checked': () => (chosen.get() === name ? 'true' : 'false'), title: () => t('medal_i_' + name),
                onClick: () => chosen.set(name),
              }, medalIcon(name, { size: 20 })))),
            h('label', { class: 'k-field' }, h('span', { class: 'k-label' }, () => t('medal_event')),
              h('input', { class: 'k-input', name: 'medal-event', maxlength: String(MAX_MEDAL_TEXT), placeholder: () => t('medal_eventPh'), onInput: (e) => event.set(e.target.value) })),
            region('p', { class: 'k-medal-preview' }, () => [medalIcon(chosen.get(), { size: 24 }), ' ', title.get().trim(), event.get().trim() ? ` (${event.get().trim()})` : '']),
            h('div', { class: 'k-actions' },
              h('button', { type: 'submit', class: 'k-button primary', disabled: () => title.get().trim() === '' }, () => t('medal_giveButton')),
              h('button', { type: 'button', class: 'k-button', onClick: close }, () => t('cancel')))),
  });
}

// The dialogs that belong to the channel tree's state.
export function mountPersonDialogs(store, ui) {
  const a = whileShown(() => ui.profileFor.get(), (session) => profileDialog(store, ui, session));
  const b = whileShown(() => ui.medalFor.get(), (session) => medalDialog(store, ui, session));
  return { remove: () => (a.remove(), b.remove()) };
}
