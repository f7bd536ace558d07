// Serves a built folder on loopback with the headers of the desktop's asset
// server: content type by ending, the fixed policy, nosniff, 404 "not found".
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { CSP } from '../../tools/build.mjs';

const TYPES = {
  js: 'text/javascript; charset=utf-8',
  mjs: 'text/javascript; charset=utf-8',
  css: 'text/css; charset=utf-8',
  html: 'text/html; charset=utf-8',
  json: 'application/json',
  svg: 'image/svg+xml',
  png: 'image/png',
  ico: 'image/x-icon',
  txt: 'text/plain; charset=utf-8',
  woff2: 'font/woff2',
};

export function contentType(name) {
  const dot = name.lastIndexOf('.');
  return TYPES[dot < 0 ? name : name.slice(dot + 1)] ?? 'application/octet-stream';
}

// `{ policy: false }` serves as a plain web host does, without the desktop's policy.
export function serve(root, { policy = true } = {}) {
  const server = http.createServer((req, res) => {
    // Read per request: a rebuild into the same folder is served at once, as a host does.
    const files = new Set(fs.readFileSync(path.join(root, 'assets.list'), 'utf8').split('\n').filter(Boolean));
    const url = req.url ?? '/';
    let name = url.split(/[?#]/)[0].replace(/^\/+/, '');
    if (name === '') name = 'index.html';
    const headers = { ...(policy ? { 'Content-Security-Policy': CSP } : {}), 'X-Content-Type-Options': 'nosniff' };
    if (!files.has(name)) {
      // As a web host told to answer missing paths with the page's own.
      if (files.has('404.html')) {
        res.writeHead(404, { ...headers, 'Content-Type': contentType('404.html') });
        res.end(fs.readFileSync(path.join(root, '404.html')));
        return;
      }
      res.writeHead(404, headers);
      res.end('not found');
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': contentType(name) });
    res.end(fs.readFileSync(path.join(root, name)));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, close: () => new Promise((r) => server.close(r)) }));
  });
}
