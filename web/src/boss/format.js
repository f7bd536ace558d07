// Display rules the Boss Room screens share: durations, loss, ping colours,
// ban ends and clock times. No DOM here, so node tests run them.

const two = (n) => String(n).padStart(2, '0');

// 90061 -> "1d 1h", 3725 -> "1h 02m", 65 -> "1m 05s", 9 -> "9s".
export function durationText(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const d = Math.floor(s / 86400);
  const hh = Math.floor((s % 86400) / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = s % 60;
  if (d > 0) return `${d}d ${hh}h`;
  if (hh > 0) return `${hh}h ${two(mm)}m`;
  if (mm > 0) return `${mm}m ${two(ss)}s`;
  return `${ss}s`;
}

// Loss comes in tenths of a percent.
export const lossText = (permille) => `${((Number(permille) || 0) / 10).toFixed(1)}%`;

export function lossLevel(permille) {
  const v = Number(permille) || 0;
  if (v > 50) return 'bad';
  if (v > 10) return 'warn';
  return '';
}

export function pingLevel(ms) {
  const v = Number(ms) || 0;
  if (v > 150) return 'bad';
  if (v > 60) return 'warn';
  return '';
}

export const BAN_LENGTHS = [
  ['ban_hour', 3600],
  ['ban_day', 86400],
  ['ban_week', 604800],
  ['ban_forever', 0],
];

// A ban of 0 seconds lasts for ever and is sent as 0.
export const banUntil = (nowMs, seconds) => (seconds === 0 ? 0 : Math.floor(nowMs / 1000) + seconds);

export function clockTime(ms, withSeconds = false) {
  const d = new Date(ms);
  const base = `${two(d.getHours())}:${two(d.getMinutes())}`;
  return withSeconds ? `${base}:${two(d.getSeconds())}` : base;
}

export function dateTime(ms, withSeconds = false) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${clockTime(ms, withSeconds)}`;
}

export const DEFAULT_RANKS = [
  { id: 0, name: 'Spectator', color: '#9F9BA8', icon: 'eye' },
  { id: 1, name: 'Player', color: '#4FC3F7', icon: 'joystick' },
  { id: 2, name: 'Game Master', color: '#FFB000', icon: 'whistle' },
  { id: 3, name: 'Final Boss', color: '#FF3EA5', icon: 'crown' },
];

// The server's role table wins; missing ranks fall back to the defaults,
// unknown numbers show as themselves.
export function rankInfo(rank, roles = []) {
  const n = Number(rank);
  const fallback = DEFAULT_RANKS[n] ?? { id: n, name: String(rank), color: '#9F9BA8', icon: 'joystick' };
  const own = (roles ?? []).find((r) => r.id === n);
  return { ...fallback, ...(own ? { name: own.name ?? fallback.name, color: own.color ?? fallback.color } : {}) };
}

// Channels arrive parents first; an unknown parent counts as depth 0.
export function channelDepths(channels) {
  const depth = new Map();
  for (const c of channels ?? []) depth.set(c.id, !c.parent ? 0 : (depth.get(c.parent) ?? 0) + 1);
  return depth;
}
