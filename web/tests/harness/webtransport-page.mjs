// The page the WebTransport and WebRTC tests open: `window.K` holds one
// session and keeps what arrives (control bytes, datagrams, blob streams) for
// the test to collect. Bytes cross into and out of the page as Base64.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const PAGE_HTML = `<!doctype html>
<meta charset="utf-8">
<title>WebTransport test page</title>
<script>
const b64 = (u8) => btoa(Array.from(u8, (c) => String.fromCharCode(c)).join(''));
const unb64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
// The blob body a sender writes: a pattern anyone can check by its digest.
function pattern(size) {
  const body = new Uint8Array(size);
  for (let i = 0; i < size; i++) body[i] = (i * 31 + 7) & 0xff;
  return body;
}
async function readAll(readable) {
  const reader = readable.getReader();
  const parts = [];
  let total = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    parts.push(value);
    total += value.length;
  }
  const all = new Uint8Array(total);
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.length; }
  return all;
}
window.K = {
  control: [], datagrams: [], blobs: [], closed: null, streamErrors: [],
  async open(port, hash) {
    try {
      this.wt = new WebTransport('https://127.0.0.1:' + port + '/', {
        serverCertificateHashes: [{ algorithm: 'sha-256', value: unb64(hash) }],
      });
      this.wt.closed.then((i) => { this.closed = { code: i.closeCode, reason: i.reason }; },
                          (e) => { this.closed = { error: String(e) }; });
      await this.wt.ready;
    } catch (e) {
      return { error: String(e) };
    }
    return this.attach();
  },
  // The page's own WebRTC transport (the same shape) to "host:port".
  async openRtc(address, hash) {
    try {
      this.wt = await window.connectWebRtc(address, unb64(hash));
      this.wt.closed.then((i) => { this.closed = { code: i.closeCode, reason: i.reason }; },
                          (e) => { this.closed = { error: String(e) }; });
    } catch (e) {
      return { error: String(e) };
    }
    return this.attach();
  },
  async attach() {
    this.readDatagrams();
    this.readBlobs();
    const bidi = await this.wt.createBidirectionalStream();
    this.writer = bidi.writable.getWriter();
    this.readControl(bidi.readable);
    return { ok: true, maxDatagram: this.wt.datagrams.maxDatagramSize };
  },
  async readControl(readable) {
    this.reader = readable.getReader();
    try {
      for (;;) {
        const { value, done } = await this.reader.read();
        if (done) break;
        this.control.push(b64(value));
      }
    } catch (e) { this.streamErrors.push(String(e)); }
  },
  async readDatagrams() {
    const reader = this.wt.datagrams.readable.getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        this.datagrams.push({ size: value.length, head: b64(value.subarray(0, 8)) });
      }
    } catch (e) {}
  },
  async readBlobs() {
    const incoming = this.wt.incomingUnidirectionalStreams.getReader();
    try {
      for (;;) {
        const { value, done } = await incoming.read();
        if (done) break;
        readAll(value).then(async (all) => {
          const width = 1 << (all[0] >> 6);
          let len = all[0] & 0x3f;
          for (let k = 1; k < width; k++) len = len * 256 + all[k];
          const body = all.subarray(width + len);
          this.blobs.push({ size: body.length, digest: hex(await crypto.subtle.digest('SHA-256', body)) });
        }, (e) => this.streamErrors.push(String(e)));
      }
    } catch (e) {}
  },
  takeControl() { const c = this.control; this.control = []; return c; },
  async send(data) { await this.writer.write(unb64(data)); },
  async datagram(data) {
    const w = this.wt.datagrams.writable.getWriter();
    await w.write(unb64(data));
    w.releaseLock();
  },
  // Sends a blob stream: the header frame, then \`size\` pattern bytes; gives their digest.
  async blob(header, size) {
    const body = pattern(size);
    const stream = await this.wt.createUnidirectionalStream();
    const w = stream.getWriter();
    await w.write(unb64(header));
    for (let at = 0; at < size; at += 65536) await w.write(body.subarray(at, Math.min(size, at + 65536)));
    await w.close();
    return hex(await crypto.subtle.digest('SHA-256', body));
  },
  async abortControl() { await this.writer.abort('test abort'); await this.reader.cancel('test abort'); },
  close(code, reason) { this.wt.close({ closeCode: code, reason }); },
};
</script>
`;

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/browser/rtc.js');

// The same page with the browser client's WebRTC transport, as files for
// `routePages`.
export function rtcPageFiles() {
  const html = PAGE_HTML + `<script type="module">
import { connectWebRtc } from '/rtc.js';
window.connectWebRtc = connectWebRtc;
</script>
`;
  return {
    '/': { type: 'text/html; charset=utf-8', body: html },
    '/rtc.js': { type: 'text/javascript; charset=utf-8', body: fs.readFileSync(source, 'utf8') },
  };
}
