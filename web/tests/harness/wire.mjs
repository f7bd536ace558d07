// Just enough of the client protocol for tests that stand in for the browser
// client core: control frames, a few Envelope bodies, and a login proof that
// binds the server's key as browser links do.
import crypto from 'node:crypto';

// QUIC variable-length integers (RFC 9000): the shortest form out.
export function varint(n) {
  if (n < 0x40) return Buffer.from([n]);
  if (n < 0x4000) return Buffer.from([0x40 | (n >> 8), n & 0xff]);
  const b = Buffer.alloc(4);
  b.writeUInt32BE((0x80000000 | n) >>> 0);
  return b;
}

function protoVarint(n) {
  const out = [];
  let v = BigInt(n);
  do {
    let byte = Number(v & 0x7fn);
    v >>= 7n;
    if (v) byte |= 0x80;
    out.push(byte);
  } while (v);
  return Buffer.from(out);
}

// One field: a number is a varint, anything else length-delimited.
function field(number, value) {
  if (typeof value === 'number' || typeof value === 'bigint') return Buffer.concat([protoVarint(number << 3), protoVarint(value)]);
  const bytes = Buffer.isBuffer(value) ? value : Buffer.from(value, 'utf8');
  return Buffer.concat([protoVarint((number << 3) | 2), protoVarint(bytes.length), bytes]);
}

// fields: [number, value] pairs; defaults are left out as the wire rules say.
export function message(fields) {
  return Buffer.concat(fields.filter(([, v]) => !(v === 0 || v === '' || (Buffer.isBuffer(v) && v.length === 0))).map(([n, v]) => field(n, v)));
}

export const BODY = { hello: 10, serverHello: 11, auth: 12, authResult: 13, channelTree: 20, blobHeader: 50, webCert: 78, error: 99 };

// A control frame: the length, then the Envelope.
export function frame(requestId, body, fields) {
  const env = message([[1, requestId], [body, message(fields)]]);
  return Buffer.concat([varint(env.length), env]);
}

// Reads protobuf fields: number -> list of values (bigint or Buffer).
export function fields(buf) {
  const out = new Map();
  let i = 0;
  const readVarint = () => {
    let v = 0n;
    for (let shift = 0n; ; shift += 7n) {
      const b = buf[i++];
      v |= BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  };
  while (i < buf.length) {
    const key = Number(readVarint());
    const number = key >> 3;
    let value;
    if ((key & 7) === 0) value = readVarint();
    else {
      const len = Number(readVarint());
      value = buf.subarray(i, i + len);
      i += len;
    }
    if (!out.has(number)) out.set(number, []);
    out.get(number).push(value);
  }
  return out;
}

// Splits whole frames off the front of a growing buffer.
export class FrameReader {
  constructor() {
    this.buf = Buffer.alloc(0);
  }
  push(bytes) {
    this.buf = Buffer.concat([this.buf, Buffer.from(bytes)]);
    const envelopes = [];
    for (;;) {
      if (this.buf.length === 0) break;
      const width = 1 << (this.buf[0] >> 6);
      if (this.buf.length < width) break;
      let len = this.buf[0] & 0x3f;
      for (let k = 1; k < width; k++) len = len * 256 + this.buf[k];
      if (this.buf.length < width + len) break;
      const env = fields(this.buf.subarray(width, width + len));
      this.buf = this.buf.subarray(width + len);
      const requestId = Number(env.get(1)?.[0] ?? 0n);
      const [body] = [...env.keys()].filter((k) => k >= 10);
      envelopes.push({ requestId, body, fields: body ? fields(env.get(body)[0]) : new Map() });
    }
    return envelopes;
  }
}

export const text = (f, n) => {
  const v = f.get(n)?.[0] ?? Buffer.alloc(0);
  return Buffer.isBuffer(v) ? v.toString('utf8') : String(v);
};
export const num = (f, n) => Number(f.get(n)?.[0] ?? 0n);
export const bytes = (f, n) => Buffer.from(f.get(n)?.[0] ?? Buffer.alloc(0));

// An Ed25519 identity with the raw 32-byte public key.
export function identity() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return { publicKey: Buffer.from(raw), privateKey };
}

// The browser binding: SHA-256 of the label and the server's key.
export function webBinding(serverKey) {
  return crypto.createHash('sha256').update('korvan-web-binding-v0').update(serverKey).digest();
}

// The login proof over the challenge and a 32-byte binding.
export function authProof(id, challenge, binding) {
  const len = Buffer.alloc(2);
  len.writeUInt16BE(challenge.length & 0xffff);
  const msg = Buffer.concat([Buffer.from('korvan-auth-v0'), Buffer.from([0]), len, challenge, binding]);
  return crypto.sign(null, msg, id.privateKey);
}

export const hello = (requestId) => frame(requestId, BODY.hello, [[2, 'chromium-test'], [3, '1'], [4, 'voice'], [4, 'chat']]);

export function auth(requestId, id, challenge, binding, name, password = '') {
  return frame(requestId, BODY.auth, [[1, id.publicKey], [2, authProof(id, challenge, binding)], [3, name], [4, password]]);
}

// A blob stream's header frame: no request id, channel, 16-byte id, size.
export function blobHeader(channel, size) {
  return frame(0, BODY.blobHeader, [[1, channel], [2, crypto.randomBytes(16)], [3, size]]);
}

// A voice datagram of `size` bytes: kind 0 to the channel, sequence `seq`.
export function voiceDatagram(size, seq) {
  const d = Buffer.alloc(size, 0x5a);
  d.fill(0, 0, 8);
  d.writeUInt16BE(seq & 0xffff, 6);
  return d;
}

// Whether `signature` attests a certificate hash and its not-after time
// under the server's raw 32-byte key.
export function webCertHolds(serverKey, hash, notAfter, signature) {
  if (hash.length !== 32 || signature.length !== 64) return false;
  const when = Buffer.alloc(8);
  when.writeBigUInt64BE(BigInt(notAfter));
  const msg = Buffer.concat([Buffer.from('korvan-webcert-v0'), Buffer.from([0]), hash, when]);
  const spki = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), serverKey]);
  const key = crypto.createPublicKey({ key: spki, format: 'der', type: 'spki' });
  return crypto.verify(null, msg, key, signature);
}
