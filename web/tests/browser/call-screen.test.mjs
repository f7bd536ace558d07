// The call screen in Debian's Chromium over a fake host playing a session
// view: layout, push-to-talk, menus, dragging, joining, medals and pasting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { serveBuilt } from '../harness/chromium.mjs';
import { sessionView, PEOPLE } from '../node/fake-host.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const out = path.join(repo, 'build', 'web-test-call');
const shots = path.join(repo, 'build', 'artifacts', 'web');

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

// The desktop's message channel in the page: records calls, answers init.
function pageHost({ init }) {
  window.__calls = [];
  window.ipc = {
    postMessage(text) {
      const call = JSON.parse(text);
      window.__calls.push(call);
      const data = call.cmd === 'init' ? init : null;
      setTimeout(() => window.__korvan.receive({ type: 'reply', id: call.id, ok: true, data }), 0);
    },
  };
}

const initWith = (audio = {}) => ({
  version: '1.6.0',
  settings: { name: 'Gus', recent: [], audio: { mode: 'voice', effect_sounds: false, ...audio }, volumes: {}, language: 'en', hide_chat: false },
  devices: { inputs: [], outputs: [], default_input: null, default_output: null },
  ptt_supported: true, host: null, connected: false, identity: null,
});

async function openCall({ me = PEOPLE.gus, audio, width = 1100, clock = false, permissions = [], address = null } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 700 } });
  if (permissions.length) await context.grantPermissions(permissions, { origin });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.addInitScript(pageHost, { init: initWith(audio) });
  await page.goto(origin + '/');
  await page.waitForSelector('[data-screen="connect"]');
  const send = (event) => page.evaluate((e) => window.__korvan.receive(e), event);
  if (address) {
    await page.fill('input[name="address"]', address);
    await page.click('[data-action="connect"]');
  }
  await send({ type: 'logged_in', server: 's' });
  await send(sessionView({ me }));
  await page.waitForSelector('[data-screen="main"] [data-session="1"]');
  const sent = (cmd) =>
    page.evaluate((c) => window.__calls.filter((x) => x.cmd === 'client' && x.command.cmd === c).map((x) => x.command), cmd);
  const menu = () => page.evaluate(() => [...document.querySelectorAll('.k-menu')].map((m) => [...m.querySelectorAll('.k-menu-item')].map((b) => b.textContent.replace('›', '').trim())));
  return { context, page, errors, send, sent, menu };
}

// Waits until exactly these panes show.
const showing = (page, want) =>
  page.waitForFunction((w) => ['channels', 'chat'].filter((p) => {
    const el = document.querySelector(`[data-pane="${p}"]`);
    return el && getComputedStyle(el).display !== 'none';
  }).join() === w.join(), want);

test('a narrow window shows tabs and keeps the chosen one; a wide one shows tree and chat side by side', async () => {
  const { context, page, errors } = await openCall();
  await showing(page, ['channels', 'chat']);
  assert.equal(await page.isVisible('[data-tab="chat"]'), false);
  await page.setViewportSize({ width: 720, height: 700 });
  await page.waitForSelector('[data-layout="narrow"]');
  await showing(page, ['channels']);
  await page.click('[data-tab="chat"]');
  await showing(page, ['chat']);
  await page.setViewportSize({ width: 721, height: 700 });
  await page.waitForSelector('[data-layout="wide"]');
  await showing(page, ['channels', 'chat']);
  await page.setViewportSize({ width: 500, height: 700 });
  await page.waitForSelector('[data-layout="narrow"]');
  await showing(page, ['chat']);
  await page.click('[data-tab="channels"]');
  await page.evaluate(() => {
    for (let i = 0; i < 120; i++) window.__korvan.receive({ type: 'chat', channel: 1, from: 'Pia', short: '2222222222', me: false, text: `line ${i}`, at: Date.now(), quote: null });
  });
  await page.waitForSelector('[data-unread]');
  assert.deepEqual([await page.textContent('[data-unread]'), await page.getAttribute('[data-unread]', 'aria-label')], ['99+', '120 unread']);
  await page.click('[data-tab="chat"]');
  await page.waitForSelector('[data-unread]', { state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('the push-to-talk button sends false when the pointer leaves it while pressed, once', async () => {
  const { context, page, sent } = await openCall({ audio: { mode: 'push_to_talk', ptt_key: 70, ptt_label: 'F' } });
  const box = await page.locator('[data-action="ptt"]').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y - 80);
  await page.mouse.up();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual((await sent('push_to_talk')).map((c) => c.down), [true, false, true, false]);
  await context.close();
});

test('the footer sends the opposite of the view\'s mute and deafen, and the whisper chip names its targets', async () => {
  const { context, page, send, sent } = await openCall({ me: PEOPLE.gus, audio: { whisper_key: 87, whisper_label: 'W' } });
  await page.click('[data-action="mute"]');
  await send(sessionView({ me: PEOPLE.gus, mute: true, deaf: true, whisper_channels: [2, 99], whisper_sessions: [PEOPLE.sam], whisper_ready: false }));
  await page.waitForSelector('[data-action="mute"][aria-pressed="true"]');
  await page.click('[data-action="mute"]');
  await page.click('[data-action="deafen"]');
  assert.deepEqual(await sent('set_mute'), [{ cmd: 'set_mute', on: true }, { cmd: 'set_mute', on: false }]);
  assert.deepEqual(await sent('set_deaf'), [{ cmd: 'set_deaf', on: false }]);
  assert.equal(await page.textContent('[data-whisper]'), 'Whisper to: Raid, Sam [W] · preparing keys');
  await send({ type: 'level', db: -30, sending: true, whispering: true });
  await page.waitForSelector('[data-whisper]:has-text("Whispering: Raid, Sam")');
  for (let i = 0; i < 5; i++) await send({ type: 'level', db: -30 + i, sending: true, whispering: true });
  await page.click('[data-whisper] button');
  assert.deepEqual(await sent('set_whisper'), [{ cmd: 'set_whisper', channels: [], sessions: [] }]);
  await context.close();
});

test('person menus list what my rights allow, in order, and my own has no kick or ban', async () => {
  const { context, page, menu } = await openCall({ me: PEOPLE.fay });
  const cases = [
    [PEOPLE.pia, ['Profile', 'Private chat', 'Move to', 'Role', 'Custom roles', 'Priority speaker', 'Give a medal', 'Kick…', 'Ban…']],
    [PEOPLE.fay, ['Profile', 'Custom roles', 'Priority speaker', 'Give a medal']],
  ];
  for (const [session, want] of cases) {
    await page.click(`[data-session="${session}"]`, { button: 'right' });
    await page.waitForSelector('.k-menu');
    const [items] = await menu();
    assert.deepEqual(items, want, String(session));
    await page.keyboard.press('Escape');
    await page.waitForSelector('.k-menu', { state: 'detached' });
    assert.equal(await page.evaluate((s) => document.activeElement?.dataset.session, session), String(session), 'the focus goes back to the row');
  }
  await context.close();
});

test('a touch press held still opens the menu; one that moves 11 px opens nothing', async () => {
  const { context, page, menu } = await openCall({ me: PEOPLE.fay, clock: true });
  const box = await page.locator(`[data-session="${PEOPLE.pia}"]`).boundingBox();
  const press = (dx) =>
    page.evaluate(([x, y, dx]) => {
      const row = document.querySelector('[data-session="2"]');
      const at = (type, px) => row.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerType: 'touch', pointerId: 9, clientX: px, clientY: y, isPrimary: true }));
      at('pointerdown', x);
      at('pointermove', x + dx);
    }, [box.x + 20, box.y + 5, dx]);
  for (const [dx, opens] of [[11, false], [10, true]]) {
    await press(dx);
    await page.clock.runFor(600);
    assert.equal((await menu()).length > 0, opens, `moved ${dx} px`);
    await page.evaluate(() => document.querySelector('[data-session="2"]').dispatchEvent(new PointerEvent('pointerup', { bubbles: true, pointerType: 'touch', pointerId: 9 })));
  }
  await context.close();
});

test('dragging people: a Player cannot, a Game Master moves a Player, and the own channel is no move', async () => {
  const player = await openCall({ me: PEOPLE.pia });
  assert.equal(await player.page.getAttribute(`[data-session="${PEOPLE.gus}"]`, 'draggable'), 'false');
  await player.page.dragAndDrop(`[data-session="${PEOPLE.gus}"]`, '[data-channel="2"]');
  assert.deepEqual(await player.sent('move_user'), []);
  await player.context.close();

  const { context, page, sent } = await openCall({ me: PEOPLE.gus });
  assert.equal(await page.getAttribute(`[data-session="${PEOPLE.pia}"]`, 'draggable'), 'true');
  await page.dragAndDrop(`[data-session="${PEOPLE.pia}"]`, '[data-channel="1"]');
  assert.deepEqual(await sent('move_user'), [], 'dropped on her own channel');
  await page.dragAndDrop(`[data-session="${PEOPLE.pia}"]`, '[data-channel="2"]');
  assert.deepEqual(await sent('move_user'), [{ cmd: 'move_user', session: PEOPLE.pia, channel: 2 }]);
  await context.close();
});

test('double-clicking joins another channel, not the current one, and a password channel asks first', async () => {
  const { context, page, send, sent } = await openCall({ me: PEOPLE.pia });
  await page.dblclick('[data-channel="1"]');
  assert.deepEqual(await sent('join'), [], 'the current channel');
  await page.dblclick('[data-channel="3"]');
  await page.waitForSelector('[data-form="password"]');
  assert.deepEqual(await sent('join'), [], 'the password comes first');
  await page.fill('[data-form="password"] input', 'sesame');
  // The call goes on while the password is typed.
  await send(sessionView({ me: PEOPLE.pia }));
  await page.press('[data-form="password"] input', 'Enter');
  await page.dblclick('[data-channel="2"]');
  assert.deepEqual(await sent('join'), [{ cmd: 'join', channel: 3, password: 'sesame' }, { cmd: 'join', channel: 2 }]);
  await context.close();
});

test('the give-medal dialog for someone with 24 medals says so and sends nothing', async () => {
  const { context, page, sent } = await openCall({ me: PEOPLE.gus });
  const give = async (session) => {
    await page.click(`[data-session="${session}"]`, { button: 'right' });
    await page.click('.k-menu-item:has-text("medal")');
    await page.waitForSelector('.k-dialog');
  };
  await give(PEOPLE.pia);
  assert.equal(await page.textContent('[data-medal-full]'), 'Pia already has 24 medals.');
  assert.equal(await page.isVisible('input[name="medal-title"]'), false);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.k-dialog', { state: 'detached' });
  await give(PEOPLE.sam);
  await page.fill('input[name="medal-title"]', '  MVP  ');
  await page.click('.k-dialog button[type="submit"]');
  assert.deepEqual(await sent('give_medal'), [{ cmd: 'give_medal', session: PEOPLE.sam, title: 'MVP', icon: 'trophy', event: '' }]);
  await context.close();
});

test('on the desktop, pasting text inserts it and asks for no picture; a picture alone is asked for', async () => {
  const { context, page } = await openCall({ permissions: ['clipboard-read', 'clipboard-write'] });
  await page.click('input[name="chat"]');
  await page.evaluate(() => navigator.clipboard.writeText('hello there'));
  await page.keyboard.press('Control+V');
  await page.waitForFunction(() => document.querySelector('input[name="chat"]').value === 'hello there');
  const pasteCalls = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'paste_image'));
  assert.deepEqual(await pasteCalls(), []);
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(8)], 'p.png', { type: 'image/png' }));
    document.querySelector('input[name="chat"]').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  assert.equal((await pasteCalls()).length, 1);
  await context.close();
});

test('chatting: a reply carries its quote, a link opens only through the host, and an AI elsewhere is named', async () => {
  const { context, page, send, sent, errors } = await openCall({ me: PEOPLE.gus });
  await send({ type: 'chat', channel: 1, from: 'Pia', short: '2222222222', me: false, text: 'map at https://example.org/map, ok?', at: Date.now(), quote: null });
  await page.click('[data-line="chat"] a.k-link');
  const opened = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'open_url').map((c) => c.url));
  assert.deepEqual(opened, ['https://example.org/map']);
  assert.equal(new URL(page.url()).pathname, '/', 'the page itself did not navigate');
  await page.hover('[data-line="chat"]');
  await page.click('[data-line="chat"] [data-action="reply"]');
  await page.waitForSelector('.k-replybar:has-text("Reply to Pia")');
  await page.keyboard.type('thanks @mara');
  await page.keyboard.press('Enter');
  await page.fill('input[name="chat"]', '@p');
  await page.waitForSelector('.k-mention');
  await page.keyboard.press('Tab');
  assert.equal(await page.inputValue('input[name="chat"]'), '@Pia ');
  assert.deepEqual(await sent('chat'), [{ cmd: 'chat', text: 'thanks @mara', quote: { name: 'Pia', text: 'map at https://example.org/map, ok?' } }]);
  await page.waitForSelector('[data-line="notice"]:has-text("Mara sits in Vault")');
  await page.setInputFiles('input[name="image"]', { name: 'p.png', mimeType: 'image/png', buffer: Buffer.from('89504e470d0a1a0a', 'hex') });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'client' && c.command.cmd === 'send_image'));
  assert.deepEqual(await sent('send_image'), [{ cmd: 'send_image', data: 'iVBORw0KGgo=', peer: null }]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a private chat opens from the menu, shows its peer and sends to their session', async () => {
  const { context, page, sent } = await openCall({ me: PEOPLE.gus, width: 600 });
  await page.click(`[data-session="${PEOPLE.pia}"]`, { button: 'right' });
  await page.click('.k-menu-item:has-text("Private chat")');
  await page.waitForSelector('[data-pane="chat"] .k-pane-title:has-text("Chat with Pia")');
  assert.equal(await page.getAttribute('[data-tab="chat"]', 'aria-selected'), 'true', 'the chat tab opens');
  await page.fill('input[name="chat"]', ' psst ');
  await page.press('input[name="chat"]', 'Enter');
  assert.deepEqual(await sent('private_chat'), [{ cmd: 'private_chat', session: PEOPLE.pia, text: 'psst', quote: null }]);
  assert.deepEqual(await sent('chat'), []);
  await context.close();
});

test('the kick and ban forms send the trimmed reason, and a ban its end and address flag', async () => {
  const { context, page, sent } = await openCall({ me: PEOPLE.gus });
  const open = async (entry) => {
    await page.click(`[data-session="${PEOPLE.pia}"]`, { button: 'right' });
    await page.locator('.k-menu-item', { hasText: new RegExp(`^${entry}$`) }).click();
  };
  await open('Kick…');
  await page.fill('[data-form="kick"] input[name="reason"]', '  spam  ');
  await page.click('[data-form="kick"] button[type="submit"]');
  assert.deepEqual(await sent('kick'), [{ cmd: 'kick', session: PEOPLE.pia, reason: 'spam' }]);
  await open('Ban…');
  await page.selectOption('[data-form="ban"] select[name="duration"]', '86400');
  await page.check('[data-form="ban"] input[name="by_ip"]');
  const before = await page.evaluate(() => Math.floor(Date.now() / 1000));
  await page.click('[data-form="ban"] button[type="submit"]');
  const after = await page.evaluate(() => Math.floor(Date.now() / 1000));
  const [ban] = await sent('ban');
  assert.deepEqual([ban.session, ban.reason, ban.by_ip], [PEOPLE.pia, '', true]);
  assert.ok(ban.until_unix >= before + 86400 && ban.until_unix <= after + 86400, String(ban.until_unix));
  await page.waitForSelector('[data-form="ban"]', { state: 'detached' });
  await context.close();
});

test('the header names this PC on a loopback address, and an announcement shows until its time is up', async () => {
  const { context, page, send } = await openCall({ me: PEOPLE.fay, address: '127.0.0.1:33700', clock: true });
  assert.equal(await page.textContent('[data-this-pc]'), 'this PC');
  await send({ type: 'host', running: true, lan_address: '192.168.1.5:33700', internet: { reach: { ip: '203.0.113.9' } } });
  await page.waitForSelector('[data-this-pc]:has-text("192.168.1.5:33700 · 203.0.113.9")');
  await send({ type: 'announcement', from: 'Fay', text: 'Raid in five', seconds: 40 });
  await page.waitForSelector('[data-banner]:has-text("Fay: Raid in five")');
  await page.clock.runFor(38000);
  assert.equal(await page.isVisible('[data-banner]'), true);
  await page.clock.runFor(3000);
  await page.waitForSelector('[data-banner]', { state: 'detached' });
  await context.close();
});

test('announcing and inviting from the tree header send their commands', async () => {
  const { context, page, send, sent } = await openCall({ me: PEOPLE.fay, clock: true });
  await page.click('[data-action="announce"]');
  assert.equal(await page.isDisabled('[data-action="announce-send"]'), true);
  await page.fill('textarea[name="announcement"]', '  Doors open  ');
  await page.click('[data-action="announce-send"]');
  await page.waitForSelector('.k-dialog', { state: 'detached' });
  assert.deepEqual(await sent('announce'), [{ cmd: 'announce', text: 'Doors open' }]);
  await page.click('[data-action="invite"]');
  const submit = '.k-invite button[type="submit"]';
  await page.waitForSelector(submit);
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const busyFor = async (step) => {
    await page.click(submit);
    await page.clock.runFor(50);
    assert.equal(await page.isDisabled(submit), true, 'busy after making one');
    await step();
    await page.clock.runFor(50);
    assert.equal(await page.isDisabled(submit), false);
  };
  await busyFor(() => page.clock.runFor(1500));
  await busyFor(() => send({ type: 'invite', code: 'C', link: 'https://192.168.1.5:33701/#i=C', app_link: 'korvan://x', internet_link: '', internet_app_link: '' }));
  assert.equal(await page.locator('.k-invite-link').count(), 2);
  const invites = await sent('create_invite');
  assert.equal(invites.length, 2);
  assert.deepEqual([invites[0].rank, invites[0].channel, invites[0].max_uses], [1, 0, 1]);
  await context.close();
});

test('in a browser, large pictures are drawn again on a canvas: PNG stays PNG, others become JPEG', async () => {
  const { context, page } = await openCall();
  const asset = (prefix) => '/assets/' + fs.readdirSync(path.join(out, 'assets')).find((f) => f.startsWith(prefix) && /^[a-z-]+-[0-9a-f]{8}\.js$/.test(f));
  const got = await page.evaluate(async ([canvasAt, imagesAt]) => {
    const { canvasPictures } = await import(canvasAt);
    const { prepareImage } = await import(imagesAt);
    const picture = (w, hgt, type) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = hgt;
      const g = c.getContext('2d');
      g.fillStyle = '#E9A739';
      g.fillRect(0, 0, w, hgt);
      return new Promise((resolve) => c.toBlob(resolve, type));
    };
    const results = [];
    for (const [w, hgt, type] of [[3000, 1500, 'image/png'], [1500, 3200, 'image/webp'], [800, 600, 'image/png']]) {
      const file = await picture(w, hgt, type);
      const { file: sent } = await prepareImage(file, { browser: true, codec: canvasPictures });
      const size = await canvasPictures.size(sent);
      results.push([type, sent.type, size.width, size.height, sent === file]);
    }
    return results;
  }, [asset('call-canvas-'), asset('call-images-')]);
  assert.deepEqual(got, [
    ['image/png', 'image/png', 2560, 1280, false],
    ['image/webp', 'image/jpeg', 1200, 2560, false],
    ['image/png', 'image/png', 800, 600, true],
  ]);
  await context.close();
});

test('screenshots of the call screen, wide and narrow', async () => {
  fs.mkdirSync(shots, { recursive: true });
  const { context, page, send, errors } = await openCall({ me: PEOPLE.gus, audio: { mode: 'voice', threshold_db: -40 } });
  await send({ type: 'stats', rtt_ms: 72, loss_pct: 0.4, jitter_ms: 6, saver: false });
  await send({ type: 'level', db: -20, sending: true, whispering: false });
  await send({ type: 'talking', sessions: [PEOPLE.pia], whispering: [] });
  await send({ type: 'chat', channel: 1, from: 'Pia', short: '2222222222', me: false, text: 'see https://example.org/guide. for the route', at: Date.now(), quote: null });
  await send({ type: 'chat', channel: 1, from: 'Gus', short: '1111111111', me: true, text: 'on my way', at: Date.now(), quote: { name: 'Pia', text: 'see https://example.org/guide.' } });
  await page.waitForSelector('[data-line="chat"] >> nth=1');
  await page.screenshot({ path: path.join(shots, 'call-wide.png') });
  await page.setViewportSize({ width: 420, height: 760 });
  await page.waitForSelector('[data-layout="narrow"]');
  await page.screenshot({ path: path.join(shots, 'call-narrow.png') });
  await page.click('[data-tab="chat"]');
  await showing(page, ['chat']);
  await page.screenshot({ path: path.join(shots, 'call-narrow-chat.png') });
  await page.setViewportSize({ width: 1100, height: 700 });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'arcade'));
  await page.click(`[data-session="${PEOPLE.sam}"]`);
  await page.click(`[data-session="${PEOPLE.pia}"]`, { button: 'right' });
  await page.hover('.k-menu-item:has-text("Move to")');
  await page.waitForSelector('.k-menu >> nth=1');
  await page.screenshot({ path: path.join(shots, 'call-arcade-menu.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('the ban form in the tree shows its reason placeholder whole; the transmit settings read the combinations as one line', async () => {
  const { context, page } = await openCall({ me: PEOPLE.gus });
  await page.click(`[data-session="${PEOPLE.pia}"]`, { button: 'right' });
  await page.locator('.k-menu-item', { hasText: /^Ban…$/ }).click();
  const fits = await page.$eval('[data-form="ban"] input[name="reason"]', (input) => {
    const style = getComputedStyle(input, '::placeholder');
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const inner = input.clientWidth - parseFloat(getComputedStyle(input).paddingLeft) - parseFloat(getComputedStyle(input).paddingRight);
    return [Math.ceil(ctx.measureText(input.placeholder).width), Math.floor(inner)];
  });
  assert.ok(fits[0] <= fits[1], `placeholder ${fits[0]} px in ${fits[1]} px`);
  await page.keyboard.press('Escape');
  await page.click('[data-action="settings"]');
  await page.click('[data-tab="transmit"]');
  await page.locator('.k-hint', { hasText: 'Key combinations: works in every program' }).waitFor();
  await context.close();
});
