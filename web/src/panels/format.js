// The update panel's and the problem report's rules without the page:
// version order, sizes, the updater's steps and what each state shows.

// Versions: "1.10.0-rc.1" is the release 1.10.0 with a pre-release part.
function splitVersion(v) {
  const text = String(v ?? '').trim();
  const dash = text.indexOf('-');
  const release = dash < 0 ? text : text.slice(0, dash);
  const parts = release === '' ? [] : release.split('.').map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  return { parts, pre: dash >= 0 };
}

// Negative, zero or positive as a is older than, equal to or newer than b.
export function compareVersions(a, b) {
  const x = splitVersion(a);
  const y = splitVersion(b);
  for (let i = 0; i < Math.max(x.parts.length, y.parts.length); i++) {
    const d = (x.parts[i] ?? 0) - (y.parts[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  if (x.pre !== y.pre) return x.pre ? -1 : 1;
  return 0;
}

export const isNewer = (version, than) => compareVersions(version, than) > 0;

export function sizeText(bytes) {
  const n = Math.max(0, Number(bytes) || 0);
  if (n < 1024) return `${Math.floor(n)} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

export const UPDATE_STEPS = ['checking', 'downloading', 'verified', 'announced', 'closing', 'installing', 'done'];
export const STEP_KEYS = ['upd_s_check', 'upd_s_download', 'upd_s_verify', 'upd_s_warn', 'upd_s_close', 'upd_s_install', 'upd_s_done'];
export const UPDATE_ERRORS = ['failed', 'bad_signature', 'bad_file', 'app_open', 'waiting'];
const ERROR_STATES = ['failed', 'bad_signature', 'bad_file', 'app_open'];

// Whole percent of a download, at most 100; null without a known total.
export function downloadPct(status) {
  const total = Number(status?.total) || 0;
  if (total <= 0) return null;
  return Math.min(100, Math.floor(((Number(status?.done) || 0) * 100) / total));
}

// An update is under way: asked and not picked up, or in a step before "done".
export function updateBusy(data) {
  if (!data) return false;
  const state = data.status?.state;
  return data.pending === true || (UPDATE_STEPS.includes(state) && state !== 'done');
}

// The progress while a step other than "done" runs: {index, pct, bar}, or null.
export function updateProgress(status) {
  const index = UPDATE_STEPS.indexOf(status?.state);
  if (index < 0 || status.state === 'done') return null;
  const pct = downloadPct(status) ?? 0;
  const part = status.state === 'downloading' ? pct / 100 : 0;
  return { index, pct, bar: Math.round(((index + part) / (UPDATE_STEPS.length - 1)) * 100) };
}

// The status line: {key, params, error} or null. started is what the last
// update-now answer said (null before one).
export function statusLine(data, started, time) {
  const status = data?.status ?? {};
  const state = status.state;
  const version = status.version ?? '';
  if (data?.pending === true && !UPDATE_STEPS.includes(state)) {
    return { key: started === false ? 'upd_pending' : 'upd_waitTask', params: {}, error: false };
  }
  if (state === 'done') return { key: 'upd_doneAt', params: { version, time: time(status.at) }, error: false };
  const pct = downloadPct(status);
  if (state === 'downloading' && pct !== null) return { key: 'upd_downloadingPct', params: { version, pct }, error: false };
  if (UPDATE_STEPS.includes(state) || UPDATE_ERRORS.includes(state)) {
    return { key: 'upd_' + state, params: { version, detail: status.detail ?? '' }, error: ERROR_STATES.includes(state) };
  }
  return null;
}

const capital = (s) => s.charAt(0).toUpperCase() + s.slice(1);

// The headline for a check result: undefined before any, "busy" while one
// runs, null when it gave nothing, else the UpdateInfo.
export function headline(result, time) {
  if (result === undefined || result === 'busy') return { key: 'updateChecking', params: {}, newer: false, error: false };
  if (result === null) return { key: 'updateOffline', params: {}, newer: false, error: true };
  const error = typeof result.error === 'string' ? result.error : '';
  if (error !== '') return { key: 'update' + capital(error), params: {}, newer: false, error: error !== 'unlisted' };
  if (result.newer) return { key: 'upd_newer', params: { version: result.latest ?? '', time }, newer: true, error: false };
  return { key: 'upd_latest', params: { version: result.current ?? '', time }, newer: false, error: false };
}

const pad = (n) => String(n).padStart(2, '0');

// Hours and minutes, with the date in front when not today.
export function clockText(ms, nowMs, language = 'en') {
  const d = new Date(ms);
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  if (d.toDateString() === new Date(nowMs).toDateString()) return hm;
  return `${d.toLocaleDateString(language)} ${hm}`;
}

// Problem reports.
export const NOTE_MAX = 2000;
export const NOTE_MIN = 5;
export const CODE_MAX = 40;

export const noteLength = (note) => String(note ?? '').slice(0, NOTE_MAX).trim().length;

// The done step's text for an outcome; known(key) says whether a text exists.
export function outcomeText(outcome, feedback, known) {
  if (outcome?.sent === true) return { key: feedback ? 'pr_sentFeedback' : 'pr_sent', params: { ref: outcome.reference ?? '' }, error: false };
  const key = 'pr_err_' + String(outcome?.code ?? '');
  const params = { reason: outcome?.message ?? '' };
  return { key: known(key) ? key : 'pr_refused', params, error: true };
}
