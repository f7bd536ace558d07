// Turns a failed Boss Room call into the console state it means.
export const FAILURE_STATES = ['key_changed', 'denied', 'unsupported', 'no_identity', 'rate_limited'];

// Gives {state, detail}, or null when the failure is no state of its own.
export function classifyFailure(text, remote) {
  const t = String(text ?? '');
  if (t === 'offline') return { state: 'offline', detail: '' };
  if (t.startsWith('no_access')) return { state: 'no_access', detail: t.slice('no_access'.length).replace(/^:?\s*/, '') };
  for (const state of FAILURE_STATES) {
    if (t === state) return { state, detail: '' };
    if (t.startsWith(`${state}:`)) return { state, detail: t.slice(state.length + 1).replace(/^\s+/, '') };
  }
  return remote ? { state: 'offline', detail: t } : null;
}

// "key_changed" carries the pinned and the presented fingerprint.
export function keyChangedParts(detail) {
  const [expected = '', now = ''] = String(detail ?? '').split(' | ');
  return { expected: expected.trim(), now: now.trim() };
}

// Probe and add failures of the add-server dialog, as key and parameters.
export function probeFailure(text, address) {
  const t = String(text ?? '');
  if (t === 'offline') return ['rm_offlineProbe', { address }];
  const head = t.split(':')[0];
  const keys = { denied: 'rm_denied', unsupported: 'rm_unsupported', no_identity: 'rm_noIdentity', rate_limited: 'rm_rateLimited' };
  if (keys[head]) return [keys[head], {}];
  return [null, t.replace(/^failed: /, '')];
}
