// The hosting panel's rules without the page: what a start sends, how errors,
// addresses, the router and the reachability test read.

export const DEFAULT_PORT = 33700;
export const NAME_MAX = 64;
export const HOSTNAME_MAX = 253;

// A typed port: a whole number from 1 to 65535, else the default.
export function portOf(text) {
  const t = String(text ?? '').trim();
  if (!/^\d+$/.test(t)) return DEFAULT_PORT;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : DEFAULT_PORT;
}

// The "host_start" fields for the form.
export function startFields(form) {
  const name = String(form.name ?? '').trim().slice(0, NAME_MAX);
  return {
    host: {
      name: name === '' ? 'Korvan' : name,
      channels: String(form.channels ?? '').split('\n').map((c) => c.trim()).filter((c) => c !== ''),
      port: portOf(form.port),
      open_router: form.open_router === true,
      hostname: String(form.hostname ?? '').trim().slice(0, HOSTNAME_MAX),
    },
    password: String(form.password ?? ''),
    remember: form.remember !== false,
  };
}

// A hosting error: {taken, free} for a port in use (free null without a
// suggestion), else {text} as it came.
export function hostError(error) {
  const text = String(error ?? '');
  if (text === '') return null;
  const m = /^port_in_use:(\d+)(?::(\d*))?$/.exec(text);
  if (!m) return { text };
  const free = m[2] ? Number(m[2]) : 0;
  return { taken: Number(m[1]), free: free > 0 && free <= 65535 ? free : null };
}

export const lanText = (lan, port) => (!lan ? '' : Number(port) === DEFAULT_PORT || !port ? lan : `${lan}:${port}`);

export const routerMethods = { pcp: 'PCP', nat_pmp: 'NAT-PMP', upnp: 'UPnP' };

// The router line: null when the router is not asked, "busy", or {key, params, good}.
export function routerLine(router) {
  if (!router) return null;
  const report = router.report;
  if (router.busy || !report) return 'busy';
  return {
    key: 'router_' + report.status,
    params: { method: routerMethods[report.method] ?? String(report.method ?? ''), ports: (report.ports ?? []).filter((p) => p.status === 'opened').map((p) => p.port).join(', ') },
    good: report.status === 'opened',
  };
}

// The reachability lines: {error} or {ports: [{port, key, good}], forward: [ports]}.
export function reachLines(reach) {
  if (!reach) return null;
  if (reach.error) return { error: 'reach_' + reach.error };
  const ports = (reach.ports ?? []).map(([port, status]) => ({ port, key: 'reach_' + status, good: status === 'reachable' }));
  return { ports, forward: ports.filter((p) => !p.good).map((p) => p.port) };
}

// The line asking to forward the ports that did not answer; it names this
// PC's LAN address only when there is one.
export function forwardLine(forward, lan) {
  if (!forward?.length) return null;
  const ports = forward.join(', ');
  return lan ? { key: 'reachForward', params: { ports, lan } } : { key: 'reachForwardNoLan', params: { ports } };
}

// Which view the panel shows.
export function panelView(service, host) {
  const hosting = host?.running === true;
  if (hosting) return 'running';
  if (service === undefined) return 'waiting';
  return service ? 'service' : 'form';
}
