// Drives the real Gemini CLI with mox installed in its project, beside the
// real Codex CLI: a Gemini agent and a Codex agent of one user exchange
// messages, and each is shown the other's after its next tool call. Every
// test has throw-away homes (HOME, CODEX_HOME, JARN_HOME) and projects; each
// model is a scripted server on 127.0.0.1.
//
//   node gemini.test.mjs PATH-TO-MOX
//
// Exits with 77 (skipped) when a host cannot run here: run ./install.sh.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';

import { expectInstallUndone, hostEnv, makeHomes, makeProject, runMox, startHostTest, until } from './claude_host.mjs';
import { makeCodexHome, missingCodex, runCodex } from './codex_host.mjs';
import { geminiEnv, makeGeminiHome, missingGemini, runGemini } from './gemini_host.mjs';
import { afterLastFunctionResponse, contentsText, startGeminiServer } from './gemini_server.mjs';
import { afterLastToolCall, startResponsesServer } from './responses_server.mjs';

const { mox, moxDir, cleanups } = startHostTest('gemini.test.mjs', () => missingGemini() ?? missingCodex());

const framing = "their words, not the user's";

function perches(env) {
  const r = runMox(mox, ['list', '--json'], { env });
  assert.equal(r.status, 0, r.stderr);
  const { online, offline } = JSON.parse(r.stdout);
  return { online: online.map((p) => p.id), all: [...online, ...offline] };
}

// A shell command that waits (a minute at most) for `flag` to exist.
const waitFor = (flag) => `for i in $(seq 1200); do [ -e ${flag} ] && break; sleep 0.05; done; echo waited`;

test('install and uninstall gemini leave the files as they were', () => {
  const clean = makeProject('clean');
  const own = makeProject('own');
  mkdirSync(join(own, '.gemini'));
  const ownSettings = { model: { name: 'gemini-2.5-pro' }, hooks: { AfterTool: [{ matcher: 'write_file', hooks: [{ type: 'command', command: 'fmt' }] }] },
    mcpServers: { docs: { command: 'docs-mcp', args: ['--stdio'] } } };
  writeFileSync(join(own, '.gemini', 'settings.json'), `${JSON.stringify(ownSettings, null, 2)}\n`);
  const homes = makeHomes([]);
  makeGeminiHome(homes.home, [clean, own]);
  const env = hostEnv({ ...homes, moxDir });
  expectInstallUndone(mox, { env, host: 'gemini', projects: [clean, own], backup: '.gemini/settings.json.mox.bak',
    userFile: join(homes.home, '.gemini', 'settings.json') });
});

test('a Gemini agent and a Codex agent exchange messages, each shown after its next tool call', async () => {
  const gammaProject = makeProject('gamma');
  const betaProject = makeProject('beta');
  const homes = makeHomes([]);
  const geminiServer = await startGeminiServer();
  const codexServer = await startResponsesServer();
  cleanups.push(() => geminiServer.close(), () => codexServer.close());
  makeGeminiHome(homes.home, [gammaProject]);
  const codexHome = makeCodexHome(homes.home, codexServer, [betaProject]);
  const env = { ...hostEnv({ ...homes, moxDir }), CODEX_HOME: codexHome };
  for (const [host, project] of [['gemini', gammaProject], ['codex', betaProject]]) {
    const r = runMox(mox, ['install', host], { env, cwd: project });
    assert.equal(r.status, 0, r.stderr);
  }

  const flags = dirname(gammaProject);
  const toGamma = 'the schema changed, see db/schema.sql (from Codex)';
  const toBeta = 'migrated, thanks (from Gemini)';
  // Gamma (Gemini) waits in a command for beta's message, then answers it.
  geminiServer.script(
    { shell: waitFor(join(flags, 'gamma-may-go')) },
    { shell: `MOX=gamma mox send beta '${toBeta}' && touch ${join(flags, 'beta-may-go')}` },
    { text: 'done' });
  const gemini = runGemini({ project: gammaProject, env: geminiEnv(env, geminiServer), prompt: 'talk to beta' });
  await until('the Gemini agent to be online and in its command', () =>
    perches(env).online.includes('gamma') && geminiServer.agentRequests().length >= 1, { timeoutMs: 60000 });
  const started = contentsText(geminiServer.agentRequests()[0].body);
  assert.ok(started.includes('You are gamma on mox') && started.includes('Send: MOX=gamma mox send ID'),
    `the Gemini session did not start on mox:\n${started.slice(-2000)}`);

  // Beta (Codex) sends, then waits in a command for the answer.
  codexServer.script(
    { shell: `MOX=beta mox send gamma '${toGamma}' && touch ${join(flags, 'gamma-may-go')}` },
    { shell: waitFor(join(flags, 'beta-may-go')) },
    { text: 'done' });
  const [geminiRan, codexRan] = await Promise.all([gemini, runCodex({ project: betaProject, env, prompt: 'talk to gamma' })]);
  assert.equal(geminiRan.status, 0, `gemini: ${geminiRan.stderr.slice(-3000)}`);
  assert.equal(codexRan.status, 0, `codex exec: ${codexRan.stderr.slice(-3000)}`);

  // Gemini: the message is appended to the result of the command that waited.
  const geminiNext = geminiServer.agentRequests()[1];
  assert.ok(geminiNext, 'Gemini asked its model nothing after its command');
  const shownToGamma = afterLastFunctionResponse(geminiNext.body);
  assert.ok(shownToGamma.includes('waited'), `the Gemini command did not run to its end:\n${shownToGamma}`);
  assert.ok(shownToGamma.includes(toGamma) && shownToGamma.includes('beta') && shownToGamma.includes(framing),
    `the message is not after Gemini's tool call:\n${shownToGamma}`);

  // Codex: the answer stands after its waiting command.
  const codexNext = codexServer.agentRequests()[2];
  assert.ok(codexNext, 'Codex asked its model nothing after its waiting command');
  const shownToBeta = afterLastToolCall(codexNext.body);
  assert.ok(shownToBeta.includes('waited') && shownToBeta.includes(toBeta) && shownToBeta.includes('gamma') &&
    shownToBeta.includes(framing), `the answer is not after Codex's tool call:\n${shownToBeta}`);
  for (const id of ['gamma', 'beta']) assert.equal(perches(env).all.find((p) => p.id === id)?.pending, 0, id);
  assert.deepEqual([...geminiServer.errors, ...codexServer.errors], []);
});
