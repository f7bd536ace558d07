// The built page on a plain loopback host, and pages whose bridge is the
// browser's own (no desktop behind them), driven by its calls and read by the
// events it gives (window.__events). Needs the module (make wasm).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { serve } from '../browser/server.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const WASM = path.resolve(process.env.KORVAN_WASM_DIR ?? path.join(repo, 'build', 'wasm'));

export function wasmMissing() {
  const why = fs.existsSync(path.join(WASM, 'korvan_web_bg.wasm')) ? false : `no WebAssembly build in ${WASM}`;
  if (why && process.env.KORVAN_REQUIRE_WASM) throw new Error(why);
  return why;
}

// The page built into a folder of its own and served as a web host does.
export async function serveSite() {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-web-'));
  build({ out, wasm: WASM });
  const bridgeModule = fs.readdirSync(path.join(out, 'assets')).find((n) => /^browser-bridge-[0-9a-f]+\.js$/.test(n));
  const site = await serve(out, { policy: false });
  return {
    out,
    origin: `http://127.0.0.1:${site.port}`,
    bridgeModule,
    // The page's own form of a server's browser link ("https://…/#a=…").
    link: (printed) => `http://127.0.0.1:${site.port}/#` + printed.slice(printed.indexOf('#') + 1),
    async close() {
      await site.close();
      fs.rmSync(out, { recursive: true, force: true });
    },
  };
}

// The page's list (and broker) address, for every page of `context`.
export function useListAddress(context, address) {
  return context.route('**/assets/list-address-*.js', (route) =>
    route.fulfill({ contentType: 'text/javascript; charset=utf-8', body: `export const listAddress = ${JSON.stringify(address)};` }));
}

// A page of `context` (or a browser) with the browser bridge installed;
// `storage` is put into its local storage first (key -> value, stored as
// JSON). `init` runs in the page before the bridge is loaded (an init script:
// it also sees the bridge's worklets and workers' globals only where they
// share it).
export async function bridgePage(context, site, { storage = {}, init } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (init) await page.addInitScript(init);
  await page.goto(`${site.origin}/404.html`);
  await page.evaluate(async ([name, stored]) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, JSON.stringify(v));
    const m = await import(`/assets/${name}`);
    window.__events = [];
    let id = 0;
    const send = m.install((e) => window.__events.push(e));
    window.__call = (cmd, fields = {}) => {
      send(JSON.stringify({ id: ++id, cmd, ...fields }));
      return id;
    };
  }, [site.bridgeModule, storage]);
  // The first event of `type` whose fields include `fields`.
  const seen = async (type, fields = {}, timeout = 40000) => {
    const want = { type, ...fields };
    const match = (w) => window.__events.find((e) => Object.entries(w).every(([k, v]) => e[k] === v)) ?? false;
    try {
      return await (await page.waitForFunction(match, want, { timeout, polling: 20 })).jsonValue();
    } catch (e) {
      // The events' kinds, with the replies and endings whole.
      const had = (await events()).map((x) => (x.type === 'reply' || x.type === 'ended' ? JSON.stringify(x) : x.type));
      throw new Error(`no ${JSON.stringify(want)} in ${had.join(' ')}: ${e.message}`);
    }
  };
  const events = (type) => page.evaluate((t) => window.__events.filter((e) => !t || e.type === t), type);
  // The reply to one call.
  const call = async (cmd, fields = {}) => {
    const id = await page.evaluate(([c, f]) => window.__call(c, f), [cmd, fields]);
    return seen('reply', { id });
  };
  // A call whose reply is not awaited.
  const send = (cmd, fields = {}) => page.evaluate(([c, f]) => window.__call(c, f), [cmd, fields]);
  const client = (command) => send('client', { command });
  // Connects to `link` as `name` and answers a trust question with yes.
  const join = async (link, name = 'Gast', password = '') => {
    await send('connect', { name, address: link, password });
    const first = await Promise.race([seen('trust'), seen('logged_in'), seen('ended')]);
    if (first.type === 'trust') await client({ cmd: 'trust', accept: true });
    if (first.type !== 'ended') await Promise.race([seen('logged_in'), seen('ended')]);
    const ended = (await events()).find((x) => x.type === 'ended');
    if (ended) throw new Error(`ended before logged_in: ${JSON.stringify(await events())}`);
  };
  const stored = (key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), key);
  return { page, errors, seen, events, call, send, client, join, stored };
}

// Fingerprint and relay id of a server key, as the client computes them.
export function fingerprintOf(key) {
  const digest = crypto.createHash('sha256').update(key).digest().subarray(0, 20);
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0;
  let value = 0;
  let out = '';
  for (const byte of digest) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  return out;
}
