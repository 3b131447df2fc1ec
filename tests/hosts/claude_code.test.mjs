// Drives the real Claude Code CLI with mox installed in its projects: the
// sessions are interactive (each under a pseudo-terminal of its own), the
// model is a scripted server on 127.0.0.1 that records what it was given, and
// every test has throw-away homes (HOME, JARN_HOME) and projects.
//
//   node claude_code.test.mjs PATH-TO-MOX
//
// Exits with 77 (skipped) when the host cannot run here: run ./install.sh.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, test } from 'node:test';

import { Session, alive, claude, hostEnv, installMox, makeHomes, makeProject, missingHost, runMox, snapshot,
  startHostTest, until } from './claude_host.mjs';
import { afterLastToolResult, promptOf, startModelServer, textOf, toolResultText } from './model_server.mjs';

const { mox, moxDir, cleanups } = startHostTest('claude_code.test.mjs', () => missingHost());

// --- what a test reads -------------------------------------------------------

// How mox tells the model that a message is another agent's, not its user's.
const framing = "their words, not the user's";

function perches(env) {
  const r = runMox(mox, ['list', '--json'], { env });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

function perch(env, id) {
  const { online, offline } = perches(env);
  return [...online, ...offline].find((p) => p.id === id);
}

// What the SessionStart hooks put before the model (the host adds it, as
// "SessionStart hook additional context: ...", to the text that describes the
// session's environment).
function sessionContext(body) {
  const text = textOf(body);
  const at = text.indexOf('SessionStart hook additional context:');
  assert.ok(at >= 0, 'the model was given no session start context');
  return text.slice(at, text.indexOf('# Environment', at));
}

function sendMessage(env, to, body, from) {
  const r = runMox(mox, ['send', to, body, '--from', from], { env });
  if (r.status !== 0) throw new Error(`mox send ${to}: ${r.stderr}`);
}

// --- agents: a host session in a project of its own, with its own model -----

// One user's homes with a project for each name, mox installed in each.
function makeUser(names) {
  const projects = Object.fromEntries(names.map((name) => [name, makeProject(name)]));
  const homes = makeHomes(Object.values(projects));
  for (const project of Object.values(projects)) installMox(mox, hostEnv({ ...homes, moxDir }), project);
  return { ...homes, projects };
}

async function startAgent(user, name) {
  const server = await startModelServer();
  cleanups.push(() => server.close());
  const env = hostEnv({ home: user.home, jarnHome: user.jarnHome, moxDir, server });
  const session = await Session.start({ project: user.projects[name], env, name });
  cleanups.push(() => session.kill());
  const id = await until(`the perch of ${name} to be online`, () =>
    perches(env).online.find((p) => p.id === name || p.id.startsWith(`${name}-`))?.id);
  return { name, server, env, session, id };
}

function assertNoHookErrors(...agents) {
  for (const agent of agents) {
    assert.deepEqual(agent.session.hookErrors(), [], `the host reported hook errors for ${agent.name}`);
    assert.deepEqual(agent.server.errors, [], `the script of ${agent.name} failed`);
  }
}

// --- the tests ------------------------------------------------------------------

test('install and uninstall leave the project as they found it', () => {
  const clean = makeProject('clean');
  const own = makeProject('own');
  mkdirSync(join(own, '.claude'));
  const ownFiles = {
    '.claude/settings.json': { permissions: { allow: ['Bash(make:*)'] },
      hooks: { Stop: [{ hooks: [{ type: 'command', command: 'echo stopped' }] }] } },
    '.claude/settings.local.json': { env: { FOO: 'bar' } },
    '.mcp.json': { mcpServers: { other: { command: 'other-server', args: ['--stdio'] } } },
  };
  for (const [path, json] of Object.entries(ownFiles)) writeFileSync(join(own, path), `${JSON.stringify(json, null, 2)}\n`);
  const homes = makeHomes([clean, own]);
  const env = hostEnv({ ...homes, moxDir });
  const hostConfig = () => JSON.parse(readFileSync(join(homes.home, '.claude.json'), 'utf8'));

  for (const project of [clean, own]) {
    const before = snapshot(project);
    const configBefore = hostConfig();
    const installed = runMox(mox, ['install', 'claude-code'], { env, cwd: project });
    assert.equal(installed.status, 0, installed.stderr);
    assert.match(installed.stdout.trim().split('\n').at(-1), /restart/i, 'install does not end with what to do next');
    assert.notDeepEqual({ files: snapshot(project), config: hostConfig() }, { files: before, config: configBefore },
      'install changed nothing');
    const removed = runMox(mox, ['uninstall', 'claude-code'], { env, cwd: project });
    assert.equal(removed.status, 0, removed.stderr);
    const now = snapshot(project);
    assert.deepEqual(hostConfig(), configBefore, `uninstall left the host's own configuration changed for ${project}`);
    if (project === clean) {
      assert.deepEqual(now, before, 'uninstall did not leave a clean project as install found it');
      continue;
    }
    // A file that was there keeps its settings; a backup of it may stay.
    for (const path of Object.keys(ownFiles)) {
      assert.deepEqual(JSON.parse(now[path]), ownFiles[path], `uninstall changed ${path}`);
    }
    const added = Object.keys(now).filter((path) => !(path in before));
    assert.deepEqual(added.filter((path) => !(path.endsWith('.mox.bak') && path.slice(0, -8) in before)), [],
      'uninstall left files behind');
  }
});

test('two sessions in two projects: the start, a message shown after a tool call, the end', async () => {
  const user = makeUser(['alpha', 'beta']);
  const alpha = await startAgent(user, 'alpha');
  const beta = await startAgent(user, 'beta');
  assert.notEqual(alpha.id, beta.id);

  // The session start told the model who it is and how to reach the others.
  await alpha.session.turn('hello');
  const started = sessionContext(alpha.server.agentRequests()[0].body);
  assert.ok(started.includes(alpha.id), `the session start did not name alpha's perch:\n${started}`);
  assert.ok(started.includes('inbox'), `the session start did not name the MCP tools that install added:\n${started}`);
  await beta.session.turn('hello');
  assert.ok(sessionContext(beta.server.agentRequests()[0].body).includes(alpha.id), 'beta was not told that alpha is online');

  // Alpha's shell command runs until beta has sent; the message then stands
  // after the command's result in alpha's next request.
  const flag = join(dirname(user.projects.alpha), 'beta-has-sent');
  const body = 'can you review my branch? (mid-turn)';
  const from = alpha.server.requests.length;
  alpha.server.script({ tool: 'Bash', input: { command: `until [ -e ${flag} ]; do sleep 0.05; done; echo waited`, description: 'Wait' } });
  alpha.session.type('wait for beta');
  await alpha.server.waitFor((r) => r.agent, { from });
  beta.server.script({ tool: 'Bash', input: { command: `mox send ${alpha.id} '${body}' && touch ${flag}`, description: 'Send' } });
  await beta.session.turn('tell alpha');
  const next = await alpha.server.waitFor((r) => r.agent && textOf(r.body).includes('waited'), { from });
  const { result, rest } = afterLastToolResult(next.body);
  assert.ok(toolResultText(result).includes('waited'), "alpha's command did not run to its end");
  assert.ok(rest.includes(body), `the message is not after the tool's result:\n${rest}`);
  assert.ok(rest.includes(beta.id), 'the message does not name its sender');
  assert.ok(rest.includes(framing), 'the message is not framed as words of another agent');
  assert.equal(perch(alpha.env, alpha.id).pending, 0, 'the shown message is still pending');

  // The end of a session takes its perch offline, and only its own.
  await alpha.session.exit();
  assert.equal(perch(alpha.env, alpha.id).online, false);
  assert.equal(perch(alpha.env, beta.id).online, true);
  await beta.session.exit();
  assert.equal(perch(beta.env, beta.id).online, false);
  assertNoHookErrors(alpha, beta);
});

test('an idle session is woken by a message from the other, every one of 20 times', async () => {
  const user = makeUser(['alpha', 'beta']);
  const alpha = await startAgent(user, 'alpha');
  const beta = await startAgent(user, 'beta');
  await alpha.session.turn('hello');
  await alpha.session.armed();

  for (let i = 1; i <= 20; i++) {
    const body = `wake up, alpha (${i})`;
    // The first from beta's model, as agents do; the rest from the command line.
    const send = i === 1
      ? () => beta.session.turn(`tell alpha (${i})`)
      : async () => sendMessage(alpha.env, alpha.id, body, beta.id);
    if (i === 1) beta.server.script({ tool: 'Bash', input: { command: `mox send ${alpha.id} '${body}'`, description: 'Send' } });
    const { request } = await alpha.session.wake(alpha.server, send, body);
    const last = textOf({ messages: request.body.messages.slice(-1) });
    assert.ok(last.includes(beta.id), `try ${i}: the wake-up did not name the sender:\n${last}`);
    assert.ok(last.includes(framing), `try ${i}: the message is not framed as words of another agent`);
    // The host wakes a session only so many times in a row (about nine)
    // before it holds the output for the user's next prompt; a user looks in
    // now and then.
    if (i % 5 === 0) {
      await alpha.session.turn('go on');
      await alpha.session.armed();
    }
  }
  assert.equal(perch(alpha.env, alpha.id).pending, 0);

  // A waiter ends with its session, and with a host that was killed.
  const alphaWaiters = alpha.session.waiters();
  assert.ok(alphaWaiters.length > 0, 'no waiter runs for the idle session');
  await alpha.session.exit();
  await until('the waiters of an ended session to end', () => alphaWaiters.every((pid) => !alive(pid)), { timeoutMs: 10000 });
  await beta.session.armed();
  const betaWaiters = beta.session.waiters();
  assert.ok(betaWaiters.length > 0, 'no waiter runs for the idle session');
  await beta.session.crash();
  await until('the waiters of a killed host to end', () => betaWaiters.every((pid) => !alive(pid)), { timeoutMs: 10000 });
  assertNoHookErrors(alpha, beta);
});

test("the installed MCP server answers whoami and inbox for its session's perch", async () => {
  const user = makeUser(['alpha']);
  const alpha = await startAgent(user, 'alpha');
  await alpha.session.turn('hello');
  await alpha.session.armed();
  const body = 'a message for the inbox';
  const from = alpha.server.requests.length;
  alpha.server.script(
    { tool: 'mcp__mox__whoami', input: {} },
    // The message arrives while the model thinks, after the hooks have
    // looked. The turn is a woken one, in which no waiter runs to take it.
    { run: () => sendMessage(alpha.env, alpha.id, body, 'gamma-1'), tool: 'mcp__mox__inbox', input: {} },
    { text: 'done' });
  await alpha.session.wake(alpha.server, async () => sendMessage(alpha.env, alpha.id, 'check your inbox', 'gamma-1'), 'check your inbox');

  const [, afterWhoami, afterInbox] = alpha.server.agentRequests().filter((r) => alpha.server.requests.indexOf(r) >= from);
  const whoami = toolResultText(afterLastToolResult(afterWhoami.body).result);
  assert.ok(whoami.includes(alpha.id), `whoami does not name the session's perch: ${whoami}`);
  assert.ok(whoami.includes(String(alpha.session.pid)), `whoami does not say that it found the perch by its host: ${whoami}`);
  const inbox = toolResultText(afterLastToolResult(afterInbox.body).result);
  assert.ok(inbox.includes(body) && inbox.includes('gamma-1'), `the inbox did not bring the message: ${inbox}`);
  assert.ok(inbox.includes(framing), `the inbox does not frame its messages as words of other agents: ${inbox}`);
  assert.equal(perch(alpha.env, alpha.id).pending, 0);
  await alpha.session.exit();
  assertNoHookErrors(alpha);
});

test("a subagent's tool call leaves the main agent's mail alone", async () => {
  const user = makeUser(['alpha']);
  const alpha = await startAgent(user, 'alpha');
  await alpha.session.turn('hello');
  await alpha.session.armed();
  const task = 'SUBTASK: list the files';
  const body = 'for the main agent only';
  const isSubagent = (b) => promptOf(b) === task;
  const isMain = (b) => !isSubagent(b);
  const flag = join(dirname(user.projects.alpha), 'subagent-done');
  let pendingAfterSubagentTool;
  const from = alpha.server.requests.length;
  alpha.server.script(
    // Woken by a first message, the main agent hands a task to a subagent.
    // No waiter runs in a woken turn, so the subagent's hooks are the first
    // to see the second message.
    { when: isMain, tool: 'Agent', input: { description: 'List files', prompt: task, subagent_type: 'general-purpose' } },
    // The main agent stays in its turn until the subagent is done.
    { when: isMain, tool: 'Bash', input: { command: `until [ -e ${flag} ]; do sleep 0.05; done`, description: 'Wait' } },
    // The second message arrives once the main agent's hooks for the Agent
    // call have run, while the subagent's model thinks; the subagent's tool
    // call follows.
    { when: isSubagent,
      run: async () => {
        await alpha.server.waitFor((r) => r.agent && isMain(r.body) && JSON.stringify(r.body).includes('Async agent launched'), { from });
        sendMessage(alpha.env, alpha.id, body, 'gamma-1');
      },
      tool: 'Bash', input: { command: 'ls', description: 'List' } },
    { when: isSubagent, run: () => {
      pendingAfterSubagentTool = perch(alpha.env, alpha.id).pending;
      writeFileSync(flag, '');
    }, text: 'listed' });
  sendMessage(alpha.env, alpha.id, 'please list the files', 'gamma-1');

  await until('the subagent to end its work', () => existsSync(flag), { timeoutMs: 60000 });
  const subagentRequests = alpha.server.agentRequests().filter((r) => isSubagent(r.body));
  assert.equal(subagentRequests.length, 2, 'the subagent did not run its tool');
  for (const r of subagentRequests) assert.ok(!textOf(r.body).includes(body), "the subagent was shown the main agent's mail");
  assert.equal(pendingAfterSubagentTool, 1, "the message was not pending when the subagent's tool call ended");
  await alpha.server.waitFor((r) => r.agent && isMain(r.body) && textOf(r.body).includes(body), { from, timeoutMs: 30000 });
  await alpha.session.exit();
  assertNoHookErrors(alpha);
});

// The plugin folder of the repository: added as a marketplace and installed
// with the host's own commands, it wires a session as `mox install
// claude-code --user` does.
test('the plugin from the marketplace file gives the wiring of install --user', async () => {
  const marketplace = resolve(dirname(new URL(import.meta.url).pathname), '../../dist/claude-plugin');
  const plugin = join(marketplace, 'mox');
  const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

  // The same hooks and server as install --user writes.
  const installed = makeHomes([]);
  const installEnv = hostEnv({ ...installed, moxDir });
  const r = runMox(mox, ['install', 'claude-code', '--user'], { env: installEnv });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(readJson(join(plugin, 'hooks', 'hooks.json')), readJson(join(installed.home, '.claude', 'settings.json')));
  assert.deepEqual(readJson(join(plugin, '.mcp.json')).mcpServers, { mox: readJson(join(installed.home, '.claude.json')).mcpServers.mox });

  // Validated, added and installed by the host in a home of its own.
  const project = makeProject('gamma');
  const homes = makeHomes([project]);
  const env = hostEnv({ ...homes, moxDir });
  for (const args of [['plugin', 'validate', marketplace], ['plugin', 'marketplace', 'add', marketplace],
    ['plugin', 'install', 'mox@mox']]) {
    const run = claude(args, { env, cwd: project });
    assert.equal(run.status, 0, `claude ${args.join(' ')}: ${run.stdout}${run.stderr}`);
  }
  assert.deepEqual(snapshot(project), { 'README.md': '# gamma\n' }, 'the plugin wrote into the project');

  const server = await startModelServer();
  cleanups.push(() => server.close());
  const sessionEnv = hostEnv({ ...homes, moxDir, server });
  // The host names a plugin's MCP tools after the plugin and its server.
  const session = await Session.start({ project, env: sessionEnv, name: 'gamma', args: ['--allowedTools', 'mcp__plugin_mox_mox'] });
  cleanups.push(() => session.kill());
  const id = await until('the perch of gamma to be online', () => perches(sessionEnv).online.find((p) => p.id === 'gamma')?.id);
  const body = 'hello from the plugin test';
  server.script(
    { run: () => sendMessage(sessionEnv, id, body, 'delta'), tool: 'Bash', input: { command: 'echo ran', description: 'Run' } },
    { tool: 'mcp__plugin_mox_mox__whoami', input: {} },
    { text: 'done' });
  await session.turn('go');
  const [first, afterBash, afterWhoami] = server.agentRequests();
  const started = sessionContext(first.body);
  assert.ok(started.includes(id) && started.includes('inbox'), `the session start was not mox's:\n${started}`);
  const { rest } = afterLastToolResult(afterBash.body);
  assert.ok(rest.includes(body) && rest.includes(framing), `the message is not after the tool's result:\n${rest}`);
  const whoami = toolResultText(afterLastToolResult(afterWhoami.body).result);
  assert.ok(whoami.includes(id), `the plugin's MCP server does not answer for the session's perch: ${whoami}`);
  // The idle waiter runs once the turn has ended.
  await until('a waiter for the idle session', () => session.waiters().length > 0);
  await session.exit();
  assert.equal(perch(sessionEnv, id).online, false);
  assert.deepEqual(session.hookErrors(), []);
});
