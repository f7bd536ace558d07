// The access screen: server password, admission, the most people at once
// and invites. Its forms are built once per screen and never inside a part
// that follows the polled status, so typing survives every poll.
import { h, region } from '../dom.js';
import { cell, effect } from '../state.js';
import { updateList, ownRow } from '../list.js';
import { inviteForm } from '../components/invite.js';
import { rankInfo, channelDepths, dateTime } from './format.js';
import { peopleLimit, MAX_PEOPLE } from './checks.js';
import { sameRecord } from './console.js';

const MAX_PASSWORD = 128;
const listingMode = (status) => status?.listing?.settings?.mode ?? 'off';

// One invite's lines as the list shows them.
export function inviteText(inv, { roles = [], custom = [], channels = [], t }) {
  const rank = rankInfo(inv.rank ?? 1, roles).name;
  const extra = (inv.custom_roles ?? []).map((id) => custom.find((r) => r.id === id)?.name ?? String(id));
  const who = `${inv.hint ?? ''}… · ${rank}${extra.length ? ` + ${extra.join(', ')}` : ''}`;
  const ch = !inv.channel || inv.channel === 1 ? 'Lobby' : (channels.find((x) => x.id === inv.channel)?.name ?? '?');
  const where = inv.note ? `${ch} · ${inv.note}` : ch;
  const until = inv.expires_ms ? t('br_invUntil', { date: dateTime(inv.expires_ms) }) : t('br_invForever');
  const used = t('br_invUsed', { n: inv.uses ?? 0 }) + (inv.max_uses ? ` / ${inv.max_uses}` : '');
  return { who, where, until, used };
}

// Copies the choices of an invite form into its rebuilt twin, through the
// same events the user's input would fire, and keeps the focus in place.
function carryOver(from, to) {
  const focused = from.ownerDocument?.activeElement;
  for (const old of from.querySelectorAll('select[name], input[name]')) {
    const next = to.querySelector(`[name="${old.name}"]`);
    if (!next || next.value === old.value) continue;
    if (next.tagName === 'SELECT' && ![...next.options].some((o) => o.value === old.value)) continue;
    next.value = old.value;
    next.dispatchEvent(new Event(next.tagName === 'SELECT' ? 'change' : 'input'));
  }
  for (const old of from.querySelectorAll('input[type="checkbox"]:checked')) {
    const next = to.querySelector(`input[type="checkbox"][value="${old.value}"]`);
    if (next && !next.checked) {
      next.checked = true;
      next.dispatchEvent(new Event('change'));
    }
  }
  if (focused && from.contains(focused) && focused.name) queueMicrotask(() => to.querySelector(`[name="${focused.name}"]`)?.focus());
}

export function accessPage(env) {
  const { c, t, clipboard } = env;
  const mine = env.built;
  const ok = () => c.conn.get() === 'ok';
  const status = () => c.status.get();

  // Password.
  const typed = cell('');
  const logoutAll = cell(false);
  const pwResult = cell(null);
  const pwField = h('input', {
    class: 'k-input',
    type: 'password',
    maxlength: String(MAX_PASSWORD),
    autocomplete: 'new-password',
    'data-boss-password': '',
    placeholder: () => t('br_newPassword'),
    onInput: (e) => {
      typed.set(e.target.value);
      pwResult.set(null);
    },
  });
  const logoutBox = h('input', { type: 'checkbox', 'data-boss-logout': '', onChange: (e) => logoutAll.set(e.target.checked) });
  const setPassword = async () => {
    try {
      const answer = await c.runAdmin({ cmd: 'password.set', password: typed.peek(), logout_all: logoutAll.peek() });
      const all = logoutAll.peek();
      pwResult.set({ ok: true, text: all ? `${t('br_saved')} · ${t('br_loggedOut', { n: answer?.logged_out ?? 0 })}` : t('br_saved') });
      pwField.value = '';
      typed.set('');
      logoutBox.checked = false;
      logoutAll.set(false);
    } catch (err) {
      pwResult.set({ ok: false, text: String(err?.message ?? err) });
    }
    c.statusPoll();
  };
  const removePassword = async () => {
    const failure = await c.applyChange({ cmd: 'password.set', password: null });
    pwResult.set(failure ? { ok: false, text: failure } : { ok: true, text: t('br_passwordRemoved') });
  };
  const listedPrivate = () => listingMode(status()) === 'private';
  const hasPassword = () => status()?.password === true;

  // An open server has no password; the card only points to publishing.
  const listedOpen = () => listingMode(status()) === 'open';
  const openCard = h('div', { class: 'k-card k-boss-access-pw', 'data-boss-pwopen': '', hidden: () => !listedOpen() },
    h('h2', null, () => t('br_serverPassword'), ' ', h('span', { class: 'k-chip' }, () => t('ux_modeOpen'))),
    h('p', { class: 'k-hint' }, () => t('ux_accessOpenNote')),
    h('button', { type: 'button', class: 'k-button', 'data-boss-tovisibility': '', onClick: () => env.show('visibility') }, () => t('ux_toVisibility')));
  const passwordCard = h('form', {
    class: 'k-card k-boss-access-pw',
    'data-boss-pwcard': '',
    hidden: () => listedOpen(),
    onSubmit: (e) => {
      e.preventDefault();
      if (typed.peek() && ok()) setPassword();
    },
  },
  h('h2', null, () => t('password'), ' ', h('span', {
    class: () => ['k-chip', !hasPassword() && 'pink'],
    'data-boss-haspw': () => (hasPassword() ? 'yes' : 'no'),
  }, () => t(hasPassword() ? 'br_passwordOn' : 'br_passwordOff'))),
  h('p', { class: 'k-hint' }, () => t(hasPassword() ? (listedPrivate() ? 'ux_passwordListedHint' : 'br_passwordIsSet') : 'ux_passwordOffWarn')),
  h('div', { class: 'k-boss-bar' },
    pwField,
    h('button', { type: 'submit', class: 'k-button primary', 'data-boss-setpw': '', disabled: () => !typed.get() || !ok() }, () => t(hasPassword() ? 'br_changePassword' : 'br_setPassword')),
    h('button', {
      type: 'button',
      class: 'k-button',
      'data-boss-removepw': '',
      hidden: () => !hasPassword(),
      disabled: () => listedPrivate() || !ok(),
      title: () => (listedPrivate() ? t('ux_passwordListedHint') : ''),
      onClick: removePassword,
    }, () => t('br_removePassword'))),
  h('label', { class: 'k-check' }, logoutBox, ' ', h('span', null, () => t('br_logoutAll'))),
  h('p', { class: 'k-hint', hidden: () => logoutAll.get() }, () => t('br_stayConnected')),
  h('p', { 'data-boss-pwresult': '', class: () => (pwResult.get()?.ok === false ? 'k-bad' : 'k-good') }, () => pwResult.get()?.text ?? ''));

  // Admission.
  const admitFailure = cell('');
  const admitCard = h('div', { class: 'k-card' },
    h('h2', null, () => t('br_admit')),
    h('label', { class: 'k-check' }, h('input', {
      type: 'checkbox',
      'data-boss-admitrequired': '',
      checked: () => c.admitRequired.get(),
      disabled: () => !ok(),
      onChange: async (e) => admitFailure.set(await c.applyChange({ cmd: 'server.admit_required', on: e.target.checked })),
    }), ' ', h('span', null, () => t('br_admitRequired'))),
    h('p', { class: 'k-hint' }, () => t('br_admitRequiredHint')),
    h('p', { class: 'k-bad' }, () => admitFailure.get()));

  // The most people at once: the field takes the server's value once.
  const maxTyped = cell(null);
  const maxResult = cell(null);
  const maxField = h('input', {
    class: 'k-input',
    type: 'number',
    min: '0',
    max: String(MAX_PEOPLE),
    step: '1',
    'data-boss-maxusers': '',
    onInput: (e) => {
      maxTyped.set(e.target.value);
      maxResult.set(null);
    },
  });
  effect(() => {
    const s = status();
    if (s && maxTyped.peek() === null) {
      maxField.value = String(s.max_users ?? 0);
      maxTyped.set(maxField.value);
    }
  });
  const serverMax = () => status()?.max_users ?? 0;
  const maxCard = h('div', { class: 'k-card' },
    h('h2', null, () => t('br_maxUsers'), ' ', h('span', { class: 'k-chip' }, () => (serverMax() ? t('br_maxUsersOn', { n: serverMax() }) : t('br_maxUsersOff')))),
    h('div', { class: 'k-boss-bar' }, maxField,
      h('button', {
        type: 'button',
        class: 'k-button',
        'data-boss-savemax': '',
        disabled: () => !ok() || maxTyped.get() === String(serverMax()),
        onClick: async () => {
          const max = peopleLimit(maxField.value);
          maxField.value = String(max);
          maxTyped.set(maxField.value);
          const failure = await c.applyChange({ cmd: 'server.max_users', max });
          maxResult.set(failure ? { ok: false, text: failure } : { ok: true, text: t('br_saved') });
        },
      }, () => t('save'))),
    h('p', { class: 'k-hint' }, () => t('br_maxUsersHint')),
    h('p', { 'data-boss-maxresult': '', class: () => (maxResult.get()?.ok === false ? 'k-bad' : 'k-good') }, () => maxResult.get()?.text ?? ''));

  // Invites: asked with every status poll that answers and after make and
  // revoke; gone while the server does not answer.
  const invites = cell(null, sameRecord);
  const making = cell(false);
  const links = cell(null);
  const inviteFailure = cell('');
  const loadInvites = async () => {
    try {
      const list = await c.runAdmin({ cmd: 'invites.list' });
      if (env.alive(mine)) invites.set(Array.isArray(list) ? list : (list?.invites ?? []));
    } catch (err) {
      if (env.alive(mine)) inviteFailure.set(String(err?.message ?? err));
    }
  };
  effect(() => {
    c.polls.get();
    if (!env.alive(mine)) return;
    if (ok()) loadInvites();
    else invites.set(null);
  });
  const create = async (fields) => {
    making.set(true);
    inviteFailure.set('');
    try {
      links.set(await c.runAdmin({ cmd: 'invite.create', ...fields }));
    } catch (err) {
      inviteFailure.set(String(err?.message ?? err));
    } finally {
      making.set(false);
    }
    loadInvites();
  };
  // Built again only when the ranks, roles or channels really change; what
  // was chosen or typed so far moves over to the new form.
  let lastForm = null;
  const form = region('div', { class: 'k-boss-inviteform' }, () => {
    const roles = c.roles.get();
    const channels = c.channels.get();
    const depth = channelDepths(channels);
    const before = lastForm;
    lastForm = inviteForm({
      ranks: [0, 1, 2, 3].map((n) => ({ id: n, ...rankInfo(n, roles) })),
      channels: channels.map((ch) => ({ ...ch, depth: depth.get(ch.id) ?? 0 })),
      lobbyId: 1,
      customRoles: c.custom.get(),
      busy: () => !ok() || making.get(),
      links: () => links.get(),
      create,
      clipboard,
    });
    if (before) carryOver(before, lastForm);
    return lastForm;
  });
  const list = h('ul', { class: 'k-boss-invites', 'data-boss-invites': '' });
  let cache = new Map();
  effect(() => {
    const all = invites.get() ?? [];
    // Keyed by the whole entry, so a changed use count redraws its row; each
    // text follows the roles, the channels and the language on its own.
    cache = updateList(list, all, (inv) => JSON.stringify(inv), ownRow((inv) => {
      const x = (part) => () => inviteText(inv, { roles: c.roles.get(), custom: c.custom.get(), channels: c.channels.get(), t })[part];
      return {
        node: h('li', { class: 'k-boss-invite', 'data-invite': String(inv.id) },
          h('span', { 'data-col': 'who' }, x('who')),
          h('span', { 'data-col': 'where' }, x('where')),
          h('span', { 'data-col': 'until' }, x('until')),
          h('span', { 'data-col': 'used' }, x('used')),
          h('button', {
            type: 'button',
            class: 'k-button small',
            'data-boss-revoke': '',
            disabled: () => !ok(),
            onClick: async () => {
              inviteFailure.set(await c.applyChange({ cmd: 'invite.revoke', id: inv.id }));
              loadInvites();
            },
          }, () => t('br_revoke'))),
      };
    }), cache);
  });
  const inviteCard = h('div', { class: 'k-card', hidden: () => invites.get() === null },
    h('h2', null, () => `${t('br_invites')} (${(invites.get() ?? []).length})`),
    h('p', { class: 'k-hint' }, () => t('br_invitesLead')),
    form,
    list,
    h('p', { class: 'k-hint', 'data-boss-noinvites': '', hidden: () => (invites.get() ?? []).length > 0 }, () => t('br_noInvites')),
    h('p', { class: 'k-bad', 'data-boss-invitefail': '' }, () => inviteFailure.get()));

  return h('div', { class: 'k-boss-access', 'data-boss-access': '' },
    h('p', { class: 'k-hint' }, () => t('acc_pageNote'), ' ',
      h('button', { type: 'button', class: 'k-link', 'data-boss-tochannels': '', onClick: () => env.show('channels') }, () => t('acc_toChannels'))),
    openCard, passwordCard, admitCard, maxCard, inviteCard);
}
