import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFields, hostError, lanText, routerLine, reachLines, forwardLine, panelView } from '../../src/host/rules.js';
import en from '../../src/i18n/en.js';
import { capture, exportCheck, onStep, GAIN, audioCopy } from '../../src/settings/rules.js';

test('host start: name, channels, port and hostname as sent', () => {
  const cases = [
    [{ name: '', port: 'abc' }, { name: 'Korvan', port: 33700 }],
    [{ name: '  Den  ', port: '33701' }, { name: 'Den', port: 33701 }],
    [{ name: 'x'.repeat(70), port: '0' }, { name: 'x'.repeat(64), port: 33700 }],
    [{ name: 'a', port: '70000' }, { name: 'a', port: 33700 }],
    [{ name: 'a', port: ' 1.5' }, { name: 'a', port: 33700 }],
  ];
  for (const [form, want] of cases) {
    const got = startFields(form).host;
    assert.deepEqual({ name: got.name, port: got.port }, want, JSON.stringify(form));
  }
  const all = startFields({ name: 'S', channels: ' Games \n\n  Radio\n ', port: '', open_router: true, hostname: ' example.org ', password: 'pw', remember: false });
  assert.deepEqual(all, { host: { name: 'S', channels: ['Games', 'Radio'], port: 33700, open_router: true, hostname: 'example.org' }, password: 'pw', remember: false });
  assert.equal(startFields({}).remember, true);
});

test('host errors, LAN address, router and reachability lines', () => {
  assert.deepEqual(hostError('port_in_use:33700:33702'), { taken: 33700, free: 33702 });
  assert.deepEqual(hostError('port_in_use:33700:'), { taken: 33700, free: null });
  assert.deepEqual(hostError('bind failed'), { text: 'bind failed' });
  assert.equal(hostError(''), null);
  assert.equal(lanText('192.168.1.5', 33700), '192.168.1.5');
  assert.equal(lanText('192.168.1.5', 33701), '192.168.1.5:33701');
  assert.equal(routerLine(null), null);
  assert.equal(routerLine({ busy: true, report: null }), 'busy');
  assert.deepEqual(routerLine({ busy: false, report: { status: 'opened', method: 'nat_pmp', ports: [{ port: 33700, status: 'opened' }, { port: 33701, status: 'opened' }] } }), { key: 'router_opened', params: { method: 'NAT-PMP', ports: '33700, 33701' }, good: true });
  // Only the ports the router opened are named.
  assert.deepEqual(routerLine({ busy: false, report: { status: 'partly_opened', method: 'upnp', ports: [{ port: 33700, status: 'port_in_use' }, { port: 33701, status: 'opened' }] } }), { key: 'router_partly_opened', params: { method: 'UPnP', ports: '33701' }, good: false });
  assert.deepEqual(reachLines({ error: 'busy' }), { error: 'reach_busy' });
  assert.deepEqual(reachLines({ ip: '1.2.3.4', ports: [[33700, 'reachable'], [33701, 'no_answer']] }), {
    ports: [{ port: 33700, key: 'reach_reachable', good: true }, { port: 33701, key: 'reach_no_answer', good: false }],
    forward: [33701],
  });
  // Without a LAN address the line still reads as a sentence.
  const forwards = [
    [[], '192.168.1.5', null],
    [[33701], '192.168.1.5', 'Forward UDP 33701 in your router to 192.168.1.5.'],
    [[33700, 33701], null, 'Forward UDP 33700, 33701 in your router to this PC (its address in your network is not known yet).'],
    [[33701], '', 'Forward UDP 33701 in your router to this PC (its address in your network is not known yet).'],
  ];
  for (const [forward, lan, want] of forwards) {
    const f = forwardLine(forward, lan);
    const text = f && en[f.key].replace(/\{(\w+)\}/g, (_, k) => f.params[k]);
    assert.equal(text, want, JSON.stringify([forward, lan]));
  }
  const views = [
    [undefined, null, 'waiting'],
    [undefined, { running: true }, 'running'],
    [{ name: 'S' }, { running: false }, 'service'],
    [{ name: 'S' }, { running: true }, 'running'],
    [null, null, 'form'],
  ];
  for (const [service, host, want] of views) assert.equal(panelView(service, host), want, JSON.stringify([service, host]));
});

test('key capture: mouse buttons and keys for single keys, combinations only from keys', () => {
  const key = (code, mods = {}) => ({ type: 'keydown', code, key: code, ctrlKey: false, shiftKey: false, altKey: false, ...mods });
  const cases = [
    ['ptt', { type: 'mousedown', button: 3 }, { ptt_key: 5, ptt_label: 'Mouse 4' }],
    ['whisper', { type: 'mousedown', button: 1 }, { whisper_key: 4, whisper_label: 'Mouse 3' }],
    ['ptt', { type: 'mousedown', button: 0 }, null],
    ['ptt', key('KeyT'), { ptt_key: 84, ptt_label: 'T' }],
    ['ptt', key('Unidentified'), null],
    ['ptt', { ...key('Escape'), key: 'Escape' }, 'cancel'],
    ['mute', key('ControlLeft', { ctrlKey: true }), null],
    ['mute', key('KeyM', { ctrlKey: true }), { mute_keys: [17, 77], mute_label: 'Ctrl+M' }],
    ['deaf', { type: 'mousedown', button: 3 }, null],
    ['deaf', key('Escape'), 'cancel'],
  ];
  for (const [what, event, want] of cases) assert.deepEqual(capture(what, event), want, `${what} ${JSON.stringify(event)}`);
});

test('export password: 8 characters and the same twice', () => {
  const cases = [
    ['', '', { short: false, mismatch: false, ready: false }],
    ['1234567', '1234567', { short: true, mismatch: false, ready: false }],
    ['12345678', '12345679', { short: false, mismatch: true, ready: false }],
    ['12345678', '', { short: false, mismatch: false, ready: false }],
    ['12345678', '12345678', { short: false, mismatch: false, ready: true }],
  ];
  for (const [p, a, want] of cases) assert.deepEqual(exportCheck(p, a), want, `${p}/${a}`);
});

test('sliders land on their steps; the audio copy fills every key', () => {
  assert.equal(onStep('1.23', GAIN), 1.25);
  assert.equal(onStep('9', GAIN), 3);
  assert.equal(onStep('x', GAIN), 0.5);
  const a = audioCopy({ mode: 'x', mute_keys: [17, 77] });
  assert.equal(Object.keys(a).length, 17);
  assert.equal(a.mode, 'voice');
  assert.deepEqual(a.mute_keys, [17, 77]);
});
