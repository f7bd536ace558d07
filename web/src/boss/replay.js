// Replay samples: one a minute, kept for the 24 hours before the newest.
export const REPLAY_SPAN_MS = 24 * 3600 * 1000;

export function mergeSamples(samples, fresh) {
  const byTime = new Map();
  for (const s of [...(samples ?? []), ...(fresh ?? [])]) byTime.set(s.at_ms, s);
  const all = [...byTime.values()].sort((a, b) => a.at_ms - b.at_ms);
  if (all.length === 0) return all;
  const newest = all[all.length - 1].at_ms;
  return all.filter((s) => s.at_ms >= newest - REPLAY_SPAN_MS);
}

// The chosen moment: null follows the newest sample; otherwise it stays on
// the sample of that time as long as it is kept.
export function chosenIndex(samples, chosenAt) {
  if (samples.length === 0) return -1;
  if (chosenAt === null) return samples.length - 1;
  const i = samples.findIndex((s) => s.at_ms === chosenAt);
  return i < 0 ? samples.length - 1 : i;
}

// Picking the newest sample means following from then on.
export const pickMoment = (samples, index) => (index >= samples.length - 1 ? null : samples[index].at_ms);

// Everyone seen, by fingerprint with the last name seen; present ones first.
export function replayPeople(samples, index) {
  const seen = new Map();
  for (const s of samples) for (const p of s.people ?? []) seen.set(p.fingerprint, p.name);
  const at = new Map((samples[index]?.people ?? []).map((p) => [p.fingerprint, p]));
  return [...seen.entries()]
    .map(([fingerprint, name]) => ({ fingerprint, name, now: at.get(fingerprint) ?? null }))
    .sort((a, b) => (a.now ? 0 : 1) - (b.now ? 0 : 1) || a.name.localeCompare(b.name));
}

// A chart scale: at least `least`, rounded up to 1, 2 or 5 times a power of ten.
export function niceCeil(v, least = 10) {
  const top = Math.max(least, v);
  const power = 10 ** Math.floor(Math.log10(top));
  for (const m of [1, 2, 5, 10]) if (m * power >= top) return m * power;
  return 10 * power;
}

const TICK_MINUTES = [5, 10, 15, 30, 60, 120, 180, 240, 360];

// The minutes between time ticks: the smallest step that gives few enough
// intervals for the chart's width, else six hours.
export function tickMinutes(spanMs, width) {
  const most = Math.max(2, Math.floor((width - 60) / 110));
  return TICK_MINUTES.find((m) => spanMs / (m * 60_000) <= most) ?? 360;
}

const localOffset = (at) => -new Date(at).getTimezoneOffset();

// Tick times from first to last on whole multiples of the step in local
// time; offsetMin gives the local time's offset from UTC in minutes.
export function timeTicks(first, last, width, offsetMin = localOffset) {
  const step = tickMinutes(last - first, width) * 60_000;
  const ticks = [];
  const shift = offsetMin(first) * 60_000;
  for (let local = Math.ceil((first + shift) / step) * step; local - shift <= last; local += step) {
    const at = local - offsetMin(local - shift) * 60_000;
    if (at >= first && at <= last) ticks.push(at);
  }
  return ticks;
}

// Runs of points with a value; a sample without one breaks the line.
export function runs(samples, valueOf) {
  const out = [];
  let run = [];
  for (const sm of samples) {
    const v = valueOf(sm);
    if (v === null || v === undefined) {
      if (run.length) out.push(run);
      run = [];
    } else run.push([sm.at_ms, v]);
  }
  if (run.length) out.push(run);
  return out;
}

// One person's values over all samples, in runs, with the scale's top.
export function personTrend(samples, fingerprint, key, least) {
  const valueOf = (sm) => (sm.people ?? []).find((p) => p.fingerprint === fingerprint)?.[key] ?? null;
  const parts = runs(samples, valueOf);
  const max = Math.max(least, ...parts.flat().map(([, v]) => v));
  return { parts, max };
}

// The sample nearest to a time.
export function nearestIndex(samples, at) {
  let best = 0;
  for (let i = 1; i < samples.length; i++) if (Math.abs(samples[i].at_ms - at) < Math.abs(samples[best].at_ms - at)) best = i;
  return best;
}
