// Real MCP clients against `korvan-server mcp` beside a running korvan-server
// on loopback: the SDK's stdio client and the inspector's command line. The
// server runs with its admin API on 127.0.0.1:33703, so this file runs itself
// again in a network namespace of its own with only loopback, where that port
// is nobody else's: not a server the developer runs, not another test's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { SERVER, BUILD, HOOKS } from '../harness/korvan-server.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const GOLDEN = path.join(repo, 'libs', 'server', 'tests', 'golden', 'tools.json');
const CLI = path.join(BUILD, 'apps', 'korvan-cli', 'korvan-cli');
const INSPECTOR = path.join(repo, 'web', 'node_modules', '@modelcontextprotocol', 'inspector-cli', 'build', 'cli.js');
const inOwnNetwork = process.env.KORVAN_OWN_NETWORK === '1';
const noOwnNetwork =
  process.getuid?.() === 0 ? false : "needs a network namespace of its own (root) to keep off this PC's admin port";
const missing = !fs.existsSync(SERVER)
  ? `not built: ${SERVER}`
  : noOwnNetwork || (!inOwnNetwork && 'runs inside the network namespace of the first test');

test('the MCP tests in a network namespace of their own', { skip: inOwnNetwork || noOwnNetwork || !fs.existsSync(SERVER) }, () => {
  // A run of its own, not a child of this runner.
  const { NODE_TEST_CONTEXT, ...rest } = process.env;
  const env = { ...rest, KORVAN_OWN_NETWORK: '1' };
  const r = spawnSync(
    'unshare',
    ['--net', 'sh', '-c', 'ip link set lo up && exec "$0" --test --test-reporter=tap "$1"', process.execPath,
      fileURLToPath(import.meta.url)],
    { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] },
  );
  assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
  assert.match(r.stdout, /^# pass [1-9]/m, r.stdout);
});

let root, data, env, desktop;

function folders() {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-mcp-'));
  data = path.join(root, 'data');
  env = { ...process.env, XDG_DATA_HOME: path.join(root, 'xdg'), HOME: root, NO_COLOR: '1' };
}

// korvan-server with its admin API; resolves once it listens, with its UDP port.
async function startServer() {
  const child = spawn(SERVER, ['--bind', '127.0.0.1:0', '--no-lan', '--no-web', '--data-dir', data], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const lines = [];
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${lines.join('\n')}`)), 30000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line);
      const m = /listening on UDP 127\.0\.0\.1:(\d+)/.exec(line);
      if (m) (clearTimeout(timer), resolve(Number(m[1])));
    });
    child.on('exit', () => reject(new Error(`server ended:\n${lines.join('\n')}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { child, port, lines, stop: () => (child.kill('SIGTERM'), exited) };
}

async function mcpClient(dataDir = data) {
  const transport = new StdioClientTransport({ command: SERVER, args: ['--data-dir', dataDir, 'mcp'], env, stderr: 'pipe' });
  const client = new Client({ name: 'korvan-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

const text = (result) => result.content.map((c) => c.text).join('');

let server;
before(async () => {
  if (missing) return;
  folders();
  // The desktop program's folder of this PC, whose identity is the server's
  // Final Boss, for `mcp --remote`.
  desktop = path.join(root, 'desktop');
  if (fs.existsSync(HOOKS)) execFileSync(HOOKS, ['boss', data, path.join(desktop, 'client')], { env });
  server = await startServer();
});
after(async () => {
  if (server) await server.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('the SDK client initializes, lists the tools and reads the status', { skip: missing }, async () => {
  const { client } = await mcpClient();
  try {
    // The SDK asks for its newest version; the server answers with the same.
    assert.notEqual(LATEST_PROTOCOL_VERSION, '2025-06-18');
    assert.deepEqual(client.getServerVersion(), { name: 'korvan', version: '1.6.0' });
    assert.match(client.getInstructions(), /^Manage the Korvan voice chat server on this PC: /);
    const { tools } = await client.listTools();
    // The tool golden's names, MCP descriptions and schemas, in its order.
    const golden = JSON.parse(fs.readFileSync(GOLDEN, 'utf8')).tools;
    assert.deepEqual(
      tools.map((t) => ({ description: t.description, inputSchema: t.inputSchema, name: t.name })),
      golden.map((t) => ({ description: t.mcp_description, inputSchema: t.input_schema, name: t.name })),
    );
    const status = await client.callTool({ name: 'server_status', arguments: {} });
    assert.equal(status.isError, false);
    assert.equal(JSON.parse(text(status)).version, '1.6.0');
    const refused = await client.callTool({ name: 'kick_user', arguments: {} });
    assert.deepEqual(refused, { content: [{ text: 'session is missing', type: 'text' }], isError: true });
  } finally {
    await client.close();
  }
});

test('the answer to initialize carries the version the client asked for', { skip: missing }, async () => {
  const child = spawn(SERVER, ['--data-dir', data, 'mcp'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = readline.createInterface({ input: child.stdout });
  const first = new Promise((resolve) => lines.once('line', resolve));
  child.stdin.end(
    JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: LATEST_PROTOCOL_VERSION, capabilities: {}, clientInfo: { name: 't', version: '1' } } }) + '\n',
  );
  const answer = JSON.parse(await first);
  assert.equal(answer.result.protocolVersion, LATEST_PROTOCOL_VERSION);
  assert.equal(await new Promise((resolve) => child.on('exit', resolve)), 0);
});

test('kick_user disconnects a real client', { skip: missing || (!fs.existsSync(CLI) && `not built: ${CLI}`) }, async () => {
  // korvan-cli on a terminal of its own (script gives it one), trusting the server.
  const cliData = path.join(root, 'cli');
  const cli = spawn('script', ['-qfec', `${CLI} 127.0.0.1:${server.port} --name Mallory --data-dir ${cliData}`, '/dev/null'], {
    env: { ...env, PULSE_SERVER: 'unix:/nonexistent/korvan-test', DISPLAY: '' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let seen = '';
  cli.stdout.on('data', (d) => (seen += d.toString()));
  // Looks again at each piece of output.
  const waitFor = (needle, ms = 30000) =>
    new Promise((resolve, reject) => {
      const check = () => seen.includes(needle) && (done(), resolve());
      const done = () => (cli.stdout.off('data', check), clearTimeout(timer));
      const timer = setTimeout(() => (done(), reject(new Error(`no "${needle}" in:\n${seen}`))), ms);
      cli.stdout.on('data', check);
      check();
    });
  const exited = new Promise((resolve) => cli.on('exit', resolve));
  try {
    await waitFor('[y/N]');
    cli.stdin.write('y\n');
    await waitFor('Logged in to');
    const { client } = await mcpClient();
    try {
      const users = JSON.parse(text(await client.callTool({ name: 'list_users', arguments: {} })));
      const list = Array.isArray(users) ? users : users.users;
      const mallory = list.find((u) => u.name === 'Mallory');
      assert.ok(mallory, JSON.stringify(users));
      const kicked = await client.callTool({ name: 'kick_user', arguments: { session: mallory.session, reason: 'enough' } });
      assert.equal(kicked.isError, false, text(kicked));
      await waitFor('Kicked by an admin: enough');
    } finally {
      await client.close();
    }
  } finally {
    cli.kill('SIGTERM');
    await exited;
  }
});

test('the inspector lists the tools and calls server_status', { skip: missing }, async () => {
  const run = (...args) =>
    new Promise((resolve, reject) =>
      // It finds its own package.json from the folder it runs in.
      execFile(process.execPath, [INSPECTOR, '--cli', SERVER, '--data-dir', data, 'mcp', ...args], { env, cwd: path.dirname(INSPECTOR) }, (err, stdout, stderr) =>
        err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(JSON.parse(stdout)),
      ),
    );
  const listed = await run('--method', 'tools/list');
  assert.equal(listed.tools.length, 41);
  assert.equal(listed.tools[0].name, 'server_status');
  const called = await run('--method', 'tools/call', '--tool-name', 'server_status');
  assert.equal(called.isError, false);
  assert.equal(JSON.parse(called.content[0].text).version, '1.6.0');
});

test('mcp --remote gives the assistant a server elsewhere', { skip: missing || (!fs.existsSync(HOOKS) && `not built: ${HOOKS}`) }, async () => {
  const address = `127.0.0.1:${server.port}`;
  const transport = new StdioClientTransport({
    command: SERVER,
    args: ['--remote', address, 'mcp'],
    env: { ...env, KORVAN_DATA_DIR: desktop },
    stderr: 'pipe',
  });
  let notices = '';
  transport.stderr.on('data', (d) => (notices += d.toString()));
  const client = new Client({ name: 'korvan-test', version: '1.0.0' });
  await client.connect(transport);
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 41);
    const status = await client.callTool({ name: 'server_status', arguments: {} });
    assert.equal(status.isError, false, text(status));
    const answer = JSON.parse(text(status));
    assert.equal(answer.version, '1.6.0');
    // The notice of the first contact goes to standard error, never into the protocol.
    assert.match(notices, new RegExp(`^First connection to ${address}: server "[^"]*", fingerprint ${answer.fingerprint}\\. Remembered;`));
    const saved = JSON.parse(fs.readFileSync(path.join(desktop, 'client', 'bossroom-servers.json'), 'utf8'));
    assert.deepEqual(saved.map((s) => [s.address, s.fingerprint]), [[address, answer.fingerprint]]);
  } finally {
    await client.close();
  }
});

test('without admin.key or a running server a tool call fails with the reason', { skip: missing }, async () => {
  const empty = path.join(root, 'empty');
  fs.mkdirSync(empty);
  const { client } = await mcpClient(empty);
  try {
    const r = await client.callTool({ name: 'server_status', arguments: {} });
    assert.deepEqual(r, { content: [{ text: `no server key in ${empty}`, type: 'text' }], isError: true });
  } finally {
    await client.close();
  }
  await server.stop();
  server = null;
  const again = await mcpClient();
  try {
    const r = await again.client.callTool({ name: 'list_users', arguments: {} });
    assert.deepEqual(r, { content: [{ text: 'no Korvan server is running on this PC', type: 'text' }], isError: true });
  } finally {
    await again.client.close();
  }
});
