// The chip of a call to the server on this PC.
// Loopback addresses: "127.", "localhost" alone or with a port, "[::1]".
export const isLoopback = (address) => /^(127\.|localhost(:|$)|\[::1\])/i.test(String(address ?? '').trim());

// The addresses the chip shows while this PC's server runs.
export function thisPcText(host) {
  if (!host?.running) return null;
  const report = host.internet?.router?.report;
  const publicAddress = host.internet?.reach?.ip || (report && !report.not_public ? report.external : '') || '';
  const parts = [host.lan_address, publicAddress].filter((x) => typeof x === 'string' && x !== '');
  return parts.length ? parts.join(' · ') : null;
}
