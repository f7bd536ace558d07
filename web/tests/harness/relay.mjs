// The relay's two outside parts on loopback: Debian's coturn, and a broker
// that lists every server it hears from, hands out coturn's fixed users and
// tells the server of the browsers that asked for it. The browser reaches the
// broker from the page's origin, so it answers with open CORS headers.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

export const TURNSERVER = ['/usr/bin/turnserver', '/usr/sbin/turnserver'].find((p) => fs.existsSync(p));

export function coturnMissing() {
  return TURNSERVER ? false : 'no turnserver (coturn)';
}

const freeUdpPort = () =>
  new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

// A STUN Binding request answered means coturn listens; asked again every
// 100 ms until it does.
function answersBinding(port, ms = 10000) {
  const s = dgram.createSocket('udp4');
  const request = Buffer.alloc(20);
  request.writeUInt16BE(0x0001, 0);
  request.writeUInt32BE(0x2112a442, 4);
  crypto.randomFillSync(request, 8, 12);
  return new Promise((resolve) => {
    let timer;
    const done = (ok) => {
      clearInterval(timer);
      clearTimeout(limit);
      s.close();
      resolve(ok);
    };
    const limit = setTimeout(() => done(false), ms);
    s.on('message', () => done(true));
    s.bind(0, '127.0.0.1', () => {
      const ask = () => s.send(request, port, '127.0.0.1');
      ask();
      timer = setInterval(ask, 100);
    });
  });
}

// coturn with two fixed users ("server" for korvan-server, "guest" for the
// browser), relaying between loopback addresses only.
export async function startCoturn() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-coturn-'));
  const port = await freeUdpPort();
  const minPort = 40000 + crypto.randomInt(200) * 100;
  const child = spawn(TURNSERVER, ['-n', '--no-cli', '--listening-ip=127.0.0.1', `--listening-port=${port}`,
    '--relay-ip=127.0.0.1', `--min-port=${minPort}`, `--max-port=${minPort + 99}`, '--allow-loopback-peers',
    '--realm=korvan.test', '--no-tls', '--no-dtls', '--fingerprint', '--lt-cred-mech', '--user=server:s3cret',
    '--user=guest:g3st', `--userdb=${dir}/turndb`, `--pidfile=${dir}/turn.pid`, `--log-file=${dir}/turn.log`,
    '--simple-log', '--no-stdout-log'], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const turn = {
    port,
    url: `turn:127.0.0.1:${port}?transport=udp`,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  if (!(await answersBinding(port))) {
    await turn.stop();
    throw new Error('coturn did not answer');
  }
  return turn;
}

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'POST, GET',
  'Access-Control-Allow-Headers': 'Content-Type',
};

// The list service and relay broker under `base` (give it to korvan-server as
// KORVAN_LIST_URL and to the page as its list address).
export async function startBroker(turn) {
  const state = { server: null, peers: [], requests: [] };
  const waiters = [];
  const wake = () => {
    for (const w of waiters.splice(0)) if (!w()) waiters.push(w);
  };
  const credentials = (user, pass) => ({ urls: [turn.url], username: user, credential: pass, ttl: 600 });
  const standard = {
    apply: () => ({ status: 'approved' }),
    heartbeat: () => ({ status: 'approved' }),
    withdraw: () => ({}),
    'relay/server': () => ({ turn: credentials('server', 's3cret') }),
    'relay/peers': () => ({ peers: state.peers, now: 1 }),
    'relay/join': () => ({
      key: state.server.key,
      rtc: state.server.rtc,
      turn: credentials('guest', 'g3st'),
      relay: state.server.relay,
      ticket: 'T1',
    }),
    'relay/peer': (body) => {
      state.peers.push(body.relay);
      return {};
    },
  };
  const server = http.createServer((req, res) => {
    if (req.method === 'OPTIONS') return res.writeHead(204, CORS).end();
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const name = (req.url ?? '').replace(/^\/list\/?/, '');
      let body = null;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString());
        // The server's requests are signed envelopes around their payload text.
        if (typeof body?.payload === 'string') body = JSON.parse(body.payload);
      } catch {
        // judged as no body
      }
      state.requests.push({ path: name, body });
      if (name === 'relay/server' && typeof body?.relay === 'string') {
        state.server = { key: body.key, relay: body.relay, rtc: body.rtc };
      }
      const answer = standard[name];
      res.writeHead(answer ? 200 : 404, { ...CORS, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer ? answer(body) : { error: 'no such path' }));
      wake();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}/list`,
    state,
    paths: () => state.requests.map((r) => r.path),
    // Resolves once `fn()` holds after some request, or fails after `ms`.
    until(fn, what, ms = 30000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${what}; heard ${JSON.stringify(state.requests.map((r) => r.path))}`)), ms);
        const w = () => fn() && (clearTimeout(timer), resolve(), true);
        if (!w()) waiters.push(w);
      });
    },
    close: () =>
      new Promise((r) => {
        server.close(r);
        server.closeAllConnections();
      }),
  };
}

// The server.json of a server listed privately, with the direct link that
// its guests learn after logging in through the relay.
export const relayedSettings = {
  listing: { mode: 'private', description: 'Relay test', contact: 'host@lan.party', lang: '', terms: true, terms_version: '', server_lang: '' },
  public_host: '127.0.0.1',
  direct_known: true,
};
