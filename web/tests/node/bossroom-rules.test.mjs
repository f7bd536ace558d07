import { test } from 'node:test';
import assert from 'node:assert/strict';
import { durationText, lossText, lossLevel, banUntil, BAN_LENGTHS, channelDepths } from '../../src/boss/format.js';
import { classifyFailure, keyChangedParts, probeFailure } from '../../src/boss/classify.js';
import { blackBoxText, reasonText, actorText, shortActor, channelNamesOf, verifyText } from '../../src/boss/blackbox.js';
import { mergeSamples, chosenIndex, pickMoment, REPLAY_SPAN_MS, niceCeil, tickMinutes, timeTicks, runs, personTrend, nearestIndex } from '../../src/boss/replay.js';
import { setLanguage, translate } from '../../src/i18n.js';

test('formats: durations, loss and ban ends', () => {
  const durations = [
    [90061, '1d 1h'],
    [3725, '1h 02m'],
    [65, '1m 05s'],
    [9, '9s'],
    [-4, '0s'],
  ];
  for (const [s, want] of durations) assert.equal(durationText(s), want, `${s} s`);
  const losses = [
    [7, '0.7%', ''],
    [11, '1.1%', 'warn'],
    [51, '5.1%', 'bad'],
  ];
  for (const [p, text, level] of losses) {
    assert.equal(lossText(p), text);
    assert.equal(lossLevel(p), level, `${p} per mille`);
  }
  const now = 1_700_000_000_500;
  const seconds = Object.fromEntries(BAN_LENGTHS);
  assert.equal(banUntil(now, seconds.ban_forever), 0);
  assert.equal(banUntil(now, seconds.ban_week), 1_700_000_000 + 604800);
  assert.deepEqual([...channelDepths([{ id: 1, parent: 0 }, { id: 2, parent: 1 }, { id: 3, parent: 2 }, { id: 4, parent: 99 }])], [[1, 0], [2, 1], [3, 2], [4, 1]]);
});

test('failure classification, for a remote server and for this PC', () => {
  const cases = [
    ['offline', false, { state: 'offline', detail: '' }],
    ['no_access:  permission denied', false, { state: 'no_access', detail: 'permission denied' }],
    ['no_access', true, { state: 'no_access', detail: '' }],
    ['key_changed: A | B', true, { state: 'key_changed', detail: 'A | B' }],
    ['denied', true, { state: 'denied', detail: '' }],
    ['denied: not the boss', true, { state: 'denied', detail: 'not the boss' }],
    ['unsupported', true, { state: 'unsupported', detail: '' }],
    ['unsupported: 1.0.0', false, { state: 'unsupported', detail: '1.0.0' }],
    ['no_identity', false, { state: 'no_identity', detail: '' }],
    ['no_identity: none', true, { state: 'no_identity', detail: 'none' }],
    ['rate_limited', true, { state: 'rate_limited', detail: '' }],
    ['rate_limited: wait', true, { state: 'rate_limited', detail: 'wait' }],
    ['deniedness', true, { state: 'offline', detail: 'deniedness' }],
    ['timed out', true, { state: 'offline', detail: 'timed out' }],
    ['timed out', false, null],
  ];
  for (const [text, remote, want] of cases) assert.deepEqual(classifyFailure(text, remote), want, `${text} remote=${remote}`);
  assert.deepEqual(keyChangedParts('A | B'), { expected: 'A', now: 'B' });
  const probes = [
    ['offline', ['rm_offlineProbe', { address: '10.0.0.9' }]],
    ['denied: no', ['rm_denied', {}]],
    ['unsupported', ['rm_unsupported', {}]],
    ['no_identity', ['rm_noIdentity', {}]],
    ['rate_limited: later', ['rm_rateLimited', {}]],
    ['failed: bad address', [null, 'bad address']],
  ];
  for (const [text, want] of probes) assert.deepEqual(probeFailure(text, '10.0.0.9'), want, text);
});

// One row per action with the detail it reads; placeholders only, so that the
// test shows which detail field lands in which sentence.
const t = (key, params = {}) => `${key}(${Object.entries(params).map(([k, v]) => `${k}=${v}`).join(',')})`;
const ctx = { t, channelName: (id) => `#${id}`, rankName: (n) => `R${n}`, customName: (id) => `C${id}`, remembered: new Map() };

test('black-box sentences, one per action', () => {
  const rows = [
    ['user.kick', { name: 'Ann' }, 'bb_user_kick(name=Ann,reason=)'],
    ['user.kick', { name: 'Ann', reason: 'rude' }, 'bb_user_kickReason(name=Ann,reason=rude)'],
    ['user.move', { name: 'Ann', channel: 1 }, 'bb_user_move(name=Ann,channel=lobby())'],
    ['channel.create', { name: 'Raid', id: 5 }, 'bb_channel_create(name=Raid)'],
    ['channel.rename', { name: 'Raid2', id: 5 }, 'bb_channel_rename(name=Raid2)'],
    ['channel.delete', { id: 5 }, 'bb_channel_delete(name=#5)'],
    ['password.set', { on: true, logout_all: true }, 'bb_password_on()bb_logout_all()'],
    ['password.set', { on: false }, 'bb_password_off()'],
    ['server.rename', { name: 'X' }, 'bb_server_rename(name=X)'],
    ['server.public_host', { set: true }, 'bb_public_set()'],
    ['server.public_host', {}, 'bb_public_clear()'],
    ['server.stop', {}, 'bb_server_stop()'],
    ['server.restart', {}, 'bb_server_restart()'],
    ['server.stopped', {}, 'bb_server_stopped()'],
    ['server.start', { version: '1.2.0' }, 'bb_server_start(version=1.2.0)'],
    ['remote.login', { ip: '10.0.0.1', fingerprint: '0123456789abcdef' }, 'bb_remote_login(ip=10.0.0.1,fp=01234567)'],
    ['user.role', { name: 'Ann', role: 2 }, 'bb_user_role(name=Ann,role=R2)'],
    ['role.edit', { role: 2, name: 'GM' }, 'bb_role_edit(n=2,name=GM)'],
    ['server.newcomer_role', { role: null }, 'bb_newcomer_default()'],
    ['server.newcomer_role', { role: 0 }, 'bb_newcomer_role(role=R0)'],
    ['user.admit', { name: 'Ann', role: 1 }, 'bb_user_admit(name=Ann,role=R1)'],
    ['server.admit_required', { on: true }, 'bb_admit_on()'],
    ['server.admit_required', { on: false }, 'bb_admit_off()'],
    ['server.max_users', { max: 8 }, 'bb_maxUsers(n=8)'],
    ['server.max_users', { max: 0 }, 'bb_maxUsersOff()'],
    ['channel.password', { id: 5, on: true }, 'bb_channel_password_on(name=#5)'],
    ['channel.password', { name: 'Raid', on: false }, 'bb_channel_password_off(name=Raid)'],
    ['channel.chat', { id: 5, on: true }, 'bb_channel_chat_on(name=#5)'],
    ['channel.chat', { id: 5, on: false }, 'bb_channel_chat_off(name=#5)'],
    ['channel.min_role', { id: 5, role: 3 }, 'bb_channel_min_role(name=#5,role=R3)'],
    ['channel.roles', { id: 5 }, 'bb_channel_roles(name=#5)'],
    ['user.ban', { name: 'Ann', until_unix: 0 }, 'bb_user_ban(name=Ann,until=br_banForever(),reason=)'],
    ['user.ban', { name: 'Ann', until_unix: 0, reason: 'spam: many links' }, 'bb_user_banReason(name=Ann,until=br_banForever(),reason=why_spam(what=why_spam_links()))'],
    ['ban.remove', { id: 4 }, 'bb_ban_remove(name=#4)'],
    ['ban.remove', { id: 4, name: 'Ann' }, 'bb_ban_remove(name=Ann)'],
    ['invite.create', { id: 7, rank: 1 }, 'bb_invite_create(id=7,role=R1)'],
    ['invite.revoke', { id: 7 }, 'bb_invite_revoke(id=7)'],
    ['user.invite', { name: 'Ann', invite: 7, rank: 1 }, 'bb_user_invite(name=Ann,id=7,role=R1)'],
    ['problem.report', { reference: 'K-1' }, 'bb_problem_report(ref=K-1)'],
    ['problem.report', { reference: 'K-1', feedback: true }, 'bb_problem_feedback(ref=K-1)'],
    ['role.create', { name: 'Medic' }, 'bb_role_create(name=Medic)'],
    ['role.delete', { id: 3 }, 'bb_role_delete(id=3)'],
    ['role.update', { id: 3 }, 'bb_role_update()'],
    ['server.announce', { text: 'hi' }, 'bb_server_announce(text=hi)'],
    ['server.key_import', { fingerprint: 'fedcba9876543210' }, 'bb_server_key_import(fp=fedcba98)'],
    ['server.listing', { mode: 'open' }, 'bb_server_listing(mode=br_listing_open())'],
    ['server.listing', { mode: 'weird' }, 'bb_server_listing(mode=br_listing_off())'],
    ['server.port', { port: 33710 }, 'bb_server_port(port=33710)'],
    ['update.now', { version: '1.3.0' }, 'bb_update_now(version=bb_update_to(version=1.3.0))'],
    ['update.now', {}, 'bb_update_now(version=)'],
    ['update.settings', { auto_app: true, auto_server: false }, 'bb_update_settings(app=bb_on(),server=bb_off())'],
    ['server.direct_known', { on: true }, 'bb_server_direct_known(state=bb_on())'],
    ['server.relay_limits', { connections_per_minute: 5, entree_guests: 2 }, 'bb_server_relay_limits(n=5,guests=2)'],
    ['setup.import', { changes: [1, 2, 3] }, 'bb_setup_import(n=3)'],
    ['setup.import', { changes: 4 }, 'bb_setup_import(n=4)'],
    ['user.custom_role', { name: 'Ann', role: 9, on: true }, 'bb_user_custom_role_on(name=Ann,role=C9)'],
    ['user.custom_role', { name: 'Ann', role: 9, on: false }, 'bb_user_custom_role_off(name=Ann,role=C9)'],
    ['medal.give', { name: 'Ann', title: 'MVP' }, 'bb_medal_give(name=Ann,title=MVP)'],
    ['medal.take', { name: 'Ann', title: 'MVP' }, 'bb_medal_take(name=Ann,title=MVP)'],
    ['user.priority', { name: 'Ann', on: true, minutes: 15 }, 'bb_user_priority_on(name=Ann,n=15)'],
    ['user.priority', { name: 'Ann', on: true, minutes: 0 }, 'bb_user_priority_onSession(name=Ann,n=0)'],
    ['user.priority', { name: 'Ann', on: false }, 'bb_user_priority_off(name=Ann,n=)'],
    ['ai.warn', { name: 'Ann', reason: 'doorman' }, 'bb_ai_warn(name=Ann,reason=why_doorman())'],
    ['ai.alert', { name: 'Ann', reason: 'x' }, 'bb_ai_alert(name=Ann,reason=x)'],
    ['ai.report', { name: 'Ann', reason: 'x', outcome: 'clear' }, 'bb_ai_report_clear(name=Ann,reason=x)'],
    ['ai.report', { name: 'Ann', reason: 'x', outcome: 'none' }, 'bb_ai_report_none(name=Ann,reason=x)'],
    ['ai.report', { name: 'Ann', reason: 'x', outcome: 'moderators' }, 'bb_ai_report_moderators(name=Ann,reason=x)'],
    ['ai.doorman_hold', { name: 'Ann', reason: 'name looks like a link or advert' }, 'bb_ai_doorman_hold(name=Ann,reason=why_hold_advert())'],
    ['ai.doorman_paused', { waiting: 6 }, 'bb_ai_doorman_paused(n=6)'],
    ['ai.set', { name: 'K-AI', enabled: true }, 'bb_ai_set(name=K-AI,state=bb_ai_on())'],
    ['ai.channels', { channels: ['Lobby', 'Raid'] }, 'bb_ai_channels(list=Lobby, Raid)'],
    ['odd.thing', { a: 1 }, 'odd.thing {"a":1}'],
  ];
  for (const [action, detail, want] of rows) assert.equal(blackBoxText({ n: 1, action, detail }, ctx), want, action);
});

test('black box: a deleted channel keeps the name it last had; the check reads per reason', () => {
  const entries = [
    { n: 1, action: 'channel.create', detail: { id: 5, name: 'Raid' } },
    { n: 2, action: 'channel.rename', detail: { id: 5, name: 'Raid night' } },
    { n: 3, action: 'channel.delete', detail: { id: 5 } },
  ];
  const { at } = channelNamesOf(entries);
  assert.equal(blackBoxText(entries[2], { ...ctx, remembered: at.get(3) }), 'bb_channel_delete(name=Raid night)');

  setLanguage('en');
  const checks = [
    [{ ok: true, entries: 12 }, true, 'All good: 12 lines; chain and signatures match.'],
    [{ ok: false, broken_at: 4, reason: 'unreadable' }, false, 'Broken at line 4: something was changed, removed or inserted (unreadable line).'],
    [{ ok: false, broken_at: 4, reason: 'order' }, false, 'Broken at line 4: something was changed, removed or inserted (out of order).'],
    [{ ok: false, broken_at: 4, reason: 'chain' }, false, 'Broken at line 4: something was changed, removed or inserted (chain broken).'],
    [{ ok: false, broken_at: 4, reason: 'hash' }, false, 'Broken at line 4: something was changed, removed or inserted (hash does not match).'],
    [{ ok: false, reason: 'signature' }, false, 'Broken at line ?: something was changed, removed or inserted (signature invalid).'],
  ];
  for (const [answer, ok, text] of checks) assert.deepEqual(verifyText(answer, translate), { ok, text }, answer.reason ?? 'ok');
  assert.equal(
    translate('bb_user_priority_onSession', { name: 'Ann' }),
    'Ann is priority speaker until logging out',
  );
});

test('AI reasons and actors in the reader language; unknown phrases stay', () => {
  setLanguage('nl');
  const nl = translate('why_spam_links');
  assert.notEqual(nl, 'many links');
  const cases = [
    ['spam: many links', translate('why_spam', { what: nl })],
    ['spam: free gold', 'spam: free gold'],
    ['many links', nl],
    ['report by Ann: rude', translate('why_reportByReason', { name: 'Ann', reason: 'rude' })],
    ['whatever', 'whatever'],
  ];
  for (const [reason, want] of cases) assert.equal(reasonText(reason, translate), want, reason);
  setLanguage('en');
  assert.equal(actorText('AI K-AI (automatisch: doorman)', translate), translate('bb_who_aiAuto', { ai: 'K-AI', why: translate('why_doorman') }));
  assert.equal(actorText('AI K-AI for Ann', translate), translate('bb_who_aiFor', { ai: 'K-AI', name: 'Ann' }));
  assert.equal(shortActor('AI K-AI voor Ann', translate), 'Ann');
  assert.equal(shortActor('AI K-AI (automatic: spam: many pictures)', translate), `${translate('ai_autoBy')}: ${translate('why_spam', { what: translate('why_spam_images') })}`);
  assert.equal(actorText('Bob', translate), 'Bob');
});

test('replay: a day is kept before the newest sample, the slider follows only from the newest', () => {
  const min = 60_000;
  const s = (at) => ({ at_ms: at, people: [] });
  const base = 10 * REPLAY_SPAN_MS;
  let samples = mergeSamples([], [s(base - REPLAY_SPAN_MS - min), s(base - REPLAY_SPAN_MS), s(base)]);
  assert.deepEqual(samples.map((x) => x.at_ms), [base - REPLAY_SPAN_MS, base]);

  let chosen = pickMoment(samples, samples.length - 1);
  assert.equal(chosen, null);
  samples = mergeSamples(samples, [s(base + min)]);
  assert.equal(chosenIndex(samples, chosen), samples.length - 1, 'following the newest');

  chosen = pickMoment(samples, 0);
  assert.equal(chosen, base);
  samples = mergeSamples(samples, [s(base + 2 * min)]);
  assert.equal(samples[chosenIndex(samples, chosen)].at_ms, base, 'an older moment stays put');
});

test('replay: scales round up to 1, 2 or 5 times a power of ten, never under ten', () => {
  for (const [v, want] of [[0, 10], [10, 10], [11, 20], [20, 20], [21, 50], [51, 100], [999, 1000], [1001, 2000], [4500, 5000], [0.5, 10]]) {
    assert.equal(niceCeil(v), want, String(v));
  }
});

test('replay: time ticks take the smallest step that fits the width, on whole local multiples', () => {
  const min = 60_000;
  // [span in minutes, width, step in minutes]
  for (const [span, width, step] of [[10, 720, 5], [30, 720, 5], [31, 720, 10], [60, 280, 30], [60, 100, 30], [61, 100, 60], [24 * 60, 720, 240], [24 * 60, 500, 360], [24 * 60, 100, 360]]) {
    assert.equal(tickMinutes(span * min, width), step, `${span} min at ${width} px`);
  }
  // 10:07 to 12:20 at UTC+2, 30-minute steps: 10:30, 11:00, ... local.
  const day = Date.UTC(2026, 0, 10);
  const plus2 = () => 120;
  const first = day + (8 * 60 + 7) * min;
  const last = day + (10 * 60 + 20) * min;
  const ticks = timeTicks(first, last, 700, plus2);
  const local = ticks.map((t) => ((t - day) / min + 120) % (24 * 60));
  assert.deepEqual(local, [10 * 60 + 30, 11 * 60, 11 * 60 + 30, 12 * 60]);
  // A 6-hour step lands on 00, 06, 12, 18 local, not UTC.
  const six = timeTicks(day, day + 24 * 60 * min, 100, plus2).map((t) => ((t - day) / min + 120) % (24 * 60));
  assert.deepEqual(six, [6 * 60, 12 * 60, 18 * 60, 0]);
});

test('replay: trend lines break where someone was away or a value unknown, and keep their least scale', () => {
  const fp = 'a'.repeat(32);
  const at = (i, people, extra = {}) => ({ at_ms: i * 60_000, people, ...extra });
  const me = (ping, loss) => ({ fingerprint: fp, name: 'Ada', channel: 1, ping_ms: ping, loss_permille: loss });
  const samples = [at(0, [me(20, 3)]), at(1, [me(40, 80)]), at(2, []), at(3, [me(250, 0)]), at(4, [{ fingerprint: 'b', name: 'Bob' }])];
  const ping = personTrend(samples, fp, 'ping_ms', 100);
  assert.deepEqual(ping.parts, [[[0, 20], [60_000, 40]], [[180_000, 250]]]);
  assert.equal(ping.max, 250);
  const loss = personTrend(samples, fp, 'loss_permille', 50);
  assert.equal(loss.max, 80);
  assert.deepEqual(personTrend(samples.slice(0, 1), fp, 'loss_permille', 50).max, 50);
  // Unknown processor load leaves a gap.
  const cpu = runs([at(0, [], { cpu_pct: 5 }), at(1, [], { cpu_pct: null }), at(2, [], { cpu_pct: 7 }), at(3, [], {})], (sm) => sm.cpu_pct);
  assert.deepEqual(cpu, [[[0, 5]], [[120_000, 7]]]);
  assert.equal(nearestIndex(samples, 100_000), 2);
  assert.equal(nearestIndex(samples, -5), 0);
  assert.equal(nearestIndex(samples, 10 ** 9), 4);
});
