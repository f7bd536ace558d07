// The built page's own bridge in a Chromium page: its events kept in
// window.__events, calls sent through window.__call, and the first event of
// a type awaited; for the tests that drive the browser client itself.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../tools/build.mjs';
import { serve } from '../browser/server.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const WASM = path.resolve(process.env.KORVAN_WASM_DIR ?? path.join(repo, 'build', 'wasm'));

export function wasmMissing() {
  const missing = fs.existsSync(path.join(WASM, 'korvan_web_bg.wasm')) ? false : `no WebAssembly build in ${WASM}`;
  if (missing && process.env.KORVAN_REQUIRE_WASM) throw new Error(missing);
  return missing;
}

// The page built into a folder of its own and served on 127.0.0.1.
export async function servePageBuild() {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-web-'));
  build({ out, wasm: WASM });
  const bridge = fs.readdirSync(path.join(out, 'assets')).find((n) => /^browser-bridge-[0-9a-f]+\.js$/.test(n));
  const site = await serve(out, { policy: false });
  return {
    out,
    bridge,
    origin: `http://127.0.0.1:${site.port}`,
    // The page's own form of a server's browser link ("https://…/#a=…").
    link: (printed) => `http://127.0.0.1:${site.port}/#` + printed.slice(printed.indexOf('#') + 1),
    async close() {
      await site.close();
      fs.rmSync(out, { recursive: true, force: true });
    },
  };
}

// A page of `browser` whose bridge is the browser's own. `init` runs in the
// page before the bridge is loaded (an init script of the context: it also
// sees the bridge's worklets and workers' globals only where they share it).
export async function openBridge(browser, site, { init } = {}) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (init) await page.addInitScript(init);
  await page.goto(`${site.origin}/404.html`);
  await page.evaluate(async (name) => {
    const m = await import(`/assets/${name}`);
    window.__events = [];
    let id = 0;
    const send = m.install((e) => window.__events.push(e));
    window.__call = (cmd, fields = {}) => send(JSON.stringify({ id: ++id, cmd, ...fields }));
  }, site.bridge);
  const events = () => page.evaluate(() => window.__events);
  // The first event of `type` whose fields include `fields`.
  const seen = async (type, fields = {}, timeout = 30000) => {
    const want = { type, ...fields };
    const match = (w) => window.__events.find((e) => Object.entries(w).every(([k, v]) => e[k] === v)) ?? false;
    try {
      return await (await page.waitForFunction(match, want, { timeout, polling: 20 })).jsonValue();
    } catch (e) {
      throw new Error(`no ${JSON.stringify(want)} in ${JSON.stringify(await events())}: ${e.message}`);
    }
  };
  const call = (cmd, fields) => page.evaluate(([c, f]) => window.__call(c, f), [cmd, fields]);
  const client = (command) => call('client', { command });
  // Connects to `link` as `name` and answers a trust question with yes.
  const join = async (link, name = 'Gast', password = '') => {
    await call('connect', { name, address: link, password });
    const first = await Promise.race([seen('trust'), seen('logged_in'), seen('ended')]);
    if (first.type === 'trust') await client({ cmd: 'trust', accept: true });
    if (first.type !== 'ended') await Promise.race([seen('logged_in'), seen('ended')]);
    const ended = (await events()).find((e) => e.type === 'ended');
    if (ended) throw new Error(`ended before logged_in: ${JSON.stringify(await events())}`);
  };
  return { page, errors, seen, events, call, client, join };
}
