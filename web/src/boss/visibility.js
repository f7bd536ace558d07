// The publishing screen: private or open, the listing and its terms, the
// relay and the public address. It reads "status" and sends admin commands.
import { h, region } from '../dom.js';
import { cell } from '../state.js';
import { openDialog } from '../components/dialog.js';
import { listablePassword, currentTerms, termsAccepted, emailOk } from './checks.js';
import { TERMS, TERMS_DATE } from './terms.js';

const RELAY_ERRORS = ['relay_off', 'relay_full', 'not_open', 'provider_error', 'rate'];
const STATE_TONE = { approved: 'green', pending: 'amber', rejected: 'pink', blocked: 'pink', withdrawn: 'dim' };

export const listingMode = (status) => status?.listing?.settings?.mode ?? 'off';

// A private listing needs accepted terms and a password on the server.
export function mayList(status) {
  const settings = status?.listing?.settings;
  return status?.password === true && termsAccepted(settings, status?.listing?.state?.terms_current);
}

// "Make private" while staying listed needs a password of 4 or more, unless
// the server has one already or the listing goes.
export function mayMakePrivate({ typed, stayListed, hasPassword }) {
  if (typed) return listablePassword(typed);
  return !stayListed || hasPassword;
}

export const mayRequestOpen = ({ accepted, contact }) => accepted && emailOk(contact);

export function relayErrorText(code, t) {
  return RELAY_ERRORS.includes(code) ? t(`br_relayErr_${code}`) : String(code);
}

export const lookUpOffered = (remote) => !remote;

function listingCommand(status, mode, extra = {}) {
  const s = status?.listing?.settings ?? {};
  return { cmd: 'server.listing', mode, description: s.description ?? '', contact: s.contact ?? '', lang: extra.lang ?? 'en', terms: s.terms === true, terms_version: s.terms_version ?? '', server_lang: s.server_lang ?? '', ...extra };
}

// The terms dialog: "I accept" once the text has been scrolled to its end,
// and for newer terms than the page carries, once they were opened.
function openTerms({ t, reported, onAccept, openLink }) {
  const version = currentTerms(reported);
  const newer = version > TERMS_DATE;
  const read = cell(false);
  const linkOpened = cell(!newer);
  const doc = h('div', {
    class: 'k-boss-terms-doc',
    'data-boss-termsdoc': '',
    onScroll: (e) => {
      const el = e.target;
      if (el.scrollTop + el.clientHeight >= el.scrollHeight - 4) read.set(true);
    },
  },
  h('h3', null, TERMS.title),
  h('p', null, TERMS.opening),
  TERMS.sections.map(([title, text]) => [title ? h('h4', null, title) : null, h('p', null, text)]),
  h('p', { class: 'k-hint' }, '— End of the terms —'));
  let dialog = null;
  const close = () => dialog?.remove();
  dialog = openDialog({
    title: () => t('ux_termsTitle'),
    wide: true,
    close,
    content: () => [
      h('p', null, h('span', { class: 'k-chip' }, () => t('ux_termsVersion', { date: version })), ' ', h('span', { class: 'k-hint' }, () => t('ux_termsEnglish'))),
      newer ? h('p', { class: 'k-bad', 'data-boss-termsnewer': '' }, () => t('ux_termsNewer')) : null,
      doc,
      h('p', { class: 'k-hint', 'data-boss-termsread': () => (read.get() && linkOpened.get() ? 'yes' : 'no') }, () => t(!read.get() ? 'ux_termsScroll' : (linkOpened.get() ? 'ux_termsCanAccept' : 'ux_termsNewer'))),
      h('div', { class: 'k-boss-bar' },
        h('button', { type: 'button', class: 'k-link', onClick: () => { linkOpened.set(true); openLink?.(); } }, () => t('ux_termsOpen')),
        h('button', { type: 'button', class: 'k-button', onClick: close }, () => t('cancel')),
        h('button', {
          type: 'button',
          class: 'k-button primary',
          'data-boss-termsaccept': '',
          disabled: () => !read.get() || !linkOpened.get(),
          onClick: () => { onAccept(version); close(); },
        }, () => t('ux_termsAccept'))),
    ],
  });
  // A text that fits without scrolling counts as read.
  queueMicrotask(() => {
    if (doc.scrollHeight <= doc.clientHeight + 4) read.set(true);
  });
  return dialog;
}

export function visibilityPage(env) {
  const { c, t } = env;
  const ok = () => c.conn.get() === 'ok';
  const status = () => c.status.get();
  const reported = () => status()?.listing?.state?.terms_current;
  const accepted = () => termsAccepted(status()?.listing?.settings, reported());
  const failure = cell('');
  const send = async (command) => failure.set(await c.applyChange(command));
  const lang = () => env.language?.() ?? 'en';
  const acceptTerms = (mode) => (version) => send(listingCommand(status(), mode, { terms: true, terms_version: version, lang: lang() }));

  // Switch to open: the terms, a contact address and admission.
  const toOpen = () => {
    const agreed = cell(accepted() ? currentTerms(reported()) : '');
    const contact = cell(status()?.listing?.settings?.contact ?? '');
    const admit = cell(true);
    const fail = cell('');
    let dialog = null;
    dialog = openDialog({
      title: () => t('ux_switchOpenTitle'),
      close: () => dialog.remove(),
      content: () => h('div', { class: 'k-boss-switch', 'data-boss-toopen': '' },
        h('p', null, () => t('ux_switchOpenLead')),
        h('label', { class: 'k-check' }, h('input', { type: 'checkbox', checked: true, onChange: (e) => admit.set(e.target.checked) }), ' ', () => t('ux_admitRecommended')),
        h('p', null, () => (agreed.get() ? t('ux_termsAccepted', { version: agreed.get() }) : t('ux_stepTerms')), ' ',
          h('button', { type: 'button', class: 'k-link', onClick: () => openTerms({ t, reported: reported(), onAccept: (v) => agreed.set(v) }) }, () => t(agreed.get() ? 'ux_readAgain' : 'ux_readTerms'))),
        h('input', { class: 'k-input', type: 'email', maxlength: '120', 'data-boss-opencontact': '', value: contact.peek(), placeholder: () => t('br_listingContact'), onInput: (e) => contact.set(e.target.value) }),
        h('p', { class: 'k-bad' }, () => fail.get()),
        h('button', {
          type: 'button',
          class: 'k-button primary',
          'data-boss-requestopen': '',
          disabled: () => !ok() || !mayRequestOpen({ accepted: !!agreed.get(), contact: contact.get() }),
          onClick: async () => {
            if (admit.peek() && !c.admitRequired.peek()) {
              const text = await c.applyChange({ cmd: 'server.admit_required', on: true });
              if (text) return fail.set(text);
            }
            const text = await c.applyChange(listingCommand(status(), 'open', { contact: contact.peek().trim(), terms: true, terms_version: agreed.peek(), lang: lang() }));
            if (text) fail.set(text);
            else dialog.remove();
          },
        }, () => t('ux_requestOpen'))),
    });
  };

  // Switch to private: stay listed or not, with a password when needed.
  const toPrivate = () => {
    const stay = cell(true);
    const typed = cell('');
    const fail = cell('');
    const has = () => status()?.password === true;
    let dialog = null;
    dialog = openDialog({
      title: () => t('ux_switchPrivateTitle'),
      close: () => dialog.remove(),
      content: () => h('div', { class: 'k-boss-switch', 'data-boss-toprivate': '' },
        h('p', null, () => t('ux_switchPrivateLead')),
        h('label', { class: 'k-check' }, h('input', { type: 'checkbox', checked: true, 'data-boss-staylisted': '', onChange: (e) => stay.set(e.target.checked) }), ' ', () => t('ux_stayListed')),
        h('label', { class: 'k-field' }, h('span', null, () => t(stay.get() && !has() ? 'ux_pwRequired' : 'ux_pwOptional')),
          h('input', { class: 'k-input', type: 'password', maxlength: '128', 'data-boss-privatepw': '', onInput: (e) => typed.set(e.target.value) })),
        h('p', { class: 'k-hint' }, () => t('ux_pwHint')),
        h('p', { class: 'k-bad' }, () => fail.get()),
        h('button', {
          type: 'button',
          class: 'k-button primary',
          'data-boss-makeprivate': '',
          disabled: () => !ok() || !mayMakePrivate({ typed: typed.get(), stayListed: stay.get(), hasPassword: has() }),
          onClick: async () => {
            if (typed.peek()) {
              try {
                await c.runAdmin({ cmd: 'password.set', password: typed.peek(), logout_all: false });
              } catch (err) {
                return fail.set(String(err?.message ?? err));
              }
            }
            const on = accepted();
            const text = await c.applyChange(listingCommand(status(), stay.peek() ? 'private' : 'off', { terms: on, terms_version: on ? currentTerms(reported()) : '', lang: lang() }));
            if (text) fail.set(text);
            else dialog.remove();
          },
        }, () => t('ux_makePrivate'))),
    });
  };

  const modeCard = region('div', { 'data-boss-modes': '' }, () => {
    const mode = listingMode(status());
    if (!status()?.listing) return null;
    const open = mode === 'open';
    const pending = status()?.listing?.state?.status === 'pending';
    const column = (name, current, act) => h('div', { class: 'k-boss-modecol', 'data-mode': name },
      h('h3', null, t(name === 'open' ? 'ux_modeOpen' : 'ux_modePrivate')),
      current ? h('span', { class: 'k-chip' }, t(name === 'open' && pending ? 'ux_requested' : 'ux_current'))
        : h('button', { type: 'button', class: 'k-button', [`data-boss-make${name}`]: '', onClick: act }, t(name === 'open' ? 'ux_makeOpenButton' : 'ux_makePrivate')));
    return h('div', { class: 'k-card' }, h('h2', null, t('ux_modeTitle')), h('p', { class: 'k-hint' }, t('ux_modeIntro')),
      h('div', { class: 'k-boss-modes' }, column('private', !open, toPrivate), column('open', open, toOpen)));
  });

  const listingCard = region('div', { 'data-boss-listing': '' }, () => {
    const s = status();
    if (!s?.listing) return null;
    const mode = listingMode(s);
    const state = s.listing.state ?? {};
    const items = [];
    if (mode !== 'open') {
      items.push(h('label', { class: 'k-check' }, h('input', {
        type: 'checkbox',
        'data-boss-listed': '',
        checked: mode === 'private',
        disabled: !ok() || (mode === 'off' && !mayList(s)),
        onChange: (e) => send(listingCommand(s, e.target.checked ? 'private' : 'off', { lang: lang() })),
      }), ' ', t(mode === 'private' ? 'ux_listed' : 'ux_notListed')));
      if (mode === 'off' && s.password !== true) {
        items.push(h('p', { class: 'k-hint', 'data-boss-needpw': '' }, t('ux_needPassword'), ' ',
          h('button', { type: 'button', class: 'k-link', 'data-boss-topassword': '', onClick: () => env.show('access') }, t('br_setPassword'))));
      }
    }
    const version = s.listing.settings?.terms_version;
    items.push(h('p', { 'data-boss-terms': accepted() ? 'accepted' : 'no' },
      accepted() ? t('ux_termsAccepted', { version }) : t(version ? 'ux_termsChanged' : 'ux_termsNeeded'), ' ',
      h('button', { type: 'button', class: 'k-link', 'data-boss-readterms': '', onClick: () => openTerms({ t, reported: reported(), onAccept: acceptTerms(mode === 'off' ? 'off' : mode) }) }, t(accepted() ? 'ux_readAgain' : 'ux_readTerms'))));
    if (mode !== 'off' && state.status) {
      items.push(h('p', null, h('span', { class: ['k-chip', STATE_TONE[state.status]], 'data-boss-liststate': state.status }, t(`br_listingState_${state.status}`))));
      if (state.note) items.push(h('p', { class: 'k-hint' }, t('br_listingNote', { text: state.note })));
      if (state.error) items.push(h('p', { class: 'k-bad' }, t('br_listingError', { error: state.error })));
    }
    return h('div', { class: 'k-card' }, h('h2', null, t('ux_listingTitle')), ...items);
  });

  const relayCard = region('div', { 'data-boss-relay': '' }, () => {
    const s = status();
    if (listingMode(s) === 'off' || !s?.relay) return null;
    const relay = s.relay;
    const active = relay.state?.active === true;
    return h('div', { class: 'k-card' },
      h('h2', null, t('ux_relayTitle'), ' ', h('span', { class: ['k-chip', active && 'green'] }, t(active ? 'br_relayOn' : 'br_relayWaiting'))),
      h('p', null, `${t('ux_relayNow')}: ${relay.guests ?? 0}`),
      h('p', null, `${t('ux_relayReported')}: ${active ? t(relay.state?.reported ? 'ux_yes' : 'ux_no') : '–'}`),
      relay.state?.error ? h('p', { class: 'k-bad', 'data-boss-relayerror': '' }, t('ux_lastError', { error: relayErrorText(relay.state.error, t) })) : null);
  });

  // The public address form lives outside the polled parts.
  const hostTyped = cell(null);
  const reach = cell(null);
  const looking = cell(false);
  const hostField = h('input', {
    class: 'k-input',
    maxlength: '253',
    'data-boss-publichost': '',
    placeholder: () => t('br_publicHostPlaceholder'),
    value: () => hostTyped.get() ?? status()?.public_host ?? '',
    onInput: (e) => hostTyped.set(e.target.value),
  });
  const lookUp = async () => {
    looking.set(true);
    try {
      const ports = [status()?.port, status()?.web_port].filter(Boolean);
      const answer = await env.request('reach', { ports });
      reach.set(answer);
      if (answer?.ip) hostTyped.set(answer.ip);
    } catch (err) {
      reach.set({ failed: String(err?.message ?? err) });
    } finally {
      looking.set(false);
    }
  };
  const internetCard = h('div', { class: 'k-card', 'data-boss-internet': '', hidden: () => listingMode(status()) === 'open' },
    h('h2', null, () => t('br_internet')),
    h('p', { class: 'k-hint' }, () => t('br_publicHostHint')),
    h('div', { class: 'k-boss-bar' }, hostField,
      h('button', {
        type: 'button',
        class: 'k-button',
        disabled: () => !ok() || hostTyped.get() === null || hostTyped.get().trim() === (status()?.public_host ?? ''),
        onClick: () => send({ cmd: 'server.public_host', host: hostTyped.peek().trim() }),
      }, () => t('save')),
      h('button', { type: 'button', class: 'k-button', 'data-boss-lookup': '', hidden: () => !lookUpOffered(c.remote()), disabled: () => looking.get(), onClick: lookUp },
        () => t(looking.get() ? 'br_lookingUp' : 'br_lookUp'))),
    region('div', { 'data-boss-reach': '' }, () => {
      const r = reach.get();
      if (!r) return null;
      if (r.failed) return h('p', { class: 'k-bad' }, r.failed);
      if (r.error) return h('p', { class: 'k-bad' }, t(`reach_${r.error}`));
      return [...(r.ports ?? []).map(([port, result]) => h('p', { class: result === 'reachable' ? 'k-good' : 'k-bad' }, t(`reach_${result}`, { port }))),
        h('p', null, t('br_listSees', { ip: r.ip ?? '?' }))];
    }),
    h('p', { class: 'k-hint' }, () => {
      const source = status()?.public_source;
      if (source === 'router') return t('ux_usingRouter');
      return source === 'manual' ? '' : t('br_internetUnknownHint');
    }));

  return h('div', { class: 'k-boss-visibility', 'data-boss-visibility': '' },
    h('p', { class: 'k-hint' }, () => t('ux_publishIntro')),
    modeCard, listingCard, relayCard, internetCard,
    h('p', { class: 'k-bad', 'data-boss-visfail': '' }, () => failure.get()));
}
