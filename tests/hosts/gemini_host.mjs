// Runs the real Gemini CLI, installed by ./install.sh, as a test host: one
// non-interactive run (`gemini -p`) at a time, in a home of its own, its
// model the test's Gemini API stand-in on 127.0.0.1 (gemini_server.mjs),
// reached through GOOGLE_GEMINI_BASE_URL with a made-up key.

import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { runHost } from './claude_host.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const geminiBin = join(here, 'node_modules', '.bin', 'gemini');

// The key only has to be there.
const apiKey = 'mox-host-tests-not-a-key';

// Why the Gemini CLI cannot run here, or null when it can.
export function missingGemini() {
  if (!existsSync(geminiBin)) return `the Gemini CLI is not installed (run tests/hosts/install.sh): no ${geminiBin}`;
  const version = spawnSync(geminiBin, ['--version'], { encoding: 'utf8', env: { PATH: process.env.PATH, HOME: tmpdir() } });
  if (version.status !== 0) return `the Gemini CLI does not run: ${version.stderr || version.error}`;
  return null;
}

// The user's Gemini settings in `home`: the key as the way to sign in, no
// usage statistics, and `projects` trusted folders (the CLI runs nothing in
// a folder it does not trust).
export function makeGeminiHome(home, projects) {
  const dir = join(home, '.gemini');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'settings.json'), `${JSON.stringify({
    security: { auth: { selectedType: 'gemini-api-key' } },
    privacy: { usageStatisticsEnabled: false },
  }, null, 2)}\n`);
  writeFileSync(join(dir, 'trustedFolders.json'),
    `${JSON.stringify(Object.fromEntries(projects.map((p) => [p, 'TRUST_FOLDER'])), null, 2)}\n`);
  return dir;
}

// The variables that point the CLI at `server`.
export function geminiEnv(env, server) {
  return { ...env, GEMINI_API_KEY: apiKey, GOOGLE_GEMINI_BASE_URL: server.url };
}

// One run of the CLI in `project` with `prompt`, its tool calls approved
// (--yolo). Resolves with the exit status and output once it has ended; a run
// that takes longer than `timeoutMs` is ended.
export function runGemini({ project, env, prompt, timeoutMs }) {
  return runHost(geminiBin, ['-p', prompt, '--yolo'], { project, env, timeoutMs });
}
