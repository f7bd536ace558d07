// The invite form: rank, channel, validity, uses, note and custom roles; the
// links of the last invite with copy buttons and the QR code of the local web link.
import { h } from '../dom.js';
import { effect } from '../state.js';
import { translate as t } from '../i18n.js';
import { qrImage } from './qr.js';
import { roleName } from './role.js';

export const inviteValidity = [
  ['inv_hour', 1],
  ['inv_day', 24],
  ['inv_week', 168],
  ['inv_forever', 0],
];
export const inviteUses = [1, 5, 25, 0];
export const MAX_NOTE = 100;
const COPIED_MS = 1500;

const usesLabel = (n) => (n === 0 ? t('inv_unlimited') : t('inv_times', { n }));

// The rank to preselect: the wanted one when offered, else the last offered.
export function pickRank(offered, wanted = 1) {
  if (offered.includes(wanted)) return wanted;
  return offered.length ? offered[offered.length - 1] : null;
}

// The links of an "invite" event, in the order they are shown.
export function inviteLinkRows(links) {
  if (!links) return [];
  return [
    ['inv_appLan', links.app_link],
    ['inv_webLan', links.link],
    ['inv_appNet', links.internet_app_link],
    ['inv_webNet', links.internet_link],
  ].filter(([, text]) => typeof text === 'string' && text !== '');
}

export function copyButton(text, clipboard = globalThis.navigator?.clipboard) {
  let timer = null;
  const label = h('span', null, () => t('copy'));
  const b = h('button', {
    type: 'button',
    class: 'k-button',
    onClick: async () => {
      try {
        await clipboard.writeText(text);
      } catch {
        return;
      }
      clearTimeout(timer);
      label.textContent = t('copied');
      timer = setTimeout(() => {
        label.textContent = t('copy');
      }, COPIED_MS);
    },
  }, label);
  return b;
}

// ranks: [{ id, name, color }] the user may invite as; channels: [{ id, name, depth }];
// busy: () => boolean; links: () => the last "invite" event or null; qr: () => QrCode or null.
export function inviteForm({ ranks, channels, lobbyId, customRoles = [], busy = () => false, links = () => null, qr = () => null, create, clipboard = globalThis.navigator?.clipboard }) {
  const offered = ranks.map((r) => r.id);
  const state = { rank: pickRank(offered, 1), channel: 0, hours: 24, uses: 1, note: '', roles: new Set() };
  const disabled = () => busy();

  const rankSelect = h(
    'select',
    { class: 'k-select', name: 'rank', disabled, onChange: (e) => (state.rank = Number(e.target.value)) },
    ranks.map((r) => h('option', { value: String(r.id), selected: r.id === state.rank }, r.name)),
  );
  const channelSelect = h(
    'select',
    { class: 'k-select', name: 'channel', disabled, onChange: (e) => (state.channel = Number(e.target.value)) },
    channels.map((c) =>
      h('option', { value: String(c.id === lobbyId ? 0 : c.id), selected: c.id === lobbyId }, c.id === lobbyId ? 'Lobby' : '  '.repeat(c.depth ?? 0) + c.name),
    ),
  );
  const validSelect = h(
    'select',
    { class: 'k-select', name: 'valid', disabled, onChange: (e) => (state.hours = Number(e.target.value)) },
    inviteValidity.map(([key, hours]) => h('option', { value: String(hours), selected: hours === 24 }, () => t(key))),
  );
  const usesSelect = h(
    'select',
    { class: 'k-select', name: 'uses', disabled, onChange: (e) => (state.uses = Number(e.target.value)) },
    inviteUses.map((n) => h('option', { value: String(n), selected: n === 1 }, () => usesLabel(n))),
  );
  const note = h('input', {
    class: 'k-input',
    name: 'note',
    maxlength: String(MAX_NOTE),
    placeholder: () => t('inv_notePlaceholder'),
    disabled,
    onInput: (e) => (state.note = e.target.value.slice(0, MAX_NOTE)),
  });
  const roleBoxes = customRoles.map((role) =>
    h(
      'label',
      { class: 'k-invite-role' },
      h('input', {
        type: 'checkbox',
        value: String(role.id),
        disabled,
        onChange: (e) => (e.target.checked ? state.roles.add(role.id) : state.roles.delete(role.id)),
      }),
      roleName(role),
    ),
  );

  const field = (key, control) => h('label', { class: 'k-field' }, h('span', { class: 'k-label' }, () => t(key)), control);

  const linkBox = h('div', { class: 'k-invite-links' });
  effect(() => {
    const current = links();
    const code = qr();
    while (linkBox.firstChild) linkBox.removeChild(linkBox.firstChild);
    const rows = inviteLinkRows(current);
    if (rows.length === 0) return;
    for (const [key, text] of rows) {
      linkBox.appendChild(
        h('div', { class: 'k-invite-link' },
          h('div', { class: 'k-field' }, h('span', { class: 'k-label' }, () => t(key)), h('code', null, text)),
          copyButton(text, clipboard)),
      );
    }
    if (code && current.link) linkBox.appendChild(qrImage(code, { label: t('inv_webLan') }));
    linkBox.appendChild(h('p', { class: 'k-hint' }, () => t('inv_made')));
    linkBox.appendChild(h('p', { class: 'k-hint' }, () => t('inv_once')));
  });

  const form = h(
    'form',
    {
      class: 'k-invite',
      onSubmit: (e) => {
        e.preventDefault();
        if (busy() || state.rank === null) return;
        create({
          rank: state.rank,
          custom_roles: customRoles.map((r) => r.id).filter((id) => state.roles.has(id)),
          channel: state.channel,
          hours: state.hours,
          max_uses: state.uses,
          note: state.note.trim(),
        });
      },
    },
    h('div', { class: 'k-invite-grid' }, field('inv_rank', rankSelect), field('inv_channel', channelSelect), field('inv_valid', validSelect), field('inv_uses', usesSelect)),
    field('inv_note', note),
    roleBoxes.length ? h('div', { class: 'k-invite-roles' }, roleBoxes) : null,
    h('button', { type: 'submit', class: 'k-button primary', disabled: () => busy() || state.rank === null }, () => t('inv_make')),
    linkBox,
  );
  return form;
}
