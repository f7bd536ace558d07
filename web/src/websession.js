// The page's side of the module's C exports: bytes, texts and float arrays
// are copied in and out, "none" is an absent number, and a failed call
// throws an Error with the module's text.

const enc = new TextEncoder();
const dec = new TextDecoder();

// Instantiates from the module's bytes (not streaming), so any content type works.
export async function loadWebSession(factory, wasmBytes) {
  const m = await factory({ wasmBinary: wasmBytes });
  return new WebModule(m);
}

// The page build puts the module's hashed file names here (beside this
// module); null in a build without the WebAssembly module.
const BUILT = /* korvan_web_bg */ null;

export const moduleBuilt = BUILT !== null;

// The page's module: its loader imported, its bytes fetched whole.
export async function loadPageModule() {
  if (!BUILT) throw new Error('no WebAssembly module in this build');
  const factory = (await import(new URL(BUILT.loader, import.meta.url).href)).default;
  const res = await fetch(new URL(BUILT.wasm, import.meta.url));
  if (!res.ok) throw new Error(`${BUILT.wasm}: ${res.status}`);
  return loadWebSession(factory, new Uint8Array(await res.arrayBuffer()));
}

class WebModule {
  constructor(m) {
    this.m = m;
  }

  // Copies `data` (Uint8Array, Float32Array or string) into the module for the call `fn`.
  withBuffers(items, fn) {
    const m = this.m;
    const ptrs = [];
    try {
      const args = [];
      for (const item of items) {
        if (item === null || item === undefined) {
          args.push(0, 0);
          continue;
        }
        const bytes =
          typeof item === 'string' ? enc.encode(item) : new Uint8Array(item.buffer, item.byteOffset, item.byteLength);
        const p = bytes.length ? m._malloc(bytes.length) : 0;
        if (bytes.length) m.HEAPU8.set(bytes, p);
        ptrs.push(p);
        args.push(p, item instanceof Float32Array ? item.length : bytes.length);
      }
      return fn(...args);
    } finally {
      for (const p of ptrs) if (p) m._free(p);
    }
  }

  out(handle) {
    const m = this.m;
    const p = m._websession_out(handle);
    const n = m._websession_out_len(handle);
    return m.HEAPU8.slice(p, p + n);
  }
  text(handle) {
    return dec.decode(this.out(handle));
  }
  floats(handle) {
    const b = this.out(handle);
    return new Float32Array(b.buffer, b.byteOffset, b.byteLength / 4);
  }
  check(handle, rc) {
    if (rc < 0) throw new Error(this.text(handle));
    return rc;
  }
  moduleResult(rc, asText) {
    if (rc < 0) throw new Error(this.text(0));
    return asText ? this.text(0) : this.out(0);
  }

  newSession(secret, serverKey, name, password, invite, joinChannel) {
    const m = this.m;
    const h = this.withBuffers([secret, serverKey, name, password ?? '', invite ?? ''], (s, sn, k, kn, nm, nn, pw, pn, iv, ivn) =>
      m._websession_new(s, sn, k, kn, nm, nn, pw, pn, password == null ? 0 : 1, iv, ivn, invite == null ? 0 : 1,
        joinChannel == null ? -1 : joinChannel),
    );
    if (!h) throw new Error(this.text(0));
    return new WebSession(this, h);
  }

  exportIdentity(secret, password, salt) {
    return this.moduleResult(this.withBuffers([secret, password, salt], (...a) => this.m._websession_export_identity(...a)));
  }
  importIdentity(file, password) {
    return this.moduleResult(this.withBuffers([file, password], (...a) => this.m._websession_import_identity(...a)));
  }
  identityFingerprint(secret) {
    return this.moduleResult(this.withBuffers([secret], (...a) => this.m._websession_identity_fingerprint(...a)), true);
  }
  fingerprintOf(key) {
    return this.moduleResult(this.withBuffers([key], (...a) => this.m._websession_fingerprint_of(...a)), true);
  }
  shortFingerprintOf(key) {
    return this.moduleResult(this.withBuffers([key], (...a) => this.m._websession_short_fingerprint_of(...a)), true);
  }
  // JSON text: {"rows", "size"}, or null when the text is too long.
  qr(text) {
    return this.moduleResult(this.withBuffers([text], (...a) => this.m._websession_qr(...a)), true);
  }
  verifyWebCert(key, hash, notAfter, signature, now) {
    return (
      this.withBuffers([key, hash], (k, kn, h, hn) =>
        this.withBuffers([signature], (s, sn) => this.m._websession_verify_web_cert(k, kn, h, hn, notAfter, s, sn, now)),
      ) === 1
    );
  }
}

class WebSession {
  constructor(mod, handle) {
    this.mod = mod;
    this.m = mod.m;
    this.h = handle;
  }
  call(name, items = [], extra = []) {
    return this.mod.check(
      this.h,
      this.mod.withBuffers(items, (...a) => this.m[`_websession_${name}`](this.h, ...a, ...extra)),
    );
  }
  command(json) {
    this.call('command', [json]);
  }
  setAudio(json) {
    this.call('set_audio', [json]);
  }
  tick(nowMs) {
    this.mod.check(this.h, this.m._websession_tick(this.h, nowMs));
  }
  ping() {
    this.call('ping');
  }
  receive(bytes) {
    this.call('receive', [bytes]);
  }
  transmit() {
    this.call('transmit');
    return this.mod.out(this.h);
  }
  takeEvents() {
    this.call('take_events');
    return this.mod.text(this.h);
  }
  receiveBlob(bytes) {
    this.call('receive_blob', [bytes]);
  }
  sendImage(base64, random, peer) {
    this.call('send_image', [base64, random], [peer == null ? -1 : peer]);
    return this.mod.out(this.h);
  }
  mic(samples) {
    this.call('mic', [samples]);
    return this.mod.floats(this.h);
  }
  voicePacket(bytes) {
    this.call('voice_packet', [bytes]);
  }
  takeDatagram() {
    this.call('take_datagram');
    return this.mod.out(this.h);
  }
  receiveDatagram(bytes) {
    this.call('receive_datagram', [bytes]);
    return this.mod.out(this.h);
  }
  endTalk(sender) {
    this.call('end_talk', [], [sender]);
  }
  // `arrivedMs`: when the datagram reached the page (performance.now()).
  pushPcm(sender, sequence, samples, whispered, arrivedMs) {
    this.mod.check(
      this.h,
      this.mod.withBuffers([samples], (p, n) => this.m._websession_push_pcm(this.h, sender, sequence, p, n, whispered ? 1 : 0, arrivedMs)),
    );
  }
  playout() {
    this.call('playout');
    return this.mod.floats(this.h);
  }
  ended() {
    return this.call('ended') === 1;
  }
  replaced() {
    return this.call('replaced') === 1;
  }
  kicked() {
    return this.call('kicked') === 1 ? this.mod.text(this.h) : null;
  }
  fingerprint() {
    this.call('fingerprint');
    return this.mod.text(this.h);
  }
  free() {
    this.m._websession_free(this.h);
    this.h = 0;
  }
}
