// The hosting panel: starts and stops the server hosted in this program, shows
// how others reach it, what the router did and whether the internet gets
// through, sets its password and joins it. A server already running as the
// system service on this PC is shown instead when nothing is hosted here.
import { h, region } from '../dom.js';
import { cell } from '../state.js';
import { translate as t } from '../i18n.js';
import { openDialog } from '../components/dialog.js';
import { copyButton } from '../components/invite.js';
import { grouped } from '../components/fingerprint.js';
import { openPartyLayer } from '../party/display.js';
import { DEFAULT_PORT, NAME_MAX, HOSTNAME_MAX, startFields, hostError, lanText, routerLine, reachLines, forwardLine, panelView } from './rules.js';

export const PASSWORD_SAVED_MS = 2500;

const hint = (key, params, props = {}) => h('p', { class: 'k-hint', ...props }, () => t(key, params));
const button = (label, props = {}) => h('button', { type: 'button', class: 'k-button', ...props }, label);
const line = (key, text, props = {}) =>
  h('div', { class: 'k-host-line', ...props }, h('span', { class: 'k-label' }, () => t(key)), h('code', null, text), copyButton(text));

// The hosting calls and what each leaves in the store.
function hostCalls(store, request) {
  const keepSettings = (host) => {
    const settings = store.settings.peek();
    if (settings) store.settings.set({ ...settings, host });
  };
  const status = (answer) => {
    if (answer && typeof answer === 'object') store.host.set(answer);
    return answer;
  };
  return {
    start: async (fields) => {
      const answer = await request('host_start', fields);
      keepSettings(fields.host);
      return status(answer);
    },
    port: async (port) => {
      keepSettings({ ...(store.settings.peek()?.host ?? {}), port });
      return status(await request('host_port', { port }));
    },
    password: async (password, remember) => status(await request('host_password', { password, remember })),
    reach: async () => status(await request('host_reach')),
    stop: async () => status(await request('host_stop')),
    service: () => request('service_server').catch(() => null),
  };
}

export function openHostPanel({ store, request, clock, close: onClose }) {
  const calls = hostCalls(store, request);
  const service = cell(undefined);
  const busy = cell(false);
  const failure = cell(''); // a call that failed without a new status
  const inCall = () => store.screen.get() !== 'connect';
  let dialog = null;
  let savedTimer = null;
  let done = false;
  const close = () => {
    if (done) return;
    done = true;
    if (savedTimer !== null) clock.clearTimer(savedTimer);
    dialog?.remove();
    onClose?.();
  };
  const run = async (fn) => {
    busy.set(true);
    failure.set('');
    try {
      await fn();
    } catch (err) {
      failure.set(String(err?.message ?? err));
    } finally {
      busy.set(false);
    }
  };
  const join = (address, useSaved) => {
    close();
    store.connect(address, '', false, useSaved);
  };
  calls.service().then((s) => service.set(s && typeof s === 'object' ? s : null));
  // floor plan and party
  const partyButton = (link, name, address) => (link
    ? button(() => t('party_show'), {
      'data-action': 'party',
      onClick: () => openPartyLayer({ request, clock, link, name, address, count: () => request('party_count').then((a) => a?.count ?? a) }),
    })
    : null);

  const bossRoomButton = () => button(() => t('openBossRoom'), { 'data-action': 'boss-room', onClick: () => request('open_boss_room').catch(() => {}) });

  const serviceView = (s) => [
    h('p', { class: 'k-label', 'data-host-view': 'service' }, () => `${t('serviceRunning')} · ${s.name ?? ''}`),
    hint('serviceIntro', { version: s.version ?? '', n: s.people ?? s.users ?? 0 }),
    s.lan_address ? line('hostLan', lanText(s.lan_address, s.port)) : null,
    s.web_link ? line('hostWeb', s.web_link, { title: t('webOrigin') }) : null,
    s.internet_link ? line('hostInternet', s.internet_link) : null,
    partyButton(s.web_link, s.name ?? '', lanText(s.lan_address, s.port)),
    h('div', { class: 'k-actions' },
      button(() => t('serviceJoin'), { class: 'k-button primary', 'data-action': 'service-join', hidden: inCall, onClick: () => join(s.local_address ?? `127.0.0.1:${s.port ?? DEFAULT_PORT}`, true) }),
      bossRoomButton(),
      button(() => t('close'), { onClick: close })),
  ];

  // The password row lives over redraws: saving it brings a new status.
  const passwordText = cell('');
  const remember = cell(true);
  const saved = cell(false);

  const runningView = (host) => {
    const internet = host.internet ?? {};
    const router = routerLine(internet.router);
    const reach = reachLines(internet.reach);
    const suggested = internet.suggested_port;
    const routerTaken = internet.router?.report?.status === 'port_in_use' && suggested;
    const checking = internet.checking === true;
    return [
      h('p', { class: 'k-label', 'data-host-view': 'running' }, () => `${t('hostRunning')} · ${host.name ?? ''}`),
      line('hostLan', lanText(host.lan_address, host.port) || host.local_address || ''),
      h('div', { class: 'k-host-line' }, h('span', { class: 'k-label' }, () => t('fingerprint')), h('code', null, grouped(host.fingerprint))),
      host.web_link ? line('hostWeb', host.web_link, { title: t('webOrigin') }) : null,
      partyButton(host.web_link, host.name ?? '', lanText(host.lan_address, host.port)),
      internet.web_link || internet.address
        ? [internet.web_link ? line('hostInternet', internet.web_link) : null, internet.address ? line('hostInternet', internet.address) : null]
        : hint('hostInternetUnknown', { ports: `${host.port}, ${Number(host.port) + 1}` }),
      router === null ? null
        : router === 'busy' ? hint('routerBusy')
          : h('p', { class: ['k-hint', router.good && 'good'], 'data-router': '' }, () => t(router.key, router.params)),
      routerTaken
        ? h('div', { class: 'k-row' },
          hint('hostRouterPortTaken', { port: host.port, free: suggested }),
          button(() => t('br_portUse', { port: suggested }), { disabled: () => busy.get(), onClick: () => run(() => calls.port(suggested)) }))
        : null,
      button(() => t(checking ? 'hostChecking' : 'hostCheck'), { 'data-action': 'reach', disabled: () => checking || busy.get(), onClick: () => run(() => calls.reach()) }),
      reach === null ? null
        : reach.error ? h('p', { class: 'k-end error' }, () => t(reach.error))
          : [
            reach.ports.map((p) => h('p', { class: ['k-hint', p.good && 'good'] }, () => t(p.key, { port: p.port }))),
            ((f) => (f ? hint(f.key, f.params) : null))(forwardLine(reach.forward, host.lan_address)),
          ],
      h('div', { class: 'k-field' },
        h('span', { class: 'k-label' }, () => t('hostPassword')),
        h('div', { class: 'k-row' },
          h('input', {
            class: ['k-input', host.password && 'set'], type: 'password', name: 'host-password', autocomplete: 'new-password',
            placeholder: host.password ? '••••••••' : '', value: () => passwordText.get(), onInput: (e) => passwordText.set(e.target.value),
          }),
          h('label', { class: 'k-check' }, h('input', { type: 'checkbox', name: 'host-remember', checked: () => remember.get(), onChange: (e) => remember.set(e.target.checked) }), h('span', null, () => t('hostRemember'))),
          button(() => t('save'), {
            'data-action': 'host-password', disabled: () => busy.get(),
            onClick: () => run(async () => {
              await calls.password(passwordText.peek(), remember.peek());
              passwordText.set('');
              saved.set(true);
              if (savedTimer !== null) clock.clearTimer(savedTimer);
              savedTimer = clock.setTimer(() => ((savedTimer = null), saved.set(false)), PASSWORD_SAVED_MS);
            }),
          }),
          host.password ? button(() => t('clearPassword'), { 'data-action': 'host-password-clear', disabled: () => busy.get(), onClick: () => run(() => calls.password('', remember.peek())) }) : null),
        h('p', { class: 'k-hint good', 'data-host-saved': '', hidden: () => !saved.get() }, () => t('hostPasswordSaved'))),
      h('div', { class: 'k-actions' },
        button(() => t('hostJoin'), { class: 'k-button primary', 'data-action': 'host-join', hidden: inCall, onClick: () => join(host.local_address ?? `127.0.0.1:${host.port}`, false) }),
        button(() => t('hostStop'), { 'data-action': 'host-stop', disabled: () => busy.get(), onClick: () => run(() => calls.stop()) }),
        bossRoomButton(),
        button(() => t('close'), { onClick: close })),
    ];
  };

  // The form's fields live as long as the panel, over every redraw.
  const settings = store.settings.peek()?.host ?? {};
  const form = {
    name: cell(settings.name ?? ''),
    channels: cell((settings.channels ?? []).join('\n')),
    port: cell(String(settings.port ?? DEFAULT_PORT)),
    open_router: cell(settings.open_router === true),
    hostname: cell(settings.hostname ?? ''),
    password: cell(''),
    remember: cell(true),
  };

  const startForm = (host) => {
    const text = (key, name, props = {}, hintKey = null) =>
      h('label', { class: 'k-field' },
        h('span', { class: 'k-label' }, () => t(key)),
        h(props.rows ? 'textarea' : 'input', { class: 'k-input', name, disabled: () => busy.get(), value: () => form[name].get(), onInput: (e) => form[name].set(e.target.value), ...props }),
        hintKey ? h('span', { class: 'k-hint' }, () => t(hintKey)) : null);
    const box = (key, name) => h('label', { class: 'k-check' }, h('input', { type: 'checkbox', name, disabled: () => busy.get(), checked: () => form[name].get(), onChange: (e) => form[name].set(e.target.checked) }), h('span', null, () => t(key)));
    const start = () => run(() => calls.start(startFields(Object.fromEntries(Object.entries(form).map(([k, c]) => [k, c.peek()])))));
    const error = hostError(failure.get() || host?.error);
    return [
      hint('hostIntro', {}, { 'data-host-view': 'form' }),
      h('div', { class: 'k-host-grid' },
        text('serverName', 'name', { maxlength: String(NAME_MAX) }),
        text('port', 'port', { inputmode: 'numeric', maxlength: '5' })),
      text('hostChannels', 'channels', { rows: '3' }, 'hostChannelsHint'),
      text('hostPassword', 'password', { type: 'password', autocomplete: 'new-password' }, 'passwordHint'),
      box('hostRemember', 'remember'),
      text('hostHostname', 'hostname', { maxlength: String(HOSTNAME_MAX) }, 'hostHostnameHint'),
      box('hostOpenRouter', 'open_router'),
      hint('hostOpenRouterNoPassword', {}, { class: 'k-hint warn', hidden: () => !(form.open_router.get() && form.password.get() === '') }),
      hint('hostFirewall'),
      error === null ? null
        : error.text !== undefined ? h('p', { class: 'k-end error', 'data-host-error': '' }, error.text)
          : h('div', { class: 'k-row' },
            h('p', { class: 'k-end error', 'data-host-error': '' }, () => t('hostPortInUse', { n: error.taken })),
            error.free
              ? [hint('hostPortFree', { port: error.free }),
                button(() => t('br_portUse', { port: error.free }), {
                  'data-action': 'use-free-port', disabled: () => busy.get(),
                  onClick: () => {
                    form.port.set(String(error.free));
                    start();
                  },
                })]
              : null),
      h('div', { class: 'k-actions' },
        button(() => t('hostStart'), { class: 'k-button primary', 'data-action': 'host-start', disabled: () => busy.get(), onClick: start }),
        button(() => t('close'), { onClick: close })),
    ];
  };

  dialog = openDialog({
    title: () => t('host'),
    wide: true,
    close,
    content: () => [
      region('div', { class: 'k-host', 'data-host': '' }, () => {
        const host = store.host.get();
        const view = panelView(service.get(), host);
        if (view === 'service') return serviceView(service.get());
        if (view === 'running') return runningView(host);
        if (view === 'form') return startForm(host);
        return null;
      }),
      h('p', { class: 'k-end error', hidden: () => failure.get() === '' || panelView(service.get(), store.host.get()) === 'form' }, () => failure.get()),
    ],
  });
  return { ...dialog, remove: close };
}
