// The page's part for the link pipe test: the WebAssembly WebSession driven
// in the page's calling order over korvan-web-link-pipe, which carries the
// transport to a real server.
//   node --no-experimental-fetch link_pipe_peer.mjs PIPE PORT CERT_HASH_HEX SERVER_KEY_HEX
// Prints one JSON line per event ({"event"}), per opened voice datagram
// ({"voice"}) and at the transport's end ({"pipe_ended"}). Standard input
// takes JSON lines: {"command": WebCommand}, {"echo": n} (the next n Opus
// packets heard are sent back as this session's own voice), {"quit": true}.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { loadWebSession } from '../../../web/src/websession.js';

const [pipePath, port, hashHex, keyHex] = process.argv.slice(2);
const dir = process.env.KORVAN_WASM_DIR;
// Debian's emscripten emits the node branch of its ES module with CommonJS names.
globalThis.__dirname = dir;
globalThis.require = createRequire(import.meta.url);
const factory = (await import(path.join(dir, 'korvan_web_bg.mjs'))).default;
const mod = await loadWebSession(factory, await readFile(path.join(dir, 'korvan_web_bg.wasm')));

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const pipe = spawn(pipePath, [port, hashHex], { stdio: ['pipe', 'pipe', 'inherit'] });

function send(kind, bytes) {
  const head = Buffer.alloc(5);
  head[0] = kind.charCodeAt(0);
  head.writeUInt32BE(bytes.length, 1);
  pipe.stdin.write(Buffer.concat([head, Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength)]));
}

let session = null;
const heard = new Map();
const echo = [];
let echoWanted = 0;
const timers = [];

// After every call that may queue output: the control bytes, then the events.
function pump() {
  if (!session) return;
  const out = session.transmit();
  if (out.length) send('c', out);
  for (const e of JSON.parse(session.takeEvents())) if (e.type !== 'level' && e.type !== 'stats') say({ event: e });
}

function frame() {
  const mine = session.mic(new Float32Array(960));
  if (mine.length === 960 && echo.length) session.voicePacket(echo.shift());
  for (let d = session.takeDatagram(); d.length; d = session.takeDatagram()) send('d', d);
  session.playout();
  pump();
}

function start() {
  session = mod.newSession(new Uint8Array(randomBytes(32)), new Uint8Array(Buffer.from(keyHex, 'hex')), 'Web', null, null, 2);
  session.setAudio('{"mode":"always","noise_suppression":false}');
  pump();
  session.tick(Date.now());
  pump();
  timers.push(setInterval(() => (session.tick(Date.now()), pump()), 50));
  timers.push(setInterval(() => (session.ping(), pump()), 2000));
  timers.push(setInterval(frame, 20));
}

function onFrame(kind, payload) {
  if (kind === 'o') return start();
  if (kind === 'e') {
    say({ pipe_ended: payload.toString('utf8') });
    return quit();
  }
  if (!session) return;
  if (kind === 'c') {
    session.receive(payload);
    pump();
  } else if (kind === 'u') {
    session.receiveBlob(payload);
    pump();
  } else if (kind === 'd') {
    const h = Buffer.from(session.receiveDatagram(payload));
    if (h.length < 8) return;
    const sender = h.readUInt32BE(0);
    const n = (heard.get(sender) ?? 0) + 1;
    heard.set(sender, n);
    if (n <= 3) say({ voice: { sender, sequence: h.readUInt16BE(4), whispered: h[6] === 1, bytes: h.length - 7 } });
    if (echoWanted > 0) {
      echoWanted -= 1;
      echo.push(new Uint8Array(h.subarray(7)));
    }
  }
}

let buf = Buffer.alloc(0);
pipe.stdout.on('data', (chunk) => {
  buf = Buffer.concat([buf, chunk]);
  while (buf.length >= 5) {
    const n = buf.readUInt32BE(1);
    if (buf.length < 5 + n) break;
    const kind = String.fromCharCode(buf[0]);
    const payload = buf.subarray(5, 5 + n);
    buf = buf.subarray(5 + n);
    onFrame(kind, payload);
  }
});
pipe.on('exit', () => quit());

function quit() {
  for (const t of timers) clearInterval(t);
  timers.length = 0;
  if (session) {
    say({ ended: session.ended(), replaced: session.replaced(), kicked: session.kicked() });
    session.free();
    session = null;
  }
  pipe.stdin.end();
  setTimeout(() => process.exit(0), 300);
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const msg = JSON.parse(line);
  if (msg.command && session) {
    session.command(JSON.stringify(msg.command));
    pump();
  } else if (msg.echo) {
    echoWanted += msg.echo;
  } else if (msg.quit) {
    quit();
  }
});
process.stdin.on('end', quit);
