// The settings dialog and the hosting panel in Debian's Chromium over a fake
// host: audio saves, key capture, the identity export and import rules, and
// hosting from the start form to the running and service views.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { serveBuilt } from '../harness/chromium.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const out = path.join(repo, 'build', 'web-test-settings');
const shots = process.env.KORVAN_SHOTS ?? '';

let browser;
let server;
let origin;

before(async () => {
  build({ out });
  ({ server, origin, browser } = await serveBuilt(out));
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Records calls and answers each: window.__answer(call) first when the test
// set one ({data} or {error}), else the script's data, else null. The
// clipboard is recorded too.
function fakeHost(script) {
  window.__calls = [];
  window.__copied = [];
  window.ipc = {
    postMessage(text) {
      const call = JSON.parse(text);
      window.__calls.push(call);
      const own = window.__answer?.(call);
      const answer = own ?? { data: Object.prototype.hasOwnProperty.call(script, call.cmd) ? script[call.cmd] : null };
      const reply = 'error' in answer ? { ok: false, error: answer.error } : { ok: true, data: answer.data };
      setTimeout(() => window.__korvan.receive({ type: 'reply', id: call.id, ...reply }), 0);
    },
  };
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => void window.__copied.push(t) }, configurable: true });
}

const audio = { mode: 'push_to_talk', input_gain: 1, output_volume: 1, threshold_db: -45, effect_sounds: false, mute_keys: [], deaf_keys: [] };
const init = (extra = {}) => ({
  version: '1.6.0',
  settings: { name: 'Ada', recent: [], audio, volumes: {}, language: 'en', host: { name: '', channels: [], port: 33700, open_router: false, hostname: '' } },
  devices: { inputs: ['USB Mic'], outputs: ['Speakers'], default_input: 'USB Mic', default_output: 'Speakers' },
  ptt_supported: true,
  host: null,
  connected: false,
  identity: { fingerprint: 'ABCD'.repeat(8), short: 'ABCDABCDAB' },
  ...extra,
});

async function open(script, { clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.addInitScript(fakeHost, { init: init(), devices: init().devices, service_server: null, ...script });
  await page.goto(origin + '/');
  await page.waitForSelector('[data-screen="connect"]');
  const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);
  const send = (event) => page.evaluate((e) => window.__korvan.receive(e), event);
  return { context, page, errors, calls, send };
}

// Effects draw on the next frame: wait for what the page shows.
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 5000 });
const disabledIs = (page, sel, want) => until(page, ([s, w]) => document.querySelector(s)?.disabled === w, [sel, want]);

const shot = async (page, name) => {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`) });
};

test('settings: each gain step saves the whole audio record; captured keys and mouse buttons are stored', async () => {
  const { context, page, calls, errors } = await open({});
  await page.click('button[title="Settings"]');
  await page.waitForSelector('[data-tab-body] input[name="gain"]');
  await shot(page, 'settings-audio');
  assert.equal((await calls('test'))[0]?.on, true, 'the level meter runs outside a call');

  // Three steps up with the keyboard: three saves, each with every key.
  await page.focus('input[name="gain"]');
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'save_audio').length === 3);
  const saves = await calls('save_audio');
  assert.deepEqual(saves.map((c) => c.audio.input_gain), [1.05, 1.1, 1.15]);
  for (const s of saves) assert.equal(Object.keys(s.audio).length, 17);
  assert.equal(saves[2].audio.mode, 'push_to_talk');

  await page.click('[data-tab="transmit"]');
  await shot(page, 'settings-transmit');
  // The back button of the mouse as the push-to-talk key.
  await page.click('[data-capture="ptt"]');
  await until(page, () => document.querySelector('[data-capture="ptt"]').textContent === 'Press a key…');
  await page.evaluate(() => document.body.dispatchEvent(new MouseEvent('mousedown', { button: 3, bubbles: true })));
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'save_audio').length === 4);
  const ptt = (await calls('save_audio'))[3].audio;
  assert.deepEqual([ptt.ptt_key, ptt.ptt_label], [5, 'Mouse 4']);
  await until(page, () => document.querySelector('[data-capture="ptt"]').textContent === 'Mouse 4');

  // Ctrl alone keeps capturing; Ctrl+M ends it with 17, 77.
  await page.click('[data-capture="mute"]');
  await until(page, () => document.querySelector('[data-capture="mute"]').classList.contains('on'));
  await page.keyboard.down('Control');
  await page.keyboard.up('Control');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.getAttribute('[data-capture="mute"]', 'class'), 'k-button k-capture on');
  assert.equal((await calls('save_audio')).length, 4);
  await page.keyboard.press('Control+KeyM');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'save_audio').length === 5);
  const mute = (await calls('save_audio'))[4].audio;
  assert.deepEqual([mute.mute_keys, mute.mute_label], [[17, 77], 'Ctrl+M']);

  // Escape while capturing cancels and leaves the dialog open; the next Escape closes it.
  await page.click('[data-capture="deaf"]');
  await until(page, () => document.querySelector('[data-capture="deaf"]').classList.contains('on'));
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('[data-capture="deaf"]').classList.contains('on'));
  assert.equal(await page.isVisible('.k-dialog'), true);
  assert.equal((await calls('save_audio')).length, 5);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.k-dialog', { state: 'detached' });
  assert.deepEqual((await calls('test')).map((c) => c.on), [true, false]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('settings: the export needs 8 characters twice; import is off while connected', async () => {
  const { context, page, calls, send, errors } = await open({ identity_export: { path: '/home/ada/korvan-identity.kid' } });
  await page.click('button[title="Settings"]');
  await page.click('[data-tab="identity"]');
  await shot(page, 'settings-identity');
  const exportButton = '[data-action="export"]';
  const cases = [
    ['1234567', '1234567', true, 'short'],
    ['12345678', '12345670', true, 'mismatch'],
    ['12345678', '12345678', false, null],
  ];
  for (const [pw, again, disabled, warning] of cases) {
    await page.fill('input[name="export-password"]', pw);
    await page.fill('input[name="export-again"]', again);
    await disabledIs(page, exportButton, disabled);
    const shown = await page.evaluate(() => [...document.querySelectorAll('[data-warn]')].filter((e) => !e.hidden).map((e) => e.dataset.warn));
    assert.deepEqual(shown, warning ? [warning] : [], `${pw}/${again}`);
  }
  await page.click(exportButton);
  await page.waitForSelector('[data-exported]');
  assert.deepEqual((await calls('identity_export')).map((c) => c.password), ['12345678']);
  assert.equal(await page.inputValue('input[name="export-password"]'), '');

  await page.setInputFiles('input[name="identity-file"]', { name: 'id.kid', mimeType: 'application/octet-stream', buffer: Buffer.from('identity') });
  await page.fill('input[name="import-password"]', 'secret');
  await disabledIs(page, '[data-action="import"]', false);
  // A session starts: every import control is disabled.
  await send({ type: 'view', server_name: 'S', current: 1, channels: [{ id: 1, name: 'Lobby', parent: 0, users: [] }], mute: false, deaf: false, my_role: 1 });
  await page.waitForFunction(() => document.querySelector('[data-action="import"]').disabled);
  for (const sel of ['[data-action="choose-identity"]', 'input[name="import-password"]', 'input[name="identity-file"]']) assert.equal(await page.isDisabled(sel), true, sel);
  assert.deepEqual(await calls('identity_import'), []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('settings: every tab draws; the problem report shows its files before sending and then the reference', async () => {
  const preview = { files: [{ name: 'report.txt', size: 1536, text: 'Korvan 1.6.0 on Linux' }, { name: 'korvan.log', size: 20, text: 'connect: this pc' }], zip_size: 900, too_large: false };
  const { context, page, calls, send, errors } = await open({ problem_preview: preview });
  await page.click('button[title="Settings"]');
  for (const tab of ['audio', 'transmit', 'sounds', 'chat', 'display', 'identity']) {
    await page.click(`[data-tab="${tab}"]`);
    await until(page, (t) => document.querySelector(`[data-tab="${t}"]`).classList.contains('on'), tab);
    assert.ok((await page.textContent('[data-tab-body]')).length > 20, tab);
    await shot(page, `settings-tab-${tab}`);
  }
  await page.click('[data-action="problem"]');
  await page.waitForSelector('[data-problem] textarea[name="note"]');
  await page.fill('textarea[name="note"]', 'abcd');
  await disabledIs(page, '[data-action="problem-go"]', true);
  await page.fill('textarea[name="note"]', 'It crackles');
  await disabledIs(page, '[data-action="problem-go"]', false);
  await page.click('[data-action="problem-go"]');
  await page.waitForSelector('details.k-file');
  await shot(page, 'problem-review');
  assert.deepEqual(await page.$$eval('details.k-file', (d) => d.map((x) => [x.querySelector('summary').textContent, x.open])), [['report.txt · 1.5 KB', true], ['korvan.log · 20 B', false]]);
  assert.deepEqual(await calls('problem_send'), [], 'nothing is sent before the user asks');
  await page.click('[data-action="problem-send"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'problem_send'));
  await send({ type: 'problem', sent: true, reference: 'KR-42' });
  await page.waitForSelector('[data-problem-outcome="pr_sent"]');
  assert.equal(await page.textContent('[data-problem-outcome]'), 'Sent. Your reference is KR-42.');
  assert.deepEqual(errors, []);
  await context.close();
});

test('credits: the update panel shows the newer version, the download step by step, and the product page button', async () => {
  const { context, page, calls, errors } = await open({
    check_update: { current: '1.6.0', latest: '1.7.0', newer: true, notes: 'Faster joins.', error: null },
    update_status: { status: { state: 'downloading', version: '1.7.0', detail: '', at: 0, done: 50, total: 200 }, pending: false, installed: true, in_call: false, settings: { auto_app: true, auto_server: false } },
  });
  await page.click('[data-action="credits"]');
  await page.waitForSelector('[data-update-bar]');
  await until(page, () => /1\.7\.0 is out/.test(document.querySelector('[data-update-head]').textContent));
  await shot(page, 'credits-update');
  assert.equal(await page.getAttribute('[data-update-bar]', 'data-update-bar'), '21');
  assert.equal(await page.textContent('[data-update-line]'), 'Downloading 1.7.0: 25%');
  assert.equal(await page.isDisabled('[data-action="update-now"]'), true, 'no second update while one downloads');
  assert.equal(await page.isChecked('[data-update-auto="auto_app"]'), true);
  await page.click('[data-update-auto="auto_server"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'update_settings'));
  assert.deepEqual((await calls('update_settings')).map((c) => [c.auto_app, c.auto_server]), [[true, true]]);
  await page.click('button:has-text("Get the new version")');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_site'));
  assert.deepEqual((await calls('open_site')).map((c) => c.page), ['tool']);
  assert.deepEqual(errors, []);
  await context.close();
});

const hostStatus = (extra = {}) => ({
  running: true, name: 'Korvan', port: 33701, lan_address: '192.168.1.20', local_address: '127.0.0.1:33701',
  fingerprint: 'F'.repeat(32), web_link: '', password: false, error: '',
  internet: { address: '', web_link: '', checking: false, suggested_port: 0, router: null, reach: null }, ...extra,
});

test('hosting: defaults for an empty name and a bad port, a taken port with its suggestion, copying and the saved password', async () => {
  const { context, page, calls, errors } = await open({});
  await page.evaluate((running) => {
    window.__answer = (call) => {
      if (call.cmd !== 'host_start') return call.cmd === 'host_password' ? { data: { ...running, port: 33701, password: true } } : null;
      if (call.host.port === 33700 && call.host.name === 'Korvan' && !window.__freed) return { error: 'port_in_use:33700:33701' };
      return { data: { ...running, name: call.host.name, port: call.host.port } };
    };
  }, hostStatus());
  await page.click('button:has-text("Host")');
  await page.waitForSelector('[data-host-view="form"]');
  await shot(page, 'host-form');
  await page.fill('input[name="name"]', '   ');
  await page.fill('input[name="port"]', 'abc');
  await page.click('[data-action="host-start"]');
  await page.waitForSelector('[data-host-error]');
  const [first] = await calls('host_start');
  assert.deepEqual([first.host.name, first.host.port], ['Korvan', 33700]);
  assert.equal(await page.textContent('[data-host-error]'), 'UDP port 33700 is already in use.');
  await shot(page, 'host-port-in-use');

  await page.click('[data-action="use-free-port"]');
  await page.waitForSelector('[data-host-view="running"]');
  assert.deepEqual((await calls('host_start')).map((c) => c.host.port), [33700, 33701]);
  assert.equal(await page.evaluate(() => document.querySelector('input[name="port"]')), null, 'the running view replaced the form');
  await shot(page, 'host-running');

  const lan = page.locator('.k-host-line', { hasText: 'On your network' });
  assert.equal(await lan.locator('code').textContent(), '192.168.1.20:33701');
  await lan.locator('button').click();
  await page.waitForFunction(() => window.__copied.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__copied), ['192.168.1.20:33701']);

  // The desktop puts the test's answer in the internet status, as its records do.
  await page.evaluate((running) => {
    const reach = { ip: '203.0.113.9', ports: [[33701, 'reachable'], [33702, 'no_answer']], error: null };
    window.__answer = (call) => (call.cmd === 'host_reach'
      ? { data: { ...running, port: 33701, internet: { ...running.internet, reach } } }
      : null);
  }, hostStatus());
  await page.click('[data-action="reach"]');
  await page.waitForSelector('text=UDP 33701: reachable');
  // Hosting here, the Boss Room opens too.
  await page.click('[data-action="boss-room"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_boss_room'));

  // From here time moves only when the test says so, frames included: an
  // installed clock alone still follows real time between the steps.
  await page.clock.install();
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await page.fill('input[name="host-password"]', 'letmein');
  await page.click('[data-action="host-password"]');
  await page.clock.runFor(100);
  const savedShown = () => page.evaluate(() => !document.querySelector('[data-host-saved]').hidden);
  assert.equal(await savedShown(), true);
  assert.deepEqual((await calls('host_password')).map((c) => [c.password, c.remember]), [['letmein', true]]);
  await page.clock.runFor(2300);
  assert.equal(await savedShown(), true, 'still there before 2.5 s');
  await page.clock.runFor(300);
  assert.equal(await savedShown(), false, 'gone after 2.5 s');
  assert.deepEqual(errors, []);
  await context.close();
});

test('hosting: the service server on this PC is shown when nothing is hosted, and joins with the saved password', async () => {
  const service = { name: 'Den', version: '1.6.0', users: 3, people: 3, port: 33700, lan_address: '192.168.1.9', local_address: '127.0.0.1:33700', web_link: 'https://192.168.1.9:33700/#k', internet_link: '', public_address: '' };
  const { context, page, calls, errors } = await open({ service_server: service });
  await page.click('button:has-text("Host")');
  await page.waitForSelector('[data-host-view="service"]');
  await shot(page, 'host-service');
  assert.match(await page.textContent('.k-host'), /1\.6\.0 runs on this PC as a system service; 3 connected/);
  await page.click('[data-action="service-join"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'connect'));
  const [call] = await calls('connect');
  assert.deepEqual([call.address, call.password, call.remember, call.use_saved], ['127.0.0.1:33700', '', false, true]);
  assert.equal(await page.isVisible('.k-host'), false, 'joining closes the panel');
  assert.deepEqual(errors, []);
  await context.close();
});

test('hosting on 33701: the party display sends app users to the LAN address with its port, the router line names the ports it opened', async () => {
  const router = { busy: false, report: { status: 'partly_opened', method: 'upnp', ports: [{ port: 33701, status: 'opened' }, { port: 33702, status: 'port_in_use' }] } };
  const host = hostStatus({ web_link: 'https://192.168.1.20:33702/#k', internet: { address: '', web_link: '', checking: false, suggested_port: 0, router } });
  const { context, page, errors } = await open({ init: init({ host }) });
  assert.match(await page.textContent('button:has-text("Server on this PC")'), /192\.168\.1\.20:33701/);
  await page.click('button:has-text("Server on this PC")');
  await page.waitForSelector('[data-host-view="running"]');
  assert.equal(await page.textContent('[data-router]'), 'Router (UPnP): only UDP 33701 open');
  await page.click('[data-action="party"]');
  await page.locator('text=connect to 192.168.1.20:33701').waitFor();
  await shot(page, 'host-party');
  assert.deepEqual(errors, []);
  await context.close();
});
