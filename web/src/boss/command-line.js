// The typed command console of the Boss Room: parsing, the command table,
// running against the admin calls and the aligned text tables. No DOM here;
// its store lives as long as the page, across screens and servers.
import { cell } from '../state.js';
import { durationText, lossText, clockTime, dateTime, channelDepths } from './format.js';

export const KEEP_LINES = 1500;
const MASK = '••••';

// name, usage, help; `changes` marks commands after which the status is polled.
export const COMMANDS = [
  { name: 'status', usage: 'status', help: 'Server name, address, uptime and counts' },
  { name: 'users', usage: 'users', help: 'Everyone who is connected' },
  { name: 'channels', usage: 'channels', help: 'All channels as a tree' },
  { name: 'log', usage: 'log', help: 'The latest log lines' },
  { name: 'replay', usage: 'replay', help: 'The last 15 minutes: online, kbit/s and CPU per minute' },
  { name: 'blackbox', usage: 'blackbox [verify]', help: 'The latest Black Box lines; verify checks the chain and signatures' },
  { name: 'kick', usage: 'kick <session> [reason]', help: 'Disconnect a player', changes: true },
  { name: 'move', usage: 'move <session> <channel>', help: 'Move a player to a channel (id or name)', changes: true },
  { name: 'password', usage: 'password [new]', help: 'Set the server password; without a value it is removed', changes: true, secret: true },
  { name: 'rename', usage: 'rename <name>', help: 'Rename the server', changes: true },
  { name: 'channel-add', usage: 'channel-add <name> [--parent <channel>]', help: 'Create a channel; its parent by id, name or path, or in the name as "Games/Quake"', changes: true },
  { name: 'channel-rename', usage: 'channel-rename <id> <name>', help: 'Rename a channel', changes: true },
  { name: 'channel-delete', usage: 'channel-delete <id>', help: 'Delete a channel; people inside go to the lobby', changes: true },
  { name: 'announce', usage: 'announce <message>', help: 'Show a message to everyone on the server', changes: true },
  { name: 'priority', usage: 'priority <session> [minutes|off]', help: 'Make someone priority speaker (0 or nothing = until they leave)', changes: true },
  { name: 'medals', usage: 'medals [session]', help: 'Medals of everyone, or of one connected player' },
  { name: 'medal', usage: 'medal <session> <icon> <title...> [--event <text>]', help: 'Give a medal (icons: trophy star medal crown heart flag sword shield controller rocket fire skull)', changes: true },
  { name: 'medal-take', usage: 'medal-take <id>', help: 'Take a medal away', changes: true },
  { name: 'stop', usage: 'stop', help: 'Stop the server', changes: true },
  { name: 'help', usage: 'help', help: 'This list' },
  { name: 'clear', usage: 'clear', help: 'Clear the screen' },
];
const BY_NAME = new Map(COMMANDS.map((x) => [x.name, x]));

// Words are runs without blanks or texts in double quotes; a backslash in
// quotes makes the next character literal, a missing closing quote ends at the end.
export function splitWords(input) {
  const s = String(input ?? '').trim();
  const words = [];
  let i = 0;
  while (i < s.length) {
    if (/\s/.test(s[i])) {
      i++;
    } else if (s[i] === '"') {
      let w = '';
      i++;
      while (i < s.length && s[i] !== '"') {
        if (s[i] === '\\' && i + 1 < s.length) i++;
        w += s[i++];
      }
      i++;
      words.push(w);
    } else {
      let w = '';
      while (i < s.length && !/\s/.test(s[i])) w += s[i++];
      words.push(w);
    }
  }
  return words;
}

// A typed password must not stay on screen nor come back with the Up key.
export function maskedInput(input) {
  const s = String(input ?? '').trim();
  const m = /^(\S+)(\s+)\S/.exec(s);
  if (!m || !BY_NAME.get(m[1])?.secret) return s;
  return `${m[1]} ${MASK}`;
}

// Columns as wide as their widest cell; `right` lists right-aligned columns.
export function textTable(rows, { head = null, right = [] } = {}) {
  const all = head ? [head, ...rows] : rows;
  const widths = [];
  for (const row of all) row.forEach((cellText, i) => { widths[i] = Math.max(widths[i] ?? 0, String(cellText).length); });
  return all.map((row) => row.map((cellText, i) => {
    const v = String(cellText);
    return right.includes(i) ? v.padStart(widths[i]) : v.padEnd(widths[i]);
  }).join('  ').replace(/\s+$/, ''));
}

class ArgError extends Error {}

function number(words, i, name) {
  const w = words[i];
  if (w === undefined || !/^\d+$/.test(w)) throw new ArgError(`${name} must be a number`);
  return Number(w);
}

function text(words, from, what) {
  const v = words.slice(from).join(' ');
  if (!v) throw new ArgError(`${what} missing`);
  return v;
}

export function failureText(err) {
  const v = String(err?.message ?? err);
  if (v === 'offline') return 'The server is not running on this PC.';
  if (v.startsWith('no_access')) return 'No access to the admin key. Run sudo korvan-server secure with your user name once.';
  return `Error: ${v}`;
}

const lobbyName = (ch) => (ch.id === 1 ? 'Lobby' : ch.name);

// Lower case, blanks around each step of a path dropped.
const pathKey = (v) => String(v).split('/').map((x) => x.trim()).filter(Boolean).join('/').toLowerCase();

// A channel given as the server console takes it: its number, its name or
// its path ("Games/Quake"); a name that ends more than one path is refused.
async function channelId(given, admin) {
  const trimmed = String(given).trim();
  if (/^\d+$/.test(trimmed)) return Number(trimmed);
  const want = pathKey(given);
  if (!want) throw new ArgError('give a channel number, name or path (see channels)');
  if (['lobby', 'entree', 'entrée', 'entrada'].includes(want)) return 1;
  const list = (await admin({ cmd: 'channels.list' })) ?? [];
  const byId = new Map(list.map((ch) => [ch.id, ch]));
  const paths = list.map((ch) => {
    const names = [ch.name];
    for (let up = byId.get(ch.parent); up && names.length < 8; up = byId.get(up.parent)) names.unshift(up.name);
    return { id: ch.id, path: names.join('/') };
  });
  const whole = paths.find((p) => pathKey(p.path) === want);
  if (whole) return whole.id;
  const tails = paths.filter((p) => pathKey(p.path).endsWith(`/${want}`));
  if (tails.length === 1) return tails[0].id;
  if (!tails.length) throw new ArgError(`no channel called "${trimmed}" (see channels)`);
  throw new ArgError(`"${trimmed}" matches more than one channel: ${tails.map((p) => `${p.id} ${p.path}`).join(', ')}; use the number or the full path`);
}
const jsonText = (v) => JSON.stringify(v ?? null);

// run(words, api) gives lines {kind, text}; api.admin sends an admin command.
const RUN = {
  async status(w, { admin }) {
    const s = await admin({ cmd: 'status' });
    const rows = [
      ['Name', s.name ?? ''],
      ['Version', s.version ?? ''],
      ['Uptime', durationText(s.uptime_s)],
      ['Address', `${s.lan_address || '127.0.0.1'}:${s.port ?? ''}`],
      ['Web port', s.web_port ? String(s.web_port) : 'off'],
      ['Browser link', s.web_link || 'off'],
      ['Fingerprint', s.fingerprint ?? ''],
      ['Password', s.password ? 'yes' : 'no'],
      ['Online', String(s.users ?? 0)],
      ['Channels', String(s.channels ?? 0)],
    ];
    return textTable(rows).map(out);
  },
  async users(w, { admin }) {
    const list = (await admin({ cmd: 'users.list' })) ?? [];
    if (!list.length) return [dim('Nobody is connected.')];
    return textTable(list.map((p) => [
      p.session, `${p.name}${p.browser ? ' (browser)' : ''}`, p.channel === 1 ? 'Lobby' : (p.channel_name ?? ''),
      `${p.ping_ms ?? 0} ms`, lossText(p.loss_permille), durationText(p.connected_s), p.ip ?? '',
    ]), { head: ['SESSION', 'NAME', 'CHANNEL', 'PING', 'LOSS', 'CONNECTED', 'IP'], right: [0, 3, 4, 5] }).map(out);
  },
  async channels(w, { admin }) {
    const list = (await admin({ cmd: 'channels.list' })) ?? [];
    const depth = channelDepths(list);
    return textTable(list.map((ch) => [ch.id, `${'  '.repeat(depth.get(ch.id) ?? 0)}${lobbyName(ch)}`, ch.users ?? 0, ch.temporary ? 'temporary' : '']),
      { head: ['ID', 'NAME', 'USERS', ''], right: [0, 2] }).map(out);
  },
  async log(w, { admin }) {
    const answer = await admin({ cmd: 'log.tail', after: 0 });
    const lines = Array.isArray(answer) ? answer : (answer?.lines ?? []);
    if (!lines.length) return [dim('No log lines yet.')];
    return lines.slice(-60).map((l) => {
      const level = String(l.level ?? '').toUpperCase();
      const kind = level.startsWith('ERR') ? 'err' : level.startsWith('WARN') ? 'dim' : 'out';
      return { kind, text: `${clockTime(l.ts_ms ?? l.time_ms ?? 0, true)}  ${level.padEnd(5)}  ${l.text ?? l.message ?? ''}` };
    });
  },
  async replay(w, { admin, now }) {
    const answer = await admin({ cmd: 'replay', after_ms: now() - 900000 });
    const samples = Array.isArray(answer) ? answer : (answer?.samples ?? []);
    if (!samples.length) return [dim('No recordings yet: one every minute while the server runs.')];
    return textTable(samples.map((x) => [clockTime(x.ts_ms ?? x.t_ms ?? 0), x.online ?? 0, x.kbps_in ?? 0, x.kbps_out ?? 0, x.cpu == null ? '-' : `${x.cpu}%`]),
      { head: ['TIME', 'ONLINE', 'IN KBIT/S', 'OUT KBIT/S', 'CPU'], right: [1, 2, 3, 4] }).map(out);
  },
  async blackbox(w, { admin }) {
    if (w[1] === 'verify') {
      const v = await admin({ cmd: 'blackbox.verify' });
      if (v?.ok) return [out(`OK: ${v.entries} lines; chain and signatures match.`)];
      return [err(`Broken at line ${v?.broken_at ?? '?'}: ${v?.reason || 'unknown'}.`)];
    }
    if (w[1] !== undefined) throw new ArgError(`unknown option "${w[1]}"`);
    const first = await admin({ cmd: 'blackbox.list', after: 0 });
    const count = first?.count ?? 0;
    const page = await admin({ cmd: 'blackbox.list', after: Math.max(0, count - 30) });
    const entries = page?.entries ?? [];
    if (!entries.length) return [dim('The Black Box is empty.')];
    return textTable(entries.map((e) => [e.n ?? e.seq ?? '', dateTime(e.ts_ms ?? 0, true), e.who ?? '', e.action ?? '', jsonText(e.detail)]),
      { head: ['N', 'TIME', 'WHO', 'ACTION', 'DETAIL'], right: [0] }).map(out);
  },
  async kick(w, { admin, knockOut }) {
    const session = number(w, 1, 'session');
    await admin({ cmd: 'user.kick', session, reason: w.slice(2).join(' ') });
    knockOut();
    return [out(`Kicked session ${session}.`)];
  },
  async move(w, { admin }) {
    const session = number(w, 1, 'session');
    const name = text(w, 2, 'channel');
    let id;
    if (/^\d+$/.test(name)) id = Number(name);
    else {
      const list = (await admin({ cmd: 'channels.list' })) ?? [];
      const found = list.filter((ch) => lobbyName(ch).toLowerCase() === name.toLowerCase());
      if (!found.length) throw new ArgError(`no channel called "${name}"`);
      if (found.length > 1) throw new ArgError(`more than one channel is called "${name}"; use its id`);
      id = found[0].id;
    }
    await admin({ cmd: 'user.move', session, channel: id });
    return [out(`Moved session ${session} to channel ${id}.`)];
  },
  async password(w, { admin }) {
    const value = w.slice(1).join(' ');
    // An entry brought back from the history carries the mask, not the password.
    if (value === MASK) throw new ArgError('new password must be typed again');
    await admin({ cmd: 'password.set', password: value || null });
    return [out(value ? 'Password set. People who are connected stay connected.' : 'Password removed.')];
  },
  async rename(w, { admin }) {
    const name = text(w, 1, 'name');
    await admin({ cmd: 'server.rename', name });
    return [out(`Server renamed to "${name}".`)];
  },
  async 'channel-add'(w, { admin }) {
    let parent = null;
    const rest = [];
    for (let i = 1; i < w.length; i++) {
      if (w[i] === '--parent' || w[i].startsWith('--parent=')) {
        parent = w[i] === '--parent' ? w[++i] : w[i].slice('--parent='.length);
        if (!parent) throw new ArgError('--parent missing');
      } else rest.push(w[i]);
    }
    let name = text(rest, 0, 'name');
    const slash = name.lastIndexOf('/');
    if (slash >= 0) {
      if (parent !== null && parent.trim() !== '0') throw new ArgError('give the parent in the name or with --parent, not both');
      parent = name.slice(0, slash);
      name = name.slice(slash + 1).trim();
    }
    const id = await channelId(parent ?? '0', admin);
    const answer = await admin({ cmd: 'channel.create', name, parent: id });
    return [out(`Channel "${name}" created with id ${answer?.id}.`)];
  },
  async 'channel-rename'(w, { admin }) {
    const id = number(w, 1, 'id');
    const name = text(w, 2, 'name');
    await admin({ cmd: 'channel.rename', id, name });
    return [out(`Channel ${id} renamed to "${name}".`)];
  },
  async 'channel-delete'(w, { admin }) {
    const id = number(w, 1, 'id');
    await admin({ cmd: 'channel.delete', id });
    return [out(`Channel ${id} deleted.`)];
  },
  async announce(w, { admin }) {
    const message = text(w, 1, 'message');
    const answer = await admin({ cmd: 'announce', text: message });
    const n = answer?.sent ?? 0;
    return [out(n === 1 ? `Sent to ${n} person.` : `Sent to ${n} people.`)];
  },
  async priority(w, { admin }) {
    const session = number(w, 1, 'session');
    if (w[2] === 'off') {
      await admin({ cmd: 'user.priority', session, on: false, minutes: 0 });
      return [out(`Session ${session} is no longer priority speaker.`)];
    }
    const minutes = w[2] === undefined ? 0 : number(w, 2, 'minutes');
    await admin({ cmd: 'user.priority', session, on: true, minutes });
    return [out(`Session ${session} is priority speaker ${minutes ? `for ${minutes} min` : 'until they leave'}.`)];
  },
  async medals(w, { admin }) {
    const command = { cmd: 'medals.list' };
    if (w[1] !== undefined) command.session = number(w, 1, 'session');
    const list = (await admin(command)) ?? [];
    if (!list.length) return [dim('No medals.')];
    return textTable(list.map((m) => [m.id, m.name ?? '', m.icon ?? '', m.title ?? '', m.event ?? '', m.given_unix ? dateTime(m.given_unix * 1000).slice(0, 10) : '', m.by ?? m.from ?? '']),
      { head: ['ID', 'NAME', 'ICON', 'TITLE', 'EVENT', 'DATE', 'FROM'], right: [0] }).map(out);
  },
  async medal(w, { admin }) {
    const session = number(w, 1, 'session');
    const iconName = text(w.slice(0, 3), 2, 'icon');
    const cut = w.indexOf('--event', 3);
    const title = text(cut < 0 ? w.slice(3) : w.slice(3, cut), 0, 'title');
    const event = cut < 0 ? '' : w.slice(cut + 1).join(' ');
    const answer = await admin({ cmd: 'medal.give', session, icon: iconName, title, event });
    return [out(`Medal ${answer?.id} given to ${answer?.name}.`)];
  },
  async 'medal-take'(w, { admin }) {
    const id = number(w, 1, 'id');
    await admin({ cmd: 'medal.take', id });
    return [out(`Medal ${id} taken away.`)];
  },
  async stop(w, { admin }) {
    await admin({ cmd: 'server.stop' });
    return [out('Server is stopping.')];
  },
  async help() {
    // A help text that wraps goes on under its own column.
    const indent = Math.max('COMMAND'.length, ...COMMANDS.map((x) => x.usage.length)) + 2;
    const lines = textTable(COMMANDS.map((x) => [x.usage, x.help]), { head: ['COMMAND', 'WHAT IT DOES'] });
    return [...lines.map((v) => ({ ...out(v), indent })), dim('Put names with spaces between "quotes".')];
  },
};

function out(v) { return { kind: 'out', text: v }; }
function dim(v) { return { kind: 'dim', text: v }; }
function err(v) { return { kind: 'err', text: v }; }

// Commands whose name begins with the single word typed, not equal to it.
export function suggestionsFor(input) {
  const s = String(input ?? '');
  if (!s || /\s/.test(s)) return [];
  return COMMANDS.filter((x) => x.name.startsWith(s) && x.name !== s);
}

// The store: output lines, history and the keys of the input line.
// admin(command) sends one admin command; poll() follows changes.
export function createCommandLine() {
  const cl = {
    lines: cell([]),
    history: [],
    running: cell(false),
  };
  const add = (more) => {
    const next = [...cl.lines.peek(), ...more];
    cl.lines.set(next.length > KEEP_LINES ? next.slice(next.length - KEEP_LINES) : next);
  };
  cl.add = add;

  cl.run = async (input, { admin, poll = () => {}, knockOut = () => {}, now = () => Date.now() }) => {
    const words = splitWords(input);
    if (!words.length) return;
    const shown = maskedInput(input);
    add([{ kind: 'in', text: shown }]);
    if (cl.history[cl.history.length - 1] !== shown) cl.history.push(shown);
    const name = words[0];
    if (name === 'clear') {
      cl.lines.set([]);
      return;
    }
    const command = BY_NAME.get(name);
    if (!command) {
      add([err(`Unknown command "${name}". Type help for the list.`)]);
      return;
    }
    cl.running.set(true);
    try {
      add(await RUN[name](words, { admin, knockOut, now }));
    } catch (e) {
      if (e instanceof ArgError) add([err(`${e.message}. Usage: ${command.usage}`)]);
      else add([err(failureText(e))]);
    } finally {
      cl.running.set(false);
    }
    if (command.changes) poll();
  };
  return cl;
}

// The keys of the input line. state: {value, highlight, browsing, draft};
// gives the new state, or null when the key is not the console's.
export function inputKey(key, state, history) {
  const s = { highlight: 0, browsing: null, draft: '', ...state };
  const shown = s.browsing === null ? suggestionsFor(s.value) : [];
  if (key === 'Tab') {
    if (!shown.length) return s;
    return { ...s, value: `${shown[s.highlight % shown.length].name} `, highlight: 0 };
  }
  if (key === 'Escape') return { value: '', highlight: 0, browsing: null, draft: '' };
  if (key === 'ArrowUp' || key === 'ArrowDown') {
    const step = key === 'ArrowUp' ? -1 : 1;
    if (shown.length) return { ...s, highlight: (s.highlight + step + shown.length) % shown.length };
    if (!history.length) return s;
    if (s.browsing === null) {
      if (step > 0) return s;
      const at = history.length - 1;
      return { ...s, browsing: at, draft: s.value, value: history[at] };
    }
    const at = s.browsing + step;
    if (at < 0) return s;
    if (at >= history.length) return { ...s, browsing: null, value: s.draft };
    return { ...s, browsing: at, value: history[at] };
  }
  return null;
}
