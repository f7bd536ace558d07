// The publishing screen: private or open, the listing and its terms, the
// relay and the public address. It reads "status" and sends admin commands.
import { h, region } from '../dom.js';
import { cell } from '../state.js';
import { openDialog } from '../components/dialog.js';
import { icon } from '../components/icons.js';
import { sitePages } from '../site.js';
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

export const SERVER_LANGS = ['', 'en', 'nl', 'de', 'fr', 'es', 'pt', 'multi'];
export const serverLangLabel = (code) => (code ? `ux_serverLang_${code}` : 'ux_serverLangNone');
export const NAME_MAX = 64;

// A name is saved once it is changed and not blank.
export function mayRename(typed, current) {
  if (typed === null || typed === undefined) return false;
  const name = String(typed).trim();
  return name !== '' && name !== String(current ?? '');
}

// The fields the user edited win over the server's values.
export function listingFields(status, typed = {}) {
  const s = status?.listing?.settings ?? {};
  const pick = (key) => (typed[key] ?? s[key] ?? '');
  return { description: pick('description'), contact: pick('contact'), server_lang: pick('server_lang') };
}

// "Save and send for approval": an unlisted server is sent as private.
export function saveListingCommand(status, typed, lang) {
  const mode = listingMode(status) === 'off' ? 'private' : listingMode(status);
  const fields = listingFields(status, typed);
  return listingCommand(status, mode, { ...fields, contact: fields.contact.trim(), lang });
}

export const maySendListing = (status, typed) => listingFields(status, typed).contact.trim() !== '';

// Relay limits are whole numbers 1..1000; what is not a number keeps the fallback.
export function relayLimit(value, fallback) {
  const n = Math.trunc(Number(String(value ?? '').trim()));
  if (String(value ?? '').trim() === '' || !Number.isFinite(n)) return fallback;
  return Math.min(1000, Math.max(1, n));
}
export const RELAY_DEFAULTS = { connections_per_minute: 20, entree_guests: 50 };

// What the listing still waits for, in the order it is told.
export function stateNotes(mode, state) {
  const notes = [];
  if (state?.contact_confirmed === false) notes.push('ux_pendingConfirm');
  if (state?.status === 'pending') notes.push(mode === 'open' ? 'ux_pendingOpen' : 'ux_pendingReview');
  if (state?.change_pending === true) notes.push('ux_changePending');
  return notes;
}

export const directKnown = (status) => status?.direct_known !== false;

// The rows of the private-versus-open comparison, in order.
const COMPARE_ROWS = ['who', 'password', 'address', 'list', 'approval', 'protection'];

// The deadline for newer terms, or that it has passed.
export function termsDeadlineText(state, t, language = 'en') {
  if (state?.terms_expired === true) return t('ux_termsExpired');
  const at = Number(state?.terms_deadline);
  if (!state?.terms_deadline || !Number.isFinite(at)) return '';
  const date = new Intl.DateTimeFormat(language, { day: 'numeric', month: 'long', year: 'numeric' }).format(new Date(at * 1000));
  return t('ux_termsDeadline', { date });
}

export const TO_OPEN = [['approval', 'flag'], ['everyone', 'people'], ['relay', 'globe'], ['password', 'key'], ['known', 'eye']];
export const TO_PRIVATE = [['now', 'lock'], ['relay', 'globe'], ['password', 'key'], ['address', 'server']];
const consequences = (rows, prefix, t) => h('ul', { class: 'k-boss-consequences', 'data-boss-consequences': prefix },
  rows.map(([key, name]) => h('li', null, icon(name), ' ', () => t(`ux_${prefix}_${key}`))));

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
  h('p', { class: 'k-hint' }, () => `— ${t('ux_termsEnd')} —`));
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
      h('p', { class: 'k-hint', 'data-boss-termsread': () => (read.get() && linkOpened.get() ? 'yes' : 'no') }, () => t(!read.get() ? 'ux_termsScroll' : (linkOpened.get() ? 'ux_termsRead' : 'ux_termsNewer'))),
      h('div', { class: 'k-boss-bar' },
        h('button', {
          type: 'button',
          class: 'k-link',
          'data-boss-termslink': '',
          // Newer terms count as opened only once the page really opened them.
          onClick: async () => {
            try {
              await openLink();
              linkOpened.set(true);
            } catch {
              // stays unopened
            }
          },
        }, () => t('ux_termsOnline')),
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
  const typed = { description: cell(null), contact: cell(null), server_lang: cell(null) };
  const edited = () => Object.fromEntries(Object.entries(typed).map(([k, v]) => [k, v.get()]).filter(([, v]) => v !== null));
  const listing = (mode, extra = {}) => listingCommand(status(), mode, { ...listingFields(status(), edited()), lang: lang(), ...extra });
  const acceptTerms = (mode) => (version) => send(listing(mode, { terms: true, terms_version: version }));
  const openLink = () => env.request('open_url', { url: sitePages.terms });

  // Switch to open: the terms, a contact address and admission.
  const toOpen = () => {
    const agreed = cell(accepted() ? currentTerms(reported()) : '');
    const contact = cell(listingFields(status(), edited()).contact);
    const admit = cell(true);
    const fail = cell('');
    let dialog = null;
    dialog = openDialog({
      title: () => t('ux_switchOpenTitle'),
      close: () => dialog.remove(),
      content: () => h('div', { class: 'k-boss-switch', 'data-boss-toopen': '' },
        h('p', null, () => t('ux_switchOpenLead')),
        consequences(TO_OPEN, 'toOpen', t),
        h('label', { class: 'k-check' }, h('input', { type: 'checkbox', checked: true, onChange: (e) => admit.set(e.target.checked) }), ' ', () => t('ux_admitOption')),
        h('p', null, () => (agreed.get() ? t('ux_termsAccepted', { version: agreed.get() }) : t('ux_stepTerms')), ' ',
          h('button', { type: 'button', class: 'k-link', onClick: () => openTerms({ t, reported: reported(), openLink, onAccept: (v) => agreed.set(v) }) }, () => t(agreed.get() ? 'ux_termsReread' : 'ux_termsReadAccept'))),
        h('p', { class: 'k-hint' }, () => t('ux_stepTermsHint')),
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
            const text = await c.applyChange(listing('open', { contact: contact.peek().trim(), terms: true, terms_version: agreed.peek() }));
            if (text) fail.set(text);
            else dialog.remove();
          },
        }, () => t('ux_confirmOpen'))),
    });
  };

  // Switch to private: stay listed or not, with a password when needed.
  const toPrivate = () => {
    const stay = cell(true);
    const typed = cell('');
    const fail = cell('');
    const shown = cell(false);
    const has = () => status()?.password === true;
    let dialog = null;
    dialog = openDialog({
      title: () => t('ux_switchPrivateTitle'),
      close: () => dialog.remove(),
      content: () => h('div', { class: 'k-boss-switch', 'data-boss-toprivate': '' },
        h('p', null, () => t('ux_switchPrivateLead')),
        consequences(TO_PRIVATE, 'toPrivate', t),
        h('label', { class: 'k-check' }, h('input', { type: 'checkbox', checked: true, 'data-boss-staylisted': '', onChange: (e) => stay.set(e.target.checked) }), ' ', () => t('ux_stayListed')),
        h('label', { class: 'k-field' }, h('span', null, () => t(stay.get() && !has() ? 'ux_newPasswordRequired' : 'ux_newPasswordOptional')),
          h('span', { class: 'k-row' },
            h('input', { class: 'k-input', type: () => (shown.get() ? 'text' : 'password'), maxlength: '128', 'data-boss-privatepw': '', onInput: (e) => typed.set(e.target.value) }),
            h('button', { type: 'button', class: 'k-button small', 'data-boss-showpw': '', onClick: () => shown.set(!shown.peek()) }, () => t(shown.get() ? 'ux_hide' : 'ux_show')))),
        h('p', { class: 'k-hint' }, () => t('ux_newPasswordHint')),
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
            const text = await c.applyChange(listing(stay.peek() ? 'private' : 'off', { terms: on, terms_version: on ? currentTerms(reported()) : '' }));
            if (text) fail.set(text);
            else dialog.remove();
          },
        }, () => t('ux_confirmPrivate'))),
    });
  };

  const modeCard = region('div', { 'data-boss-modes': '' }, () => {
    const mode = listingMode(status());
    if (!status()?.listing) return null;
    const open = mode === 'open';
    const pending = status()?.listing?.state?.status === 'pending';
    const head = (name, current, act) => h('th', { class: 'k-boss-modecol', 'data-mode': name, scope: 'col' },
      h('h3', null, () => t(name === 'open' ? 'ux_modeOpen' : 'ux_modePrivate')),
      h('p', { class: 'k-hint' }, () => t(name === 'open' ? 'ux_openTagline' : 'ux_privateTagline')),
      current ? h('span', { class: 'k-chip' }, () => t(name === 'open' && pending ? 'ux_requested' : 'ux_current'))
        : h('button', { type: 'button', class: 'k-button', [`data-boss-make${name}`]: '', onClick: act }, () => t(name === 'open' ? 'ux_switchToOpen' : 'ux_switchToPrivate')));
    // Without direct links known players come through the relay too.
    const privateCell = (row) => (row === 'address' && !directKnown(status()) ? 'ux_private_addressRelay' : `ux_private_${row}`);
    return h('div', { class: 'k-card' }, h('h2', null, () => t('ux_modeTitle')), h('p', { class: 'k-hint' }, () => t('ux_modeIntro')),
      h('table', { class: 'k-boss-modes', 'data-boss-compare': '' },
        h('thead', null, h('tr', null, h('td'), head('private', !open, toPrivate), head('open', open, toOpen))),
        h('tbody', null, COMPARE_ROWS.map((row) => h('tr', { 'data-row': row },
          h('th', { scope: 'row' }, () => t(`ux_row_${row}`)),
          h('td', { class: !open && 'on' }, () => t(privateCell(row))),
          h('td', { class: open && 'on' }, () => t(`ux_open_${row}`)))))));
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
        onChange: (e) => send(listing(e.target.checked ? 'private' : 'off')),
      }), ' ', () => t(mode === 'private' ? 'ux_listOn' : 'ux_listOff')));
      if (mode === 'off' && s.password !== true) {
        items.push(h('p', { class: 'k-hint', 'data-boss-needpw': '' }, () => t('ux_listNeedsPassword'), ' ',
          h('button', { type: 'button', class: 'k-link', 'data-boss-topassword': '', onClick: () => env.show('access') }, () => t('ux_setPassword'))));
      }
    } else if (!c.admitRequired.get()) {
      items.push(h('p', { class: 'k-hint', 'data-boss-admitadvice': '' }, () => t('ux_admitAdvice'), ' ',
        h('button', { type: 'button', class: 'k-link', disabled: !ok(), onClick: () => send({ cmd: 'server.admit_required', on: true }) }, () => t('ux_turnOn'))));
    }
    const version = s.listing.settings?.terms_version;
    items.push(h('p', { 'data-boss-terms': accepted() ? 'accepted' : 'no' },
      () => accepted() ? t('ux_termsAccepted', { version }) : t(version ? 'ux_termsNew' : 'ux_termsNeeded'), ' ',
      h('button', { type: 'button', class: 'k-link', 'data-boss-readterms': '', onClick: () => openTerms({ t, reported: reported(), openLink, onAccept: acceptTerms(mode === 'off' ? 'off' : mode) }) }, () => t(accepted() ? 'ux_termsReread' : 'ux_termsReadAccept'))));
    const deadline = accepted() ? '' : termsDeadlineText(state, t, lang());
    if (deadline) items.push(h('p', { class: 'k-bad', 'data-boss-termsdeadline': '' }, deadline));
    if (mode === 'private') {
      items.push(h('label', { class: 'k-check' }, h('input', {
        type: 'checkbox',
        'data-boss-directknown': '',
        checked: directKnown(s),
        disabled: !ok(),
        onChange: (e) => send({ cmd: 'server.direct_known', on: e.target.checked }),
      }), ' ', () => t('dk_switch')), h('p', { class: 'k-hint' }, () => t('dk_hint')));
    }
    if (mode !== 'off' && state.status) {
      items.push(h('p', null, h('span', { class: ['k-chip', STATE_TONE[state.status]], 'data-boss-liststate': state.status }, () => t(`br_listingState_${state.status}`))));
      for (const key of stateNotes(mode, state)) items.push(h('p', { class: 'k-hint', 'data-boss-statenote': key }, () => t(key)));
      if (state.note) items.push(h('p', { class: 'k-hint' }, () => t('br_listingNote', { text: state.note })));
      if (state.error) items.push(h('p', { class: 'k-bad' }, () => t('br_listingError', { error: state.error })));
    }
    return h('div', { class: 'k-card' }, h('h2', null, () => t('ux_listTitle')), ...items);
  });

  const relayCard = region('div', { 'data-boss-relay': '' }, () => {
    const s = status();
    if (listingMode(s) === 'off' || !s?.relay) return null;
    const relay = s.relay;
    const active = relay.state?.active === true;
    return h('div', { class: 'k-card' },
      h('h2', null, () => t('ux_relayTitle'), ' ', h('span', { class: ['k-chip', active && 'green'] }, () => t(active ? 'br_relayOn' : 'br_relayWaiting'))),
      h('p', null, () => `${t('ux_relayPeople')}: ${relay.guests ?? 0}`),
      h('p', null, () => `${t('ux_relayReported')}: ${active ? t(relay.state?.reported ? 'ux_yes' : 'ux_no') : '–'}`),
      relay.state?.error ? h('p', { class: 'k-bad', 'data-boss-relayerror': '' }, () => t('br_relayError', { error: relayErrorText(relay.state.error, t) })) : null);
  });

  // The name and listing fields live outside the polled parts, so typing survives polls.
  const nameTyped = cell(null);
  const nameResult = cell(null);
  const nameCard = h('div', { class: 'k-card', 'data-boss-namecard': '' },
    h('label', { class: 'k-field' }, h('span', null, () => t('serverName')),
      h('input', { class: 'k-input', maxlength: String(NAME_MAX), 'data-boss-servername': '', value: () => nameTyped.get() ?? status()?.name ?? '', onInput: (e) => nameTyped.set(e.target.value) })),
    h('p', { class: 'k-hint' }, () => t(listingMode(status()) === 'open' ? 'ux_nameHintOpen' : 'ux_nameHint')),
    h('div', { class: 'k-boss-bar' },
      h('button', {
        type: 'button',
        class: 'k-button',
        'data-boss-rename': '',
        disabled: () => !ok() || !mayRename(nameTyped.get(), status()?.name),
        onClick: async () => {
          const text = await c.applyChange({ cmd: 'server.rename', name: nameTyped.peek().trim() });
          nameResult.set(text ? { ok: false, text } : { ok: true, text: t('br_saved') });
          if (!text) nameTyped.set(null);
        },
      }, () => t('save')),
      h('span', { 'data-boss-renameresult': '', class: () => (nameResult.get()?.ok === false ? 'k-bad' : 'k-good') }, () => nameResult.get()?.text ?? '')));

  const fieldValue = (key) => () => typed[key].get() ?? status()?.listing?.settings?.[key] ?? '';
  const fieldsCard = h('div', { class: 'k-card', 'data-boss-listingfields': '', hidden: () => !status()?.listing || listingMode(status()) === 'off' },
    h('label', { class: 'k-field' }, h('span', null, () => t('br_listingDescription')),
      h('textarea', { class: 'k-input', rows: '2', maxlength: '200', 'data-boss-description': '', value: fieldValue('description'), onInput: (e) => typed.description.set(e.target.value) })),
    h('p', { class: 'k-hint', 'data-boss-descriptionlength': '' }, () => `${String(fieldValue('description')()).length}/200`),
    h('label', { class: 'k-field' }, h('span', null, () => t('ux_contact')),
      h('input', { class: 'k-input', type: 'email', maxlength: '120', 'data-boss-contact': '', value: fieldValue('contact'), onInput: (e) => typed.contact.set(e.target.value) })),
    h('p', { class: 'k-hint' }, () => t('ux_contactHint')),
    h('label', { class: 'k-field' }, h('span', null, () => t('ux_serverLang')),
      h('select', { class: 'k-select', 'data-boss-serverlang': '', onChange: (e) => typed.server_lang.set(e.target.value) },
        SERVER_LANGS.map((code) => h('option', { value: code, selected: () => fieldValue('server_lang')() === code }, () => t(serverLangLabel(code)))))),
    h('button', {
      type: 'button',
      class: 'k-button primary',
      'data-boss-sendlisting': '',
      disabled: () => !ok() || !maySendListing(status(), edited()),
      onClick: () => send(saveListingCommand(status(), edited(), lang())),
    }, () => t('ux_saveListing')));

  const limitTyped = { connections_per_minute: cell(null), entree_guests: cell(null) };
  const limitValue = (key) => () => limitTyped[key].get() ?? status()?.relay?.limits?.[key] ?? RELAY_DEFAULTS[key];
  const limitField = (key, label) => h('label', { class: 'k-field' }, h('span', null, () => t(label)),
    h('input', { class: 'k-input', type: 'number', min: '1', max: '1000', [`data-boss-relay-${key}`]: '', value: () => String(limitValue(key)()), onInput: (e) => limitTyped[key].set(e.target.value) }));
  const relayLimits = h('div', { class: 'k-card', 'data-boss-relaylimits': '', hidden: () => listingMode(status()) === 'off' || !status()?.relay },
    limitField('connections_per_minute', 'br_relayConnections'),
    limitField('entree_guests', 'br_relayEntree'),
    h('p', { class: 'k-hint' }, () => t('br_relayLimitsHint')),
    h('button', {
      type: 'button',
      class: 'k-button',
      'data-boss-relaysave': '',
      disabled: () => !ok(),
      onClick: () => {
        const value = (key) => relayLimit(limitValue(key)(), status()?.relay?.limits?.[key] ?? RELAY_DEFAULTS[key]);
        send({ cmd: 'server.relay_limits', connections_per_minute: value('connections_per_minute'), entree_guests: value('entree_guests') });
      },
    }, () => t('save')));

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
      if (r.error) return h('p', { class: 'k-bad' }, () => t(`reach_${r.error}`));
      return [...(r.ports ?? []).map(([port, result]) => h('p', { class: result === 'reachable' ? 'k-good' : 'k-bad' }, () => t(`reach_${result}`, { port }))),
        h('p', null, () => t('br_orvelnetSees', { ip: r.ip ?? '?' }))];
    }),
    h('p', { class: 'k-hint' }, () => {
      const source = status()?.public_source;
      if (source === 'router') return t('br_publicFromRouter');
      return source === 'manual' ? '' : t('br_internetUnknownHint');
    }));

  return h('div', { class: 'k-boss-visibility', 'data-boss-visibility': '' },
    h('p', { class: 'k-hint' }, () => t('ux_publishIntro')),
    nameCard, modeCard, listingCard, fieldsCard, relayCard, relayLimits, internetCard,
    h('p', { class: 'k-bad', 'data-boss-visfail': '' }, () => failure.get()));
}
