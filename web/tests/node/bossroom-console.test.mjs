import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeHost, loadBridge } from './fake-host.mjs';
import { fakeClock, memoryStorage, settle } from './fake-clock.mjs';
import { createConsole, LOG_KEEP, STORE_SERVER } from '../../src/boss/console.js';

// A managed server behind the fake host: cmd -> data, a function of the
// command, or {fail: text}. held: cmds whose replies the test delivers itself.
function scriptedServer() {
  const server = {
    status: { name: 'Alpha', uptime_s: 100, users: 1 },
    'users.list': [],
    'channels.list': [{ id: 1, name: 'Lobby', parent: 0 }],
    'log.tail': [],
    'roles.list': { roles: [], members: [] },
    'bans.list': [],
  };
  return server;
}

async function boot({ server = scriptedServer(), calls = {}, storage = memoryStorage(), held = new Set() } = {}) {
  const heldCalls = [];
  const answer = (data) => (data && data.fail !== undefined ? { ok: true, data: { ok: false, error: 'failed', message: data.fail } } : { ok: true, data: { ok: true, data } });
  const script = {
    admin: (call) => {
      const cmd = call.command.cmd;
      if (held.has(cmd)) {
        heldCalls.push(call);
        return undefined;
      }
      const v = server[cmd];
      if (v && v.offline) return { ok: false, error: v.offline };
      return answer(typeof v === 'function' ? v(call.command, call.server) : v);
    },
    service: () => ({ ok: true, data: { installed: true, state: 'running', start_error: null } }),
    servers: () => ({ ok: true, data: [] }),
    server_retry: () => ({ ok: true, data: null }),
    boss_init: () => ({ ok: true, data: { version: '1.0', language: 'en', me: null } }),
    ...calls,
  };
  const host = fakeHost(script);
  const bridge = await loadBridge(host);
  const clock = fakeClock();
  const logs = [];
  const c = createConsole({ request: bridge.request, clock, storage, log: (l) => logs.push(l) });
  const reply = (call, data) => host.deliver({ type: 'reply', id: call.id, ok: true, data: { ok: true, data } });
  return { host, c, clock, logs, server, heldCalls, reply, storage };
}

const adminCmds = (host) => host.calls.filter((x) => x.call.cmd === 'admin').map((x) => x.call.command.cmd);

test('status polls: one failure while ok keeps the data, a second clears them', async () => {
  const { c, server, logs } = await boot();
  await c.statusPoll();
  assert.equal(c.conn.peek(), 'ok');
  server.status = { offline: 'offline' };
  await c.statusPoll();
  assert.equal(c.conn.peek(), 'ok');
  assert.equal(c.status.peek().name, 'Alpha');
  await c.statusPoll();
  assert.equal(c.conn.peek(), 'offline');
  assert.equal(c.status.peek(), null);
  assert.deepEqual(c.channels.peek(), []);
  assert.ok(logs.includes('Boss Room: status failed: offline'));
});

test('log: a restart reads from 0, the log keeps its newest lines, repeated cursors append once', async () => {
  const { c, server, host } = await boot();
  await c.statusPoll();
  let seq = 0;
  const lines = (n) => Array.from({ length: n }, () => ({ seq: ++seq, time_ms: 0, level: 'info', text: `l${seq}` }));
  const batch = lines(LOG_KEEP + 5);
  server['log.tail'] = (cmd) => batch.filter((l) => l.seq > cmd.after);
  await c.logPoll();
  assert.equal(c.log.peek().length, LOG_KEEP);
  assert.equal(c.log.peek()[0].seq, 6);
  assert.equal(c.log.peek().at(-1).seq, LOG_KEEP + 5);

  server.status = { name: 'Alpha', uptime_s: 5 };
  await c.statusPoll();
  assert.equal(c.log.peek().length, 0);
  await c.logPoll();
  const afters = host.calls.filter((x) => x.call.command?.cmd === 'log.tail').map((x) => x.call.command.after);
  assert.equal(afters.at(-1), 0);
});

test('late answers: reversed status replies keep the log, a reply for the previous server is dropped, a cursor reused appends once', async () => {
  const held = new Set();
  const { c, server, heldCalls, reply } = await boot({ held });
  await c.statusPoll();
  server['log.tail'] = [{ seq: 1, time_ms: 0, level: 'info', text: 'one' }];
  await c.logPoll();
  assert.equal(c.log.peek().length, 1);

  // Two polls in flight; the newer answers first, the older one after it.
  held.add('status');
  const first = c.statusPoll();
  const second = c.statusPoll();
  await settle();
  const [a, b] = heldCalls.splice(0);
  reply(b, { name: 'Alpha', uptime_s: 104 });
  await second;
  reply(a, { name: 'Alpha', uptime_s: 102 });
  await first;
  assert.equal(c.status.peek().uptime_s, 104);
  assert.equal(c.log.peek().length, 1, 'an old answer is no restart');

  // Two log polls with the same cursor: each line once.
  held.add('log.tail');
  const l1 = c.logPoll();
  const l2 = c.logPoll();
  await settle();
  const [x, y] = heldCalls.splice(0);
  const more = [{ seq: 2, time_ms: 0, level: 'info', text: 'two' }];
  reply(x, more);
  reply(y, more);
  await Promise.all([l1, l2]);
  assert.deepEqual(c.log.peek().map((l) => l.seq), [1, 2]);
  held.delete('log.tail');

  // A status answer for this PC arriving after the switch to a remote one.
  const old = c.statusPoll();
  await settle();
  const stale = heldCalls.splice(0)[0];
  held.delete('status');
  server.status = (cmd, target) => ({ name: target ?? 'here', uptime_s: 1 });
  await c.switchServer('10.0.0.2');
  reply(stale, { name: 'here', uptime_s: 999 });
  await old;
  assert.equal(c.status.peek().name, '10.0.0.2');
});

test('failure classification of a status poll sets state and detail', async () => {
  const cases = [
    ['no_access:  permission denied', null, 'no_access', 'permission denied', 'noAccess'],
    ['key_changed: AAAA | BBBB', '10.0.0.2', 'key_changed', 'AAAA | BBBB', 'remoteNote'],
    ['rate_limited', '10.0.0.2', 'rate_limited', '', 'remoteNote'],
    ['something odd', '10.0.0.2', 'offline', 'something odd', 'remoteNote'],
    ['something odd', null, 'loading', '', 'remoteNote'],
  ];
  for (const [text, target, state, detail, field] of cases) {
    const { c, server } = await boot();
    server.status = { offline: text };
    if (target) await c.switchServer(target);
    else await c.statusPoll();
    assert.equal(c.conn.peek(), state, text);
    assert.equal(c[field].peek(), detail, text);
  }
});

test('service control polls again after its own delays', async () => {
  const cases = [
    ['serviceAction', 'start', [300, 1000, 2000]],
    ['usePort', 33710, [500, 1500, 3000]],
    ['repairAccess', undefined, [0, 1000, 3000]],
  ];
  for (const [op, arg, delays] of cases) {
    const { c, host, clock } = await boot({ calls: { use_port: () => ({ ok: true, data: { installed: true, state: 'starting' } }), repair_access: () => ({ ok: true, data: null }) } });
    assert.equal(await c[op](arg), '');
    let elapsed = 0;
    for (const at of delays) {
      const before = adminCmds(host).filter((x) => x === 'status').length;
      clock.advance(at - elapsed);
      elapsed = at;
      await settle();
      assert.equal(adminCmds(host).filter((x) => x === 'status').length, before + 1, `${op} at ${at} ms`);
    }
  }
});

test('saved servers: a stored choice is restored only when it fits; removing the chosen one returns here', async () => {
  const saved = [{ address: '10.0.0.2', fingerprint: 'ab', name: 'Far' }];
  const serviceOff = () => ({ ok: true, data: { installed: false, state: 'not_installed', start_error: null } });
  const serviceOn = () => ({ ok: true, data: { installed: true, state: 'running', start_error: null } });
  const cases = [
    ['installed service here', serviceOn, saved, null],
    ['address gone', serviceOff, [], null],
    ['fits', serviceOff, saved, '10.0.0.2'],
  ];
  for (const [name, service, list, want] of cases) {
    const storage = memoryStorage({ [STORE_SERVER]: '10.0.0.2' });
    const { c } = await boot({ storage, calls: { service, servers: () => ({ ok: true, data: list }), boss_init: () => ({ ok: true, data: { version: '1.0', language: 'en' } }) } });
    await c.start();
    assert.equal(c.target.peek(), want, name);
    c.stop();
  }

  const storage = memoryStorage({ [STORE_SERVER]: '10.0.0.2' });
  const { c } = await boot({ storage, calls: { service: serviceOff, servers: () => ({ ok: true, data: saved }), server_remove: () => ({ ok: true, data: [] }) } });
  await c.start();
  assert.equal(c.target.peek(), '10.0.0.2');
  await c.removeServer('10.0.0.2');
  assert.equal(c.target.peek(), null);
  assert.equal(storage.getItem(STORE_SERVER), null);
  c.stop();
});

test('black box: 1234 lines come in pages of 500, 500 and 234', async () => {
  const { c, host, server } = await boot();
  const all = Array.from({ length: 1234 }, (_, i) => ({ n: i + 1, at_ms: 0, who: 'admin', action: 'server.stop', detail: {}, hash: 'h' }));
  server['blackbox.list'] = (cmd) => ({ entries: all.filter((e) => e.n > cmd.after).slice(0, 500), count: all.length });
  await c.loadBlackBox();
  const afters = host.calls.filter((x) => x.call.command?.cmd === 'blackbox.list').map((x) => x.call.command.after);
  assert.deepEqual(afters, [0, 500, 1000]);
  assert.equal(c.blackbox.peek().entries.length, 1234);
  await c.loadBlackBox();
  assert.equal(c.blackbox.peek().entries.length, 1234, 'a second read appends nothing twice');
});

test('black box: two reads in flight with the same cursor append each line once', async () => {
  const held = new Set(['blackbox.list']);
  const { c, heldCalls, reply } = await boot({ held });
  const one = c.loadBlackBox();
  const two = c.loadBlackBox();
  await settle();
  const lines = [1, 2, 3].map((n) => ({ n, at_ms: 0, who: 'admin', action: 'server.stop', detail: {}, hash: 'h' }));
  for (const call of heldCalls.splice(0)) reply(call, { entries: lines, count: 3 });
  await Promise.all([one, two]);
  assert.deepEqual(c.blackbox.peek().entries.map((e) => e.n), [1, 2, 3]);
});

test('start: why there is no tray icon, as the Boss Room process tells it', async () => {
  const cases = [
    [{ version: '1.0', language: 'en', me: null, tray: 'this desktop shows no tray icons' }, 'this desktop shows no tray icons'],
    [{ version: '1.0', language: 'en', me: null, tray: null }, ''],
    [{ version: '1.0', language: 'en', me: null }, ''],
  ];
  for (const [data, want] of cases) {
    const { c } = await boot({ calls: { boss_init: () => ({ ok: true, data }) } });
    await c.start();
    assert.equal(c.trayProblem.peek(), want, JSON.stringify(data));
    c.stop();
  }
});

test('header: a server the main window hosts is no missing service', async () => {
  const cases = [
    [{ hosted: true, installed: false, state: 'not_installed', start_error: null }, 'hosted'],
    [{ hosted: false, installed: false, state: 'not_installed', start_error: null }, 'not_installed'],
    [{ hosted: true, installed: true, state: 'stopped', start_error: null }, 'hosted'],
    [{ hosted: false, installed: true, state: 'stopped', start_error: null }, 'stopped'],
  ];
  for (const [service, want] of cases) {
    const server = scriptedServer();
    server.status = { offline: 'offline' };
    const { c } = await boot({ server, calls: { service: () => ({ ok: true, data: service }) } });
    await c.statusPoll();
    await c.statusPoll();
    assert.equal(c.conn.peek(), 'offline', JSON.stringify(service));
    assert.equal(c.headerState(), want, JSON.stringify(service));
  }
});
