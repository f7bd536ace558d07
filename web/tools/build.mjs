#!/usr/bin/env node
// Builds the page into one folder: modules and style sheets under content-hash
// names, the document, manifest, icons, fonts, the service worker and the list
// of files for the desktop embed. Same sources give the same bytes.
//
//   node web/tools/build.mjs [--src DIR] [--out DIR] [--wasm DIR | --no-wasm] [--gallery]
//
// The WebAssembly client core comes from --wasm (build/wasm, made by
// scripts/wasm-build) when it was built there; without it the page is built
// all the same, and its loader reports that no module exists. The desktop's
// embedded page (--no-wasm) never runs it.
//
// Only node's own modules are used; fonts are converted by woff2_compress.

import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');

export const fontFaces = [
  // role: pixel headings
  { family: 'Sixtyfour', weight: 400, pkg: 'fonts-sixtyfour', file: '/usr/share/fonts/truetype/sixtyfour/C-64-Regular.ttf', name: 'sixtyfour-400' },
  // role: pixel labels (bold is drawn by the browser: no bold pixel face is packaged)
  { family: 'Amiga', weight: 400, pkg: 'fonts-amiga', file: '/usr/share/fonts/truetype/amiga/Amiga-Regular.ttf', name: 'amiga-400' },
  // role: body text
  { family: 'Inter', weight: 400, pkg: 'fonts-inter', file: '/usr/share/fonts/opentype/inter/Inter-Regular.otf', name: 'inter-400' },
  // role: code-like text
  { family: 'JetBrains Mono', weight: 400, pkg: 'fonts-jetbrains-mono', file: '/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf', name: 'jetbrains-mono-400' },
  { family: 'JetBrains Mono', weight: 600, pkg: 'fonts-jetbrains-mono', file: '/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-SemiBold.ttf', name: 'jetbrains-mono-600' },
];

// The error page's own copies, at fixed addresses.
const errorPageFonts = ['sixtyfour-400', 'inter-400', 'jetbrains-mono-400'];

const CSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
export { CSP };

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

function parseArgs(argv) {
  const opts = { src: path.join(repo, 'web', 'src'), out: path.join(repo, 'build', 'web'), wasm: path.join(repo, 'build', 'wasm'), gallery: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--src') opts.src = path.resolve(argv[++i]);
    else if (a === '--out') opts.out = path.resolve(argv[++i]);
    else if (a === '--wasm') opts.wasm = path.resolve(argv[++i]);
    else if (a === '--no-wasm') opts.wasm = null;
    else if (a === '--gallery') opts.gallery = true;
    else throw new Error(`unknown argument: ${a}`);
  }
  return opts;
}

// Literal relative specifiers of static imports, re-exports and dynamic imports.
const IMPORT_RE = /(\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)(['"])(\.\.?\/[^'"\s]+)\2/g;

function flatName(rel) {
  return rel.replace(/\.(js|css)$/, '').split(path.sep).join('-').split('/').join('-');
}

// Hashes modules leaves first, so that an importer's hash covers the names it
// imports. `fill` (rel -> text -> text) changes a module's text before that.
function hashModules(srcDir, entries, fill = new Map()) {
  const out = new Map(); // rel -> { name, bytes }
  const visiting = new Set();
  function visit(rel) {
    if (out.has(rel)) return out.get(rel).name;
    if (visiting.has(rel)) throw new Error(`import cycle through ${rel}`);
    visiting.add(rel);
    const file = path.join(srcDir, rel);
    const read = fs.readFileSync(file, 'utf8');
    const text = fill.has(rel) ? fill.get(rel)(read) : read;
    const rewritten = text.replace(IMPORT_RE, (m, lead, q, specifier) => {
      const target = path.relative(srcDir, path.resolve(path.dirname(file), specifier));
      if (target.startsWith('..')) throw new Error(`${rel} imports outside the sources: ${specifier}`);
      return `${lead}${q}./${visit(target)}${q}`;
    });
    const bytes = Buffer.from(rewritten, 'utf8');
    const ext = path.extname(rel);
    const name = `${flatName(rel)}-${sha256(bytes).slice(0, 8)}${ext}`;
    visiting.delete(rel);
    out.set(rel, { name, bytes });
    return name;
  }
  for (const e of entries) visit(e);
  return out;
}

// woff2_compress takes seconds for a face, and the tests build the page many
// times: a converted face is kept in the user's cache under its source's hash.
const fontCache = path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'korvan', 'woff2');

function convertFont(f, tmp) {
  const source = fs.readFileSync(f.file);
  const kept = path.join(fontCache, `${sha256(source)}.woff2`);
  if (fs.existsSync(kept)) return fs.readFileSync(kept);
  const src = path.join(tmp, `${f.name}${path.extname(f.file)}`);
  fs.writeFileSync(src, source);
  execFileSync('woff2_compress', [src], { stdio: 'ignore' });
  const woff2 = fs.readFileSync(path.join(tmp, `${f.name}.woff2`));
  try {
    // Renamed into place: a build beside this one reads a whole face or none.
    fs.mkdirSync(fontCache, { recursive: true });
    const part = `${kept}.${process.pid}`;
    fs.writeFileSync(part, woff2);
    fs.renameSync(part, kept);
  } catch {
    // Without a cache the next build converts again.
  }
  return woff2;
}

function convertFonts() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-fonts-'));
  try {
    const result = new Map();
    for (const f of fontFaces) {
      if (!fs.existsSync(f.file)) throw new Error(`font missing: ${f.file} (install ${f.pkg})`);
      result.set(f.name, convertFont(f, tmp));
    }
    return result;
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// --- PNG and ICO, drawn here so that no image files need to ship ---

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function encodePng(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const LETTER_K = ['#...#', '#..#.', '#.#..', '##...', '#.#..', '#..#.', '#...#'];
const hex = (c) => [parseInt(c.slice(1, 3), 16), parseInt(c.slice(3, 5), 16), parseInt(c.slice(5, 7), 16)];

// The logo badge: a filled disc with two rings and the letter K.
function drawLogo(size) {
  const px = Buffer.alloc(size * size * 4);
  const [cab, amber, pink, text] = ['#111015', '#E9A739', '#DA3676', '#ECEAF1'].map(hex);
  const c = size / 2;
  const cell = Math.max(1, Math.round((size * 0.32) / 7));
  const lw = cell * 5;
  const lh = cell * 7;
  const lx = Math.round(c - lw / 2);
  const ly = Math.round(c - lh / 2);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const d = Math.hypot(x + 0.5 - c, y + 0.5 - c) / size;
      let col = null;
      if (d <= 0.5) col = cab;
      if (d <= 0.5 && d > 0.44) col = amber;
      if (d <= 0.4 && d > 0.37) col = pink;
      const gx = Math.floor((x - lx) / cell);
      const gy = Math.floor((y - ly) / cell);
      if (x >= lx && y >= ly && gx < 5 && gy < 7 && LETTER_K[gy][gx] === '#') col = text;
      if (col) {
        const i = (y * size + x) * 4;
        px[i] = col[0];
        px[i + 1] = col[1];
        px[i + 2] = col[2];
        px[i + 3] = 255;
      }
    }
  }
  return encodePng(size, px);
}

function encodeIco(png, size) {
  const head = Buffer.alloc(6 + 16);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(1, 4);
  head[6] = size;
  head[7] = size;
  head.writeUInt16LE(1, 10); // planes
  head.writeUInt16LE(32, 12); // bits
  head.writeUInt32LE(png.length, 14);
  head.writeUInt32LE(22, 18);
  return Buffer.concat([head, png]);
}

// --- text files ---

function fontFaceCss(names, prefix) {
  return fontFaces
    .map((f) => `@font-face{font-family:"${f.family}";font-style:normal;font-weight:${f.weight};font-display:swap;src:url("${prefix}${names.get(f.name)}") format("woff2")}`)
    .join('\n');
}

function indexHtml(m) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1, viewport-fit=cover">
<title>Korvan</title>
<meta name="theme-color" content="#08080A">
<link rel="icon" href="./favicon.ico" sizes="any">
<link rel="apple-touch-icon" href="./img/korvan-180.png">
<link rel="manifest" href="./manifest.webmanifest">
<link rel="modulepreload" href="./assets/${m.bridge}">
<link rel="modulepreload" href="./assets/${m.theme}">
<link rel="stylesheet" href="./assets/${m.css}">
<script type="module" src="./assets/${m.entry}"></script>
</head>
<body>
<div id="app"></div>
</body>
</html>
`;
}

function galleryHtml(m) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvan components</title>
<meta name="theme-color" content="#08080A">
<link rel="stylesheet" href="./assets/${m.css}">
<script type="module" src="./assets/${m.entry}"></script>
</head>
<body>
<div id="app"></div>
</body>
</html>
`;
}

const manifest = () =>
  JSON.stringify(
    {
      name: 'Korvan',
      short_name: 'Korvan',
      description: 'Voice chat for LAN parties and friends. End-to-end encrypted, no account.',
      start_url: './',
      scope: './',
      display: 'standalone',
      background_color: '#08080A',
      theme_color: '#08080A',
      icons: [
        { src: 'img/korvan-192.png', sizes: '192x192', type: 'image/png', purpose: 'any' },
        { src: 'img/korvan-512.png', sizes: '512x512', type: 'image/png', purpose: 'any' },
      ],
    },
    null,
    2,
  ) + '\n';

function serviceWorker(cacheName, files) {
  return `// Offline cache of the page's own files; connections to servers never pass here.
const CACHE = ${JSON.stringify(cacheName)};
const FILES = ${JSON.stringify(files, null, 2)};

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((n) => n.startsWith('korvan-') && n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  );
});

function cachedPage() {
  return caches.open(CACHE).then((cache) => cache.match('./', { ignoreSearch: true, ignoreVary: true })).then((r) => r || Response.error());
}

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET' || new URL(req.url).origin !== self.location.origin) return;
  if (req.mode === 'navigate') {
    event.respondWith(
      new Promise((resolve) => {
        let settled = false;
        const fallback = () => {
          if (settled) return;
          settled = true;
          resolve(cachedPage());
        };
        const timer = setTimeout(fallback, 3000);
        fetch(req.url, { cache: 'no-cache', credentials: 'same-origin' }).then(
          (res) => {
            clearTimeout(timer);
            if (settled) return;
            settled = true;
            resolve(res);
          },
          () => {
            clearTimeout(timer);
            fallback();
          },
        );
      }),
    );
    return;
  }
  // Only this build's cache: others of the origin may hold other builds' or other apps' files.
  event.respondWith(
    caches
      .open(CACHE)
      .then((cache) => cache.match(req, { ignoreVary: true }))
      .then((hit) => hit || fetch(req)),
  );
});
`;
}

const htaccess = () => 'RewriteEngine Off\nErrorDocument 404 /404.html\n';

function errorPage() {
  const font = (family, file, display) =>
    `@font-face{font-family:"${family}";src:url("/404/${file}.woff2") format("woff2");font-display:${display}}`;
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex">
<title>Game over - Korvan</title>
<style>
${font('Sixtyfour', 'sixtyfour-400', 'block')}
${font('Inter', 'inter-400', 'swap')}
${font('JetBrains Mono', 'jetbrains-mono-400', 'swap')}
:root{--void:#08080A;--line:#2A2730;--text:#ECEAF1;--muted:#9F9BA8;--amber:#E9A739;--pink:#DA3676;--matrix:#3CF07A}
html,body{margin:0;min-height:100%;background:var(--void);color:var(--text);font:16px/1.5 "Inter",sans-serif}
body{background-image:radial-gradient(var(--line) 1px,transparent 1px);background-size:8px 8px;display:flex;align-items:center;justify-content:center;min-height:100vh}
main{max-width:560px;padding:24px;text-align:center}
h1{font:32px/1.2 "Sixtyfour",monospace;color:var(--pink);margin:0 0 16px}
.hint{border:2px solid var(--line);padding:12px 16px;color:var(--muted);text-align:left;margin:20px 0}
code{font-family:"JetBrains Mono",monospace;color:var(--matrix)}
.continue{font-family:"Sixtyfour",monospace;color:var(--amber)}
a.button{display:inline-block;margin-top:16px;padding:10px 18px;border:2px solid var(--amber);color:var(--amber);text-decoration:none}
</style>
</head>
<body>
<main>
<h1>GAME OVER</h1>
<p>This page does not exist (404).</p>
<p class="hint">Joining a server? Open the whole link the host copied from the Korvan app. It starts with <code id="base">/</code> and goes on with <code>&amp;k=</code>, <code>&amp;h=</code>, <code>&amp;t=</code> and <code>&amp;s=</code>. Only the address after <code>a=</code> may be changed.</p>
<p class="continue">CONTINUE? <span id="count">9</span></p>
<a class="button" href="/">Back to Korvan</a>
</main>
<script>${countdown()}</script>
</body>
</html>
`;
}

// Counts down once; the page never navigates by itself.
const countdown = () =>
  `(function(){var n=9,el=document.getElementById('count'),b=document.getElementById('base');if(b)b.textContent=location.origin+'/#a=';var t=setInterval(function(){n-=1;el.textContent=String(n);if(n<=0)clearInterval(t);},1000);})();`;

function notices(texts) {
  const lines = [
    'Korvan includes the following fonts, converted to WOFF2 without other changes.',
    'Their licence texts are in the folder font-licenses/.',
    '',
  ];
  const seen = new Set();
  for (const f of fontFaces) {
    if (seen.has(f.pkg)) continue;
    seen.add(f.pkg);
    const faces = fontFaces.filter((x) => x.pkg === f.pkg).map((x) => `${x.family} ${x.weight}`).join(', ');
    lines.push(`${faces}: Debian package ${f.pkg}; licence: font-licenses/${f.pkg}.txt`);
    const m = /^License:\s*(.+)$/m.exec(texts.get(f.pkg));
    if (m) lines.push(`  ${m[1].trim()}`);
  }
  return lines.join('\n') + '\n';
}

// --- the build ---

export function build(options = {}) {
  const opts = { ...parseArgs([]), ...options };
  const files = new Map(); // output path -> bytes

  const fonts = convertFonts();
  const fontNames = new Map();
  for (const [name, bytes] of fonts) {
    const out = `${name}-${sha256(bytes).slice(0, 8)}.woff2`;
    fontNames.set(name, out);
    files.set(`assets/${out}`, bytes);
  }

  // Style sheets: the font faces go in front of the entry sheet.
  const cssSrc = fs.readFileSync(path.join(opts.src, 'styles', 'entry.css'), 'utf8');
  const css = Buffer.from(`${fontFaceCss(fontNames, './')}\n${cssSrc}`, 'utf8');
  const cssName = `entry-${sha256(css).slice(0, 8)}.css`;
  files.set(`assets/${cssName}`, css);

  // The client core: its wasm and its emitted loader under hashed names, which
  // the page's binding module is given.
  const fill = new Map();
  const glue = path.join(opts.wasm ?? '', 'korvan_web_bg.mjs');
  const wasmFile = path.join(opts.wasm ?? '', 'korvan_web_bg.wasm');
  if (opts.wasm && fs.existsSync(glue) && fs.existsSync(wasmFile)) {
    const wasm = fs.readFileSync(wasmFile);
    const loader = fs.readFileSync(glue);
    const names = { wasm: `korvan_web_bg-${sha256(wasm).slice(0, 8)}.wasm`, loader: `korvan_web_bg-${sha256(loader).slice(0, 8)}.js` };
    files.set(`assets/${names.wasm}`, wasm);
    files.set(`assets/${names.loader}`, loader);
    const marker = '/* korvan_web_bg */ null';
    fill.set('websession.js', (text) => {
      if (!text.includes(marker)) throw new Error('websession.js lacks the module marker');
      return text.replace(marker, JSON.stringify(names));
    });
  }

  // The audio worklet is loaded by URL, not imported: the engine is given its name.
  const worklet = hashModules(opts.src, ['browser/audio-worklet.js'], fill);
  const workletMarker = "/* korvan_audio_worklet */ 'audio-worklet.js'";
  fill.set('browser/audio.js', (text) => {
    if (!text.includes(workletMarker)) throw new Error('audio.js lacks the worklet marker');
    return text.replace(workletMarker, JSON.stringify(worklet.get('browser/audio-worklet.js').name));
  });
  for (const { name, bytes } of worklet.values()) files.set(`assets/${name}`, bytes);

  const entries = ['main.js', 'websession.js'];
  if (opts.gallery) entries.push('gallery.js');
  const modules = hashModules(opts.src, entries, fill);
  for (const { name, bytes } of modules.values()) files.set(`assets/${name}`, bytes);
  const mod = (rel) => modules.get(rel).name;

  files.set('index.html', Buffer.from(indexHtml({ entry: mod('main.js'), bridge: mod('bridge.js'), theme: mod('theme.js'), css: cssName })));
  files.set('manifest.webmanifest', Buffer.from(manifest()));
  for (const size of [180, 192, 512]) files.set(`img/korvan-${size}.png`, drawLogo(size));
  files.set('favicon.ico', encodeIco(drawLogo(32), 32));

  // Files the service worker keeps: the page itself, not what only the host or the build needs.
  const pageFiles = [...files.keys()].filter((p) => p !== 'index.html').sort();
  const buildId = sha256(Buffer.concat([...files.keys()].sort().flatMap((p) => [Buffer.from(p + '\0'), files.get(p), Buffer.from('\0')]))).slice(0, 12);
  const swList = ['./', ...pageFiles.map((p) => `./${p}`)];
  files.set('sw.js', Buffer.from(serviceWorker(`korvan-${buildId}`, swList)));

  files.set('.htaccess', Buffer.from(htaccess()));
  files.set('404.html', Buffer.from(errorPage()));
  for (const name of errorPageFonts) files.set(`404/${name}.woff2`, fonts.get(name));

  const licences = new Map();
  for (const f of fontFaces) {
    if (licences.has(f.pkg)) continue;
    const text = fs.readFileSync(`/usr/share/doc/${f.pkg}/copyright`, 'utf8');
    licences.set(f.pkg, text);
    files.set(`font-licenses/${f.pkg}.txt`, Buffer.from(text));
  }
  files.set('THIRD-PARTY-NOTICES.txt', Buffer.from(notices(licences)));

  if (opts.gallery) files.set('gallery.html', Buffer.from(galleryHtml({ entry: mod('gallery.js'), css: cssName })));

  const list = [...files.keys()].sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : a === b ? 0 : 1));
  files.set('assets.list', Buffer.from(list.join('\n') + '\n'));

  // Written afresh, so that nothing of an earlier build lingers.
  fs.rmSync(opts.out, { recursive: true, force: true });
  for (const [rel, bytes] of files) {
    const target = path.join(opts.out, rel);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, bytes);
  }
  return { out: opts.out, files: list, cacheName: `korvan-${buildId}`, swList, modules: new Map([...modules].map(([k, v]) => [k, v.name])) };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const result = build(parseArgs(process.argv.slice(2)));
    console.log(`web: ${result.files.length} files in ${path.relative(process.cwd(), result.out) || '.'}`);
  } catch (e) {
    console.error(`web build failed: ${e.message}`);
    process.exit(1);
  }
}
