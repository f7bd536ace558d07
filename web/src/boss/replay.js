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
