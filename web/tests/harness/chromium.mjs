// Debian's Chromium, headless, each launch with a fresh profile of its own,
// and a page served from http://127.0.0.1 for tests that drive the browser's
// own network stack (WebTransport, WebRTC) against a real server.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { serve } from '../browser/server.mjs';

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

export function chromiumMissing() {
  return fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;
}

const QUIET = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

// A browser with a new, empty profile; closing it removes the profile.
// `prefix` runs it through another program first (a network namespace's
// `ip netns exec NAME`). Playwright mutes the browser unless `unmuted`.
export async function launch(args = [], { prefix = [], unmuted = false } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-chromium-'));
  let executablePath = CHROMIUM;
  if (prefix.length) {
    const quote = (a) => `'${a.replaceAll("'", "'\\''")}'`;
    executablePath = path.join(profile, 'chromium');
    fs.writeFileSync(executablePath, `#!/bin/sh\nexec ${[...prefix, CHROMIUM].map(quote).join(' ')} "$@"\n`, { mode: 0o755 });
  }
  // The sandbox cannot start as root.
  const sandbox = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  const context = await chromium.launchPersistentContext(path.join(profile, 'profile'), {
    executablePath,
    headless: true,
    args: [...QUIET, ...sandbox, ...args],
    ...(unmuted ? { ignoreDefaultArgs: ['--mute-audio'] } : {}),
  });
  return {
    context,
    newPage: () => context.newPage(),
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Answers the page's requests to `origin` from `files` (path -> { type, body })
// inside the browser: for a browser in a namespace of its own, which cannot
// reach a server of the test's.
export async function routePages(context, files, origin = 'http://127.0.0.1') {
  await context.route(`${origin}/**`, (route) => {
    const file = files[new URL(route.request().url()).pathname];
    if (!file) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({ status: 200, contentType: file.type, body: file.body });
  });
  return origin;
}

// Serves one HTML text at "/" on 127.0.0.1 (a secure context for the page's
// network interfaces, as localhost is).
export function servePage(html) {
  const server = http.createServer((req, res) => {
    if ((req.url ?? '/').split('?')[0] !== '/') {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(html);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        origin: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((r) => {
          server.close(r);
          server.closeAllConnections();
        }),
      }));
  });
}

// The text of the first match once it reads `want` (a text, or a pattern it
// matches), else as it reads after `timeout`: the page redraws on its next
// animation frame, not within the event that changed it, so a read right
// after a click or key can be early.
export async function settledText(page, selector, want, timeout = 5000) {
  const [text, source, flags] = want instanceof RegExp ? [null, want.source, want.flags] : [want, null, ''];
  await page
    .waitForFunction(([s, t, src, f]) => {
      const now = document.querySelector(s)?.textContent;
      return now != null && (src === null ? now === t : new RegExp(src, f).test(now));
    }, [selector, text, source, flags], { timeout, polling: 20 })
    .catch(() => {});
  return page.textContent(selector);
}

// A built page served on localhost (`serve`'s options) and a headless
// Chromium to open it in, for the tests that drive the page with a fake host.
export async function serveBuilt(out, options) {
  const server = await serve(out, options);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--host-resolver-rules=MAP localhost 127.0.0.1'],
  });
  return { server, origin: `http://localhost:${server.port}`, browser };
}
