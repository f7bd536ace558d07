// The server decides every right; these mirror its rules so that the page
// offers only what the server would allow.

export const ranks = [0, 1, 2, 3];
export const rankIcons = ['eye', 'joystick', 'whistle', 'crown'];
export const rankIcon = (rank) => rankIcons[rank] ?? 'joystick';

const spectator = ['speak', 'whisper'];
const player = [...spectator, 'switch_channel', 'temp_channels', 'images'];
const gameMaster = [
  ...player, 'enter_locked', 'skip_password', 'move', 'move_in_own', 'kick', 'ban',
  'admit', 'invite', 'give_rank', 'give_custom', 'medals',
];
const finalBoss = [...gameMaster, 'priority_speaker', 'bot', 'administer'];

export const defaultRoles = [
  { id: 0, name: 'Spectator', color: '#9F9BA8', rights: spectator },
  { id: 1, name: 'Player', color: '#4FC3F7', rights: player },
  { id: 2, name: 'Game Master', color: '#FFB000', rights: gameMaster },
  { id: 3, name: 'Final Boss', color: '#FF3EA5', rights: finalBoss },
];

export const rightGroups = [
  ['channels', ['switch_channel', 'temp_channels', 'enter_locked', 'skip_password']],
  ['voice', ['speak', 'whisper', 'priority_speaker', 'images']],
  ['moderation', ['move', 'move_in_own', 'kick', 'ban', 'admit', 'invite']],
  ['roles', ['give_rank', 'give_custom', 'medals']],
];

export const banDurations = [
  ['ban_hour', 3600],
  ['ban_day', 86400],
  ['ban_week', 604800],
  ['ban_forever', 0],
];

export function banUntil(seconds, nowMs = Date.now()) {
  return seconds === 0 ? 0 : Math.floor(nowMs / 1000) + seconds;
}

const refusals = new Map([
  ['your role cannot switch channels', 'refuse_switch'],
  ['your role cannot move this person', 'refuse_move'],
  ['your role cannot kick this person', 'refuse_kick'],
  ['your role cannot change roles', 'refuse_roles'],
  ['your role cannot change this role', 'refuse_roles'],
  ['your role cannot whisper', 'refuse_whisper'],
  ['your role cannot make this invite', 'refuse_invite'],
  ['your role cannot create channels', 'refuse_create'],
  ['your role cannot send images', 'refuse_images'],
  ['waiting to be admitted', 'refuse_waiting'],
  ['your role cannot enter this channel', 'refuse_enter'],
  ['wrong channel password', 'refuse_channelPassword'],
  ['your role cannot admit with this role', 'refuse_admit'],
  ['your role cannot ban this person', 'refuse_ban'],
]);

export function refusalKey(text) {
  return typeof text === 'string' ? refusals.get(text.trim().toLowerCase()) ?? null : null;
}

// Me from the session view: my rank, my rights and the custom roles of my own entry.
export function meFromView(view) {
  const rank = typeof view?.my_role === 'number' ? view.my_role : 1;
  const rights = new Set(Array.isArray(view?.my_rights) ? view.my_rights : []);
  let custom = [];
  for (const ch of view?.channels ?? []) {
    for (const u of ch.users ?? []) {
      if (u.me === true) custom = u.custom_roles ?? [];
    }
  }
  return { rank, rights, custom };
}

const hasRight = (me, right) => me.rights.has(right);

export function outranks(myRank, targetRank) {
  return myRank === 3 || myRank > targetRank || (targetRank < 2 && myRank >= targetRank);
}

export function mayActOn(me, right, targetRank, targetIsMe) {
  return !targetIsMe && hasRight(me, right) && outranks(me.rank, targetRank);
}

export function ranksToGive(me, targetRank, targetIsMe) {
  if (targetIsMe) return [];
  if (hasRight(me, 'administer')) return [...ranks];
  if (hasRight(me, 'give_rank') && outranks(me.rank, targetRank)) return [0, 1].filter((r) => r <= me.rank);
  return [];
}

const rolesWithin = (me, roles) =>
  hasRight(me, 'administer') ? [...roles] : roles.filter((r) => (r.rights ?? []).every((x) => hasRight(me, x)));

export function customRolesToGive(me, roles, targetRank, targetIsMe) {
  if (!hasRight(me, 'give_custom')) return [];
  if (!targetIsMe && !outranks(me.rank, targetRank)) return [];
  return rolesWithin(me, roles);
}

export function mayGiveMedal(me, target) {
  return hasRight(me, 'medals') && !target.bot;
}

export function mayTakeMedal(me, target) {
  return hasRight(me, 'medals') && (target.isMe || outranks(me.rank, target.rank));
}

const openToMine = (me, channel) => (channel.allowed_roles ?? []).some((r) => me.custom.includes(r));

export function moveTargets(me, target, targetChannel, channels) {
  if (mayActOn(me, 'move', target.rank, target.isMe)) return [...channels];
  if (target.isMe || !hasRight(me, 'move_in_own') || target.rank >= 2) return [];
  if (targetChannel && openToMine(me, targetChannel)) return [...channels];
  return channels.filter((c) => openToMine(me, c));
}

export function maySendImages(me) {
  return hasRight(me, 'images');
}

function ranksFor(me, right) {
  if (!hasRight(me, right)) return [];
  if (hasRight(me, 'administer')) return [...ranks];
  return [0, 1].filter((r) => r <= me.rank);
}

export const inviteRanks = (me) => ranksFor(me, 'invite');
export const admitRanks = (me) => ranksFor(me, 'admit');

export function mayEnter(me, channel) {
  if (hasRight(me, 'enter_locked')) return true;
  if (me.rank < (channel.min_role ?? 0)) return false;
  const allowed = channel.allowed_roles ?? [];
  return allowed.length === 0 || openToMine(me, channel);
}

export function needsChannelPassword(me, channel) {
  return Boolean(channel.has_password) && !hasRight(me, 'skip_password') && !openToMine(me, channel);
}

export function roleOf(id, serverRoles = []) {
  const role = serverRoles.find((r) => r.id === id) ?? defaultRoles.find((r) => r.id === id);
  return role ?? { id, name: String(id), color: null };
}
