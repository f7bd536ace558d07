import { test } from 'node:test';
import assert from 'node:assert/strict';
import en from '../../src/i18n/en.js';
import { aiSetCommand, channelPaths, rightTicked, toggleRight, FIXED_AI_RIGHTS, searchOffered, aiNameHint, AI_KINDS, missingRights, reportOf, afkChannels, modelPlaceholder, actionLines } from '../../src/boss/ai.js';

test('the service key goes out only when typed or removed', () => {
  const copy = { name: 'Bot' };
  const cases = [
    [{}, undefined],
    [{ typedKey: '   ' }, undefined],
    [{ typedKey: ' sk-new ' }, 'sk-new'],
    [{ typedKey: 'sk-new', removeKey: true }, ''],
    [{ removeKey: true }, ''],
  ];
  for (const [input, key] of cases) {
    const command = aiSetCommand(copy, input);
    assert.equal(command.cmd, 'ai.set');
    assert.equal(command.settings, copy);
    assert.equal(Object.hasOwn(command, 'api_key'), key !== undefined, JSON.stringify(input));
    assert.equal(command.api_key, key, JSON.stringify(input));
  }
});

test('channel paths run from the top of the tree, without temporary channels', () => {
  const paths = channelPaths([
    { id: 1, name: 'Root' },
    { id: 4, name: 'Game 1', parent: 1 },
    { id: 5, name: 'Team A', parent: 4 },
    { id: 6, name: 'Quick', parent: 4, temporary: true },
    { id: 7, name: 'Loop', parent: 8 },
    { id: 8, name: 'Back', parent: 7 },
  ]);
  assert.deepEqual(paths.slice(0, 3), [
    { id: 1, path: 'Lobby', depth: 0 },
    { id: 4, path: 'Game 1', depth: 0 },
    { id: 5, path: 'Game 1/Team A', depth: 1 },
  ]);
  assert.deepEqual(channelPaths([{ id: 4, name: 'Game 1', parent: 0 }, { id: 5, name: 'Team A', parent: 4 }]).map((p) => p.path), ['Game 1', 'Game 1/Team A']);
  assert.ok(paths.every((p) => p.id !== 6));
  assert.equal(paths.length, 5, 'a parent loop still ends');
});

test('the rights the server always grants stay ticked and cannot be taken away', () => {
  for (const name of ['switch_channel', 'enter_locked', 'skip_password', 'whisper']) {
    assert.ok(FIXED_AI_RIGHTS.includes(name));
    assert.equal(rightTicked([], name), true, name);
    assert.deepEqual(toggleRight(['kick'], name, false), ['kick'], name);
  }
  assert.equal(rightTicked([], 'kick'), false);
  assert.deepEqual(toggleRight(['kick'], 'ban', true), ['kick', 'ban']);
  assert.deepEqual(toggleRight(['kick', 'ban'], 'kick', false), ['ban']);
});

test('web search is offered for one kind only; the kinds carry neutral labels; an empty name hints the default', () => {
  assert.deepEqual(AI_KINDS.map(([kind]) => [kind, searchOffered(kind)]), [['anthropic', true], ['openai', false]]);
  for (const [, label] of AI_KINDS) assert.doesNotMatch(en[label], /openai|anthropic|claude/i);
  assert.equal(aiNameHint(''), 'K-AI');
  assert.equal(aiNameHint('  '), 'K-AI');
  assert.equal(aiNameHint('Robo'), 'Robo');
});

test('a duty that is on names the rights it still lacks', () => {
  const cases = [
    ['doorman', { auto: { doorman: true }, rights: [] }, ['admit']],
    ['doorman', { auto: { doorman: true }, rights: ['admit'] }, []],
    ['doorman', { auto: { doorman: false }, rights: [] }, []],
    ['spam', { auto: { spam: true }, rights: ['kick'] }, ['ban']],
    ['reports', { auto: { reports: true } }, ['kick', 'ban']],
    ['afk', { auto: { afk: true }, rights: ['kick', 'ban'] }, ['move']],
    ['afk', { rights: [] }, []],
  ];
  for (const [duty, settings, want] of cases) assert.deepEqual(missingRights(settings, duty), want, `${duty} ${JSON.stringify(settings)}`);
});

test('the report schedule, the AFK channels and the placeholders', () => {
  assert.deepEqual(reportOf({}), { mode: 'off', time: '09:00' });
  assert.deepEqual(reportOf({ report: { mode: 'daily', time: '21:30' } }), { mode: 'daily', time: '21:30' });
  assert.deepEqual(reportOf({ report: { mode: 'session' } }), { mode: 'session', time: '09:00' });
  const paths = channelPaths([{ id: 1, name: 'Root' }, { id: 4, name: 'Game 1', parent: 1 }, { id: 5, name: 'Team A', parent: 4 }]);
  assert.deepEqual(afkChannels(paths), ['Game 1', 'Game 1/Team A']);
  assert.notEqual(modelPlaceholder('anthropic'), modelPlaceholder('openai'));
});

test('recent actions read as the black box tells them, with the AI as actor', () => {
  const t = (key, vars) => `${key}${vars ? JSON.stringify(vars) : ''}`;
  const ctx = { t, channelName: (id) => (id === 4 ? 'Game 1' : `#${id}`), rankName: (n) => ['Spectator', 'Player'][n] ?? String(n), customName: String };
  const lines = actionLines([
    { at_ms: Date.UTC(2026, 9, 29, 12), action: 'user.kick', who: 'AI K-AI (automatic: spam: many links)', detail: { name: 'Bob' } },
    { at_ms: Date.UTC(2026, 9, 29, 13), action: 'user.move', who: 'AI K-AI for Alice', detail: { name: 'Bob', channel: 4 } },
  ], ctx);
  assert.equal(lines.length, 2);
  assert.match(lines[0].by, /^ai_autoBy: /);
  assert.match(lines[0].by, /why_spam/);
  assert.equal(lines[1].by, 'Alice');
  assert.match(lines[1].text, /Game 1/);
  assert.match(lines[0].at, /^2026-10-29 /);
  assert.deepEqual(actionLines(undefined, ctx), []);
});
