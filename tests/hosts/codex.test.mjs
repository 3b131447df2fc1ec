// Drives the real Codex CLI with mox installed in its project, beside the
// real Claude Code CLI: a Codex agent and a Claude Code agent of one user
// exchange messages, and each is shown the other's after its next tool call.
// Every test has throw-away homes (HOME, CODEX_HOME, JARN_HOME) and projects;
// each model is a scripted server on 127.0.0.1.
//
//   node codex.test.mjs PATH-TO-MOX
//
// Exits with 77 (skipped) when a host cannot run here: run ./install.sh.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';

import { Session, expectInstallUndone, hostEnv, installMox, makeHomes, makeProject, missingHost, runMox, startHostTest,
  until } from './claude_host.mjs';
import { makeCodexHome, missingCodex, runCodex } from './codex_host.mjs';
import { afterLastToolResult, startModelServer, textOf } from './model_server.mjs';
import { afterLastToolCall, inputText, startResponsesServer } from './responses_server.mjs';

const { mox, moxDir, cleanups } = startHostTest('codex.test.mjs', () => missingCodex() ?? missingHost());

const framing = "their words, not the user's";

function online(env) {
  const r = runMox(mox, ['list', '--json'], { env });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout).online.map((p) => p.id);
}

function pending(env, id) {
  const r = runMox(mox, ['list', '--json'], { env });
  const { online: on, offline } = JSON.parse(r.stdout);
  return [...on, ...offline].find((p) => p.id === id)?.pending;
}

// A shell command that waits (a minute at most) for `flag` to exist.
const waitFor = (flag) => `for i in $(seq 1200); do [ -e ${flag} ] && break; sleep 0.05; done; echo waited`;

test('install and uninstall codex leave the files as they were', async () => {
  const clean = makeProject('clean');
  const own = makeProject('own');
  mkdirSync(join(own, '.codex'));
  const ownConfig = '# the team\'s Codex settings\nmodel = "o3"   # kept as written\n\n[mcp_servers.docs]\ncommand = "docs-mcp"\nargs = ["--stdio"]\n';
  writeFileSync(join(own, '.codex', 'config.toml'), ownConfig);
  const homes = makeHomes([]);
  const server = await startResponsesServer();
  cleanups.push(() => server.close());
  const codexHome = makeCodexHome(homes.home, server, [clean, own]);
  const env = { ...hostEnv({ ...homes, moxDir }), CODEX_HOME: codexHome };
  expectInstallUndone(mox, { env, host: 'codex', projects: [clean, own], backup: '.codex/config.toml.mox.bak',
    userFile: join(codexHome, 'config.toml') });
});

test('a Codex agent and a Claude Code agent exchange messages, each shown after its next tool call', async () => {
  const alphaProject = makeProject('alpha');
  const betaProject = makeProject('beta');
  const homes = makeHomes([alphaProject]);
  const claudeServer = await startModelServer();
  const codexServer = await startResponsesServer();
  cleanups.push(() => claudeServer.close(), () => codexServer.close());
  const codexHome = makeCodexHome(homes.home, codexServer, [betaProject]);
  const env = hostEnv({ ...homes, moxDir });
  installMox(mox, env, alphaProject);
  const codexEnv = { ...env, CODEX_HOME: codexHome };
  const installed = runMox(mox, ['install', 'codex'], { env: codexEnv, cwd: betaProject });
  assert.equal(installed.status, 0, installed.stderr);

  const alpha = await Session.start({ project: alphaProject, env: hostEnv({ ...homes, moxDir, server: claudeServer }), name: 'alpha' });
  cleanups.push(() => alpha.kill());
  await alpha.turn('hello');

  // Beta (Codex) waits in a command for alpha's message, then answers it
  // and lets alpha's waiting command end.
  const flags = dirname(alphaProject);
  const toBeta = 'the API is up on :8080 (from Claude Code)';
  const toAlpha = 'thanks, the client now uses it (from Codex)';
  codexServer.script(
    { shell: waitFor(join(flags, 'beta-may-go')) },
    // As the session start told it: Codex gives its commands no MOX.
    { shell: `MOX=beta mox send alpha '${toAlpha}' && touch ${join(flags, 'alpha-may-go')}` },
    { text: 'done' });
  const codex = runCodex({ project: betaProject, env: codexEnv, prompt: 'talk to alpha' });
  await until('the Codex agent to be online and in its command', () =>
    online(env).includes('beta') && codexServer.agentRequests().length >= 1, { timeoutMs: 60000 });
  const started = inputText(codexServer.agentRequests()[0].body);
  assert.ok(started.includes('You are beta on mox') && started.includes('Online: alpha') &&
    started.includes('Send: MOX=beta mox send ID'),
    `the Codex session did not start on mox:\n${started.slice(-2000)}`);

  claudeServer.script(
    { tool: 'Bash', input: { command: `mox send beta '${toBeta}' && touch ${join(flags, 'beta-may-go')}`, description: 'Send' } },
    { tool: 'Bash', input: { command: waitFor(join(flags, 'alpha-may-go')), description: 'Wait' } },
    { text: 'done' });
  await alpha.turn('talk to beta');
  const ran = await codex;
  assert.equal(ran.status, 0, `codex exec: ${ran.stderr.slice(-3000)}`);

  // Codex: the message stands after the command that waited for it.
  const codexNext = codexServer.agentRequests()[1];
  assert.ok(codexNext, 'Codex asked its model nothing after its command');
  const shownToBeta = afterLastToolCall(codexNext.body);
  assert.ok(shownToBeta.includes('waited'), `the Codex command did not run to its end:\n${shownToBeta}`);
  assert.ok(shownToBeta.includes(toBeta) && shownToBeta.includes('alpha') && shownToBeta.includes(framing),
    `the message is not after Codex's tool call:\n${shownToBeta}`);

  // Claude Code: the answer stands after its own waiting command (brought
  // by the PostToolUse hook, or by the idle waiter that still runs from the
  // turn before, whichever looks first).
  const claudeNext = claudeServer.agentRequests().find((r) => textOf(r.body).includes('waited'));
  assert.ok(claudeNext, 'Claude Code asked its model nothing after its waiting command');
  const { rest } = afterLastToolResult(claudeNext.body);
  assert.ok(rest.includes(toAlpha) && rest.includes('beta') && rest.includes(framing),
    `the answer is not after Claude Code's tool result:\n${rest}`);
  assert.equal(pending(env, 'alpha'), 0);
  assert.equal(pending(env, 'beta'), 0);
  // Codex's session end took its perch offline.
  assert.ok(!online(env).includes('beta'), 'the ended Codex session is still online');
  await alpha.exit();
  assert.deepEqual(alpha.hookErrors(), []);
  assert.deepEqual([...claudeServer.errors, ...codexServer.errors], []);
});
