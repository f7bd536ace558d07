// The problem report dialog: the user writes a note, sees every file that
// would be sent, and only then sends; feedback goes at once.
import { h, region } from '../dom.js';
import { translate as t, dictionaries } from '../i18n.js';
import { openDialog } from '../components/dialog.js';
import { NOTE_MAX, CODE_MAX, noteLength, sizeText, outcomeText } from './format.js';
import { problemState } from './problem-core.js';

const known = (key) => Object.prototype.hasOwnProperty.call(dictionaries.en, key);

// send(note, code, feedback): the store's problemSend. forServer: the report
// is about a server rather than the program.
export function openProblemReport({ request, send, forServer = false, onClose = () => {} }) {
  const pr = problemState({ request, send });
  const feedback = () => pr.mode.get() === 'feedback';
  let dialog = null;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    dialog?.remove();
    onClose();
  };
  const buttons = (...list) => h('div', { class: 'k-actions' }, list);
  const button = (key, props) => h('button', { type: 'button', class: 'k-button', ...props }, typeof key === 'function' ? key : () => t(key));
  const errorLine = () => h('p', { class: 'k-end error', 'data-problem-error': '', hidden: () => pr.error.get() === '' }, () => pr.error.get());

  const form = () => [
    h('div', { class: 'k-switch', role: 'group' },
      ['problem', 'feedback'].map((mode) =>
        button(mode === 'problem' ? 'pr_typeProblem' : 'pr_typeFeedback', {
          'data-mode': mode,
          class: () => ['k-button', pr.mode.get() === mode && 'on'],
          'aria-pressed': () => String(pr.mode.get() === mode),
          onClick: () => pr.setMode(mode),
        }))),
    h('p', { class: 'k-hint' }, () => t(feedback() ? 'pr_aboutFeedback' : forServer ? 'pr_aboutServer' : 'pr_aboutApp')),
    h('label', { class: 'k-field' },
      h('span', { class: 'k-label' }, () => t(feedback() ? 'pr_noteFeedback' : 'pr_note')),
      h('textarea', { class: 'k-input', name: 'note', rows: '5', maxlength: String(NOTE_MAX), value: pr.note.peek(), onInput: (e) => pr.note.set(e.target.value) }),
      h('span', { class: 'k-hint', hidden: feedback }, () => t('pr_noteHint')),
      h('span', { class: 'k-hint', 'data-problem-count': '' }, () => `${noteLength(pr.note.get())}/${NOTE_MAX}`)),
    h('label', { class: 'k-field' },
      h('span', { class: 'k-label' }, () => t('pr_code')),
      h('input', { class: 'k-input', name: 'code', maxlength: String(CODE_MAX), value: pr.code.peek(), onInput: (e) => pr.code.set(e.target.value) }),
      h('span', { class: 'k-hint' }, () => t('pr_codeHint'))),
    errorLine(),
    buttons(
      button('cancel', { onClick: close }),
      button(() => t(feedback() ? (pr.step.get() === 'sending' ? 'pr_sending' : 'pr_send') : pr.step.get() === 'busy' ? 'pr_busy' : 'pr_look'), {
        class: 'k-button primary',
        'data-action': 'problem-go',
        disabled: () => !pr.canAct(),
        onClick: () => (feedback() ? pr.send() : pr.look()),
      })),
  ];

  const review = () => {
    const preview = pr.preview.peek();
    return [
      h('p', { class: 'k-label' }, () => t('pr_files', { size: sizeText(preview.zip_size) })),
      (preview.files ?? []).map((file, i) =>
        h('details', { class: 'k-file', open: i === 0 },
          h('summary', null, `${file.name} · ${sizeText(file.size)}`),
          h('pre', { class: 'k-notes' }, file.text ?? ''))),
      preview.too_large === true ? h('p', { class: 'k-end error', 'data-problem-too-large': '' }, () => t('pr_err_too_large')) : null,
      errorLine(),
      buttons(
        button('pr_back', { onClick: () => pr.back() }),
        button(() => t(pr.step.get() === 'sending' ? 'pr_sending' : 'pr_send'), { class: 'k-button primary', 'data-action': 'problem-send', disabled: () => !pr.canSend(), onClick: () => pr.send() })),
    ];
  };

  const done = () => {
    const text = outcomeText(pr.outcome.peek(), pr.mode.peek() === 'feedback', known);
    return [
      h('p', { class: text.error ? 'k-end error' : 'k-end', 'data-problem-outcome': text.key }, () => t(text.key, text.params)),
      buttons(text.error ? button('pr_back', { onClick: () => pr.back() }) : null, button('close', { onClick: close })),
    ];
  };

  // The step decides the content; sending keeps the form it came from, inert.
  let shown = 'form';
  dialog = openDialog({
    title: () => t(feedback() ? 'pr_titleFeedback' : 'pr_title'),
    wide: true,
    close,
    content: () =>
      region('div', { class: 'k-problem', 'data-problem': '', inert: () => pr.step.get() === 'sending' || pr.step.get() === 'busy' }, () => {
        const step = pr.step.get();
        if (step === 'form' || step === 'review' || step === 'done') shown = step;
        return shown === 'review' ? review() : shown === 'done' ? done() : form();
      }),
  });
  return { ...dialog, remove: close, state: pr };
}
