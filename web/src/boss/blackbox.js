// The sentences of black-box lines and the AI steward's English reasons and
// actor names in the reader's language. Boss Room screens share these rules.
import { dateTime } from './format.js';

export const BLACKBOX_PAGE = 500;

const SPAM = {
  'too many messages': 'why_spam_burst',
  'the same message again and again': 'why_spam_repeat',
  'many links': 'why_spam_links',
  'many pictures': 'why_spam_images',
  'many mentions': 'why_spam_mentions',
};
const HOLDS = {
  'kicked in the last 24 hours': 'why_hold_kicked',
  'name looks like a link or advert': 'why_hold_advert',
  doorman: 'why_doorman',
};

export function reasonText(reason, t) {
  const r = String(reason ?? '');
  if (r.startsWith('spam: ') && SPAM[r.slice(6)]) return t('why_spam', { what: t(SPAM[r.slice(6)]) });
  if (SPAM[r]) return t(SPAM[r]);
  if (HOLDS[r]) return t(HOLDS[r]);
  if (r.startsWith('report by ')) {
    const rest = r.slice('report by '.length);
    const at = rest.indexOf(': ');
    if (at < 0) return t('why_reportBy', { name: rest });
    return t('why_reportByReason', { name: rest.slice(0, at), reason: rest.slice(at + 2) });
  }
  return r;
}

const AUTO = /^AI (.+?) \((?:automatic|automatisch): (.*)\)$/s;
const FOR = /^AI (.+?) (?:for|voor) (.+)$/s;

export function actorText(who, t) {
  const w = String(who ?? '');
  let m = AUTO.exec(w);
  if (m) return t('bb_who_aiAuto', { ai: m[1], why: reasonText(m[2], t) });
  m = FOR.exec(w);
  if (m) return t('bb_who_aiFor', { ai: m[1], name: m[2] });
  return w;
}

export function shortActor(who, t) {
  const w = String(who ?? '');
  let m = AUTO.exec(w);
  if (m) return `${t('ai_autoBy')}: ${reasonText(m[2], t)}`;
  m = FOR.exec(w);
  if (m) return m[2];
  return w;
}

// The "By" column: the two fixed actors have their own words.
export function byText(who, t) {
  if (who === 'server' || who === 'admin') return t(`bb_who_${who}`);
  return actorText(who, t);
}

// Remembers what each channel id was called, reading entries oldest first.
export function channelNamesOf(entries) {
  const names = new Map();
  const at = new Map(); // entry n -> names as they stood before that entry
  for (const e of entries) {
    at.set(e.n, new Map(names));
    const d = e.detail ?? {};
    if ((e.action === 'channel.create' || e.action === 'channel.rename') && d.id !== undefined && d.id !== null) names.set(d.id, d.name ?? '');
  }
  return { names, at };
}

const onOff = (v, t, on = 'bb_on', off = 'bb_off') => t(v ? on : off);

// ctx: {t, channelName(id), rankName(n), customName(id), remembered: Map id -> name}
export function blackBoxText(entry, ctx) {
  const { t } = ctx;
  const d = entry.detail && typeof entry.detail === 'object' ? entry.detail : {};
  const s = (v) => (v === undefined || v === null ? '' : v);
  const reason = reasonText(s(d.reason), t);
  const channel = (id) => {
    if (id === 1) return t('lobby');
    const known = ctx.remembered?.get(id);
    return known !== undefined ? known : ctx.channelName(id);
  };
  const chName = () => (d.name ? d.name : channel(d.id));
  const rank = (n) => ctx.rankName(n);
  const fp8 = () => s(d.fingerprint).slice(0, 8);
  switch (entry.action) {
    case 'user.kick': return t(d.reason ? 'bb_user_kickReason' : 'bb_user_kick', { name: s(d.name), reason });
    case 'user.move': return t('bb_user_move', { name: s(d.name), channel: channel(d.channel) });
    case 'channel.create': return t('bb_channel_create', { name: s(d.name) });
    case 'channel.rename': return t('bb_channel_rename', { name: s(d.name) });
    case 'channel.delete': return t('bb_channel_delete', { name: channel(d.id) });
    case 'password.set': return t(d.on ? 'bb_password_on' : 'bb_password_off') + (d.logout_all ? t('bb_logout_all') : '');
    case 'server.rename': return t('bb_server_rename', { name: s(d.name) });
    case 'server.public_host': return t(d.set ? 'bb_public_set' : 'bb_public_clear');
    case 'server.stop': return t('bb_server_stop');
    case 'server.restart': return t('bb_server_restart');
    case 'server.stopped': return t('bb_server_stopped');
    case 'server.start': return t('bb_server_start', { version: s(d.version) });
    case 'remote.login': return t('bb_remote_login', { ip: s(d.ip), fp: fp8() });
    case 'user.role': return t('bb_user_role', { name: s(d.name), role: rank(d.role) });
    case 'role.edit': return t('bb_role_edit', { n: s(d.role), name: s(d.name) });
    case 'server.newcomer_role':
      return d.role === null || d.role === undefined ? t('bb_newcomer_default') : t('bb_newcomer_role', { role: rank(d.role) });
    case 'user.admit': return t('bb_user_admit', { name: s(d.name), role: rank(d.role) });
    case 'server.admit_required': return t(d.on ? 'bb_admit_on' : 'bb_admit_off');
    case 'server.max_users': return d.max ? t('bb_maxUsers', { n: d.max }) : t('bb_maxUsersOff');
    case 'channel.password': return t(d.on ? 'bb_channel_password_on' : 'bb_channel_password_off', { name: chName() });
    case 'channel.chat': return t(d.on ? 'bb_channel_chat_on' : 'bb_channel_chat_off', { name: chName() });
    case 'channel.min_role': return t('bb_channel_min_role', { name: chName(), role: rank(d.role) });
    case 'channel.roles': return t('bb_channel_roles', { name: chName() });
    case 'user.ban': {
      const until = d.until_unix ? t('br_banUntil', { date: dateTime(d.until_unix * 1000) }) : t('br_banForever');
      return t(d.reason ? 'bb_user_banReason' : 'bb_user_ban', { name: s(d.name), until, reason });
    }
    case 'ban.remove': return t('bb_ban_remove', { name: d.name ? d.name : `#${s(d.id)}` });
    case 'invite.create': return t('bb_invite_create', { id: s(d.id), role: rank(d.rank) });
    case 'invite.revoke': return t('bb_invite_revoke', { id: s(d.id) });
    case 'user.invite': return t('bb_user_invite', { name: s(d.name), id: s(d.invite), role: rank(d.rank) });
    case 'problem.report': return t(d.feedback ? 'bb_problem_feedback' : 'bb_problem_report', { ref: s(d.reference) });
    case 'role.create': return t('bb_role_create', { name: s(d.name) });
    case 'role.delete': return t('bb_role_delete', { id: s(d.id) });
    case 'role.update': return t('bb_role_update');
    case 'server.announce': return t('bb_server_announce', { text: s(d.text) });
    case 'server.key_import': return t('bb_server_key_import', { fp: fp8() });
    case 'server.listing': {
      const mode = ['off', 'private', 'open'].includes(d.mode) ? d.mode : 'off';
      return t('bb_server_listing', { mode: t(`br_listing_${mode}`) });
    }
    case 'server.port': return t('bb_server_port', { port: s(d.port) });
    case 'update.now': return t('bb_update_now', { version: d.version ? t('bb_update_to', { version: d.version }) : '' });
    case 'update.settings': return t('bb_update_settings', { app: onOff(d.auto_app, t), server: onOff(d.auto_server, t) });
    case 'server.direct_known': return t('bb_server_direct_known', { state: onOff(d.on, t) });
    case 'server.relay_limits': return t('bb_server_relay_limits', { n: s(d.connections_per_minute), guests: s(d.entree_guests) });
    case 'setup.import': return t('bb_setup_import', { n: Array.isArray(d.changes) ? d.changes.length : s(d.changes) });
    case 'user.custom_role': return t(d.on ? 'bb_user_custom_role_on' : 'bb_user_custom_role_off', { name: s(d.name), role: ctx.customName(d.role) });
    case 'medal.give': return t('bb_medal_give', { name: s(d.name), title: s(d.title) });
    case 'medal.take': return t('bb_medal_take', { name: s(d.name), title: s(d.title) });
    case 'user.priority': {
      const key = !d.on ? 'bb_user_priority_off' : d.minutes ? 'bb_user_priority_on' : 'bb_user_priority_onSession';
      return t(key, { name: s(d.name), n: s(d.minutes) });
    }
    case 'ai.warn': return t('bb_ai_warn', { name: s(d.name), reason });
    case 'ai.alert': return t('bb_ai_alert', { name: s(d.name), reason });
    case 'ai.report': {
      const key = d.outcome === 'clear' ? 'bb_ai_report_clear' : d.outcome === 'none' ? 'bb_ai_report_none' : 'bb_ai_report_moderators';
      return t(key, { name: s(d.name), reason });
    }
    case 'ai.doorman_hold': return t('bb_ai_doorman_hold', { name: s(d.name), reason });
    case 'ai.doorman_paused': return t('bb_ai_doorman_paused', { n: s(d.waiting) });
    case 'ai.set': return t('bb_ai_set', { name: s(d.name), state: t(d.enabled ? 'bb_ai_on' : 'bb_ai_off') });
    case 'ai.channels': return t('bb_ai_channels', { list: Array.isArray(d.channels) ? d.channels.join(', ') : '' });
    default: return `${entry.action} ${JSON.stringify(entry.detail ?? {})}`;
  }
}

// The check's outcome line as key and parameters.
export function verifyText(answer, t) {
  if (answer.ok) return { ok: true, text: t('bb_ok', { n: answer.entries ?? 0 }) };
  const n = answer.broken_at ?? '?';
  return { ok: false, text: t('bb_broken', { n, reason: t(`bb_reason_${answer.reason}`) }) };
}
