// The settings dialog's rules without the page: ranges, key capture and the
// identity export password.
import { keyOf, readCombo } from '../keys.js';

export const TABS = ['audio', 'transmit', 'sounds', 'chat', 'display', 'identity'];
export const MODES = ['voice', 'push_to_talk', 'always'];
export const SAVERS = ['auto', 'on', 'off'];
export const GAIN = { min: 0.5, max: 3, step: 0.05 };
export const VOLUME = { min: 0, max: 2, step: 0.05 };
export const THRESHOLD = { min: -70, max: 0, step: 1 };
export const PASSWORD_MIN = 8;
export const LEVEL_BLOCKS = 32;

export const percent = (v) => `${Math.round((Number(v) || 0) * 100)} %`;

// A slider's text value on its steps, as a number.
export function onStep(text, { min, max, step }) {
  const n = Number(text);
  if (!Number.isFinite(n)) return min;
  const v = Math.round((Math.min(max, Math.max(min, n)) - min) / step) * step + min;
  return Math.round(v * 100) / 100;
}

const mouse = { 1: [4, 'Mouse 3'], 3: [5, 'Mouse 4'], 4: [6, 'Mouse 5'] };

// What a key press or a mouse button does while capturing `what` ("ptt",
// "whisper", "mute", "deaf"): "cancel", null (keep capturing) or the new
// audio fields.
export function capture(what, event) {
  const isKey = event.type === 'keydown';
  if (isKey && (event.key === 'Escape' || event.code === 'Escape')) return 'cancel';
  if (what === 'mute' || what === 'deaf') {
    if (!isKey) return null;
    const combo = readCombo(event);
    return combo ? { [what + '_keys']: combo.keys, [what + '_label']: combo.label } : null;
  }
  let got = null;
  if (isKey) {
    const key = keyOf(event.code);
    if (key) got = [key.number, key.label];
  } else if (event.type === 'mousedown') {
    got = mouse[event.button] ?? null;
  }
  return got ? { [what + '_key']: got[0], [what + '_label']: got[1] } : null;
}

// The export form: the texts shown and whether the button works.
export function exportCheck(password, again) {
  const p = String(password ?? '');
  const a = String(again ?? '');
  return {
    short: p.length > 0 && p.length < PASSWORD_MIN,
    mismatch: a !== '' && a !== p,
    ready: p.length >= PASSWORD_MIN && a === p,
  };
}

// A copy of the audio record with every key the bridge reads.
export function audioCopy(audio = {}) {
  return {
    input: audio.input ?? null,
    output: audio.output ?? null,
    mode: MODES.includes(audio.mode) ? audio.mode : 'voice',
    threshold_db: Number.isFinite(audio.threshold_db) ? audio.threshold_db : -45,
    ptt_key: audio.ptt_key ?? 0,
    ptt_label: audio.ptt_label ?? '',
    whisper_key: audio.whisper_key ?? 0,
    whisper_label: audio.whisper_label ?? '',
    mute_keys: [...(audio.mute_keys ?? [])],
    mute_label: audio.mute_label ?? '',
    deaf_keys: [...(audio.deaf_keys ?? [])],
    deaf_label: audio.deaf_label ?? '',
    noise_suppression: audio.noise_suppression !== false,
    input_gain: Number.isFinite(audio.input_gain) ? audio.input_gain : 1,
    output_volume: Number.isFinite(audio.output_volume) ? audio.output_volume : 1,
    effect_sounds: audio.effect_sounds === true,
    saver: SAVERS.includes(audio.saver) ? audio.saver : 'auto',
  };
}
