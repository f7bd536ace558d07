// Colours and counts of the call screen that need no page: the statistics
// colour, a person's connection bars, the unread badge and the level meter.
export const METER_FLOOR_DB = -70;
export const METER_BLOCKS = 16;
export const HOT_SHARE = 0.15;

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// 'dim', 'pink', 'amber' or 'green' for { rtt_ms, loss_pct, jitter_ms }.
export function qualityColor(stats) {
  const rtt = num(stats?.rtt_ms);
  if (!stats || rtt === null) return 'dim';
  const loss = num(stats.loss_pct) ?? 0;
  const jitter = num(stats.jitter_ms) ?? 0;
  if (rtt > 150 || loss > 5) return 'pink';
  if (rtt > 60 || loss > 1 || jitter > 30) return 'amber';
  return 'green';
}

// { bars, color } for a person's round trip and loss, or null without a round trip.
export function peerBars(rtt, loss) {
  const r = num(rtt);
  if (r === null) return null;
  const l = num(loss) ?? 0;
  if (r > 150 || l > 5) return { bars: 1, color: 'pink' };
  if (r > 60 || l > 1) return { bars: 2, color: 'amber' };
  return { bars: 3, color: 'green' };
}

export const unreadLabel = (n) => (n > 99 ? '99+' : String(n));

// Lines of the current channel after the last one seen, not mine, plus the
// unread lines of every private chat.
export function unreadCount(log, current, lastSeen, chats) {
  let n = 0;
  for (const e of log ?? []) {
    if (e.id > lastSeen && e.channel === current && !e.me && (e.kind === 'chat' || e.kind === 'image')) n++;
  }
  for (const c of Object.values(chats ?? {})) n += c.unread ?? 0;
  return n;
}

const fraction = (db) => Math.min(1, Math.max(0, ((num(db) ?? METER_FLOOR_DB) - METER_FLOOR_DB) / -METER_FLOOR_DB));

// The meter: how many blocks are lit, from which block on they are hot, and
// the threshold marker's place from 0 to 1 (null outside voice activation).
export function meter(db, { blocks = METER_BLOCKS, thresholdDb = null } = {}) {
  return {
    lit: Math.round(fraction(db) * blocks),
    hotFrom: blocks - Math.round(blocks * HOT_SHARE),
    marker: thresholdDb === null ? null : fraction(thresholdDb),
  };
}
