// Drives `mox mcp` as an agent host would: with the official MCP TypeScript
// SDK client over standard input and output, and by writing raw lines for what
// no well-behaved client sends. Every server runs in a temporary JARN_HOME.
//
//   node mox_mcp.test.mjs PATH-TO-MOX
//
// Exits with 77 (skipped) when the SDK is not installed: run ./install.sh.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, test } from 'node:test';

const mox = process.argv[2] ?? process.env.MOX_BIN;
if (!mox || !existsSync(mox)) {
  console.error(`usage: node mox_mcp.test.mjs PATH-TO-MOX (not found: ${mox})`);
  process.exit(2);
}

let Client, StdioClientTransport, McpError;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
  ({ McpError } = await import('@modelcontextprotocol/sdk/types.js'));
} catch (e) {
  console.log(`skipped: the MCP SDK is not installed (run tests/mcp/install.sh): ${e.message}`);
  process.exit(77);
}

const homes = [];
after(() => {
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

// A fresh home with the given perch directories; `online` ones get a ready marker.
function makeHome({ perches = [], online = [] } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'mox-mcp-'));
  homes.push(home);
  for (const id of [...perches, ...online]) mkdirSync(join(home, 'moxery', id), { recursive: true });
  for (const id of online) writeFileSync(join(home, 'moxery', id, 'ready'), '');
  return home;
}

async function connect(home, args = []) {
  const transport = new StdioClientTransport({
    command: mox,
    args: ['mcp', ...args],
    env: { JARN_HOME: home },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'mox-tests', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function expectRpcError(promise, code, pattern) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof McpError, `expected an MCP error, got ${e}`);
    assert.equal(e.code, code);
    assert.match(e.message, pattern);
    return true;
  });
}

test('the SDK client lists the tools and calls each of them', async () => {
  const home = makeHome({ perches: ['alice', 'bob'], online: ['dave'] });
  const client = await connect(home, ['--id', 'alice']);
  try {
    assert.deepEqual(client.getServerVersion()?.name, 'mox');
    assert.ok(client.getServerCapabilities()?.tools);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['send', 'inbox', 'sent', 'thread', 'list', 'whoami', 'doctor']);
    for (const tool of tools) assert.equal(tool.inputSchema.type, 'object');

    const queued = await client.callTool({ name: 'send', arguments: { target: 'bob', message: 'hello bob' } });
    assert.equal(queued.isError, false);
    const { message_id: id, ...outcome } = queued.structuredContent;
    assert.deepEqual(outcome, { target: 'bob', status: 'queued', queued: true });
    assert.match(id, /^[0-9a-z]{26}$/);
    assert.deepEqual(JSON.parse(queued.content[0].text), queued.structuredContent);

    const sent = await client.callTool({ name: 'send', arguments: { target: 'dave', message: 'hi' } });
    assert.equal(sent.structuredContent.status, 'sent');

    const missing = await client.callTool({ name: 'send', arguments: { target: 'nobody', message: 'hi' } });
    assert.equal(missing.isError, true);
    assert.equal(missing.structuredContent.status, 'no_perch');
    assert.match(missing.content[0].text, /nobody/);

    const blank = await client.callTool({ name: 'send', arguments: { target: 'bob', message: '   ' } });
    assert.equal(blank.isError, true);
    assert.equal(blank.structuredContent.status, 'empty_message');

    await client.callTool({ name: 'send', arguments: { target: 'alice', message: ' note to self ', from: 'bob' } });
    const peeked = await client.callTool({ name: 'inbox', arguments: { peek: true } });
    assert.equal(peeked.structuredContent.messages.length, 1);
    const inbox = await client.callTool({ name: 'inbox', arguments: {} });
    assert.equal(inbox.isError, false);
    assert.equal(inbox.structuredContent.messages.length, 1);
    assert.equal(inbox.structuredContent.messages[0].from, 'bob');
    assert.equal(inbox.structuredContent.messages[0].body, 'note to self');
    const empty = await client.callTool({ name: 'inbox', arguments: {} });
    assert.deepEqual(empty.structuredContent, { perch: 'alice', messages: [] });

    // alice is the server's own perch, online while it runs.
    const list = await client.callTool({ name: 'list', arguments: { online_only: true } });
    assert.deepEqual(list.structuredContent, {
      online: [
        { id: 'alice', pending: 0, state: 'capsule', online: true, is_live: false },
        { id: 'dave', pending: 1, state: 'unknown', online: true, is_live: false },
      ],
      offline: [],
    });

    const me = await client.callTool({ name: 'whoami', arguments: {} });
    assert.deepEqual(me.structuredContent, { mox_id: 'alice', is_live: false, found_by: "the server's --id or MOX" });

    const mine = await client.callTool({ name: 'sent', arguments: {} });
    assert.equal(mine.isError, false);
    const record = mine.structuredContent.messages.find((m) => m.message_id === id);
    assert.equal(record.target, 'bob');
    assert.equal(record.state, 'queued');
    const thread = await client.callTool({ name: 'thread', arguments: { message_id: id } });
    assert.equal(thread.isError, false);
    assert.deepEqual(thread.structuredContent.messages.map((m) => [m.from, m.to, m.body]), [['alice', 'bob', 'hello bob']]);

    const doctor = await client.callTool({ name: 'doctor', arguments: { fix: false } });
    assert.equal(doctor.isError, false);
    const report = doctor.structuredContent;
    assert.equal(report.checks[0].name, 'jarn layout');
    assert.equal(report.pass_count + report.warn_count + report.fail_count, report.checks.length);
  } finally {
    await client.close();
  }
});

test('an unknown tool is invalid params, bad arguments an error result the model sees', async () => {
  const client = await connect(makeHome());
  try {
    await expectRpcError(client.callTool({ name: 'fly', arguments: {} }), -32602, /Unknown tool: fly/);
    for (const [args, says] of [
      [{ name: 'send', arguments: { target: 5, message: 'x' } }, /"target" of send must be a string/],
      [{ name: 'send', arguments: { target: 'bob' } }, /needs the argument "message"/],
      [{ name: 'inbox', arguments: { wait_seconds: 301 } }, /"wait_seconds" of inbox must be a whole number from 0 to 300/],
      [{ name: 'inbox', arguments: { limit: 'all' } }, /"limit" of inbox/],
    ]) {
      const result = await client.callTool(args);
      assert.equal(result.isError, true, JSON.stringify(args));
      assert.match(result.content[0].text, says);
      assert.match(result.content[0].text, /nothing was done/);
    }
    assert.deepEqual(await client.ping(), {});
    const whoami = await client.callTool({ name: 'whoami', arguments: {} });
    assert.equal(whoami.isError, true, 'no --id and no MOX: whoami cannot know the perch');
    assert.match(whoami.content[0].text, /no perch/);
  } finally {
    await client.close();
  }
});

// `mox send` run as another agent would, in the same home.
function moxSend(home, ...args) {
  const run = spawnSync(mox, ['send', ...args], { env: { PATH: process.env.PATH, JARN_HOME: home } });
  assert.equal(run.status, 0, run.stderr.toString());
  return run.stdout.toString();
}

test('inbox waits for mail, returns at most limit, and send reaches everyone with "*"', async () => {
  const home = makeHome({ online: ['bob', 'carol'] });
  const client = await connect(home, ['--id', 'alice']);
  try {
    const everyone = await client.callTool({ name: 'send', arguments: { target: '*', message: 'all hands' } });
    assert.equal(everyone.isError, false);
    assert.equal(everyone.structuredContent.target, '*');
    const results = everyone.structuredContent.results;
    assert.deepEqual(results.map(({ message_id, ...result }) => result), [
      { target: 'bob', status: 'sent', queued: false },
      { target: 'carol', status: 'sent', queued: false },
    ]);
    for (const { message_id } of results) assert.match(message_id, /^[0-9a-z]{26}$/);

    const started = Date.now();
    const waiting = client.callTool({ name: 'inbox', arguments: { wait_seconds: 60 } });
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.match(moxSend(home, 'alice', 'worth the wait', '--from', 'bob'), /^sent to alice, id [0-9a-z]{26}\n$/);
    const waited = await waiting;
    assert.ok(Date.now() - started < 30000, 'the wait ended when the message came');
    assert.deepEqual(waited.structuredContent.messages.map((m) => m.body), ['worth the wait']);

    for (const text of ['one', 'two', 'three']) moxSend(home, 'alice', text, '--from', 'carol');
    const two = await client.callTool({ name: 'inbox', arguments: { limit: 2 } });
    assert.deepEqual(two.structuredContent.messages.map((m) => m.body), ['one', 'two']);
    assert.equal(two.structuredContent.remaining, 1);
    const last = await client.callTool({ name: 'inbox', arguments: { wait_seconds: 5 } });
    assert.deepEqual(last.structuredContent.messages.map((m) => m.body), ['three']);
    assert.equal(last.structuredContent.remaining, undefined);
  } finally {
    await client.close();
  }
});

// Starts `mox mcp` directly; lines() yields what it writes, one parsed line at a time.
function startRaw(home, env = {}) {
  const child = spawn(mox, ['mcp'], { env: { PATH: process.env.PATH, JARN_HOME: home, ...env } });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    write: (text) => child.stdin.write(text),
    end: () => child.stdin.end(),
    next: async () => {
      const { value, done } = await lines.next();
      assert.ok(!done, 'the server closed its output early');
      return JSON.parse(value);
    },
    finish: async () => {
      const rest = [];
      for (let r = await lines.next(); !r.done; r = await lines.next()) rest.push(r.value);
      return { ...(await exited), rest, stderr };
    },
  };
}

test('a malformed line gets a parse error and the server goes on until its input ends', async () => {
  const server = startRaw(makeHome(), { MOX: 'zed', LIVE: '1' });
  server.write('this is not json\n');
  assert.deepEqual((await server.next()).error.code, -32700);

  server.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'raw', version: '0' } } }) + '\n');
  const init = await server.next();
  assert.equal(init.id, 1);
  assert.equal(init.result.protocolVersion, '2024-11-05');
  assert.equal(init.result.serverInfo.name, 'mox');
  server.write(JSON.stringify({ jsonrpc: '2.0', id: 'current', method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '0' } } }) + '\n');
  assert.equal((await server.next()).result.protocolVersion, '2025-11-25');

  server.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  server.write('{"jsonrpc":"2.0","id":2,"method":"bogus/method"}\n');
  assert.equal((await server.next()).error.code, -32601);

  server.write('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami","arguments":{}}}\r\n');
  const whoami = await server.next();
  assert.equal(whoami.id, 3);
  assert.deepEqual(whoami.result.structuredContent, { mox_id: 'zed', is_live: true, found_by: "the server's --id or MOX" });

  server.write('{"jsonrpc":"2.0","id":4,"method":"ping"}');  // no line break before the end
  server.end();
  const { code, signal, rest, stderr } = await server.finish();
  assert.deepEqual(rest.map((line) => JSON.parse(line)), [{ jsonrpc: '2.0', id: 4, result: {} }]);
  assert.equal(code, 0);
  assert.equal(signal, null);
  assert.equal(stderr, '');
});

test('an invalid --id is refused before the server starts', async () => {
  const child = spawn(mox, ['mcp', '--id', 'a/b'], { env: { PATH: process.env.PATH, JARN_HOME: makeHome() } });
  let stdout = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stdin.end();
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.notEqual(code, 0);
  assert.equal(stdout, '');
});
