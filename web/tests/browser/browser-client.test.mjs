// The page's own bridge in Debian's Chromium against a real korvan-server on
// loopback: the server's browser link, the trust question, the login over
// WebTransport. Needs the module (make wasm) and the server build.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, chromiumMissing } from '../harness/chromium.mjs';
import { spawn } from 'node:child_process';
import { startServer, binariesMissing, BUILD } from '../harness/korvan-server.mjs';
import { build } from '../../tools/build.mjs';
import { serve } from './server.mjs';
import { toneWav } from '../harness/tone.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const wasm = path.resolve(process.env.KORVAN_WASM_DIR ?? path.join(repo, 'build', 'wasm'));
const noWasm = fs.existsSync(path.join(wasm, 'korvan_web_bg.wasm')) ? false : `no WebAssembly build in ${wasm}`;
if (noWasm && process.env.KORVAN_REQUIRE_WASM) throw new Error(noWasm);
const CLI = path.join(BUILD, 'apps', 'korvan-cli', 'korvan-cli');
const skip = chromiumMissing() || binariesMissing() || noWasm;
const noCli = skip || (!fs.existsSync(CLI) && `not built: ${CLI}`);

let browser;
let site;
let server;
let out;
let bridgeModule;

before(async () => {
  if (skip) return;
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-web-'));
  build({ out, wasm });
  bridgeModule = fs.readdirSync(path.join(out, 'assets')).find((n) => /^browser-bridge-[0-9a-f]+\.js$/.test(n));
  site = await serve(out, { policy: false });
  browser = await launch();
  server = await startServer([]);
});

after(async () => {
  await server?.stop();
  await browser?.close();
  await site?.close();
  if (out) fs.rmSync(out, { recursive: true, force: true });
});

// A page whose bridge is the browser's own, its events kept in window.__events.
async function openBridge(where = browser) {
  const page = await where.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`http://127.0.0.1:${site.port}/404.html`);
  await page.evaluate(async (name) => {
    // Counts the WebTransport sessions the bridge opens.
    const Real = window.WebTransport;
    window.__webTransports = 0;
    window.WebTransport = class extends Real {
      constructor(...a) {
        super(...a);
        window.__webTransports++;
      }
    };
    const m = await import(`/assets/${name}`);
    window.__events = [];
    let id = 0;
    const send = m.install((e) => window.__events.push(e));
    window.__call = (cmd, fields = {}) => send(JSON.stringify({ id: ++id, cmd, ...fields }));
  }, bridgeModule);
  // The first event of `type` whose fields include `fields`.
  const seen = async (type, fields = {}) => {
    const want = { type, ...fields };
    const match = (w) => window.__events.find((e) => Object.entries(w).every(([k, v]) => e[k] === v)) ?? false;
    try {
      return await (await page.waitForFunction(match, want, { timeout: 30000, polling: 20 })).jsonValue();
    } catch (e) {
      const events = await page.evaluate(() => JSON.stringify(window.__events));
      throw new Error(`no ${JSON.stringify(want)} in ${events}: ${e.message}`);
    }
  };
  return { page, errors, seen };
}

test('the browser link gives the trust question, then logged_in over WebTransport, and the recent list keeps the link', { skip }, async () => {
  const line = await server.waitFor(/^Browser link: /);
  const link = `http://127.0.0.1:${site.port}/#` + line.slice(line.indexOf('#') + 1);
  const b = await openBridge();
  await b.page.evaluate(() => window.__call('init'));
  const init = await b.seen('reply', { id: 1 });
  assert.equal(init.ok, true, JSON.stringify(init));
  assert.match(init.data.identity.fingerprint, /^[A-Z2-7]{32}$/);

  await b.page.evaluate((address) => window.__call('connect', { name: 'Gast', address, password: '' }), link);
  const trust = await b.seen('trust');
  assert.equal(trust.address, '127.0.0.1:' + server.webPort);
  assert.match(trust.fingerprint, /^[A-Z2-7]{32}$/);
  await b.page.evaluate(() => window.__call('client', { command: { cmd: 'trust', accept: true } }));
  const loggedIn = await b.seen('logged_in');
  assert.ok(loggedIn);
  assert.equal(await b.page.evaluate(() => window.__webTransports), 1);
  const recent = await b.seen('recent');
  assert.equal(recent.recent[0].address, link);
  const phases = await b.page.evaluate(() => window.__events.filter((e) => e.type === 'phase').map((e) => e.step));
  assert.deepEqual(phases.slice(0, 3), ['resolving', 'connecting', 'logging_in']);
  assert.deepEqual(await b.page.evaluate(() => window.__events.filter((e) => e.type === 'ended')), []);

  // A second connect to the now pinned server asks nothing.
  await b.page.evaluate(() => window.__call('client', { command: { cmd: 'disconnect' } }));
  await b.seen('ended', { reason: 'disconnected' });
  await b.page.evaluate(() => (window.__events = []));
  await b.page.evaluate((address) => window.__call('connect', { name: 'Gast', address, password: '' }), link);
  await b.seen('logged_in');
  assert.equal(await b.page.evaluate(() => window.__events.some((e) => e.type === 'trust')), false);
  assert.deepEqual(b.errors, []);
  await b.page.close();
});

// korvan-cli on a terminal of its own (script gives it one), in the lobby
// with the page (a guest may not switch channels); its output can be waited for.
function startCli(port, name) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-cli-'));
  const cli = spawn('script', ['-qfec', `${CLI} 127.0.0.1:${port} --name ${name} --data-dir ${data}`, '/dev/null'], {
    env: { ...process.env, HOME: data, PULSE_SERVER: 'unix:/nonexistent/korvan-test', DISPLAY: '' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let seen = '';
  const waiters = [];
  cli.stdout.on('data', (d) => {
    seen += d.toString();
    for (const w of waiters.splice(0)) if (!w()) waiters.push(w);
  });
  const exited = new Promise((resolve) => cli.on('exit', resolve));
  return {
    waitFor: (needle) =>
      new Promise((resolve) => {
        const w = () => seen.includes(needle) && (resolve(), true);
        if (!w()) waiters.push(w);
      }),
    type: (text) => cli.stdin.write(text + '\n'),
    output: () => seen,
    async stop() {
      cli.kill('SIGTERM');
      await exited;
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

test('chat goes both ways between the page and korvan-cli', { skip: noCli }, async () => {
  const line = await server.waitFor(/^Browser link: /);
  const link = `http://127.0.0.1:${site.port}/#` + line.slice(line.indexOf('#') + 1);
  const cli = startCli(server.quicPort, 'Native');
  const b = await openBridge();
  try {
    await cli.waitFor('[y/N]');
    cli.type('y');
    await cli.waitFor('Logged in to');
    await b.page.evaluate((address) => window.__call('connect', { name: 'Gast', address, password: '' }), link);
    const trust = await Promise.race([b.seen('trust'), b.seen('logged_in')]);
    if (trust.type === 'trust') await b.page.evaluate(() => window.__call('client', { command: { cmd: 'trust', accept: true } }));
    await b.seen('logged_in');
    await b.seen('view', { current: 1, secured: true });
    await b.page.evaluate(() => window.__call('client', { command: { cmd: 'chat', text: 'hello from the page' } }));
    await cli.waitFor('[Gast] hello from the page');
    cli.type('hello from the terminal');
    const chat = await b.seen('chat', { text: 'hello from the terminal' });
    assert.equal(chat.from, 'Native');
    assert.deepEqual(b.errors, []);
  } finally {
    await b.page.close();
    await cli.stop();
  }
});

test('two tabs opened at once share one identity, and the second login ends the first as replaced', { skip }, async () => {
  const line = await server.waitFor(/^Browser link: /);
  const link = `http://127.0.0.1:${site.port}/#` + line.slice(line.indexOf('#') + 1);
  // A fresh profile, so that neither tab finds an identity made earlier.
  const own = await launch();
  try {
    const tabs = await Promise.all([openBridge(own), openBridge(own)]);
    await Promise.all(tabs.map((t) => t.page.evaluate(() => window.__call('init'))));
    const ids = await Promise.all(tabs.map((t) => t.seen('reply', { id: 1 })));
    assert.ok(ids.every((r) => r.ok), JSON.stringify(ids));
    assert.equal(ids[0].data.identity.fingerprint, ids[1].data.identity.fingerprint);

    const [first, second] = tabs;
    await first.page.evaluate((address) => window.__call('connect', { name: 'Eins', address, password: '' }), link);
    await first.seen('trust');
    await first.page.evaluate(() => window.__call('client', { command: { cmd: 'trust', accept: true } }));
    await first.seen('logged_in');
    await second.page.evaluate((address) => window.__call('connect', { name: 'Zwei', address, password: '' }), link);
    await second.seen('logged_in');
    const ended = await first.seen('ended');
    assert.deepEqual({ reason: ended.reason, error: ended.error }, { reason: 'replaced', error: false });
    for (const t of tabs) assert.deepEqual(t.errors, []);
  } finally {
    await own.close();
  }
});

test('a missing path gets the 404 page, which counts 9 to 0 and stays', { skip: chromiumMissing() || noWasm }, async () => {
  // A browser of its own: the clock is its context's, and paused it would
  // stop the timers of every later page there. Paused from the page's
  // start: an installed clock alone follows real time, and on a busy
  // machine a second passes before the first read.
  const own = await launch();
  const page = await own.newPage();
  await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  const response = await page.goto(`http://127.0.0.1:${site.port}/no/such/page?x=1`);
  assert.equal(response.status(), 404);
  assert.equal(await page.textContent('#count'), '9');
  assert.equal(await page.textContent('#base'), `http://127.0.0.1:${site.port}/#a=`);
  await page.clock.runFor(4000);
  assert.equal(await page.textContent('#count'), '5');
  await page.clock.runFor(60000);
  assert.equal(await page.textContent('#count'), '0');
  assert.equal(new URL(page.url()).pathname, '/no/such/page');
  await own.close();
});

test('with its WebTransport attestation expired a link goes over WebRTC to an IP literal, and a host name cannot', { skip }, async () => {
  const line = await server.waitFor(/^Browser link: /);
  const fragment = line.slice(line.indexOf('#') + 1).replace(/&t=\d+/, '&t=1');
  const cases = [
    ['IP literal', fragment, 'logged_in'],
    ['host name', fragment.replace('a=127.0.0.1:', 'a=localhost:'), 'ended'],
  ];
  for (const [name, f, want] of cases) {
    const b = await openBridge();
    await b.page.evaluate((address) => window.__call('connect', { name: 'Gast', address, password: '' }), `http://127.0.0.1:${site.port}/#${f}`);
    const first = await Promise.race([b.seen('trust'), b.seen('logged_in'), b.seen('ended')]);
    if (first.type === 'trust') await b.page.evaluate(() => window.__call('client', { command: { cmd: 'trust', accept: true } }));
    const got = await Promise.race([b.seen('logged_in'), b.seen('ended')]);
    assert.equal(got.type, want, `${name}: ${JSON.stringify(got)}`);
    assert.equal(await b.page.evaluate(() => window.__webTransports), 0, name);
    if (want === 'ended') assert.deepEqual({ reason: got.reason, error: got.error }, { reason: 'web_link_expired', error: true }, name);
    assert.deepEqual(b.errors, [], name);
    await b.page.close();
  }
});

const FAKE_MIC = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];

// Joins the server's lobby from a page as `name`, with audio mode "always".
async function joinWithAudio(b, link, name) {
  await b.page.evaluate(() => window.__call('save_audio', { audio: { mode: 'always' } }));
  await b.page.evaluate(([address, n]) => window.__call('connect', { name: n, address, password: '' }), [link, name]);
  await b.seen('trust');
  await b.page.evaluate(() => window.__call('client', { command: { cmd: 'trust', accept: true } }));
  await b.seen('logged_in');
  await b.seen('view', { current: 1, secured: true });
}

test('the page speaks through its fake microphone: korvan-cli hears it talking and another page plays it', { skip: noCli, timeout: 120000 }, async () => {
  // A server of its own: clients that earlier tests ended abruptly (a killed
  // korvan-cli, a closed WebRTC page) stay in the shared one's Lobby until
  // their idle timeout.
  const quiet = await startServer([]);
  const line = await quiet.waitFor(/^Browser link: /);
  const link = `http://127.0.0.1:${site.port}/#` + line.slice(line.indexOf('#') + 1);
  const wav = path.join(out, 'tone.wav');
  toneWav(wav);
  const own = await launch([...FAKE_MIC, `--use-file-for-fake-audio-capture=${wav}`]);
  const other = await launch(FAKE_MIC);
  const cli = startCli(quiet.quicPort, 'Native');
  const b = await openBridge(own);
  const listener = await openBridge(other);
  try {
    // The loudest sample the listener's page hands to its playback worklet.
    await listener.page.evaluate(() => {
      const post = MessagePort.prototype.postMessage;
      window.__peak = 0;
      MessagePort.prototype.postMessage = function (message, transfer) {
        if (message instanceof Float32Array) for (const v of message) window.__peak = Math.max(window.__peak, Math.abs(v));
        return post.call(this, message, transfer);
      };
    });
    await cli.waitFor('[y/N]');
    cli.type('y');
    await cli.waitFor('Logged in to');
    await joinWithAudio(listener, link, 'Hoerer');
    await joinWithAudio(b, link, 'Gast');
    await cli.waitFor('> Gast is talking');
    await listener.page.waitForFunction(() => window.__peak > 0.01, null, { polling: 50 });
    for (const page of [b, listener]) {
      const audioErrors = await page.page.evaluate(() => window.__events.filter((e) => e.type === 'audio_error'));
      assert.deepEqual(audioErrors, []);
      assert.deepEqual(page.errors, []);
    }
  } finally {
    await b.page.close();
    await listener.page.close();
    await cli.stop();
    await own.close();
    await other.close();
    await quiet.stop();
  }
});
