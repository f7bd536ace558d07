// The AI screen: a working copy of the AI participant's settings, the
// service key and a test. The rules that decide what is sent are DOM-free.
import { h, region } from '../dom.js';
import { cell } from '../state.js';
import { rightGroups } from '../rights.js';
import { rankInfo, dateTime } from './format.js';
import { blackBoxText, shortActor } from './blackbox.js';

// The server always grants these to the AI, so they cannot be unticked.
export const FIXED_AI_RIGHTS = ['switch_channel', 'enter_locked', 'skip_password', 'whisper'];
export const DEFAULT_AI_NAME = 'K-AI';
// Provider kinds by the labels the page gives them.
export const AI_KINDS = [['anthropic', 'ai_kindHosted'], ['openai', 'ai_kindOpenai']];
export const searchOffered = (kind) => kind === 'anthropic';
export const aiNameHint = (name) => String(name ?? '').trim() || DEFAULT_AI_NAME;

// Paths are the names from the top of the tree down, joined by "/"; the
// Lobby is shown by its name, temporary channels are left out.
export function channelPaths(channels) {
  const byId = new Map((channels ?? []).map((ch) => [ch.id, ch]));
  const path = (ch, seen = new Set()) => {
    if (!ch || seen.has(ch.id)) return [];
    seen.add(ch.id);
    // Channels under the Lobby start their own path.
    const up = ch.parent && ch.parent !== 1 ? path(byId.get(ch.parent), seen) : [];
    return [...up, ch.id === 1 ? 'Lobby' : ch.name];
  };
  return (channels ?? []).filter((ch) => !ch.temporary).map((ch) => {
    const parts = path(ch);
    return { id: ch.id, path: parts.join('/'), depth: parts.length - 1 };
  });
}

// "api_key" goes out only when the key is removed ("") or one was typed.
export function aiSetCommand(copy, { typedKey = '', removeKey = false } = {}) {
  const command = { cmd: 'ai.set', settings: copy };
  const key = String(typedKey ?? '').trim();
  if (removeKey) command.api_key = '';
  else if (key) command.api_key = key;
  return command;
}

export function rightTicked(rights, name) {
  return FIXED_AI_RIGHTS.includes(name) || (rights ?? []).includes(name);
}

export function toggleRight(rights, name, on) {
  if (FIXED_AI_RIGHTS.includes(name)) return [...(rights ?? [])];
  const rest = (rights ?? []).filter((r) => r !== name);
  return on ? [...rest, name] : rest;
}

const REPORT_DEFAULT = { mode: 'off', time: '09:00' };
export const reportOf = (settings) => ({ ...REPORT_DEFAULT, ...(settings?.report ?? {}) });
export const REPORT_MODES = [['off', 'ai_reportOff'], ['session', 'ai_reportSession'], ['daily', 'ai_reportDaily']];
export const AI_LANGUAGES = [['nl', 'Nederlands'], ['en', 'English']];
// A LAN service example; the hosted kind's standard address is the server's default.
export const LAN_URL_EXAMPLE = 'http://192.168.1.10:11434/v1';
export const modelPlaceholder = (kind) => (kind === 'anthropic' ? 'ai_modelHostedExample' : 'ai_modelCompatibleExample');

// Each automatic duty acts through rights the AI must hold.
export const DUTY_NEEDS = { doorman: ['admit'], spam: ['kick', 'ban'], reports: ['kick', 'ban'], afk: ['move'] };

export function missingRights(settings, duty) {
  if (settings?.auto?.[duty] !== true) return [];
  return DUTY_NEEDS[duty].filter((name) => !rightTicked(settings?.rights, name));
}

// The AFK channel is one the AI may move people to: never the Lobby.
export const afkChannels = (paths) => paths.filter((p) => p.path !== 'Lobby').map((p) => p.path);

// One line per recent action: when, what, and on whose behalf.
export function actionLines(actions, ctx) {
  return (actions ?? []).map((a) => ({ at: dateTime(a.at_ms), text: blackBoxText(a, ctx), by: shortActor(a.who, ctx.t) }));
}

export function aiPage(env) {
  const { c, t } = env;
  const mine = env.built;
  const loaded = cell(null);
  const copy = cell(null);
  const result = cell(null);
  const busy = cell(false);
  let typedKey = '';
  let removeKey = false;

  const load = async () => {
    try {
      const answer = await c.runAdmin({ cmd: 'ai.get' });
      if (!env.alive(mine)) return;
      const settings = { ...(answer?.settings ?? {}) };
      if (!settings.report) settings.report = { ...REPORT_DEFAULT };
      copy.set(settings);
      loaded.set({ has_key: answer?.has_key === true, actions: answer?.actions ?? [] });
    } catch (err) {
      if (env.alive(mine)) result.set({ ok: false, text: String(err?.message ?? err) });
    }
  };
  load();
  const edit = (fields) => copy.set({ ...copy.peek(), ...fields });
  const save = async () => {
    busy.set(true);
    try {
      const answer = await c.runAdmin(aiSetCommand(copy.peek(), { typedKey, removeKey }));
      typedKey = '';
      removeKey = false;
      await load();
      // Saved and in force, though the AI itself could not start.
      if (answer?.running === false) result.set({ ok: false, text: t('ai_savedNotRunning', { reason: answer.reason ?? '' }) });
      else result.set({ ok: true, text: t('br_saved') });
    } catch (err) {
      result.set({ ok: false, text: String(err?.message ?? err) });
    } finally {
      busy.set(false);
    }
  };
  const test = async () => {
    busy.set(true);
    try {
      const answer = await c.runAdmin({ cmd: 'ai.test' });
      result.set({ ok: true, text: `${t('ai_testOk')} ${answer?.answer ?? ''}` });
    } catch (err) {
      result.set({ ok: false, text: `${t('ai_testFail')} ${String(err?.message ?? err)}` });
    } finally {
      busy.set(false);
    }
  };

  // The form is built once, when the settings first arrive, so polls never
  // take away what is being typed.
  const form = region('div', { class: 'k-boss-aiform' }, () => {
    if (!loaded.get()) return null;
    const s = copy.peek();
    const a = s.auto ?? {};
    const paths = channelPaths(c.channels.peek());
    const editAuto = (fields) => edit({ auto: { ...(copy.peek().auto ?? {}), ...fields } });
    const autoNumber = (field, label, min, max) => h('label', { class: 'k-field' }, h('span', null, () => t(label)),
      h('input', { class: 'k-input', type: 'number', min: String(min), max: String(max), value: a[field] ?? '', [`data-ai-auto-${field}`]: '', onInput: (e) => editAuto({ [field]: Number(e.target.value) }) }));
    // A duty's own fields and its missing rights show only while it is on.
    const duty = (name, label, hint, ...fields) => h('div', { class: 'k-boss-aiduty', [`data-ai-duty`]: name },
      h('label', { class: 'k-check' }, h('input', { type: 'checkbox', [`data-ai-auto-${name}`]: '', checked: a[name] === true, onChange: (e) => editAuto({ [name]: e.target.checked }) }), ' ', () => t(label)),
      h('p', { class: 'k-hint' }, () => t(hint)),
      h('p', { class: 'k-bad', 'data-ai-needs': name, hidden: () => missingRights(copy.get(), name).length === 0 },
        () => `${t('ai_needs')} ${missingRights(copy.get(), name).map((r) => t(`right_${r}`)).join(', ')}`),
      fields.length ? h('div', { class: 'k-boss-aidutyfields', hidden: () => copy.get()?.auto?.[name] !== true }, fields) : null);
    const text = (field, label, attrs = {}) => h('label', { class: 'k-field' }, h('span', null, () => t(label)),
      h('input', { class: 'k-input', value: s[field] ?? '', [`data-ai-${field}`]: '', ...attrs, onInput: (e) => edit({ [field]: e.target.value }) }));
    const number = (field, label, min, max) => text(field, label, { type: 'number', min: String(min), max: String(max), onInput: (e) => edit({ [field]: Number(e.target.value) }) });
    const keyField = h('input', {
      class: 'k-input',
      type: 'password',
      'data-ai-key': '',
      autocomplete: 'off',
      placeholder: () => t(loaded.peek().has_key ? 'ai_keyKept' : 'ai_keyNone'),
      onInput: (e) => { typedKey = e.target.value; },
    });
    return h('form', { class: 'k-card', onSubmit: (e) => { e.preventDefault(); save(); } },
      h('label', { class: 'k-check' }, h('input', { type: 'checkbox', 'data-ai-enabled': '', checked: s.enabled === true, onChange: (e) => edit({ enabled: e.target.checked }) }), ' ', () => t('ai_enabled')),
      text('name', 'ai_name', { maxlength: '24' }),
      h('p', { class: 'k-hint', 'data-ai-namehint': '' }, () => t('ai_nameHint', { name: aiNameHint(copy.get()?.name) })),
      h('label', { class: 'k-field' }, h('span', null, () => t('ai_kind')),
        h('select', { class: 'k-select', 'data-ai-kind': '', onChange: (e) => edit({ kind: e.target.value }) },
          AI_KINDS.map(([kind, label]) => h('option', { value: kind, selected: s.kind === kind }, () => t(label))))),
      text('model', 'ai_model', { placeholder: () => t(modelPlaceholder(copy.get()?.kind)) }),
      text('url', 'ai_url', { placeholder: () => (copy.get()?.kind === 'anthropic' ? t('ai_urlStandard') : `${t('ai_urlStandard')}, ${LAN_URL_EXAMPLE}`) }),
      h('p', { class: 'k-hint' }, () => t('ai_urlHint')),
      h('label', { class: 'k-check', hidden: () => !searchOffered(copy.get()?.kind) }, h('input', { type: 'checkbox', 'data-ai-websearch': '', checked: s.web_search === true, onChange: (e) => edit({ web_search: e.target.checked }) }), ' ', () => t('ai_webSearch'),
        h('span', { class: 'k-hint' }, ' ', () => t('ai_webSearchHint'))),
      h('label', { class: 'k-field' }, h('span', null, () => t('ai_key')), keyField),
      h('p', { class: 'k-hint' }, () => t('ai_keyHint')),
      loaded.peek().has_key ? h('label', { class: 'k-check' }, h('input', { type: 'checkbox', 'data-ai-removekey': '', onChange: (e) => { removeKey = e.target.checked; } }), ' ', () => t('ai_keyClear')) : null,
      h('fieldset', { class: 'k-boss-aichannels' }, h('legend', null, () => t('ai_channels')),
        channelPaths(c.channels.peek()).map((ch) => h('label', { class: 'k-check', style: `margin-left:${ch.depth * 16}px` },
          h('input', { type: 'checkbox', 'data-ai-channel': ch.path, checked: (s.channels ?? []).includes(ch.path), onChange: (e) => edit({ channels: e.target.checked ? [...(copy.peek().channels ?? []), ch.path] : (copy.peek().channels ?? []).filter((p) => p !== ch.path) }) }), ' ', ch.path)),
        h('p', { class: 'k-hint' }, () => t('ai_channelsHint'))),
      number('per_user_daily', 'ai_perUser', 1, 1000),
      number('boss_daily', 'ai_boss', 0, 10000),
      h('p', { class: 'k-hint' }, () => t('ai_zeroUnlimited')),
      number('server_daily', 'ai_server', 0, 100000),
      h('p', { class: 'k-hint' }, () => t('ai_zeroUnlimited')),
      h('label', { class: 'k-field' }, h('span', null, () => t('ai_minRank')),
        h('select', { class: 'k-select', 'data-ai-minrank': '', onChange: (e) => edit({ min_rank: Number(e.target.value) }) },
          [0, 1, 2, 3].map((n) => h('option', { value: String(n), selected: (s.min_rank ?? 0) === n }, rankInfo(n, c.roles.peek()).name)))),
      h('p', { class: 'k-hint' }, () => t('ai_minRankHint')),
      h('label', { class: 'k-field' }, h('span', null, () => t('ai_language')),
        h('select', { class: 'k-select', 'data-ai-language': '', onChange: (e) => edit({ language: e.target.value }) },
          AI_LANGUAGES.map(([code, label]) => h('option', { value: code, selected: s.language === code }, label)))),
      h('label', { class: 'k-field' }, h('span', null, () => t('ai_color')),
        h('input', { type: 'color', class: 'k-input', 'data-ai-color': '', value: s.color ?? '#4fc3f7', onInput: (e) => edit({ color: e.target.value }) })),
      h('fieldset', { class: 'k-boss-airights' }, h('legend', null, () => t('ai_rights')),
        rightGroups.flatMap(([, names]) => names).map((name) => h('label', { class: 'k-check' },
          h('input', { type: 'checkbox', 'data-ai-right': name, checked: rightTicked(s.rights, name), disabled: FIXED_AI_RIGHTS.includes(name), onChange: (e) => edit({ rights: toggleRight(copy.peek().rights, name, e.target.checked) }) }), ' ', () => t(`right_${name}`)))),
      h('p', { class: 'k-hint' }, () => t('ai_rightsHint')),
      h('label', { class: 'k-field' }, h('span', null, () => t('ai_rules')),
        h('textarea', { class: 'k-input', rows: '3', maxlength: '2000', onInput: (e) => edit({ instructions: e.target.value }) }, s.instructions ?? '')),
      h('p', { class: 'k-hint' }, () => t('ai_rulesHint')),
      h('fieldset', { class: 'k-boss-aiduties' },
        duty('doorman', 'ai_doorman', 'ai_doormanHint',
          h('label', { class: 'k-field' }, h('span', null, () => t('ai_doormanRole')),
            h('select', { class: 'k-select', 'data-ai-auto-doorman_role': '', onChange: (e) => editAuto({ doorman_role: Number(e.target.value) }) },
              [0, 1].map((n) => h('option', { value: String(n), selected: (a.doorman_role ?? 0) === n }, rankInfo(n, c.roles.peek()).name)))),
          autoNumber('doorman_raid', 'ai_doormanRaid', 1, 100),
          h('label', { class: 'k-field' }, h('span', null, () => t('ai_doormanGreeting')),
            h('textarea', { class: 'k-input', rows: '2', maxlength: '1000', 'data-ai-auto-doorman_greeting': '', onInput: (e) => editAuto({ doorman_greeting: e.target.value }) }, a.doorman_greeting ?? '')),
          h('p', { class: 'k-hint' }, () => t('ai_doormanGreetingHint'))),
        duty('spam', 'ai_spam', 'ai_spamHint',
          autoNumber('spam_burst', 'ai_spamBurst', 3, 50),
          autoNumber('spam_repeat', 'ai_spamRepeat', 2, 20),
          autoNumber('spam_links', 'ai_spamLinks', 1, 50),
          autoNumber('spam_images', 'ai_spamImages', 1, 50),
          autoNumber('spam_mentions', 'ai_spamMentions', 2, 50)),
        duty('reports', 'ai_reports', 'ai_reportsHint'),
        duty('afk', 'ai_afk', 'ai_afkHint',
          autoNumber('afk_minutes', 'ai_afkMinutes', 1, 1440),
          h('label', { class: 'k-field' }, h('span', null, () => t('ai_afkChannel')),
            h('select', { class: 'k-select', 'data-ai-auto-afk_channel': '', onChange: (e) => editAuto({ afk_channel: e.target.value }) },
              h('option', { value: '', selected: !a.afk_channel }, '—'),
              afkChannels(paths).map((p) => h('option', { value: p, selected: a.afk_channel === p }, p)))))),
      h('label', { class: 'k-field' }, h('span', null, () => t('ai_report')),
        h('select', { class: 'k-select', 'data-ai-report': '', onChange: (e) => edit({ report: { ...reportOf(copy.peek()), mode: e.target.value } }) },
          REPORT_MODES.map(([mode, label]) => h('option', { value: mode, selected: reportOf(s).mode === mode }, () => t(label))))),
      h('input', { type: 'time', class: 'k-input', 'data-ai-reporttime': '', value: reportOf(s).time, hidden: () => reportOf(copy.get()).mode !== 'daily', onInput: (e) => edit({ report: { ...reportOf(copy.peek()), time: e.target.value } }) }),
      h('p', { class: 'k-hint' }, () => t('ai_reportHint')),
      h('div', { class: 'k-boss-bar' },
        h('button', { type: 'submit', class: 'k-button primary', 'data-ai-save': '', disabled: () => busy.get() }, () => t('save')),
        h('button', { type: 'button', class: 'k-button', 'data-ai-test': '', disabled: () => busy.get(), onClick: test }, () => t('ai_test'))));
  });

  return h('div', { class: 'k-boss-ai', 'data-boss-ai': '' },
    h('p', { class: 'k-hint' }, () => t('ai_intro')),
    form,
    h('p', { 'data-ai-result': '', class: () => (result.get()?.ok === false ? 'k-bad' : 'k-good') }, () => result.get()?.text ?? ''),
    region('div', { class: 'k-boss-airecent', 'data-ai-recent': '' }, () => {
      const got = loaded.get();
      if (!got) return null;
      const channels = c.channels.get();
      const roles = c.roles.get();
      const ctx = {
        t,
        channelName: (id) => channels.find((ch) => ch.id === id)?.name ?? `#${id}`,
        rankName: (n) => rankInfo(n, roles).name,
        customName: (id) => (c.custom?.get?.() ?? []).find((r) => r.id === id)?.name ?? String(id),
      };
      const lines = actionLines(got.actions, ctx);
      return [h('h3', null, () => t('ai_actions')),
        lines.length === 0 ? h('p', { class: 'k-hint' }, () => t('ai_actionsNone'))
          : h('ul', { class: 'k-boss-ailist' }, lines.map((l) => h('li', null, h('span', { class: 'k-hint' }, l.at), ' ', l.text, ' ', h('span', { class: 'k-boss-by-person' }, `(${l.by})`))))];
    }));
}
