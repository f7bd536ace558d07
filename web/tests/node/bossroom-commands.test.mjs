import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createCommandLine, inputKey, splitWords, suggestionsFor, textTable, KEEP_LINES } from '../../src/boss/command-line.js';

const CHANNELS = [
  { id: 1, name: 'Lobby', parent: 0 },
  { id: 4, name: 'Games', parent: 0 },
  { id: 5, name: 'Team', parent: 4 },
  { id: 6, name: 'team', parent: 4 },
  { id: 7, name: 'Quake', parent: 5 },
];

// Runs one input against scripted admin answers; gives what was sent and printed.
async function run(input, answers = {}) {
  const cl = createCommandLine();
  const sent = [];
  let polls = 0;
  let knocks = 0;
  const admin = async (command) => {
    sent.push(command);
    const a = answers[command.cmd];
    if (a instanceof Error) throw a;
    return typeof a === 'function' ? a(command) : a;
  };
  await cl.run(input, { admin, poll: () => polls++, knockOut: () => knocks++, now: () => 1_000_000 });
  return { cl, sent, polls, knocks, lines: cl.lines.peek() };
}

test('typed commands send the admin commands and print their outcome', async () => {
  const cases = [
    ['kick 5 "too loud"', [{ cmd: 'user.kick', session: 5, reason: 'too loud' }], 'Kicked session 5.'],
    ['kick abc', [], 'session must be a number. Usage: kick <session> [reason]', 'err'],
    ['move 3 lobby', [{ cmd: 'channels.list' }, { cmd: 'user.move', session: 3, channel: 1 }], 'Moved session 3 to channel 1.'],
    ['move 3 Nowhere', [{ cmd: 'channels.list' }], 'no channel called "Nowhere". Usage: move <session> <channel>', 'err'],
    ['move 3 TEAM', [{ cmd: 'channels.list' }], 'more than one channel is called "TEAM"; use its id. Usage: move <session> <channel>', 'err'],
    ['move 3 5', [{ cmd: 'user.move', session: 3, channel: 5 }], 'Moved session 3 to channel 5.'],
    ['channel-add Team A --parent=4', [{ cmd: 'channel.create', name: 'Team A', parent: 4 }], 'Channel "Team A" created with id 9.'],
    ['channel-add Team --parent 4 A', [{ cmd: 'channel.create', name: 'Team A', parent: 4 }], 'Channel "Team A" created with id 9.'],
    ['channel-add Team A --parent 4', [{ cmd: 'channel.create', name: 'Team A', parent: 4 }], 'Channel "Team A" created with id 9.'],
    ['channel-add --parent x Team', [{ cmd: 'channels.list' }], 'no channel called "x" (see channels). Usage: channel-add <name> [--parent <channel>]', 'err'],
    ['channel-add', [], 'name missing. Usage: channel-add <name> [--parent <channel>]', 'err'],
    // The parent by name or path, as the server console takes it.
    ['channel-add Quake --parent " games "', [{ cmd: 'channels.list' }, { cmd: 'channel.create', name: 'Quake', parent: 4 }], 'Channel "Quake" created with id 9.'],
    ['channel-add "Games / Quake"', [{ cmd: 'channels.list' }, { cmd: 'channel.create', name: 'Quake', parent: 4 }], 'Channel "Quake" created with id 9.'],
    ['channel-add "Team/Quake/Deep"', [{ cmd: 'channels.list' }, { cmd: 'channel.create', name: 'Deep', parent: 7 }], 'Channel "Deep" created with id 9.'],
    ['channel-add Quake --parent=lobby', [{ cmd: 'channel.create', name: 'Quake', parent: 1 }], 'Channel "Quake" created with id 9.'],
    ['channel-add Deep --parent Team', [{ cmd: 'channels.list' }], '"Team" matches more than one channel: 5 Games/Team, 6 Games/team; use the number or the full path. Usage: channel-add <name> [--parent <channel>]', 'err'],
    ['channel-add Games/Quake --parent 4', [], 'give the parent in the name or with --parent, not both. Usage: channel-add <name> [--parent <channel>]', 'err'],
    ['channel-add Quake --parent', [], '--parent missing. Usage: channel-add <name> [--parent <channel>]', 'err'],
    ['priority 7 off', [{ cmd: 'user.priority', session: 7, on: false, minutes: 0 }], 'Session 7 is no longer priority speaker.'],
    ['priority 7 15', [{ cmd: 'user.priority', session: 7, on: true, minutes: 15 }], 'Session 7 is priority speaker for 15 min.'],
    ['priority 7', [{ cmd: 'user.priority', session: 7, on: true, minutes: 0 }], 'Session 7 is priority speaker until they leave.'],
    ['priority 7 -3', [], 'minutes must be a number. Usage: priority <session> [minutes|off]', 'err'],
    ['medal 2 trophy Best "team play" --event LAN 12', [{ cmd: 'medal.give', session: 2, icon: 'trophy', title: 'Best team play', event: 'LAN 12' }], 'Medal 11 given to Ann.'],
    ['medal 2 trophy', [], 'title missing. Usage: medal <session> <icon> <title...> [--event <text>]', 'err'],
    ['announce', [], 'message missing. Usage: announce <message>', 'err'],
    ['announce hi all', [{ cmd: 'announce', text: 'hi all' }], 'Sent to 1 person.'],
    ['password s3cret word', [{ cmd: 'password.set', password: 's3cret word' }], 'Password set. People who are connected stay connected.'],
    ['password', [{ cmd: 'password.set', password: null }], 'Password removed.'],
    ['password ••••', [], 'new password must be typed again. Usage: password [new]', 'err'],
    ['blackbox check', [], 'unknown option "check". Usage: blackbox [verify]', 'err'],
    ['frobnicate now', [], 'Unknown command "frobnicate". Type help for the list.', 'err'],
  ];
  const answers = {
    'channels.list': CHANNELS,
    'channel.create': { id: 9 },
    'medal.give': { id: 11, name: 'Ann' },
    announce: { sent: 1 },
  };
  for (const [input, commands, last, kind = 'out'] of cases) {
    const { sent, lines } = await run(input, answers);
    assert.deepEqual(sent, commands, input);
    assert.equal(lines.at(-1).text, last, input);
    assert.equal(lines.at(-1).kind, kind, input);
  }
});

test('changing commands poll the status, reading ones do not, and kick knocks out', async () => {
  const answers = { 'users.list': [], 'user.kick': null, 'server.rename': null };
  assert.equal((await run('users', answers)).polls, 0);
  const kicked = await run('kick 5', answers);
  assert.equal(kicked.polls, 1);
  assert.equal(kicked.knocks, 1);
  assert.equal((await run('kick x', answers)).knocks, 0);
  assert.equal((await run('rename "Big Room"', answers)).lines.at(-1).text, 'Server renamed to "Big Room".');
});

test('failures read as the console says them', async () => {
  const cases = [
    [new Error('offline'), 'The server is not running on this PC.'],
    [new Error('no_access: key unreadable'), 'No access to the admin key. Run sudo korvan-server secure with your user name once.'],
    [new Error('not_found'), 'Error: not_found'],
  ];
  for (const [failure, text] of cases) {
    const { lines } = await run('status', { status: failure });
    assert.deepEqual(lines.at(-1), { kind: 'err', text });
  }
});

test('the echo and history of a password hide it while the command carries it', async () => {
  const { cl, sent, lines } = await run('password "my new one"', { 'password.set': null });
  assert.equal(sent[0].password, 'my new one');
  assert.deepEqual(lines[0], { kind: 'in', text: 'password ••••' });
  assert.deepEqual(cl.history, ['password ••••']);
  assert.ok(!JSON.stringify(lines).includes('my new one'));
  const removed = await run('password', { 'password.set': null });
  assert.deepEqual(removed.lines[0], { kind: 'in', text: 'password' });
});

test('history skips a repeat of the entry just before; clear empties the output', async () => {
  const cl = createCommandLine();
  const opts = { admin: async () => [] };
  for (const input of ['users', 'users', 'channels', 'users', '   ']) await cl.run(input, opts);
  assert.deepEqual(cl.history, ['users', 'channels', 'users']);
  await cl.run('clear', opts);
  assert.deepEqual(cl.lines.peek(), []);
});

test('the output keeps the newest lines only', async () => {
  const cl = createCommandLine();
  const opts = { admin: async () => [] };
  for (let i = 0; i < KEEP_LINES + 20; i++) cl.add([{ kind: 'out', text: String(i) }]);
  await cl.run('users', opts);
  const lines = cl.lines.peek();
  assert.equal(lines.length, KEEP_LINES);
  assert.equal(lines.at(-1).text, 'Nobody is connected.');
  assert.equal(lines[0].text, String(22));
});

test('words: quotes, backslashes and a missing closing quote', () => {
  const cases = [
    ['  kick 5  "two words" ', ['kick', '5', 'two words']],
    ['say "a \\"b\\" c"', ['say', 'a "b" c']],
    ['rename "no end', ['rename', 'no end']],
    ['x ""', ['x', '']],
  ];
  for (const [input, words] of cases) assert.deepEqual(splitWords(input), words, input);
});

test('tables pad to the widest cell, right-aligned columns on the left', () => {
  assert.deepEqual(textTable([[1, 'Lobby', ''], [12, 'Games', 'temporary']], { head: ['ID', 'NAME', ''], right: [0] }),
    ['ID  NAME', ' 1  Lobby', '12  Games  temporary']);
});

test('suggestions for one word only, without the exact name', () => {
  assert.deepEqual(suggestionsFor('ch').map((x) => x.name), ['channels', 'channel-add', 'channel-rename', 'channel-delete']);
  assert.deepEqual(suggestionsFor('medal').map((x) => x.name), ['medals', 'medal-take']);
  assert.deepEqual(suggestionsFor('kick 5'), []);
  assert.deepEqual(suggestionsFor(''), []);
});

test('input keys: Tab, Up and Down with and without suggestions, Escape', () => {
  const history = ['users', 'kick 5'];
  const start = { value: '', highlight: 0, browsing: null, draft: '' };
  const press = (keys, state) => keys.reduce((s, k) => inputKey(k, s, history) ?? s, state);
  const cases = [
    [['Tab'], { ...start, value: 'med' }, 'medals ', 0],
    [['ArrowDown', 'ArrowDown', 'Tab'], { ...start, value: 'med' }, 'medal-take ', 0],
    [['ArrowUp'], { ...start, value: 'med' }, 'med', 2], // wraps to the last suggestion
    [['ArrowUp'], { ...start, value: 'kick 9' }, 'kick 5', 0],
    [['ArrowUp', 'ArrowUp'], start, 'users', 0],
    [['ArrowUp', 'ArrowUp', 'ArrowUp'], start, 'users', 0],
    [['ArrowUp', 'ArrowDown'], { ...start, value: 'draft x' }, 'draft x', 0],
    [['ArrowDown'], { ...start, value: 'draft x' }, 'draft x', 0],
    [['ArrowUp', 'Escape'], start, '', 0],
  ];
  for (const [keys, state, value, highlight] of cases) {
    const end = press(keys, state);
    assert.equal(end.value, value, keys.join(' '));
    assert.equal(end.highlight, highlight, keys.join(' '));
  }
  assert.equal(inputKey('a', start, history), null);
});
