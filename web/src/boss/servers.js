// The dialog that adds a remote server: probe, compare the fingerprint, trust.
import { h, region } from '../dom.js';
import { cell } from '../state.js';
import { openDialog } from '../components/dialog.js';
import { grouped } from '../components/fingerprint.js';
import { probeFailure } from './classify.js';

const ADDRESS_MAX = 260;

export function openAddServer(env) {
  const { c, t } = env;
  const address = cell('');
  const probing = cell(false);
  const probe = cell(null);
  const error = cell('');
  let dialog = null;
  const close = () => dialog?.remove();
  const failText = (err) => {
    const [key, params] = probeFailure(String(err?.message ?? err), address.peek().trim());
    return key ? t(key, params) : params;
  };
  const connect = async () => {
    const typed = address.peek().trim();
    if (!typed) return;
    probing.set(true);
    error.set('');
    try {
      probe.set(await c.probeServer(typed));
    } catch (err) {
      error.set(failText(err));
    }
    probing.set(false);
  };
  const trust = async () => {
    const p = probe.peek();
    try {
      await c.addServer({ address: address.peek(), fingerprint: p.fingerprint, name: p.name });
      close();
    } catch (err) {
      error.set(failText(err));
    }
  };
  dialog = openDialog({
    title: () => t('rm_addTitle'),
    close,
    content: () => h('div', { class: 'k-boss-form', 'data-boss-add': '' },
      h('label', { class: 'k-field' }, h('span', null, () => t('rm_address')),
        h('input', { class: 'k-input', maxlength: ADDRESS_MAX, placeholder: '192.168.2.10', 'data-boss-address': '', onInput: (e) => {
          address.set(e.target.value);
          probe.set(null);
        } })),
      h('p', { class: 'k-hint' }, () => t('rm_addHint')),
      h('p', { class: 'k-error', 'data-boss-adderror': '' }, () => error.get()),
      region('div', null, () => {
        const p = probe.get();
        if (!p) {
          return h('div', { class: 'k-actions' }, h('button', { type: 'button', class: 'k-button primary', 'data-boss-connect': '', disabled: () => probing.get(), onClick: connect }, () => t(probing.get() ? 'rm_connecting' : 'rm_connect')));
        }
        return [h('dl', { class: 'k-boss-facts' },
          h('dt', null, () => t('br_col_name')), h('dd', null, p.name ?? ''),
          h('dt', null, () => t('version', { version: '' }).trim()), h('dd', null, p.version ?? ''),
          h('dt', null, () => t('fingerprint')), h('dd', null, h('code', null, grouped(p.fingerprint ?? '')))),
        h('p', { class: 'k-warn' }, () => t('rm_checkFp')),
        h('div', { class: 'k-actions' },
          h('button', { type: 'button', class: 'k-button', onClick: close }, () => t('cancel')),
          h('button', { type: 'button', class: 'k-button primary', 'data-boss-trust': '', onClick: trust }, () => t('rm_trust')))];
      })),
  });
}
