// Debian's Chromium, headless, each launch with a fresh profile of its own,
// and a page served from http://127.0.0.1 for tests that drive the browser's
// own network stack (WebTransport, WebRTC) against a real server.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

export function chromiumMissing() {
  return fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;
}

// A browser with a new, empty profile; closing it removes the profile.
export async function launch(args = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', ...args],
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
