// Runs the real Codex CLI, installed by ./install.sh, as a test host: one
// `codex exec` run at a time, in a home of its own (CODEX_HOME), its model a
// provider of the test's own on 127.0.0.1 (responses_server.mjs). Nothing
// leaves the machine, and no key is involved: the provider needs none.

import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { runHost } from './claude_host.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const codexBin = join(here, 'node_modules', '.bin', 'codex');

// Why Codex cannot run here, or null when it can.
export function missingCodex() {
  if (!existsSync(codexBin)) return `Codex is not installed (run tests/hosts/install.sh): no ${codexBin}`;
  const version = spawnSync(codexBin, ['--version'], { encoding: 'utf8', env: { PATH: process.env.PATH, HOME: tmpdir() } });
  if (version.status !== 0) return `the Codex CLI does not run: ${version.stderr || version.error}`;
  return null;
}

// The user's Codex folder in `home`, with the test's model provider at
// `server` and `projects` trusted (Codex reads a project's .codex folder only
// in a trusted project). Returns its path, for CODEX_HOME.
export function makeCodexHome(home, server, projects) {
  const dir = join(home, '.codex');
  mkdirSync(dir, { recursive: true });
  const trusted = projects.map((p) => `[projects.${JSON.stringify(p)}]\ntrust_level = "trusted"\n`).join('\n');
  writeFileSync(join(dir, 'config.toml'), `# the test's own model, on 127.0.0.1
model = "gpt-test"
model_provider = "scripted"

[model_providers.scripted]
name = "scripted"
base_url = "${server.url}/v1"
wire_api = "responses"

${trusted}`);
  return dir;
}

// One non-interactive run of Codex in `project` with `prompt`. Hooks are
// trusted for the run (a user trusts them once in /hooks), and the agent's
// commands run unsandboxed so that they reach mox's home. Resolves with the
// exit status and output once Codex has ended; a run that takes longer than
// `timeoutMs` is ended.
export function runCodex({ project, env, prompt, timeoutMs }) {
  return runHost(codexBin, ['exec', '--dangerously-bypass-hook-trust', '--dangerously-bypass-approvals-and-sandbox',
    '--skip-git-repo-check', prompt], { project, env, timeoutMs });
}
