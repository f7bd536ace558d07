// The roles editor's rules, apart from the DOM: which item is selected, its
// copy, whether saving would change anything and what saving sends.
import { cell } from '../state.js';
import { defaultRoles, rightGroups } from '../rights.js';
import { sameColour, normalFingerprint } from './checks.js';

export const NEW_ROLE = { name: '', color: '#7EE787', rights: [] };
export const SHOWN_RIGHTS = rightGroups.flatMap(([, rights]) => rights);
const MAX_NAME = 64;
const RESELECT_MS = 400;
const BOSS = 3;

export const ranksOf = (roles) => defaultRoles.map((d) => ({ ...d, ...((roles ?? []).find((r) => r.id === d.id) ?? {}) }));

// The Final Boss is whoever holds rank 3 with this PC's fingerprint, however stored.
export function isBoss(me, members) {
  if (!me?.fingerprint) return false;
  const mine = normalFingerprint(me.fingerprint);
  return (members ?? []).some((m) => m.role === BOSS && normalFingerprint(m.fingerprint) === mine);
}

// The newcomer chooser's value and what a choice sends.
export const newcomerValue = (role) => (role === null || role === undefined ? 'default' : String(role));
export const newcomerCommand = (value) => ({ cmd: 'server.newcomer_role', role: value === 'default' ? null : Number(value) });

const sameRights = (a, b) => {
  const x = new Set(a ?? []);
  const y = new Set(b ?? []);
  return x.size === y.size && [...x].every((r) => y.has(r));
};

// c: the Boss Room state (roles, custom, applyChange); clock for the reselect.
export function createRoleEditor({ c, clock }) {
  const e = {
    selected: cell({ kind: 'rank', id: 1 }),
    copy: cell({ ...NEW_ROLE }),
    armed: cell(false),
    result: cell(null),
  };
  const item = (sel = e.selected.peek()) => {
    if (sel.kind === 'rank') return ranksOf(c.roles.peek()).find((r) => r.id === sel.id) ?? null;
    if (sel.kind === 'custom') return (c.custom.peek() ?? []).find((r) => r.id === sel.id) ?? null;
    return null;
  };
  e.item = item;
  e.select = (sel) => {
    e.selected.set(sel);
    const it = item(sel);
    e.copy.set(it ? { name: it.name ?? '', color: it.color ?? NEW_ROLE.color, rights: [...(it.rights ?? [])] } : { ...NEW_ROLE, rights: [] });
    e.armed.set(false);
  };
  e.edit = (fields) => {
    const next = { ...e.copy.peek(), ...fields };
    next.name = String(next.name).slice(0, MAX_NAME);
    e.copy.set(next);
    e.result.set(null);
  };

  // Saving is possible with a name, and for existing items only with a change.
  e.canSave = () => {
    const copy = e.copy.get();
    const name = copy.name.trim();
    if (!name) return false;
    const sel = e.selected.get();
    if (sel.kind === 'new') return true;
    const it = item(sel);
    if (!it) return false;
    return name !== it.name || !sameColour(copy.color, it.color) || (!(sel.kind === 'rank' && sel.id === BOSS) && !sameRights(copy.rights, it.rights));
  };

  e.command = () => {
    const copy = e.copy.peek();
    const sel = e.selected.peek();
    const base = { name: copy.name.trim(), color: String(copy.color).toUpperCase() };
    const rights = SHOWN_RIGHTS.filter((r) => copy.rights.includes(r));
    if (sel.kind === 'rank') return sel.id === BOSS ? { cmd: 'role.edit', role: BOSS, ...base } : { cmd: 'role.edit', role: sel.id, ...base, rights };
    if (sel.kind === 'custom') return { cmd: 'role.update', id: sel.id, ...base, rights };
    return { cmd: 'role.create', ...base, rights };
  };

  e.save = async () => {
    const sel = e.selected.peek();
    const before = new Set((c.custom.peek() ?? []).map((r) => r.id));
    const failure = await c.applyChange(e.command());
    e.result.set(failure ? { ok: false, text: failure } : { ok: true, key: 'br_saved' });
    if (failure || sel.kind !== 'new') return;
    // The list comes back with the status poll; then the new role is chosen.
    clock.setTimer(() => {
      const custom = c.custom.peek() ?? [];
      const fresh = custom.find((r) => !before.has(r.id)) ?? custom[custom.length - 1];
      if (fresh) e.select({ kind: 'custom', id: fresh.id });
    }, RESELECT_MS);
  };

  // Two clicks: the first arms, the second deletes and returns to Player.
  e.remove = async () => {
    const sel = e.selected.peek();
    if (sel.kind !== 'custom') return;
    if (!e.armed.peek()) {
      e.armed.set(true);
      return;
    }
    const failure = await c.applyChange({ cmd: 'role.delete', id: sel.id });
    if (failure) e.result.set({ ok: false, text: failure });
    else e.select({ kind: 'rank', id: 1 });
  };

  e.select(e.selected.peek());
  return e;
}
