// A browser guest's mouth-to-ear delay beside a native listener's, on one
// call: korvan-server on loopback as a user starts it, the guest's page in
// Debian's headless Chromium, and bench-client_browser_listener with a
// talker and a native listener on sound cards that run on the steady clock.
// The page's sound is recorded at three points of its way out (below) and
// laid on the talker's sample clock by the wall clock.
//
//   node bench/browser_listener.mjs [build folder] [talks]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] ?? path.join(repo, 'build', 'bench'));
const talks = Math.max(2, Number(process.argv[3] ?? 8));
process.env.KORVAN_BUILD = build;
process.env.KORVAN_WASM_DIR ??= path.join(repo, 'build', 'wasm');

const { Watched } = await import('../web/tests/harness/korvan-server.mjs');
const { launch, chromiumMissing } = await import('../web/tests/harness/chromium.mjs');
const { serveSite, bridgePage, wasmMissing } = await import('../web/tests/harness/bridge-page.mjs');

const server = path.join(build, 'apps', 'korvan-server', 'korvan-server');
const native = path.join(build, 'bench', 'bench-client_browser_listener');
const missing = chromiumMissing() || wasmMissing() || [server, native].map((p) => !fs.existsSync(p) && `not built: ${p}`).find(Boolean);
if (missing) {
  console.log(`browser_listener: skipped, ${missing}`);
  process.exit(0);
}

// Records the frames the page hands to its playback worklet, the worklet's
// output beside the destination, and the context's output timestamps: which
// context time reaches the device at which moment, and its latencies.
function recorder() {
  const Base = window.AudioContext;
  const tap = `registerProcessor('bench-tap', class extends AudioWorkletProcessor {
    process(inputs) {
      const x = inputs[0] && inputs[0][0];
      if (x) this.port.postMessage({ t: currentTime, x: x.slice() });
      return true;
    }
  });`;
  window.__rec = { blocks: [], stamps: [], handed: [] };
  const post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function (message, transfer) {
    if (message instanceof Float32Array && message.length === 960) window.__rec.handed.push({ w: performance.now(), x: message.slice() });
    return post.call(this, message, transfer);
  };
  window.AudioContext = class extends Base {
    constructor(options) {
      super(options);
      this.__tap = this.audioWorklet.addModule(URL.createObjectURL(new Blob([tap], { type: 'text/javascript' })));
      setInterval(() => {
        const s = this.getOutputTimestamp();
        if (s.performanceTime > 0) window.__rec.stamps.push({ c: s.contextTime, p: s.performanceTime, late: this.baseLatency + (this.outputLatency || 0) });
      }, 250);
    }
  };
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (target, ...rest) {
    const out = connect.call(this, target, ...rest);
    if (target === this.context.destination && this instanceof AudioWorkletNode) {
      this.context.__tap.then(() => {
        const node = new AudioWorkletNode(this.context, 'bench-tap', { numberOfInputs: 1, numberOfOutputs: 0 });
        node.port.onmessage = (e) => window.__rec.blocks.push(e.data);
        connect.call(this, node);
      });
    }
    return out;
  };
}

// What the page played, as little-endian floats from the epoch's sample 0
// (Base64): "handed" when the page gave each frame to its worklet, "graph"
// as the graph rendered it (what a MediaStreamDestination records: the
// device's time less the latencies the context reports), "device" at the
// output timestamps themselves.
function aligned([epochMs, point]) {
  const { blocks, stamps, handed } = window.__rec;
  // performance.now() is the page's monotonic clock; Date.now() the wall
  // clock the native side counts from.
  let offset = 0;
  for (let i = 0; i < 20; i++) offset += Date.now() - (performance.timeOrigin + performance.now());
  offset = offset / 20 + performance.timeOrigin;
  const near = (t) => stamps.reduce((best, s) => (Math.abs(s.c - t) < Math.abs(best.c - t) ? s : best), stamps[0]);
  const placed =
    point === 'handed'
      ? handed.map((f) => ({ ms: f.w, x: f.x }))
      : blocks.map((b) => {
          const s = near(b.t);
          return { ms: s.p + (b.t - s.c) * 1000 - (point === 'graph' ? s.late * 1000 : 0), x: b.x };
        });
  let end = 0;
  for (const b of placed) {
    b.at = Math.round((b.ms + offset - epochMs) * 48);
    end = Math.max(end, b.at + b.x.length);
  }
  const out = new Float32Array(end);
  for (const b of placed) if (b.at >= 0) out.set(b.x, b.at);
  const bytes = new Uint8Array(out.buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-browser-listener-'));
const children = [];
let site;
let browser;
try {
  const env = { ...process.env, HOME: work, XDG_DATA_HOME: path.join(work, 'xdg'), NO_COLOR: '1' };
  const srv = new Watched(spawn(server, ['--bind', '127.0.0.1:0', '--web', '127.0.0.1:0', '--no-lan', '--no-admin',
    '--password', 'pw', '--data-dir', path.join(work, 'server')], { env, stdio: ['pipe', 'pipe', 'pipe'] }));
  children.push(srv);
  const quicPort = Number((await srv.waitFor(/^Korvan server .* listening on UDP /)).split(':').pop());
  const printed = await srv.waitFor(/^Browser link: /);

  site = await serveSite();
  browser = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    '--autoplay-policy=no-user-gesture-required']);
  const b = await bridgePage(browser, site, { init: recorder });
  // The guest only listens.
  await b.send('save_audio', { audio: { mode: 'push_to_talk' } });
  await b.join(site.link(printed), 'Gast', 'pw');
  await b.seen('view', { current: 2, secured: true });

  const side = new Watched(spawn(native, [`127.0.0.1:${quicPort}`, 'pw', String(talks)], { env, stdio: ['pipe', 'pipe', 'pipe'] }));
  children.push(side);
  const epochMs = JSON.parse(await side.waitFor(/^\{"epoch_unix_ms"/, 10000)).epoch_unix_ms;
  await side.waitFor(/^\{"ready"/, 90000);
  const load = os.loadavg();
  side.send('go');
  await side.waitFor(/^\{"done"/, talks * 10000 + 30000);
  for (const point of ['graph', 'handed', 'device']) {
    const file = path.join(work, `${point}.f32`);
    fs.writeFileSync(file, Buffer.from(await b.page.evaluate(aligned, [epochMs, point]), 'base64'));
    side.send(`heard ${point} ${file}`);
  }
  const stats = (await b.events('stats')).at(-1);
  const late = await b.page.evaluate(() => window.__rec.stamps.at(-1)?.late ?? 0);
  side.child.stdin.end();
  await side.exited;
  const from = side.lines.findIndex((l) => l.startsWith('browser_listener:'));
  for (const line of side.lines.slice(from)) console.log(line);
  console.log(`  browser guest's jitter estimate at the end: ${stats?.jitter_ms ?? '?'} ms, loss ${stats?.loss_pct ?? '?'} %;`
    + ` its context reports ${(late * 1000).toFixed(1)} ms from the graph to the device`);
  console.log(`  machine: ${os.cpus().length} cores, load average ${load.map((l) => l.toFixed(1)).join(' ')} when the talks began`);
} finally {
  for (const c of children) await c.stop();
  await browser?.close();
  await site?.close();
  fs.rmSync(work, { recursive: true, force: true });
}
