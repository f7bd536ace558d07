// The setup screen: export the server's setup to a file, and read one back
// as a dry run first. The flow is DOM-free (createSetup) so node tests run it.
import { h, region } from '../dom.js';
import { cell } from '../state.js';

const FORMATS = [['xlsx', 'br_exportXlsx'], ['csv', null], ['json', null]];
const ACTIONS = new Set(['create', 'update', 'rename', 'delete', 'skip']);
const KINDS = new Set(['channel', 'role', 'member']);

// One line of the change list: action and kind through the dictionary.
export function changeText(change, t) {
  const action = ACTIONS.has(change?.action) ? t(`ch_${change.action}`) : String(change?.action ?? '');
  const kind = KINDS.has(change?.kind) ? t(`ch_${change.kind}`) : String(change?.kind ?? '');
  const parts = [action, kind, String(change?.name ?? '')];
  if (change?.detail) parts.push(String(change.detail));
  return parts.join(' ');
}

// The file's bytes in Base64: what follows the first comma of its data address.
export const base64Of = (dataUrl) => {
  const s = String(dataUrl ?? '');
  const at = s.indexOf(',');
  return at < 0 ? '' : s.slice(at + 1);
};

// request(call, fields) is the desktop bridge; server() the managed server.
export function createSetup({ request, server, poll }) {
  const s = {
    exporting: cell(false),
    importing: cell(false),
    preview: cell(null), // {name, data, changes}
    result: cell(null), // {ok, text key or text, params}
  };
  const failed = (err) => s.result.set({ ok: false, text: String(err?.message ?? err) });

  s.exportAs = async (format) => {
    s.exporting.set(true);
    try {
      const answer = await request('setup_export', { format, server: server() });
      s.result.set({ ok: true, key: 'br_exported', params: { path: answer?.path ?? '' } });
    } catch (err) {
      failed(err);
    } finally {
      s.exporting.set(false);
    }
  };

  s.read = async (name, dataUrl) => {
    const data = base64Of(dataUrl);
    s.preview.set(null);
    s.result.set(null);
    s.importing.set(true);
    try {
      const answer = await request('setup_import', { data, name, dry_run: true, server: server() });
      const changes = Array.isArray(answer?.changes) ? answer.changes : [];
      if (!changes.length) s.result.set({ ok: true, key: 'br_importNothing', params: {} });
      else s.preview.set({ name, data, changes });
    } catch (err) {
      failed(err);
    } finally {
      s.importing.set(false);
    }
  };

  s.apply = async () => {
    const p = s.preview.peek();
    if (!p) return;
    s.importing.set(true);
    try {
      const answer = await request('setup_import', { data: p.data, name: p.name, dry_run: false, server: server() });
      s.preview.set(null);
      s.result.set({ ok: true, key: 'br_importDone', params: { n: Array.isArray(answer?.changes) ? answer.changes.length : 0 } });
    } catch (err) {
      failed(err);
    } finally {
      s.importing.set(false);
      poll();
    }
  };

  s.cancel = () => s.preview.set(null);
  return s;
}

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

export function setupPage(env) {
  const { c, t, request } = env;
  const s = createSetup({ request, server: () => c.target.peek(), poll: () => c.statusPoll() });
  const ok = () => c.conn.get() === 'ok';

  const chooser = h('input', {
    type: 'file',
    accept: '.xlsx,.csv,.json',
    hidden: true,
    'data-boss-setup-file': '',
    onChange: async (e) => {
      const file = e.target.files?.[0];
      // Emptied at once, so the same file can be chosen again.
      e.target.value = '';
      if (!file) return;
      try {
        await s.read(file.name, await readAsDataUrl(file));
      } catch (err) {
        s.result.set({ ok: false, text: String(err?.message ?? err) });
      }
    },
  });

  const card = h('div', { class: 'k-card k-boss-setup', 'data-boss-setup': '' },
    h('p', { class: 'k-hint' }, () => t('br_setupHint')),
    h('div', { class: 'k-boss-bar' },
      FORMATS.map(([format, key]) => h('button', {
        type: 'button',
        class: 'k-button',
        'data-boss-export': format,
        disabled: () => !ok() || s.exporting.get(),
        onClick: () => s.exportAs(format),
      }, key ? () => t(key) : format.toUpperCase())),
      h('button', {
        type: 'button',
        class: 'k-button',
        'data-boss-import': '',
        disabled: () => !ok() || s.importing.get(),
        onClick: () => chooser.click(),
      }, () => `${t('br_importFile')}…`),
      chooser));

  const preview = region('div', { class: 'k-boss-setup-preview', 'data-boss-setup-preview': '' }, () => {
    const p = s.preview.get();
    if (!p) return null;
    return [
      h('p', null, () => t('br_importDry', { name: p.name, n: p.changes.length })),
      h('ul', { class: 'k-boss-changes' }, p.changes.map((x) => h('li', { class: ['k-boss-change', x.action], 'data-action': x.action }, changeText(x, t)))),
      h('div', { class: 'k-boss-bar' },
        h('button', { type: 'button', class: 'k-button primary', 'data-boss-apply': '', disabled: () => !ok() || s.importing.get(), onClick: () => s.apply() }, () => t('br_importApply')),
        h('button', { type: 'button', class: 'k-button', 'data-boss-cancel': '', onClick: () => s.cancel() }, () => t('cancel'))),
    ];
  });

  const result = region('p', { class: 'k-boss-setup-result', 'data-boss-setup-result': '' }, () => {
    const r = s.result.get();
    if (!r) return null;
    return h('span', { class: r.ok ? 'k-good' : 'k-bad' }, r.key ? t(r.key, r.params) : r.text);
  });

  return h('div', { class: 'k-boss-section' }, card, preview, result);
}
