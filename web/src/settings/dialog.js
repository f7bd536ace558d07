// The settings dialog: audio, transmit keys, sounds, chat, display and the
// identity. Every change takes effect at once; audio changes store the whole
// audio record.
import { h, region } from '../dom.js';
import { cell } from '../state.js';
import { translate as t, languageNames, currentLanguage } from '../i18n.js';
import { openDialog } from '../components/dialog.js';
import { themes, getTheme, setTheme } from '../theme.js';
import { soundNames } from '../sounds.js';
import { grouped } from '../components/fingerprint.js';
import { sitePages } from '../site.js';
import { openProblemReport } from '../panels/problem.js';
import { TABS, MODES, SAVERS, GAIN, VOLUME, THRESHOLD, LEVEL_BLOCKS, percent, onStep, capture, exportCheck, audioCopy } from './rules.js';


let lastTab = 'audio';

const field = (key, ...children) => h('label', { class: 'k-field' }, h('span', { class: 'k-label' }, () => t(key)), children);
const hint = (key, props = {}) => h('p', { class: 'k-hint', ...props }, () => t(key));
const check = (key, props) => h('label', { class: 'k-check' }, h('input', { type: 'checkbox', ...props }), h('span', null, () => t(key)));
const button = (label, props = {}) => h('button', { type: 'button', class: 'k-button', ...props }, label);

// File bytes in Base64, in slices so that large files do not overflow the call stack.
async function base64Of(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// store: the page's client store; request: the page bridge; sounds: the effect
// sounds; isBrowser; clock for the copied and saved texts.
export function openSettings({ store, request, sounds, isBrowser, close: onClose }) {
  const audio = cell(audioCopy(store.settings.peek()?.audio ?? {}), () => false);
  const tab = cell(lastTab);
  const capturing = cell(null);
  const echo = cell(false);
  const outsideCall = store.screen.peek() !== 'main';
  const testing = outsideCall && !isBrowser;

  // The transmit tab's parts follow the mode alone, so a slider is never rebuilt while it moves.
  const mode = cell(audio.peek().mode);
  const custom = cell(sounds?.customList() ?? {});
  const unwatch = sounds?.watch(() => custom.set(sounds.customList()));

  const save = (fields) => {
    const next = { ...audio.peek(), ...fields };
    audio.set(next);
    mode.set(next.mode);
    store.saveAudio(audioCopy(next)).catch(() => {});
  };

  store.loadDevices().catch(() => {});
  if (testing) request('test', { on: true, echo: false }).catch(() => {});

  // Capture runs before every other handler of the page and eats what it reads.
  // The release of a captured mouse button is eaten too: the back button
  // would otherwise take the page back.
  let heldButton = null;
  const onCapture = (event) => {
    const what = capturing.peek();
    if (event.type === 'mouseup' || event.type === 'auxclick' || event.type === 'contextmenu') {
      if (event.button !== 0 && (what || heldButton === event.button)) event.preventDefault();
      if (event.type === 'auxclick' && heldButton === event.button) heldButton = null;
      return;
    }
    if (!what) return;
    if (event.type === 'mousedown' && event.button === 0) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const got = capture(what, event);
    if (got === 'cancel') capturing.set(null);
    else if (got) {
      if (event.type === 'mousedown') heldButton = event.button;
      capturing.set(null);
      save(got);
    }
  };
  const captureEvents = ['keydown', 'mousedown', 'mouseup', 'auxclick', 'contextmenu'];
  for (const name of captureEvents) window.addEventListener(name, onCapture, true);

  let dialog = null;
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    for (const name of captureEvents) window.removeEventListener(name, onCapture, true);
    unwatch?.();
    if (testing) request('test', { on: false, echo: false }).catch(() => {});
    dialog?.remove();
    onClose?.();
  };
  const close = () => {
    if (!capturing.peek()) finish();
  };

  // The level meter: 32 blocks from -70 to 0 dB, with the threshold marker in voice mode.
  const meter = () => {
    const lit = () => Math.round(Math.min(1, Math.max(0, (store.level.get().db - THRESHOLD.min) / -THRESHOLD.min)) * LEVEL_BLOCKS);
    const mark = () => Math.round(((audio.get().threshold_db - THRESHOLD.min) / -THRESHOLD.min) * LEVEL_BLOCKS);
    return h('div', { class: 'k-meter', 'aria-hidden': 'true', 'data-meter': '' },
      Array.from({ length: LEVEL_BLOCKS }, (_, i) =>
        h('span', { class: () => [i < lit() && 'on', audio.get().mode === 'voice' && i === mark() && 'mark'] })));
  };

  const slider = (key, range, name, value, text) =>
    field(key,
      h('div', { class: 'k-slider' },
        h('input', {
          type: 'range', name, min: String(range.min), max: String(range.max), step: String(range.step),
          value: () => String(audio.get()[value]),
          onInput: (e) => {
            const v = onStep(e.target.value, range);
            if (v !== audio.peek()[value]) save({ [value]: v });
          },
        }),
        h('span', { class: 'k-value' }, () => text(audio.get()[value]))));

  const deviceChoice = (key, which, defaultKey) => {
    const list = () => store.devices.get()?.[which === 'input' ? 'inputs' : 'outputs'] ?? [];
    const chosen = (value) => (audio.get()[which] ?? '') === value;
    return field(key,
      region('select', { class: 'k-select', name: which, onChange: (e) => save({ [which]: e.target.value === '' ? null : e.target.value }) }, () => [
        h('option', { value: '', selected: () => chosen('') }, () => t('systemDefault', { name: store.devices.get()?.[defaultKey] ?? '-' })),
        list().map((name) => h('option', { value: name, selected: () => chosen(name) }, name)),
      ]));
  };

  const audioTab = () => [
    deviceChoice('microphone', 'input', 'default_input'),
    isBrowser ? hint('webDevicesLater', { hidden: () => (store.devices.get()?.inputs ?? []).length > 0 }) : null,
    isBrowser && typeof globalThis.AudioContext?.prototype?.setSinkId !== 'function' ? hint('webSpeakerFixed') : deviceChoice('speakers', 'output', 'default_output'),
    slider('micGain', GAIN, 'gain', 'input_gain', percent),
    slider('outputVolume', VOLUME, 'volume', 'output_volume', percent),
    check('noiseSuppression', { name: 'noise', checked: () => audio.get().noise_suppression, onChange: (e) => save({ noise_suppression: e.target.checked }) }),
    hint('noiseHint'),
    field('saver',
      h('select', { class: 'k-select', name: 'saver', onChange: (e) => save({ saver: e.target.value }) },
        SAVERS.map((s) => h('option', { value: s, selected: () => audio.get().saver === s }, () => t('saver_' + s))))),
    hint('saverHint'),
    isBrowser && outsideCall ? hint('webMicTestLater') : meter(),
    testing
      ? [check('echo', { name: 'echo', checked: () => echo.get(), onChange: (e) => (echo.set(e.target.checked), request('test', { on: true, echo: e.target.checked }).catch(() => {})) }), hint('echoHint')]
      : null,
  ];

  // A capture button: the stored label, "none", or the prompt while capturing.
  const captureButton = (what, label, pressKey) =>
    button(() => (capturing.get() === what ? t(pressKey) : audio.get()[label] || t('pttNone')), {
      class: () => ['k-button', 'k-capture', capturing.get() === what && 'on'],
      'data-capture': what,
      onClick: () => capturing.set(capturing.peek() === what ? null : what),
    });
  const clearButton = (what, fields) =>
    button(() => t('clearKey'), { 'data-clear': what, hidden: () => !(audio.get()[what + '_label'] || '') , onClick: () => save(fields) });

  const transmitTab = () => [
    field('transmit',
      h('select', { class: 'k-select', name: 'mode', onChange: (e) => save({ mode: e.target.value }) },
        MODES.map((m) => h('option', { value: m, selected: () => audio.get().mode === m }, () => t('mode_' + m))))),
    region('div', { class: 'k-stack' }, () => {
      if (mode.get() === 'voice') {
        return [meter(), slider('threshold', THRESHOLD, 'threshold', 'threshold_db', (v) => `${v} dB`), hint('thresholdHint')];
      }
      if (mode.get() === 'push_to_talk') {
        return [
          field('pttKey', captureButton('ptt', 'ptt_label', 'pttPress')),
          hint(store.pttSupported.get() ? 'pttGlobal' : 'pttUnsupported'),
        ];
      }
      return null;
    }),
    field('whisperKey', h('div', { class: 'k-row' }, captureButton('whisper', 'whisper_label', 'pttPress'), clearButton('whisper', { whisper_key: 0, whisper_label: '' }))),
    hint('whisperKeyHint'),
    field('muteCombo', h('div', { class: 'k-row' }, captureButton('mute', 'mute_label', 'comboPress'), clearButton('mute', { mute_keys: [], mute_label: '' }))),
    field('deafCombo', h('div', { class: 'k-row' }, captureButton('deaf', 'deaf_label', 'comboPress'), clearButton('deaf', { deaf_keys: [], deaf_label: '' }))),
    h('p', { class: 'k-hint' }, () => `${t('comboKeys')}: ${t(store.pttSupported.get() ? 'comboGlobal' : 'comboWindow')}`),
  ];

  const soundsTab = () => {
    const failed = cell(null);
    const row = (name) => {
      const picker = h('input', {
        type: 'file', accept: 'audio/*', hidden: true, 'data-sound-file': name,
        onChange: async (e) => {
          const file = e.target.files?.[0];
          e.target.value = '';
          if (!file) return;
          try {
            await sounds.setCustom(name, file);
            failed.set(null);
            sounds.preview(name);
          } catch (err) {
            failed.set({ name, key: err?.message === 'too_big' ? 'sound_tooBig' : 'sound_bad' });
          }
        },
      });
      return h('div', { class: 'k-sound', 'data-sound': name },
        h('span', { class: 'k-sound-name' }, () => t('sound_' + name)),
        h('span', { class: 'k-hint' }, () => custom.get()[name] ?? t('sound_default')),
        button(() => t('sound_test'), { onClick: () => sounds?.preview(name) }),
        button(() => t('sound_pick'), { onClick: () => picker.click() }),
        button(() => t('sound_reset'), { hidden: () => !(name in custom.get()), onClick: () => sounds?.removeCustom(name) }),
        picker,
        h('span', { class: 'k-end error', hidden: () => failed.get()?.name !== name }, () => (failed.get() ? t(failed.get().key) : '')));
    };
    return [
      check('effects', { name: 'effects', checked: () => audio.get().effect_sounds, onChange: (e) => save({ effect_sounds: e.target.checked }) }),
      hint('effectsHint'),
      hint('sound_intro'),
      h('div', { class: 'k-sounds' }, soundNames.map(row)),
    ];
  };

  const chatTab = () => {
    const cleared = cell(false);
    return [
      check('chatHistory', {
        name: 'history',
        checked: () => store.settings.get()?.forget_chat !== true,
        onChange: (e) => (cleared.set(false), store.setChatHistory(e.target.checked)),
      }),
      hint('chatHistoryHint'),
      check('chatHide', { name: 'hide', checked: () => store.settings.get()?.hide_chat === true, onChange: (e) => store.setHideChat(e.target.checked) }),
      hint('chatHideHint'),
      button(() => t('chatHistoryClear'), { 'data-action': 'history-clear', onClick: () => store.historyClear().then(() => cleared.set(true), () => {}) }),
      hint('chatHistoryCleared', { hidden: () => !cleared.get() }),
    ];
  };

  const displayTab = () => {
    const theme = cell(getTheme());
    const language = cell(currentLanguage());
    return [
      field('theme',
        h('select', { class: 'k-select', name: 'theme', onChange: (e) => (setTheme(e.target.value), theme.set(e.target.value)) },
          themes.map((name) => h('option', { value: name, selected: () => theme.get() === name }, () => t('theme_' + name))))),
      hint('themeHint'),
      field('language',
        h('select', { class: 'k-select', name: 'language', onChange: (e) => (store.setLanguage(e.target.value), language.set(e.target.value)) },
          languageNames.map(([code, name]) => h('option', { value: code, selected: () => language.get() === code }, name)))),
    ];
  };

  const identityTab = () => {
    const password = cell('');
    const again = cell('');
    const exported = cell(null); // {path} or {error}
    const importFile = cell(null);
    const importPassword = cell('');
    const imported = cell(null); // {ok} or {key, detail}
    const connected = () => store.screen.get() !== 'connect';
    const rules = () => exportCheck(password.get(), again.get());
    const passwordField = (key, value, name) =>
      field(key, h('input', { class: 'k-input', type: 'password', name, autocomplete: 'new-password', value: () => value.get(), onInput: (e) => value.set(e.target.value) }));
    const fileInput = h('input', { type: 'file', hidden: true, name: 'identity-file', disabled: connected, onChange: (e) => importFile.set(e.target.files?.[0] ?? null) });
    const identity = () => store.identity.get();
    return [
      h('p', { class: 'k-label' }, () => t('identity')),
      hint('identityText'),
      h('code', { class: 'k-fingerprint', title: () => t('fingerprint'), 'data-own-fingerprint': '' }, () => grouped(identity()?.fingerprint ?? '')),
      h('p', { class: 'k-hint' }, () => identity()?.short ?? ''),

      h('p', { class: 'k-label k-section' }, () => t('idExport')),
      hint('idExportHint'),
      passwordField('idPassword', password, 'export-password'),
      passwordField('idPasswordAgain', again, 'export-again'),
      hint('idPasswordShort', { hidden: () => !rules().short, 'data-warn': 'short' }),
      hint('idPasswordMismatch', { hidden: () => !rules().mismatch, 'data-warn': 'mismatch' }),
      button(() => t('idExportButton'), {
        class: 'k-button primary',
        'data-action': 'export',
        disabled: () => !rules().ready,
        onClick: async () => {
          if (!exportCheck(password.peek(), again.peek()).ready) return;
          try {
            const answer = await request('identity_export', { password: password.peek() });
            password.set('');
            again.set('');
            exported.set({ path: answer?.path ?? '' });
          } catch (err) {
            exported.set({ error: String(err?.message ?? err) });
          }
        },
      }),
      region('div', { class: 'k-stack' }, () => {
        const e = exported.get();
        if (!e) return null;
        if (e.error !== undefined) return h('p', { class: 'k-end error' }, e.error);
        return [
          h('p', { class: 'k-hint', 'data-exported': '' }, () => t('idSaved'), ' ', h('code', null, e.path)),
          isBrowser ? null : button(t('idShow'), { onClick: () => request('show_export').catch(() => {}) }),
        ];
      }),

      h('p', { class: 'k-label k-section' }, () => t('idImport')),
      hint('idImportHint'),
      h('div', { class: 'k-row' },
        button(() => t('idChooseFile'), { 'data-action': 'choose-identity', disabled: connected, onClick: () => fileInput.click() }),
        h('span', { class: 'k-hint' }, () => importFile.get()?.name ?? t('idNoFile')),
        fileInput),
      field('idPassword', h('input', { class: 'k-input', type: 'password', name: 'import-password', disabled: connected, value: () => importPassword.get(), onInput: (e) => importPassword.set(e.target.value) })),
      button(() => t('idImportButton'), {
        class: 'k-button primary',
        'data-action': 'import',
        disabled: () => connected() || !importFile.get() || importPassword.get() === '',
        onClick: async () => {
          const file = importFile.peek();
          if (!file || connected()) return;
          try {
            const answer = await request('identity_import', { data: await base64Of(file), password: importPassword.peek() });
            store.identity.set(answer ?? null);
            importFile.set(null);
            importPassword.set('');
            fileInput.value = '';
            imported.set({ ok: true });
          } catch (err) {
            const detail = String(err?.message ?? err);
            imported.set(detail === 'connected' ? { key: 'idDisconnectFirst' } : { key: 'idImportFailed', detail });
          }
        },
      }),
      region('div', { class: 'k-stack' }, () => {
        const r = imported.get();
        if (!r) return null;
        return r.ok ? h('p', { class: 'k-hint', 'data-imported': '' }, () => t('idImported')) : h('p', { class: 'k-end error' }, () => t(r.key, { detail: r.detail }));
      }),

      h('p', { class: 'k-section' }),
      button(() => t('pr_open'), {
        'data-action': 'problem',
        onClick: () => openProblemReport({ request, send: (note, code, fb) => store.problemSend(note, code, fb) }),
      }),
      hint('pr_openHint'),
      h('p', { class: 'k-label k-section' }, () => t('about')),
      h('p', null, () => t('aboutText', { version: store.version.get() })),
      h('p', { class: 'k-links' },
        [['wh_licence', sitePages.licence], ['wh_privacyLink', sitePages.privacy], ['wh_terms', sitePages.terms]].map(([key, url]) =>
          h('a', {
            href: url, target: '_blank', rel: 'noopener noreferrer',
            onClick: (e) => {
              if (isBrowser) return;
              e.preventDefault();
              request('open_url', { url }).catch(() => {});
            },
          }, () => t(key)))),
    ];
  };

  const builders = { audio: audioTab, transmit: transmitTab, sounds: soundsTab, chat: chatTab, display: displayTab, identity: identityTab };
  dialog = openDialog({
    title: () => t('settings'),
    wide: true,
    close,
    content: () => [
      h('div', { class: 'k-tabs', role: 'tablist' },
        TABS.map((name) =>
          h('button', {
            type: 'button', role: 'tab', class: () => ['k-tab', tab.get() === name && 'on'], 'data-tab': name,
            'aria-selected': () => String(tab.get() === name),
            onClick: () => {
              lastTab = name;
              tab.set(name);
            },
          }, () => t(name)))),
      region('div', { class: 'k-tab-body', role: 'tabpanel', 'data-tab-body': '' }, () => builders[tab.get()]()),
    ],
  });
  return { ...dialog, remove: finish };
}
