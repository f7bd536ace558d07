// The problem report's steps: form, busy (preview asked), review, sending and
// done. Nothing leaves the PC before the user has seen the preview.
import { cell } from '../state.js';
import { NOTE_MAX, NOTE_MIN, CODE_MAX, noteLength } from './format.js';

// request: the page bridge's; send(note, code, feedback): the store's
// problemSend, settled by the outcome event.
export function problemState({ request, send }) {
  const s = {
    mode: cell('problem'),
    note: cell(''),
    code: cell(''),
    step: cell('form'),
    preview: cell(null),
    error: cell(''),
    outcome: cell(null),
  };
  const feedback = () => s.mode.peek() === 'feedback';
  const note = () => s.note.peek().slice(0, NOTE_MAX).trim();
  const code = () => s.code.peek().slice(0, CODE_MAX).trim();
  s.noteOk = () => noteLength(s.note.get()) >= NOTE_MIN;
  s.canAct = () => s.step.get() === 'form' && s.noteOk();
  s.canSend = () => s.step.get() === 'review' && s.preview.get() !== null && s.preview.get().too_large !== true && s.noteOk();

  s.setMode = (mode) => {
    if (s.step.peek() !== 'form') return;
    s.mode.set(mode === 'feedback' ? 'feedback' : 'problem');
    s.error.set('');
  };

  s.look = async () => {
    if (!s.canAct() || feedback()) return;
    s.error.set('');
    s.step.set('busy');
    try {
      const preview = await request('problem_preview', { note: note(), feedback: false });
      s.preview.set(preview ?? { files: [], zip_size: 0, too_large: false });
      s.step.set('review');
    } catch (err) {
      s.error.set(String(err?.message ?? err));
      s.step.set('form');
    }
  };

  s.send = async () => {
    const from = s.step.peek();
    if (feedback() ? !s.canAct() : !s.canSend()) return;
    s.error.set('');
    s.step.set('sending');
    try {
      s.outcome.set(await send(note(), code(), feedback()));
      s.step.set('done');
    } catch (err) {
      s.error.set(String(err?.message ?? err));
      s.step.set(from);
    }
  };

  s.back = () => {
    const step = s.step.peek();
    if (step === 'review') s.step.set('form');
    else if (step === 'done') s.step.set(feedback() || s.preview.peek() === null ? 'form' : 'review');
    s.outcome.set(null);
  };
  return s;
}
