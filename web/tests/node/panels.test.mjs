import { test } from 'node:test';
import assert from 'node:assert/strict';
import { compareVersions, sizeText, updateProgress, updateBusy, statusLine, headline, outcomeText } from '../../src/panels/format.js';
import { updateState, POLL_BUSY_MS, POLL_IDLE_MS } from '../../src/panels/update-core.js';
import { problemState } from '../../src/panels/problem-core.js';
import { cell } from '../../src/state.js';
import { fakeClock, settle } from './fake-clock.mjs';

test('version order: releases number by number, a pre-release before its release', () => {
  const cases = [
    ['1.6.0', '1.6.0-rc.1', 1],
    ['1.6.0-beta', '1.6.0', -1],
    ['1.10.0', '1.9.3', 1],
    ['1.6', '1.6.0', 0],
    ['1.x.2', '1.0.2', 0],
    ['2.0.0-a', '1.99.99', 1],
    ['', '0.0.1', -1],
  ];
  for (const [a, b, want] of cases) assert.equal(compareVersions(a, b), want, `${a} vs ${b}`);
});

test('sizes: bytes, then kilobytes and megabytes with one decimal', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [5 * 1048576 + 104858, '5.1 MB']];
  for (const [n, want] of cases) assert.equal(sizeText(n), want, String(n));
});

test('progress: the bar counts steps of six, the download by its share', () => {
  const cases = [
    [{ state: 'downloading', done: 50, total: 200 }, { index: 1, pct: 25, bar: 21 }],
    [{ state: 'downloading', done: 300, total: 200 }, { index: 1, pct: 100, bar: 33 }],
    [{ state: 'downloading', done: 5, total: 0 }, { index: 1, pct: 0, bar: 17 }],
    [{ state: 'checking' }, { index: 0, pct: 0, bar: 0 }],
    [{ state: 'installing' }, { index: 5, pct: 0, bar: 83 }],
    [{ state: 'done' }, null],
    [{ state: 'failed' }, null],
  ];
  for (const [status, want] of cases) assert.deepEqual(updateProgress(status), want, JSON.stringify(status));
});

test('status line and busy: pending, steps, percent and error states', () => {
  const time = (at) => `t${at}`;
  const cases = [
    [{ pending: true, status: { state: '' } }, null, 'upd_waitTask', false, true],
    [{ pending: true, status: { state: '' } }, false, 'upd_pending', false, true],
    [{ pending: false, status: { state: 'downloading', version: '2.0', done: 50, total: 200 } }, null, 'upd_downloadingPct', false, true],
    [{ pending: false, status: { state: 'downloading', version: '2.0', done: 0, total: 0 } }, null, 'upd_downloading', false, true],
    [{ pending: false, status: { state: 'done', version: '2.0', at: 7 } }, null, 'upd_doneAt', false, false],
    [{ pending: false, status: { state: 'bad_signature', version: '2.0' } }, null, 'upd_bad_signature', true, false],
    [{ pending: false, status: { state: 'waiting', version: '2.0' } }, null, 'upd_waiting', false, false],
    [{ pending: false, status: { state: '' } }, null, null, false, false],
  ];
  for (const [data, started, key, error, busy] of cases) {
    const line = statusLine(data, started, time);
    assert.equal(line?.key ?? null, key, JSON.stringify(data));
    if (line) assert.equal(line.error, error, key);
    assert.equal(updateBusy(data), busy, JSON.stringify(data));
  }
  assert.deepEqual(statusLine({ status: { state: 'downloading', version: '2.0', done: 50, total: 200 } }, null, time).params, { version: '2.0', pct: 25 });
  assert.deepEqual(statusLine({ status: { state: 'done', version: '2.0', at: 7 } }, null, time).params, { version: '2.0', time: 't7' });
});

test('headline: checking, offline, errors by key, newer or latest', () => {
  const cases = [
    [undefined, 'updateChecking', false, false],
    ['busy', 'updateChecking', false, false],
    [null, 'updateOffline', false, true],
    [{ error: 'unlisted', current: '1.0' }, 'updateUnlisted', false, false],
    [{ error: 'answer', current: '1.0' }, 'updateAnswer', false, true],
    [{ current: '1.0', latest: '1.1', newer: true }, 'upd_newer', true, false],
    [{ current: '1.1', latest: '1.1', newer: false }, 'upd_latest', false, false],
  ];
  for (const [result, key, newer, error] of cases) {
    const got = headline(result, '12:00');
    assert.deepEqual([got.key, got.newer, got.error], [key, newer, error], JSON.stringify(result));
  }
  assert.deepEqual(headline({ current: '1.0', latest: '1.1', newer: true }, '12:00').params, { version: '1.1', time: '12:00' });
});

// A host answering the update calls; calls are recorded.
function updateHost({ info, status }) {
  const calls = [];
  const request = async (cmd, fields) => {
    calls.push([cmd, fields]);
    if (cmd === 'update_status') return status();
    if (cmd === 'update_now') return { started: true };
    if (cmd === 'update_settings') return fields;
    throw new Error('unexpected ' + cmd);
  };
  const result = cell(null);
  const checkUpdate = async () => {
    calls.push(['check_update']);
    result.set(info);
    return info;
  };
  return { calls, request, result, checkUpdate };
}

test('update now: nothing newer sends no "update_now"; newer or no answer asks the updater', async () => {
  const cases = [
    [{ current: '1.6.0', latest: '1.6.0', newer: false }, false],
    [{ current: '1.6.0', latest: '1.6.1', newer: true }, true],
    [{ current: '1.6.0', error: 'offline' }, true],
    [null, true],
  ];
  for (const [info, asks] of cases) {
    const host = updateHost({ info, status: () => ({ pending: false, status: { state: '' }, installed: true, settings: {} }) });
    const clock = fakeClock();
    const panel = updateState({ request: host.request, clock, checkUpdate: host.checkUpdate, result: host.result });
    await panel.start();
    await panel.updateNow();
    assert.equal(host.calls.filter(([c]) => c === 'check_update').length, 2, 'update-now checks again');
    assert.equal(host.calls.some(([c]) => c === 'update_now'), asks, JSON.stringify(info));
    if (asks) assert.equal(panel.started.peek(), true);
    panel.stop();
  }
});

test('a managed server: newer from its latest and current version; auto keeps the other box', async () => {
  const asked = [];
  const adapter = {
    info: async () => ({ latest: '1.10.0', notes: '' }),
    current: () => '1.9.3',
    status: async () => ({ pending: false, status: { state: '' }, installed: true, settings: { auto_app: false, auto_server: true } }),
    now: async () => (asked.push('now'), { started: false }),
    auto: async (s) => asked.push(s),
    serverOnly: true,
  };
  const panel = updateState({ request: () => Promise.reject(new Error('no page calls')), clock: fakeClock(), adapter });
  await panel.start();
  assert.equal(panel.check.peek().newer, true);
  assert.equal(panel.check.peek().current, '1.9.3');
  await panel.setAuto('auto_app', true);
  assert.deepEqual(asked, [{ auto_app: true, auto_server: true }]);
  await panel.updateNow();
  assert.deepEqual(asked.slice(1), ['now']);
  assert.equal(panel.started.peek(), false);
  panel.stop();
});

test('status polling: every second while busy, every five otherwise, none after stop', async () => {
  let state = 'downloading';
  const host = updateHost({ info: { current: '1', latest: '1', newer: false }, status: () => ({ pending: false, status: { state, done: 1, total: 2 } }) });
  const clock = fakeClock();
  const panel = updateState({ request: host.request, clock, checkUpdate: host.checkUpdate, result: host.result });
  const loads = () => host.calls.filter(([c]) => c === 'update_status').length;
  await panel.start();
  assert.equal(loads(), 1);
  clock.advance(POLL_BUSY_MS);
  await settle();
  assert.equal(loads(), 2);
  state = 'done';
  clock.advance(POLL_BUSY_MS);
  await settle();
  assert.equal(loads(), 3);
  clock.advance(POLL_IDLE_MS - 1);
  await settle();
  assert.equal(loads(), 3);
  clock.advance(1);
  await settle();
  assert.equal(loads(), 4);
  panel.stop();
  clock.advance(POLL_IDLE_MS * 3);
  await settle();
  assert.equal(loads(), 4);
});

test('a panel given no result cell keeps the check itself; one whose screen is gone stops polling', async () => {
  const info = { current: '1.6.0', latest: '1.7.0', newer: true, notes: '' };
  const host = updateHost({ info, status: () => ({ pending: false, status: { state: '' } }) });
  const clock = fakeClock();
  let alive = true;
  const panel = updateState({ request: host.request, clock, checkUpdate: async () => info, alive: () => alive });
  await panel.start();
  assert.deepEqual(panel.check.peek(), info);
  const loads = () => host.calls.filter(([c]) => c === 'update_status').length;
  clock.advance(POLL_IDLE_MS);
  await settle();
  assert.equal(loads(), 2);
  alive = false;
  clock.advance(POLL_IDLE_MS * 3);
  await settle();
  assert.equal(loads(), 3, 'the poll already due runs, then none');
});

function problemHost({ preview, outcome }) {
  const calls = [];
  const request = async (cmd, fields) => {
    calls.push([cmd, fields]);
    if (cmd === 'problem_preview') return preview;
    throw new Error('unexpected ' + cmd);
  };
  const send = async (note, code, feedback) => {
    calls.push(['problem_send', { note, code, feedback }]);
    return outcome;
  };
  return { calls, request, send };
}

test('problem report: a note of 4 characters is neither previewed nor sent', async () => {
  for (const mode of ['problem', 'feedback']) {
    const host = problemHost({ preview: { files: [], zip_size: 1, too_large: false }, outcome: { sent: true, reference: 'R' } });
    const pr = problemState(host);
    pr.setMode(mode);
    pr.note.set('  abcd  ');
    assert.equal(pr.canAct(), false, mode);
    await pr.look();
    await pr.send();
    assert.deepEqual(host.calls, [], mode);
    pr.note.set('abcde');
    assert.equal(pr.canAct(), true, mode);
  }
});

test('problem report: a ZIP too large keeps send disabled; a fitting one sends the trimmed note and code', async () => {
  const big = problemHost({ preview: { files: [{ name: 'log.txt', size: 9, text: 'x' }], zip_size: 9e6, too_large: true }, outcome: null });
  const pr = problemState(big);
  pr.note.set('it crashed');
  await pr.look();
  assert.equal(pr.step.peek(), 'review');
  assert.equal(pr.canSend(), false);
  await pr.send();
  assert.deepEqual(big.calls.map(([c]) => c), ['problem_preview']);

  const ok = problemHost({ preview: { files: [], zip_size: 10, too_large: false }, outcome: { sent: true, reference: 'K-1' } });
  const pr2 = problemState(ok);
  pr2.note.set('  it crashed  ');
  pr2.code.set(' ABC ');
  await pr2.look();
  await pr2.send();
  assert.deepEqual(ok.calls, [['problem_preview', { note: 'it crashed', feedback: false }], ['problem_send', { note: 'it crashed', code: 'ABC', feedback: false }]]);
  assert.equal(pr2.step.peek(), 'done');
});

test('problem outcome: sent with reference, known codes by text, unknown codes refused with the message', () => {
  const known = (k) => k === 'pr_err_rate';
  const cases = [
    [{ sent: true, reference: 'R1' }, false, 'pr_sent', { ref: 'R1' }],
    [{ sent: true, reference: 'R1' }, true, 'pr_sentFeedback', { ref: 'R1' }],
    [{ sent: false, code: 'rate', message: 'slow down' }, false, 'pr_err_rate', { reason: 'slow down' }],
    [{ sent: false, code: 'brand_new', message: 'no such thing' }, false, 'pr_refused', { reason: 'no such thing' }],
  ];
  for (const [outcome, feedback, key, params] of cases) {
    const got = outcomeText(outcome, feedback, known);
    assert.deepEqual([got.key, got.params], [key, params], JSON.stringify(outcome));
  }
});
