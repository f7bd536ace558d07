// The party display: a big screen with the title, the server's name, the QR
// code of its browser link and how many people are connected.
import { h, region } from '../dom.js';
import { cell } from '../state.js';
import { translate as t } from '../i18n.js';
import { qrImage } from '../components/qr.js';
import { readTitle, finishTitle, qrFollower, TITLE_MAX } from './title.js';

const COUNT_EVERY_MS = 2000;

// The QR picture of text(), asked from the host and drawn with its quiet zone.
export function qrDisplay(request, text, label) {
  const code = cell(null);
  const follow = qrFollower((tx) => request('qr', { text: tx }), (qr) => code.set(qr));
  return region('div', { class: 'k-party-qr', 'data-party-qr': '' }, () => {
    follow(text());
    const qr = code.get();
    return qr ? qrImage(qr, { label, quiet: 4, background: true }) : null;
  });
}

export function partyDisplay({ request, clock, storage, link, name, address, count = null, onclose = null, onfullscreen = null, side = null }) {
  const titleVersion = cell(0);
  const editing = cell(false);
  const people = cell(null);
  let stopped = false;
  const title = () => (titleVersion.get(), readTitle(storage, t('party_title')));

  if (count) {
    const tick = () => {
      if (stopped) return;
      Promise.resolve()
        .then(count)
        .then((n) => {
          if (typeof n === 'number') people.set(n);
        }, () => {});
      clock.setTimer(tick, COUNT_EVERY_MS);
    };
    tick();
  }

  const stop = (e) => e.stopPropagation();
  const finish = (how, value) => {
    if (!editing.peek()) return;
    finishTitle(storage, how, value, t('party_title'));
    editing.set(false);
    titleVersion.update((v) => v + 1);
  };
  const head = region('div', { class: 'k-party-head' }, () => {
    if (!editing.get()) {
      return h('button', { type: 'button', class: 'k-party-title', 'data-party-title': '', title: () => t('party_titleEdit'), onClick: (e) => { e.stopPropagation(); editing.set(true); }, onDblclick: stop }, title());
    }
    const field = h('input', {
      class: 'k-party-title-field', 'data-party-title-field': '', maxlength: String(TITLE_MAX), value: title(),
      onClick: stop, onDblclick: stop,
      onKeydown: (e) => {
        e.stopPropagation();
        if (e.key === 'Enter') finish('enter', field.value);
        else if (e.key === 'Escape') finish('escape', field.value);
      },
      onBlur: () => finish('blur', field.value),
    });
    queueMicrotask(() => {
      field.focus();
      field.select();
    });
    return field;
  });

  const info = h('div', { class: 'k-party-info' },
    head,
    h('p', { class: 'k-party-name', 'data-party-name': '' }, name),
    qrDisplay(request, () => link, t('party_scan')),
    h('p', { class: 'k-party-scan' }, () => t('party_scan')),
    region('p', { class: 'k-party-count', 'data-party-count': '' }, () => (people.get() === null ? null : t('party_count', { n: people.get() }))),
    h('p', { class: 'k-party-app' }, () => t('party_app', { address })),
    h('p', { class: 'k-hint k-party-hint' }, () => t(onfullscreen ? 'party_window' : 'party_close')));

  const onKey = (e) => {
    if (e.key === 'Escape' && !editing.peek()) onclose?.();
  };
  const node = h('div', {
    class: ['k-party', side && 'with-side'], 'data-party': '', role: 'dialog', 'aria-label': title, tabindex: '-1',
    onClick: () => {
      if (!onfullscreen) onclose?.();
    },
    onDblclick: () => onfullscreen?.(),
  }, side ? h('div', { class: 'k-party-side', 'data-party-side': '' }, side) : null, info);
  document.addEventListener('keydown', onKey);
  return {
    node,
    remove: () => {
      stopped = true;
      document.removeEventListener('keydown', onKey);
      node.remove();
    },
  };
}

function localStore() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// The display as a layer over the current window, closed by Escape or a click.
export function openPartyLayer({ request, clock, link, name, address, count = null, parent = document.body }) {
  let layer = null;
  layer = partyDisplay({ request, clock, storage: localStore(), link, name, address, count, onclose: () => layer.remove() });
  parent.appendChild(layer.node);
  layer.node.focus?.();
  return layer;
}
