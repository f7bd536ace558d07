// Requests to the relay broker, under the public list's address. Its rate
// limit and the spacing of joins belong to the page, not to one attempt.

export const JOIN_SPACING_MS = 10000;
const DEFAULT_WAIT_S = 60;
const MAX_WAIT_S = 3600;

export class BrokerError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

function waitSeconds(data, headers) {
  let wait = Number(data?.retry_after);
  if (!Number.isFinite(wait)) {
    const header = headers?.get?.('Retry-After');
    wait = header != null && header.trim() !== '' ? Number(header) : NaN;
  }
  if (!Number.isFinite(wait)) wait = DEFAULT_WAIT_S;
  return Math.min(MAX_WAIT_S, Math.max(1, Math.round(wait)));
}

// `clock` {now, setTimer, clearTimer}; `fetch` as the browser's.
export function createBroker({ base, fetch, clock }) {
  let rateUntil = 0;
  let lastJoin = -Infinity;

  function refuseWhileLimited() {
    const left = rateUntil - clock.now();
    if (left > 0) throw new BrokerError('rate:' + Math.ceil(left / 1000));
  }

  async function post(path, body) {
    let response;
    let data = null;
    try {
      response = await fetch(base + '/' + path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
    } catch {
      throw new BrokerError('offline');
    }
    try {
      data = await response.json();
    } catch {
      // no JSON: judged by the status alone
    }
    if (response.status === 429 || data?.error === 'rate') {
      const wait = waitSeconds(data, response.headers);
      rateUntil = clock.now() + wait * 1000;
      throw new BrokerError('rate:' + wait);
    }
    const error = typeof data?.error === 'string' && data.error !== '' ? data.error : null;
    if (!response.ok || error !== null || data === null || typeof data !== 'object') throw new BrokerError(error ?? 'offline');
    return data;
  }

  return {
    // Resolves to the join answer, or to null when `current()` turned false
    // while it waited for the spacing.
    async join(id, current = () => true) {
      refuseWhileLimited();
      const rest = lastJoin + JOIN_SPACING_MS - clock.now();
      if (rest > 0) await new Promise((resolve) => clock.setTimer(resolve, rest));
      if (!current()) return null;
      refuseWhileLimited();
      lastJoin = clock.now();
      return post('relay/join', { id });
    },
    async peer(ticket, relay) {
      refuseWhileLimited();
      return post('relay/peer', { ticket, relay });
    },
  };
}
