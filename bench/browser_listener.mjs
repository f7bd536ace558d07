// A browser guest's mouth-to-ear delay beside a native listener's, as people
// hear them: korvan-server on loopback as a user starts it, a korvan-cli
// talker whose microphone hears chirps, a korvan-cli listener, and the
// guest's page in Debian's headless Chromium, each on a PulseAudio device of
// a sound server of this script's own. The chirps, the native listener's
// output and Chromium's real output are recorded in one 3-channel stream,
// so every burst's delay at each listener is read on one sample clock.
// Each run goes over WebTransport or WebRTC, quiet or with busy loops on
// cores of their own. Beside the totals it prints where the guest's delay
// goes: the page's stages on its own clock, and the page's and the
// recording's clocks set side by side, how long the way from the page's
// arrival to Chromium's device takes and how much of it is Chromium's output.
// It runs on the cores taskset gave it.
//
//   node bench/browser_listener.mjs [build folder] [talks] [webtransport|webrtc|both] [quiet|busy|both]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] ?? path.join(repo, 'build', 'bench'));
const talks = Math.max(2, Number(process.argv[3] ?? 14));
const pick = (arg, all) => (arg === undefined || arg === 'both' ? all : all.filter((a) => a === arg));
const transports = pick(process.argv[4], ['webtransport', 'webrtc']);
const loads = pick(process.argv[5], ['quiet', 'busy']);
process.env.KORVAN_BUILD = build;
process.env.KORVAN_WASM_DIR ??= path.join(repo, 'build', 'wasm');

const { Watched } = await import('../web/tests/harness/korvan-server.mjs');
const { launch, chromiumMissing } = await import('../web/tests/harness/chromium.mjs');
const { serveSite, bridgePage, wasmMissing } = await import('../web/tests/harness/bridge-page.mjs');

const server = path.join(build, 'apps', 'korvan-server', 'korvan-server');
const cli = path.join(build, 'apps', 'korvan-cli', 'korvan-cli');
const tool = (name) => fs.existsSync(`/usr/bin/${name}`) || `${name} is not installed`;
const missing = chromiumMissing() || wasmMissing() || [server, cli].map((p) => !fs.existsSync(p) && `not built: ${p}`).find(Boolean)
  || ['pulseaudio', 'pactl', 'pacat', 'parec', 'taskset', 'script'].map(tool).find((t) => t !== true);
if (missing) {
  console.log(`browser_listener: skipped, ${missing}`);
  process.exit(0);
}

const RATE = 48000;
const BURSTS = 12;
const SPACING = RATE / 4; // a burst every 250 ms
const TALK = BURSTS * SPACING; // 3 s
const PAUSE = 2 * RATE; // the talker's voice activation ends each talk
const CHIRP = RATE / 50; // 20 ms, 500 Hz to 3 kHz
const ONSET_LEVEL = 0.15; // where the page's probe sees a burst begin
const FLOOR = 0.03; // a quiet 220 Hz tone under each talk: a playout gap is plain silence
const BUSY = 4;
const TARGET = { median: 25, p95: 35 };

const chirp = Float32Array.from({ length: CHIRP }, (_, i) => {
  const t = i / RATE;
  const sweep = 500 * t + ((3000 - 500) / (2 * (CHIRP / RATE))) * t * t;
  return 0.5 * Math.sin(2 * Math.PI * sweep) * Math.sin((Math.PI * i) / CHIRP) ** 2;
});

const ONSET = chirp.findIndex((v) => Math.abs(v) >= ONSET_LEVEL);

// The talker's microphone: the talks and pauses, and where each burst starts.
function script() {
  const out = new Float32Array(talks * (TALK + PAUSE) + RATE);
  const bursts = [];
  for (let k = 0; k < talks; k++) {
    const from = RATE / 2 + k * (TALK + PAUSE);
    for (let i = 0; i < TALK; i++) out[from + i] = FLOOR * Math.sin((2 * Math.PI * 220 * i) / RATE);
    for (let b = 0; b < BURSTS; b++) {
      const at = from + b * SPACING + SPACING / 4;
      for (let i = 0; i < CHIRP; i++) out[at + i] += chirp[i];
      bursts.push({ talk: k, at });
    }
  }
  return { samples: out, bursts, talkStarts: Array.from({ length: talks }, (_, k) => RATE / 2 + k * (TALK + PAUSE)) };
}

// Normalised correlation of the chirp with `x` at each start in [from, to):
// the best start and its correlation.
function find(x, from, to) {
  let energyChirp = 0;
  for (const v of chirp) energyChirp += v * v;
  let best = { at: -1, c: 0 };
  for (let s = Math.max(0, from); s < Math.min(to, x.length - CHIRP); s++) {
    let dot = 0;
    let e = 0;
    for (let i = 0; i < CHIRP; i++) {
      const v = x[s + i];
      dot += v * chirp[i];
      e += v * v;
    }
    const c = e > 0 ? dot / Math.sqrt(e * energyChirp) : 0;
    if (c > best.c) best = { at: s, c };
  }
  return best;
}

const quantile = (v, q) => {
  if (!v.length) return NaN;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round(q * (s.length - 1)))];
};
const ms = (samples) => (samples * 1000) / RATE;
const fmt = (v, sign = false) => (Number.isNaN(v) ? '?' : (sign && v >= 0 ? '+' : '') + v.toFixed(1));

// Runs of plain silence of 10 ms or more inside each talk as a listener
// played it, the talk's start and end moved by that listener's delay.
function gaps(x, talkStarts, delays) {
  const found = [];
  talkStarts.forEach((start, k) => {
    const d = delays[k];
    if (d === undefined) return;
    const from = start + d + RATE / 25;
    const to = start + TALK + d - RATE / 25;
    let run = 0;
    for (let i = from; i < Math.min(to, x.length); i++) {
      if (Math.abs(x[i]) < 1e-4) run++;
      else {
        if (run >= RATE / 100) found.push({ talk: k + 1, ms: ms(run) });
        run = 0;
      }
    }
    if (run >= RATE / 100) found.push({ talk: k + 1, ms: ms(run) });
  });
  return found;
}

// A sound server of the run's own: the recording sink "mix" with one
// channel each for the talker's microphone, the native listener and the
// guest; a sink and source for what nobody hears.
async function pulse(dir, cores) {
  const socket = path.join(dir, 'native');
  const env = { HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir, PULSE_STATE_PATH: dir, PATH: '/usr/bin:/bin' };
  const remap = (name, channel) => `module-remap-sink sink_name=${name} master=mix channels=1 channel_map=mono master_channel_map=${channel} remix=no`;
  const modules = [
    'module-null-sink sink_name=mix rate=48000 channels=3 channel_map=aux0,aux1,aux2',
    remap('talk_in', 'aux0'), remap('native_out', 'aux1'), remap('browser_out', 'aux2'),
    'module-remap-source source_name=talk_mic master=mix.monitor channels=1 channel_map=mono master_channel_map=aux0 remix=no',
    'module-null-sink sink_name=nobody rate=48000 channels=1',
    `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
  ];
  const args = ['-c', cores, 'pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes', '--use-pid-file=no',
    `--log-target=file:${dir}/log`, '-F', '/dev/null', ...modules.flatMap((m) => ['-L', m])];
  // At the voice's own rate, as most sound cards run: Chromium opens its
  // output at the server's default rate.
  fs.mkdirSync(path.join(dir, '.config', 'pulse'), { recursive: true });
  fs.writeFileSync(path.join(dir, '.config', 'pulse', 'daemon.conf'), 'default-sample-rate = 48000\nalternate-sample-rate = 48000\n');
  const child = spawn('taskset', args, { env, stdio: 'ignore' });
  for (let i = 0; i < 200 && !fs.existsSync(socket); i++) await new Promise((r) => setTimeout(r, 50));
  if (!fs.existsSync(socket)) throw new Error('pulseaudio did not start: ' + (fs.existsSync(`${dir}/log`) ? fs.readFileSync(`${dir}/log`, 'utf8') : ''));
  return { server: `unix:${socket}`, child };
}

// korvan-cli on a terminal of its own (it asks before it trusts a server).
function startCli(cores, port, name, data, env) {
  const command = `taskset -c ${cores} ${cli} 127.0.0.1:${port} --name ${name} --password pw --data-dir ${data}`;
  const child = spawn('script', ['-qfec', command, '/dev/null'], { env: { ...env, HOME: data, DISPLAY: '' }, stdio: ['pipe', 'pipe', 'pipe'] });
  let seen = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    seen += d.toString();
    for (const w of waiters.splice(0)) if (!w()) waiters.push(w);
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    waitFor: (needle, limit = 60000) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${name}: no "${needle}" in:\n${seen}`)), limit);
      const w = () => seen.includes(needle) && (clearTimeout(timer), resolve(), true);
      if (!w()) waiters.push(w);
    }),
    type: (text) => child.stdin.write(text + '\n'),
    seen: () => seen,
    async stop() {
      child.kill('SIGTERM');
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
    },
  };
}

// The cores this script may use (as taskset gave them): the first for the
// call, the last ones for the busy loops where there are enough, else the
// loops share the call's.
function cores() {
  const list = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(.+)$/m)?.[1].trim();
  const all = (list ?? `0-${os.cpus().length - 1}`).split(',').flatMap((r) => {
    const [a, b = a] = r.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
  const keep = all.length > BUSY + 1 ? all.length - BUSY : all.length;
  const call = all.slice(0, keep).join(',');
  return { call, busy: keep < all.length ? all.slice(keep).join(',') : call, count: all.length };
}

// The page's own part, on its own clock: each burst's onset where the
// decoder got its datagram and gave its frame, where the page posted it to
// the playback worklet, and where the audio graph rendered it (a tap behind
// the playback node, its context time mapped to the page's clock by
// getOutputTimestamp). Runs in the page before the bridge loads.
function probe(TH) {
  const QUIET = 2400;
  const now = () => performance.now();
  const onsets = () => {
    let quiet = QUIET;
    return (x) => {
      let at = -1;
      for (let i = 0; i < x.length; i++) {
        if (Math.abs(x[i]) >= TH) {
          if (quiet >= QUIET && at < 0) at = i;
          quiet = 0;
        } else quiet++;
      }
      return at;
    };
  };
  const log = { decoded: [], posted: [], rendered: [] };
  window.__probe = log;
  let ctx = null;
  const Base = window.AudioContext;
  window.AudioContext = class extends Base {
    constructor(options) {
      super(options);
      ctx = this;
    }
  };
  const BaseDecoder = window.AudioDecoder;
  window.AudioDecoder = class extends BaseDecoder {
    constructor(init) {
      const ins = [];
      const seen = onsets();
      super({
        ...init,
        output: (data) => {
          const t = now();
          const tin = ins.shift();
          const x = new Float32Array(data.numberOfFrames);
          data.copyTo(x, { planeIndex: 0 });
          const at = seen(x);
          if (at >= 0) log.decoded.push({ tin, t, at });
          init.output(data);
        },
      });
      this.ins = ins;
    }
    decode(chunk) {
      this.ins.push(now());
      super.decode(chunk);
    }
  };
  const posted = onsets();
  const post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function (message, ...rest) {
    if (message instanceof Float32Array && message.length === 960) {
      const at = posted(message);
      if (at >= 0) log.posted.push({ t: now(), at });
    }
    return post.call(this, message, ...rest);
  };
  const tap = URL.createObjectURL(new Blob([`
    registerProcessor('bench-tap', class extends AudioWorkletProcessor {
      constructor() { super(); this.quiet = ${QUIET}; }
      process(inputs) {
        const x = inputs[0]?.[0];
        if (!x) { this.quiet += 128; return true; }
        for (let i = 0; i < x.length; i++) {
          if (Math.abs(x[i]) >= ${TH}) {
            if (this.quiet >= ${QUIET}) this.port.postMessage({ frame: currentFrame + i, level: globalThis.ring?.level });
            this.quiet = 0;
          } else this.quiet++;
        }
        return true;
      }
    });`], { type: 'text/javascript' }));
  // Before the page's module: its ring, for the tap to read.
  const ring = URL.createObjectURL(new Blob([`
    const register = registerProcessor;
    globalThis.registerProcessor = (name, Class) => register(name, name !== 'korvan-playback' ? Class : class extends Class {
      constructor(options) { super(options); globalThis.ring = this.queue; }
    });`], { type: 'text/javascript' }));
  const addModule = AudioWorklet.prototype.addModule;
  AudioWorklet.prototype.addModule = async function (url, options) {
    await addModule.call(this, ring);
    await addModule.call(this, url, options);
    await addModule.call(this, tap);
  };
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (dest, ...rest) {
    if (this instanceof AudioWorkletNode && ctx && dest === ctx.destination) {
      const node = new AudioWorkletNode(ctx, 'bench-tap', { numberOfInputs: 1, numberOfOutputs: 0 });
      node.port.onmessage = (event) => {
        const t = now();
        const ts = ctx.getOutputTimestamp();
        // Where Chromium says the sample reaches the device, on the page's clock.
        const out = ts.performanceTime + (event.data.frame / ctx.sampleRate - ts.contextTime) * 1000;
        log.rendered.push({ t, out, level: event.data.level / 48 });
      };
      connect.call(this, node);
    }
    return connect.call(this, dest, ...rest);
  };
  Object.defineProperty(window, '__latency', {
    get: () => (ctx ? `${(ctx.baseLatency * 1000).toFixed(1)} ms a render call, ${((ctx.outputLatency || 0) * 1000).toFixed(1)} ms output latency` : '?'),
    configurable: true,
  });
}

// Each decoded onset followed to its post and its render: the first of each
// within `within` ms after the stage before it.
function stages(log, within = 300) {
  const rows = [];
  let p = 0;
  let r = 0;
  for (const d of log.decoded) {
    while (p < log.posted.length && log.posted[p].t < d.t) p++;
    if (p >= log.posted.length || log.posted[p].t - d.t > within) continue;
    const post = log.posted[p++];
    while (r < log.rendered.length && log.rendered[r].t < post.t) r++;
    if (r >= log.rendered.length || log.rendered[r].t - post.t > within) continue;
    const render = log.rendered[r++];
    rows.push({ tin: d.tin, tr: render.t, decode: d.t - d.tin, jitter: post.t - d.t, ring: render.t - post.t, own: render.t - d.tin, device: render.out - render.t, level: render.level });
  }
  return rows;
}

async function run(transport, load) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-browser-listener-'));
  const cpu = cores();
  const stops = [];
  try {
    fs.mkdirSync(path.join(work, 'pulse'));
    const sound = await pulse(path.join(work, 'pulse'), cpu.call);
    stops.push(async () => sound.child.kill('SIGTERM'));
    const env = { ...process.env, PULSE_SERVER: sound.server, NO_COLOR: '1' };
    const srv = new Watched(spawn('taskset', ['-c', cpu.call, server, '--bind', '127.0.0.1:0', '--web', '127.0.0.1:0', '--no-lan', '--no-admin',
      '--password', 'pw', '--data-dir', path.join(work, 'server')], { env: { ...env, HOME: work }, stdio: ['pipe', 'pipe', 'pipe'] }));
    stops.push(() => srv.stop());
    const quicPort = Number((await srv.waitFor(/^Korvan server .* listening on UDP /)).split(':').pop());
    const printed = await srv.waitFor(/^Browser link: /);

    // Streams follow the server's default devices: each client's are moved
    // to its own once they are there.
    const pactl = async (...args) => {
      const out = [];
      const child = spawn('pactl', args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
      child.stdout.on('data', (d) => out.push(d));
      await new Promise((resolve) => child.on('exit', resolve));
      return Buffer.concat(out).toString();
    };
    const ids = async (kind) => (await pactl('list', 'short', kind)).split('\n').filter(Boolean).map((l) => l.split('\t')[0]);
    const newStreams = async (kind, before, count = 1) => {
      for (let i = 0; i < 200; i++) {
        const fresh = (await ids(kind)).filter((id) => !before.includes(id));
        if (fresh.length >= count) return fresh;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error(`no new ${kind}`);
    };
    const moves = [];
    const clis = {};
    for (const [name, sink, source] of [['Listener', 'native_out', 'nobody.monitor'], ['Talker', 'nobody', 'talk_mic']]) {
      const before = { sinks: await ids('sink-inputs'), sources: await ids('source-outputs') };
      const c = startCli(cpu.call, quicPort, name, path.join(work, name.toLowerCase()), env);
      stops.push(() => c.stop());
      clis[name] = c;
      await c.waitFor('[y/N]');
      c.type('y');
      await c.waitFor('Logged in to');
      for (const id of await newStreams('sink-inputs', before.sinks)) moves.push(['move-sink-input', id, sink]);
      for (const id of await newStreams('source-outputs', before.sources)) moves.push(['move-source-output', id, source]);
    }
    const beforePage = await ids('sink-inputs');
    const site = await serveSite();
    stops.push(() => site.close());
    process.env.PULSE_SERVER = sound.server;
    const browser = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required',
      '--allow-loopback-in-peer-connection'], { prefix: ['taskset', '-c', cpu.call], unmuted: true });
    stops.push(() => browser.close());
    const b = await bridgePage(browser, site, { init: { content: `(${probe})(${ONSET_LEVEL})` } });
    // The guest only listens.
    await b.send('save_audio', { audio: { mode: 'push_to_talk' } });
    let link = site.link(printed);
    // Without a valid WebTransport attestation the page takes WebRTC to the IP literal.
    if (transport === 'webrtc') link = link.replace(/&t=\d+/, '&t=1');
    await b.join(link, 'Gast', 'pw');
    await b.seen('view', { current: 2, secured: true });
    // Chromium may open more than one.
    await newStreams('sink-inputs', beforePage);
    await new Promise((r) => setTimeout(r, 1000));
    for (const id of await newStreams('sink-inputs', beforePage)) moves.push(['move-sink-input', id, 'browser_out']);
    for (const move of moves) await pactl(...move);
    await b.page.waitForFunction(() => window.__events.some((e) => e.type === 'view' && e.current === 2 && e.secured && e.members >= 3),
      null, { timeout: 60000, polling: 100 });
    await new Promise((r) => setTimeout(r, 2000));

    const { samples, bursts, talkStarts } = script();
    const source = path.join(work, 'talks.f32');
    fs.writeFileSync(source, Buffer.from(samples.buffer));
    // A sample's time on this script's clock: the file's growth, watched,
    // is never earlier than the sound, and at its least lateness on time.
    const recording = path.join(work, 'mix.f32');
    let recordStart = Infinity;
    const rec = spawn('taskset', ['-c', cpu.call, 'parec', '-d', 'mix.monitor', '--rate=48000', '--channels=3', '--channel-map=aux0,aux1,aux2',
      '--format=float32le', '--raw', '--latency-msec=10', recording], { env, stdio: 'ignore' });
    const watch = setInterval(() => {
      const t = performance.now();
      const size = fs.existsSync(recording) ? fs.statSync(recording).size : 0;
      if (size) recordStart = Math.min(recordStart, t - (size / 12 / RATE) * 1000);
    }, 2);
    stops.push(async () => clearInterval(watch));
    stops.push(async () => rec.kill('SIGTERM'));
    const busy = load === 'busy'
      ? Array.from({ length: BUSY }, () => spawn('taskset', ['-c', cpu.busy, process.execPath, '-e', 'for (;;) {}'], { stdio: 'ignore' }))
      : [];
    for (const loop of busy) stops.push(async () => loop.kill('SIGKILL'));
    await new Promise((r) => setTimeout(r, 500));
    const loadAvg = os.loadavg();
    const play = spawn('taskset', ['-c', cpu.call, 'pacat', '-d', 'talk_in', '--rate=48000', '--channels=1', '--format=float32le', '--raw',
      '--latency-msec=20', source], { env, stdio: 'ignore' });
    // What PulseAudio holds of each listener's stream, a few times a run.
    const sinkNames = Object.fromEntries((await pactl('list', 'short', 'sinks')).split('\n').filter(Boolean).map((l) => l.split('\t').slice(0, 2)));
    const held = { native_out: [], browser_out: [] };
    const sampling = (async () => {
      for (let k = 0; k < talks; k++) {
        await new Promise((r) => setTimeout(r, (TALK + PAUSE) / RATE * 1000));
        clis.Listener.type('/stats');
        for (const block of (await pactl('list', 'sink-inputs')).split(/^Sink Input #/m).slice(1)) {
          const sink = sinkNames[block.match(/^\s*Sink: (\d+)/m)?.[1]];
          const buffer = Number(block.match(/Buffer Latency: (\d+) usec/)?.[1]);
          const device = Number(block.match(/Sink Latency: (\d+) usec/)?.[1]);
          if (held[sink] && !Number.isNaN(buffer)) held[sink].push((buffer + device) / 1000);
        }
      }
    })();
    await new Promise((resolve) => play.on('exit', resolve));
    await sampling;
    await new Promise((r) => setTimeout(r, 1000));
    for (const loop of busy) loop.kill('SIGKILL');
    rec.kill('SIGTERM');
    clearInterval(watch);
    await new Promise((r) => setTimeout(r, 300));
    const stats = (await b.events('stats')).at(-1);
    // The page's clock against this script's: the tightest of a few round trips.
    let pageAhead = 0;
    let trip = Infinity;
    for (let i = 0; i < 20; i++) {
      const t0 = performance.now();
      const t = await b.page.evaluate(() => performance.now());
      const t1 = performance.now();
      if (t1 - t0 < trip) [trip, pageAhead] = [t1 - t0, t - (t0 + t1) / 2];
    }

    // The three channels, on one clock.
    const raw = fs.readFileSync(recording);
    const all = new Float32Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 12) * 3);
    const channel = (c) => Float32Array.from({ length: all.length / 3 }, (_, i) => all[3 * i + c]);
    const [mic, native, guest] = [0, 1, 2].map(channel);
    // The first burst where the talker's microphone heard it; the rest follow on its clock.
    const first = find(mic, 0, mic.length - samples.length + RATE);
    const shift = first.at - bursts[0].at;
    const heard = { native: [], guest: [] };
    const perTalk = { native: [], guest: [] };
    const diffs = [];
    const talkDiffs = [];
    let micMissed = 0;
    const followed = [];
    for (const burst of bursts) {
      const at = find(mic, burst.at + shift - RATE / 50, burst.at + shift + RATE / 50);
      if (at.c < 0.9) {
        micMissed++;
        continue;
      }
      const delay = {};
      for (const [who, x] of [['native', native], ['guest', guest]]) {
        const m = find(x, at.at, at.at + SPACING - CHIRP);
        if (m.c >= 0.5) {
          delay[who] = m.at - at.at;
          heard[who].push(ms(delay[who]));
          (perTalk[who][burst.talk] ??= []).push(delay[who]);
        }
      }
      if (delay.native !== undefined && delay.guest !== undefined) {
        followed.push({ mouth: at.at, guest: delay.guest, native: delay.native });
        diffs.push(ms(delay.guest - delay.native));
        (talkDiffs[burst.talk] ??= []).push(ms(delay.guest - delay.native));
      }
    }
    const counted = bursts.length - micMissed;
    // Each burst the guest heard, followed from the talker's microphone to the
    // page and on to Chromium's device, on one clock.
    const rows = stages(await b.page.evaluate(() => window.__probe));
    const onScript = (sample) => recordStart + ms(sample + ONSET);
    const spans = [];
    for (const { mouth, guest, native } of followed) {
      const [m, g] = [onScript(mouth), onScript(mouth + guest)];
      const row = rows.findLast((r) => r.tin - pageAhead > m && r.tin - pageAhead < g);
      if (!row) continue;
      const arrival = row.tin - pageAhead;
      spans.push({ net: arrival - m, own: row.tr - row.tin, chromium: g - (row.tr - pageAhead), nativeAfter: ms(native) - (arrival - m), guestAfter: g - arrival });
    }
    const missed = { native: counted - heard.native.length, guest: counted - heard.guest.length };
    const gapsOf = (who, x) => gaps(x, talkStarts.map((s) => s + shift), perTalk[who].map((d) => (d ? quantile(d, 0.5) : undefined)));
    const gap = { native: gapsOf('native', native), guest: gapsOf('guest', guest) };
    const met = (ok) => (ok ? 'met' : 'not met');
    const dm = quantile(diffs, 0.5);
    const dp = quantile(diffs, 0.95);
    const name = transport === 'webrtc' ? 'WebRTC' : 'WebTransport';
    console.log(`\nbrowser_listener, ${name}, ${load === 'busy' ? `${BUSY} busy loops on cores ${cpu.busy}` : 'quiet'}: ${talks} talks of ${BURSTS} bursts`
      + ` (${counted} heard by the talker's microphone), at the device: the PulseAudio sinks of korvan-cli and of Chromium`);
    for (const [who, label] of [['native', 'korvan-cli listener'], ['guest', 'browser guest']]) {
      const g = gap[who];
      console.log(`  ${label.padEnd(20)} mouth to ear median ${fmt(quantile(heard[who], 0.5))} ms, 95 % ${fmt(quantile(heard[who], 0.95))} ms;`
        + ` ${missed[who]} bursts missed; ${g.length} playout gaps inside talks${g.length ? ` (${g.map((x) => `talk ${x.talk}: ${x.ms.toFixed(0)} ms`).join(', ')})` : ''}`);
    }
    console.log(`  browser − native per burst (${diffs.length} bursts both heard): median ${fmt(dm, true)} ms (target ≤ ${TARGET.median} ms, ${met(dm <= TARGET.median)}),`
      + ` 95 % ${fmt(dp, true)} ms (target ≤ ${TARGET.p95} ms, ${met(dp <= TARGET.p95)})`);
    console.log(`  per talk, median: ${Array.from({ length: talks }, (_, k) => fmt(quantile(talkDiffs[k] ?? [], 0.5), true)).join(' ')} ms`);
    console.log(`  bursts missed by the browser ${missed.guest}, by the native listener ${missed.native} (target ≤ native + 1, ${met(missed.guest <= missed.native + 1)});`
      + ` browser playout gaps inside talks ${gap.guest.length} (target 0, ${met(gap.guest.length === 0)})`);
    console.log(`  browser guest's jitter estimate at the end ${stats?.jitter_ms ?? '?'} ms, loss ${stats?.loss_pct ?? '?'} %;`
      + ` its context reports ${await b.page.evaluate(() => window.__latency ?? '?')}`);
    const med = (k) => fmt(quantile(rows.map((r) => r[k]), 0.5));
    const p95 = (k) => fmt(quantile(rows.map((r) => r[k]), 0.95));
    const part = (label, k) => `${label} ${med(k)} / ${p95(k)}`;
    console.log(`  the page's part, ${rows.length} bursts followed, median / 95 % ms: ${part('datagram to decoded', 'decode')}, ${part('decoded to posted', 'jitter')},`
      + ` ${part('posted to rendered', 'ring')}; ${part('arrival to rendered', 'own')}, the ring's level ${part('', 'level')}; rendered to device as Chromium reports it ${part('', 'device')}`);
    const sp = (k) => `${fmt(quantile(spans.map((x) => x[k]), 0.5))} / ${fmt(quantile(spans.map((x) => x[k]), 0.95))}`;
    console.log(`  on one clock (${spans.length} bursts, median / 95 % ms): microphone to the page ${sp('net')};`
      + ` the page's arrival to Chromium's device ${sp('guestAfter')}, of it Chromium's rendered to device ${sp('chromium')};`
      + ` korvan-cli's arrival to its device, if its datagram came when the page's did, ${sp('nativeAfter')}`);
    const jitters = (list) => list.length ? `${Math.min(...list)} to ${Math.max(...list)} ms` : '?';
    const nativeJitter = [...clis.Listener.seen().matchAll(/Ping: .*jitter (\d+) ms/g)].map((m) => Number(m[1]));
    const pageJitter = (await b.events('stats')).map((e) => e.jitter_ms).filter((j) => j !== undefined);
    console.log(`  jitter estimates over the run: korvan-cli ${jitters(nativeJitter)}, the page ${jitters(pageJitter)}`);
    const heldOf = (k) => `${fmt(quantile(held[k], 0.5))} ms`;
    console.log(`  PulseAudio holds (buffer + sink latency, median): korvan-cli ${heldOf('native_out')}, Chromium ${heldOf('browser_out')}`);
    // What the target leaves the page: Chromium's output beyond what
    // PulseAudio holds of korvan-cli's stream is the browser's, not the page's.
    const nativeHold = quantile(held.native_out, 0.5);
    const outputExtra = quantile(spans.map((x) => x.chromium), 0.5) - nativeHold;
    const pageExtra = spans.map((x) => x.own - (x.nativeAfter - nativeHold));
    const share = { median: TARGET.median - outputExtra, p95: TARGET.p95 - outputExtra };
    const [em, ep] = [quantile(pageExtra, 0.5), quantile(pageExtra, 0.95)];
    console.log(`  Chromium's output takes ${fmt(outputExtra)} ms more than korvan-cli's PulseAudio hold, which leaves the page ${fmt(share.median)} / ${fmt(share.p95)} ms`
      + ` (median / 95 %) above korvan-cli's own part (its arrival to its device less that hold, its datagram taken to come when the page's did, so`
      + ` Chromium's way from its socket to the page counts as the page's): the page's arrival to rendered is`
      + ` ${fmt(em, true)} ms (${met(em <= share.median)}) / ${fmt(ep, true)} ms (${met(ep <= share.p95)}) above it`);
    console.log(`  machine: ${cpu.count} cores of ${os.cpus().length}, the call on ${cpu.call}, load average ${loadAvg.map((l) => l.toFixed(1)).join(' ')} when the talks began`);
  } finally {
    for (const stop of stops.reverse()) await stop().catch(() => {});
    fs.rmSync(work, { recursive: true, force: true });
  }
}

for (const transport of transports) for (const load of loads) await run(transport, load);
