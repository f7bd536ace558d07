// A real korvan-server (or the test-only hook program) started from the
// build folder on loopback, with its own data and key-store folders, no LAN
// answers and no admin API unless asked; its output is kept so tests can wait
// for lines.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BUILD = path.resolve(process.env.KORVAN_BUILD ?? path.join(repo, 'build', 'dev'));
export const SERVER = path.join(BUILD, 'apps', 'korvan-server', 'korvan-server');
export const HOOKS = path.join(BUILD, 'apps', 'korvan-server', 'korvan-web-hooks');

export function binariesMissing() {
  for (const p of [SERVER, HOOKS]) if (!fs.existsSync(p)) return `not built: ${p}`;
  return false;
}

// A process whose output lines are kept and can be waited for.
export class Watched {
  constructor(child) {
    this.child = child;
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    for (const stream of [child.stdout, child.stderr]) {
      readline.createInterface({ input: stream }).on('line', (line) => {
        this.lines.push(line);
        if (process.env.KORVAN_TEST_VERBOSE) console.log(`[${path.basename(child.spawnargs[0])}] ${line}`);
        this.waiters = this.waiters.filter((w) => !(w.test(line) && (w.resolve(line), true)));
      });
    }
  }
  // The first line, past or coming, that matches.
  waitFor(pattern, ms = 30000) {
    const test = (line) => (typeof pattern === 'string' ? line.includes(pattern) : pattern.test(line));
    const seen = this.lines.find(test);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no line ${pattern} in:\n${this.lines.join('\n')}`)), ms);
      this.waiters.push({ test, resolve: (line) => (clearTimeout(timer), resolve(line)) });
    });
  }
  // The next JSON line after `after` lines.
  async json(after = 0, ms = 30000) {
    const seen = this.lines.slice(after).find((l) => l.startsWith('{'));
    if (seen) return JSON.parse(seen);
    // A waiter sees each line once it is in `lines`.
    const line = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no JSON line in:\n${this.lines.join('\n')}`)), ms);
      const test = (l) => this.lines.length > after && l.startsWith('{');
      this.waiters.push({ test, resolve: (l) => (clearTimeout(timer), resolve(l)) });
    });
    return JSON.parse(line);
  }
  send(line) {
    this.child.stdin.write(line + '\n');
  }
  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exited;
  }
}

function folders() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-server-'));
  const env = { ...process.env, XDG_DATA_HOME: path.join(root, 'xdg'), HOME: root, NO_COLOR: '1' };
  return { root, data: path.join(root, 'data'), env };
}

// Runs `program` after `prefix` (a network namespace's `ip netns exec NAME`).
function start(prefix, program, args, env) {
  const [command, ...rest] = [...prefix, program, ...args];
  return spawn(command, rest, { env, stdio: ['pipe', 'pipe', 'pipe'] });
}

// korvan-server on `bind` (127.0.0.1 unless told) with ports the system
// picks. Gives the process with its QUIC port and, unless --no-web, the
// browser port, the server key and the browser certificates' hashes
// (`hash` WebTransport, `rtcHash` WebRTC on the QUIC port). `admin` keeps the
// admin API on its fixed port, so only inside a namespace of the test's own.
// `copyFrom` (another started server) gives this one copies of its data and
// key-store folders, its server key among them; `settings` is then written as its server.json; `env` adds to the
// environment.
export async function startServer(extra = [], { prefix = [], bind = '127.0.0.1', admin = false, copyFrom = null, settings = null, env = {} } = {}) {
  const f = folders();
  Object.assign(f.env, env);
  if (copyFrom) {
    fs.cpSync(copyFrom.dataDir, f.data, { recursive: true });
    fs.cpSync(copyFrom.env.XDG_DATA_HOME, f.env.XDG_DATA_HOME, { recursive: true });
  }
  if (settings) {
    fs.mkdirSync(f.data, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(f.data, 'server.json'), JSON.stringify(settings), { mode: 0o600 });
  }
  const web = extra.includes('--no-web') ? [] : ['--web', '127.0.0.1:0'];
  const noAdmin = admin ? [] : ['--no-admin'];
  const child = start(prefix, SERVER, ['--bind', `${bind}:0`, ...web, '--no-lan', ...noAdmin, '--data-dir', f.data, ...extra], f.env);
  const server = new Watched(child);
  server.dataDir = f.data;
  server.env = f.env;
  const listening = await server.waitFor(/^Korvan server .* listening on UDP /);
  server.quicPort = Number(listening.split(':').pop());
  if (web.length) {
    const line = await server.waitFor(/^Browsers \(WebTransport\) on UDP /);
    server.webPort = Number(line.split(':').pop());
    const keys = JSON.parse(execFileSync(HOOKS, ['keys', f.data], { env: f.env }).toString());
    server.key = Buffer.from(keys.key, 'hex');
    server.hash = Buffer.from(keys.hash, 'hex');
    if (keys.rtc) server.rtcHash = Buffer.from(keys.rtc, 'hex');
  }
  const stop = server.stop.bind(server);
  server.stop = async (signal) => {
    const r = await stop(signal);
    fs.rmSync(f.root, { recursive: true, force: true });
    return r;
  };
  return server;
}

// The test-only hook program in one of its modes (["server"], ["server",
// address], ["cert", days], ["native", port]); its first JSON line says where
// it listens, or what it heard. `{ prefix }` as last argument runs it in a
// namespace.
export async function startHooks(...mode) {
  const { prefix = [] } = typeof mode.at(-1) === 'object' ? mode.pop() : {};
  const f = folders();
  const child = start(prefix, HOOKS, mode.map(String), f.env);
  const hooks = new Watched(child);
  const first = await hooks.json();
  hooks.first = first;
  hooks.webPort = first.port;
  if (first.hash) hooks.hash = Buffer.from(first.hash, 'hex');
  if (first.key) hooks.key = Buffer.from(first.key, 'hex');
  if (first.quic) hooks.quicPort = first.quic;
  if (first.rtc) hooks.rtcHash = Buffer.from(first.rtc, 'hex');
  const stop = hooks.stop.bind(hooks);
  hooks.stop = async () => {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    const r = await hooks.exited;
    clearTimeout(timer);
    fs.rmSync(f.root, { recursive: true, force: true });
    return r;
  };
  return hooks;
}
