// Why a session ended, as a dictionary key and its parameters: the first rule
// that matches the end reason and the detail wins.

// Relay join failures that the page has texts for; the last is the relay's
// own outside service failing.
export const relayCodes = ['offline', 'unknown', 'rate', 'relay_full', 'relay_off', 'key_mismatch', 'no_webrtc', 'webrtc', 'provider_error'];

export function endText(reason, detail) {
  const d = typeof detail === 'string' ? detail : '';
  const trimmed = d.trim();
  if (reason === 'rejected' && d.includes('invite invalid')) return { key: 'end_inviteInvalid', params: {} };
  if (reason === 'rejected' && d.includes('server full')) return { key: 'end_serverFull', params: {} };
  if (reason === 'failed' && d === 'direct') return { key: 'end_directFailed', params: {} };
  if (reason === 'rejected') {
    const banned = /^banned(?::([\s\S]*))?$/.exec(trimmed);
    if (banned) {
      const why = (banned[1] ?? '').trim();
      return why !== '' ? { key: 'end_banned', params: { detail: why } } : { key: 'end_bannedNoReason', params: {} };
    }
  }
  if (reason === 'failed') {
    const relay = /^relay: (\w+)(?::(\d+))?$/.exec(trimmed);
    if (relay) {
      const [, code, digits] = relay;
      if (code === 'rate' && digits !== undefined) {
        return { key: 'relayErr_rateWait', params: { n: Math.max(1, Math.ceil(Number(digits) / 60)) } };
      }
      if (relayCodes.includes(code)) return { key: 'relayErr_' + code, params: {} };
      return { key: 'end_failed', params: { detail: d } };
    }
  }
  return { key: 'end_' + reason, params: { detail: d } };
}
