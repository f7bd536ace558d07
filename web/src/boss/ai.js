// The AI screen: a working copy of the AI participant's settings, the
// service key and a test. The rules that decide what is sent are DOM-free.
import { h, region } from '../dom.js';
import { cell } from '../state.js';
import { rightGroups } from '../rights.js';

// The server always grants these to the AI, so they cannot be unticked.
export const FIXED_AI_RIGHTS = ['switch_channel', 'enter_locked', 'skip_password', 'whisper'];
export const DEFAULT_AI_NAME = 'K-AI';
// Provider kinds by the labels the page gives them.
export const AI_KINDS = [['anthropic', 'ai_kindHosted'], ['openai', 'ai_kindCompatible']];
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
      await c.runAdmin(aiSetCommand(copy.peek(), { typedKey, removeKey }));
      typedKey = '';
      removeKey = false;
      await load();
      result.set({ ok: true, text: t('br_saved') });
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
      result.set({ ok: true, text: `${t('ai_testWorks')} ${answer?.answer ?? ''}` });
    } catch (err) {
      result.set({ ok: false, text: `${t('ai_testFails')} ${String(err?.message ?? err)}` });
    } finally {
      busy.set(false);
    }
  };

  // The form is built once, when the settings first arrive, so polls never
  // take away what is being typed.
  const form = region('div', { class: 'k-boss-aiform' }, () => {
    if (!loaded.get()) return null;
    const s = copy.peek();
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
      h('label', { class: 'k-check' }, h('input', { type: 'checkbox', 'data-ai-enabled': '', checked: s.enabled === true, onChange: (e) => edit({ enabled: e.target.checked }) }), ' ', () => t('ai_on')),
      text('name', 'ai_name', { maxlength: '24' }),
      h('p', { class: 'k-hint', 'data-ai-namehint': '' }, () => t('ai_nameHint', { name: aiNameHint(copy.get()?.name) })),
      h('label', { class: 'k-field' }, h('span', null, () => t('ai_kind')),
        h('select', { class: 'k-select', 'data-ai-kind': '', onChange: (e) => edit({ kind: e.target.value }) },
          AI_KINDS.map(([kind, label]) => h('option', { value: kind, selected: s.kind === kind }, () => t(label))))),
      text('model', 'ai_model'),
      text('url', 'ai_url'),
      h('label', { class: 'k-check', hidden: () => !searchOffered(copy.get()?.kind) }, h('input', { type: 'checkbox', 'data-ai-websearch': '', checked: s.web_search === true, onChange: (e) => edit({ web_search: e.target.checked }) }), ' ', () => t('ai_webSearch')),
      h('label', { class: 'k-field' }, h('span', null, () => t('ai_key')), keyField),
      loaded.peek().has_key ? h('label', { class: 'k-check' }, h('input', { type: 'checkbox', 'data-ai-removekey': '', onChange: (e) => { removeKey = e.target.checked; } }), ' ', () => t('ai_removeKey')) : null,
      h('fieldset', { class: 'k-boss-aichannels' }, h('legend', null, () => t('ai_channels')),
        channelPaths(c.channels.peek()).map((ch) => h('label', { class: 'k-check', style: `margin-left:${ch.depth * 16}px` },
          h('input', { type: 'checkbox', 'data-ai-channel': ch.path, checked: (s.channels ?? []).includes(ch.path), onChange: (e) => edit({ channels: e.target.checked ? [...(copy.peek().channels ?? []), ch.path] : (copy.peek().channels ?? []).filter((p) => p !== ch.path) }) }), ' ', ch.path))),
      number('per_user_daily', 'ai_perUser', 1, 1000),
      number('boss_daily', 'ai_bossDaily', 0, 10000),
      number('server_daily', 'ai_serverDaily', 0, 100000),
      h('fieldset', { class: 'k-boss-airights' }, h('legend', null, () => t('ai_rights')),
        rightGroups.flatMap(([, names]) => names).map((name) => h('label', { class: 'k-check' },
          h('input', { type: 'checkbox', 'data-ai-right': name, checked: rightTicked(s.rights, name), disabled: FIXED_AI_RIGHTS.includes(name), onChange: (e) => edit({ rights: toggleRight(copy.peek().rights, name, e.target.checked) }) }), ' ', () => t(`right_${name}`)))),
      h('label', { class: 'k-field' }, h('span', null, () => t('ai_rules')),
        h('textarea', { class: 'k-input', rows: '3', maxlength: '2000', onInput: (e) => edit({ instructions: e.target.value }) }, s.instructions ?? '')),
      h('div', { class: 'k-boss-bar' },
        h('button', { type: 'submit', class: 'k-button primary', 'data-ai-save': '', disabled: () => busy.get() }, () => t('save')),
        h('button', { type: 'button', class: 'k-button', 'data-ai-test': '', disabled: () => busy.get(), onClick: test }, () => t('ai_test'))));
  });

  return h('div', { class: 'k-boss-ai', 'data-boss-ai': '' },
    h('p', { class: 'k-hint' }, () => t('ai_intro')),
    form,
    h('p', { 'data-ai-result': '', class: () => (result.get()?.ok === false ? 'k-bad' : 'k-good') }, () => result.get()?.text ?? ''));
}
