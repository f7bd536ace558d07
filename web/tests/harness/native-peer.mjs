// The native test client (korvan-voice-peer from the build folder): logs in
// with the client library on a sound card in memory and says what happens
// as JSON lines; its standard input takes "talk", "image BASE64" and "hear HZ".
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BUILD, Watched } from './korvan-server.mjs';

export const PEER = path.join(BUILD, 'libs', 'client', 'korvan-voice-peer');

export function peerMissing() {
  return fs.existsSync(PEER) ? false : `not built: ${PEER}`;
}

export function startPeer(address, name, password) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-peer-'));
  const env = { ...process.env, HOME: root, XDG_DATA_HOME: path.join(root, 'xdg'), DISPLAY: '' };
  const args = [address, name, path.join(root, 'data'), ...(password === undefined ? [] : [password])];
  const peer = new Watched(spawn(PEER, args, { env, stdio: ['pipe', 'pipe', 'pipe'] }));
  // Once the speakers play `hz` (or a minute has passed): {peak_hz, rms} of their last second.
  peer.hear = async (hz) => {
    const from = peer.lines.length;
    peer.send(`hear ${hz}`);
    const line = await peer.waitFor({ test: (l) => l.startsWith('{"heard":') && peer.lines.lastIndexOf(l) >= from }, 90000);
    return JSON.parse(line).heard;
  };
  // The first JSON line, past or coming, whose `key` value passes `ok`.
  peer.seen = async (key, ok = () => true, ms = 30000) => {
    const test = (l) => l.startsWith(`{"${key}":`) && ok(JSON.parse(l)[key]);
    const line = await peer.waitFor({ test }, ms);
    return JSON.parse(line)[key];
  };
  const stop = peer.stop.bind(peer);
  peer.stop = async () => {
    peer.child.stdin.end();
    const timer = setTimeout(() => stop('SIGKILL'), 10000);
    const r = await peer.exited;
    clearTimeout(timer);
    fs.rmSync(root, { recursive: true, force: true });
    return r;
  };
  return peer;
}
