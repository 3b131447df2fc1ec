// Runs the real Claude Code CLI, installed by ./install.sh, as a test host:
// interactive sessions under a pseudo-terminal (a tmux server of their own),
// each with a home of its own and a scripted model server on 127.0.0.1.
//
// Nothing leaves the machine: the host talks only to the model server, with
// every optional call home turned off, and its environment is built here from
// nothing rather than inherited (no MOX, no CLAUDE_*, no proxy settings).

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';
import assert from 'node:assert/strict';
import { after, afterEach } from 'node:test';
import { fileURLToPath } from 'node:url';

import { textOf } from './model_server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const claudeBin = join(here, 'node_modules', '.bin', 'claude');

// The key only has to look like one; the host remembers approved keys by
// their last 20 characters.
const apiKey = 'sk-ant-api03-mox-host-tests-0000000000000000000000';

// Why the host cannot run here, or null when it can.
export function missingHost() {
  if (!existsSync(claudeBin)) return `Claude Code is not installed (run tests/hosts/install.sh): no ${claudeBin}`;
  const tmux = spawnSync('tmux', ['-V'], { encoding: 'utf8' });
  if (tmux.status !== 0) return 'tmux is not installed (scripts/setup installs it)';
  const version = spawnSync(claudeBin, ['--version'], { encoding: 'utf8', env: { PATH: process.env.PATH, HOME: tmpdir() } });
  if (version.status !== 0) return `the Claude Code CLI does not run: ${version.stderr || version.error}`;
  return null;
}

// The host's version: "2.1.349".
export function hostVersion() {
  const out = spawnSync(claudeBin, ['--version'], { encoding: 'utf8', env: { PATH: process.env.PATH, HOME: tmpdir() } }).stdout;
  return out.trim().split(' ')[0];
}

const scratch = [];
export function removeScratch() {
  for (const dir of scratch.splice(0)) rmSync(dir, { recursive: true, force: true });
}

// What every host test starts with: the mox under test from its command line
// (exit 2 without one), exit 77 (skipped) with the reason that `missing`
// gives, and the cleanups that a test registers, run after it whether it
// passed or not; the scratch space goes after the last test.
export function startHostTest(file, missing) {
  const mox = process.argv[2] ? resolve(process.argv[2]) : undefined;
  if (!mox || !existsSync(mox)) {
    console.error(`usage: node ${file} PATH-TO-MOX (not found: ${mox})`);
    process.exit(2);
  }
  const why = missing();
  if (why) {
    console.log(`skipped: ${why}`);
    process.exit(77);
  }
  const cleanups = [];
  afterEach(async () => {
    for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
  });
  after(removeScratch);
  return { mox, moxDir: dirname(mox), cleanups };
}

function scratchDir(prefix) {
  const dir = realpathSync(mkdtempSync(join(tmpdir(), prefix)));
  scratch.push(dir);
  return dir;
}

// A throw-away home for the host, and one for mox (JARN_HOME), for one test.
// `projects` are the folders the host may trust without asking.
export function makeHomes(projects) {
  const home = scratchDir('mox-host-home-');
  const jarnHome = scratchDir('mox-host-jarn-');
  const config = {
    hasCompletedOnboarding: true,
    lastOnboardingVersion: hostVersion(),
    customApiKeyResponses: { approved: [apiKey.slice(-20)], rejected: [] },
    projects: Object.fromEntries(projects.map((p) => [p, { hasTrustDialogAccepted: true }])),
  };
  writeFileSync(join(home, '.claude.json'), JSON.stringify(config, null, 2));
  return { home, jarnHome };
}

// Every file and folder under `dir` but .git, with the files' contents.
export function snapshot(dir) {
  const found = {};
  const walk = (at) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      const key = relative(dir, path);
      if (key === '.git') continue;
      if (statSync(path).isDirectory()) {
        found[`${key}/`] = '';
        walk(path);
      } else {
        found[key] = readFileSync(path, 'utf8');
      }
    }
  };
  walk(dir);
  return found;
}

// A git repository with one commit, as a user's project would be.
export function makeProject(name) {
  const dir = join(scratchDir('mox-host-project-'), name);
  mkdirSync(dir);
  writeFileSync(join(dir, 'README.md'), `# ${name}\n`);
  const git = (...args) => {
    const r = spawnSync('git', args, { cwd: dir, encoding: 'utf8', env: gitEnv() });
    if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
  };
  git('init', '-q', '-b', 'main');
  git('add', 'README.md');
  git('commit', '-q', '-m', 'start');
  return dir;
}

function gitEnv() {
  return {
    PATH: process.env.PATH,
    HOME: tmpdir(),
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_AUTHOR_NAME: 'test', GIT_AUTHOR_EMAIL: 'test@example.invalid',
    GIT_COMMITTER_NAME: 'test', GIT_COMMITTER_EMAIL: 'test@example.invalid',
  };
}

// The environment of a host session and of the mox commands a test runs
// beside it: mox's folder first on PATH, so that the hooks and the MCP server
// the host starts find this mox.
export function hostEnv({ home, jarnHome, moxDir, server }) {
  const env = {
    ...gitEnv(),
    PATH: `${moxDir}:${process.env.PATH}`,
    HOME: home,
    JARN_HOME: jarnHome,
    LANG: 'C.UTF-8',
    TERM: 'xterm-256color',
    // The host keeps its sockets and task files under TMPDIR.
    TMPDIR: scratchDir('mox-host-tmp-'),
    DISABLE_AUTOUPDATER: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    // Without it the first interactive run fetches the official plugin
    // marketplace from the internet.
    CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL: '1',
  };
  if (server) {
    env.ANTHROPIC_BASE_URL = server.url;
    env.ANTHROPIC_API_KEY = apiKey;
  }
  return env;
}

// Runs the host's own command line (`claude plugin ...`), not a session.
export function claude(args, { env, cwd } = {}) {
  const r = spawnSync(claudeBin, args, { env, cwd, encoding: 'utf8', timeout: 60000 });
  if (r.error) throw r.error;
  return r;
}

export function runMox(mox, args, { env, cwd, input } = {}) {
  const r = spawnSync(mox, args, { env, cwd, input, encoding: 'utf8', timeout: 30000 });
  if (r.error) throw r.error;
  return r;
}

// Whether a process runs (a zombie does not).
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// The waiters (`mox hook wait`) that run for the mox home `jarnHome`.
export function waiterPids(jarnHome) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (!argv.includes('hook') || !argv.includes('wait')) continue;
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes(`JARN_HOME=${jarnHome}`) && alive(Number(pid))) found.push(Number(pid));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

function descends(pid, ancestor) {
  for (let p = pid; p > 1; p = parentOf(p)) if (p === ancestor) return true;
  return false;
}

// Installs mox into the host's settings of `project`.
// One run of a host's command-line program (`bin` with `args`) in `project`
// that takes no input. Resolves with its exit status and output once it has
// ended; a run that takes longer than `timeoutMs` is ended.
export function runHost(bin, args, { project, env, timeoutMs = 120000 }) {
  return new Promise((resolve) => {
    const child = spawn(bin, args, { cwd: project, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout, stderr });
    });
  });
}

// `mox install HOST` then `mox uninstall HOST` in each of `projects` gives
// the project back as it was, but for the backup (`backup`, relative to the
// project) of a file that was there before; the same with --user changes
// nothing in `userFile`.
export function expectInstallUndone(mox, { env, host, projects, backup, userFile }) {
  const userBefore = readFileSync(userFile, 'utf8');
  for (const project of projects) {
    const before = snapshot(project);
    const installed = runMox(mox, ['install', host], { env, cwd: project });
    assert.equal(installed.status, 0, installed.stderr);
    assert.notDeepEqual(snapshot(project), before, 'install changed nothing');
    const removed = runMox(mox, ['uninstall', host], { env, cwd: project });
    assert.equal(removed.status, 0, removed.stderr);
    const now = snapshot(project);
    delete now[backup];
    assert.deepEqual(now, before, `uninstall did not give back ${project} as install found it`);
  }
  for (const command of ['install', 'uninstall']) {
    const r = runMox(mox, [command, host, '--user'], { env });
    assert.equal(r.status, 0, r.stderr);
  }
  assert.equal(readFileSync(userFile, 'utf8'), userBefore, `uninstall --user changed ${userFile}`);
}

export function installMox(mox, env, project) {
  const r = runMox(mox, ['install', 'claude-code'], { env, cwd: project });
  if (r.status !== 0) throw new Error(`mox install claude-code in ${project}: ${r.stdout}${r.stderr}`);
  return r;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `check` until it returns something truthy. `what` (text, or a
// function that gives it at the time) says what was awaited when it times out.
export async function until(what, check, { timeoutMs = 30000, everyMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${typeof what === 'function' ? what() : what}`);
    }
    await sleep(everyMs);
  }
}

// The host's debug log lines that report a hook or a settings entry it could
// not use. An exit status of 2 is not among them: that is how a hook blocks
// or wakes the agent on purpose.
function hookErrors(debugLog) {
  return debugLog.split('\n').filter((line) =>
    /\[ERROR\]/.test(line) && /hook|setting/i.test(line) && !/error: status code 2\\n/.test(line));
}

// One interactive session of the host in `project`, in a tmux server of its
// own (its socket in a scratch folder), started with the permissions a test
// needs: the shell tool and mox's MCP tools run without asking. (The default
// "auto" mode asks the real service to check each call, and the modes that
// skip permissions refuse to run as root.)
export class Session {
  static async start({ project, env, name = 'host', args = [] }) {
    const dir = scratchDir('mox-host-tmux-');
    const session = new Session(project, env, dir, name);
    const command = [claudeBin, '--permission-mode', 'acceptEdits', '--allowedTools', 'Bash', 'mcp__mox',
      '--debug-file', session.debugFile, ...args];
    session.tmux('new-session', '-d', '-s', name, '-x', '200', '-y', '50', '-c', project, '--', ...command);
    session.pid = Number(session.tmux('display-message', '-p', '-t', name, '#{pane_pid}').trim());
    try {
      await session.ready();
    } catch (e) {
      await session.kill();
      throw e;
    }
    return session;
  }

  constructor(project, env, dir, name) {
    this.project = project;
    this.env = env;
    this.dir = dir;
    this.name = name;
    this.socket = join(dir, 'tmux.sock');
    this.debugFile = join(dir, 'debug.log');
  }

  tmux(...args) {
    const r = spawnSync('tmux', ['-S', this.socket, '-f', '/dev/null', ...args], { env: this.env, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`tmux ${args[0]}: ${r.stderr.trim()}`);
    return r.stdout;
  }

  running() {
    return spawnSync('tmux', ['-S', this.socket, 'has-session', '-t', this.name], { encoding: 'utf8' }).status === 0;
  }

  screen() {
    try {
      return this.tmux('capture-pane', '-p', '-t', this.name);
    } catch {
      return '(the session has ended)';
    }
  }

  debugLog() {
    return existsSync(this.debugFile) ? readFileSync(this.debugFile, 'utf8') : '';
  }

  // The hook errors in the host's debug log. When a session ends the host
  // ends the background hooks that still run (SIGTERM, then SIGKILL) and
  // reports each as "status code 137", even one that ended at the SIGTERM;
  // those are not errors of the hook.
  hookErrors() {
    const log = this.debugLog();
    const end = this.endedAt ?? log.length;
    const ended = hookErrors(log.slice(end)).filter((line) => !/ error: status code 137$/.test(line));
    return [...hookErrors(log.slice(0, end)), ...ended];
  }

  // Waits for the prompt, answering the host's question about a project MCP
  // server as a user who wants it would.
  async ready() {
    await until(() => `the host's prompt in ${this.project}; its screen:\n${this.screen()}`, () => {
      const screen = this.screen();
      if (/New MCP server found in this project/.test(screen)) {
        // Moves to the first choice, "Use this MCP server", and takes it.
        this.tmux('send-keys', '-t', this.name, /❯ Use this MCP server/.test(screen) ? 'Enter' : 'Up');
        return false;
      }
      return /accept edits on/.test(screen) && /❯/.test(screen);
    }, { timeoutMs: 60000, everyMs: 200 });
  }

  // The waiters (`mox hook wait`) that this session's host runs now.
  waiters() {
    return waiterPids(this.env.JARN_HOME).filter((pid) => descends(pid, this.pid));
  }

  // Turns the host has ended, from its debug log.
  turnsEnded() {
    return (this.debugLog().match(/\[engine\] turn \d+ end/g) ?? []).length;
  }

  // Waiters (`mox hook wait`) the host has started in the background, from
  // its debug log.
  waitersStarted() {
    return (this.debugLog().match(/Hooks: \w+ \[[^\]]*hook wait[^\]]*\] moved to the background/g) ?? []).length;
  }

  // Types `prompt` as the user and resolves once the turn it starts has ended.
  async turn(prompt) {
    const ended = this.turnsEnded();
    this.type(prompt);
    await until(() => `the turn "${prompt}" in ${this.project} to end; its screen:\n${this.screen()}`,
      () => this.turnsEnded() > ended, { timeoutMs: 60000 });
  }

  // Resolves once the waiter that the end of the last turn started runs,
  // alone: an older one (the session start's) gives way to it within a
  // second. Call it when no turn is under way.
  async armed() {
    await until(() => `one waiter after turn ${this.turnsEnded()} in ${this.project} (running: ${this.waiters()})`,
      () => this.turnsEnded() > 0 && this.waitersStarted() >= this.turnsEnded() && this.waiters().length === 1,
      { timeoutMs: 30000 });
  }

  // Wakes the idle session with a message that `send` (async) sends and
  // that holds `body`. Resolves with the model request the wake-up brought
  // and the milliseconds from the start of the send to that request, once
  // the woken turn has ended and the next waiter runs.
  async wake(server, send, body) {
    const from = server.requests.length;
    const ended = this.turnsEnded();
    const start = performance.now();
    await send();
    const request = await server.waitFor((r) => r.agent && textOf(r.body).includes(body), { from, timeoutMs: 30000 });
    await until(() => `the woken turn in ${this.project} to end; its screen:\n${this.screen()}`,
      () => this.turnsEnded() > ended, { timeoutMs: 30000 });
    await this.armed();
    return { request, ms: request.at - start };
  }

  type(text) {
    this.tmux('send-keys', '-t', this.name, '-l', text);
    this.tmux('send-keys', '-t', this.name, 'Enter');
  }

  // Ends the session as a user does (/exit), so that its SessionEnd hooks run.
  async exit() {
    if (!this.running()) return;
    this.endedAt = this.debugLog().length;
    this.type('/exit');
    await until(() => `the host in ${this.project} to exit; its screen:\n${this.screen()}`,
      () => !this.running() && !alive(this.pid), { timeoutMs: 30000, everyMs: 100 });
  }

  // Ends the session and its terminal, whatever state they are in.
  async kill() {
    this.endedAt ??= this.debugLog().length;
    try {
      this.tmux('kill-server');
    } catch (e) {
      if (this.running()) throw e;  // else it ended by itself meanwhile
    }
    await until(`the host ${this.pid} to end`, () => !alive(this.pid));
  }

  // Ends the host as a crash would (SIGKILL): nothing it would do at its end
  // runs.
  async crash() {
    if (alive(this.pid)) process.kill(this.pid, 'SIGKILL');
    await this.kill();
  }
}
