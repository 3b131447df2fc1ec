// The time from `mox send` to the next model request of an idle Claude Code
// session that the message wakes, through the real host: an interactive
// session (tests/hosts) with mox installed in its project, idle after one
// turn, its waiter (`mox hook wait`) started by the host's Stop hook. Each try
// sends one message from another perch, times it to the host's request at the
// scripted model server on 127.0.0.1, lets the woken turn end and waits for
// the next waiter; after every fifth a user's prompt, not timed, goes in (the
// host wakes a session only about nine times in a row without one). Prints
// the median and worst, split at the moment the host logged the waiter's
// exit, and the waiter's CPU and resident memory while it waits (from /proc:
// Linux only, as the host test is).
//
//   tests/hosts/install.sh
//   node bench/host_wake.mjs PATH-TO-MOX [TRIES]     (default 20)

import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';

import { Session, hostEnv, hostVersion, installMox, makeHomes, makeProject, missingHost, removeScratch, runMox,
  sleep, until, waiterPids } from '../tests/hosts/claude_host.mjs';
import { startModelServer } from '../tests/hosts/model_server.mjs';

const mox = process.argv[2] && resolve(process.argv[2]);
const tries = Number(process.argv[3] ?? 20);
if (!mox || !(tries > 0)) {
  console.error('usage: node bench/host_wake.mjs PATH-TO-MOX [TRIES]');
  process.exit(2);
}
const missing = missingHost();
if (missing) {
  console.error(`host_wake: ${missing}`);
  process.exit(1);
}

// The moments the host logged a hook's exit with status 2 (a wake), in
// milliseconds since the epoch.
function wakesLogged(session) {
  return [...session.debugLog().matchAll(/^(\S+) \[ERROR\] "Hook \S+ \(\w+\) error: status code 2\\n/gm)]
    .map((m) => Date.parse(m[1]));
}

function run(command, args, env) {
  return new Promise((resolveRun, reject) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolveRun() : reject(new Error(`${command} ${args.join(' ')}: ${stderr}`))));
  });
}

// Processor time (user and system, in clock ticks of 10 ms) and resident
// memory (kB) of a process, from /proc.
function usage(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const rss = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  return { ticks: Number(fields[11]) + Number(fields[12]), rssKb: rss ? Number(rss[1]) : 0 };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const worst = (xs) => Math.max(...xs);
const ms = (x) => `${x.toFixed(0)} ms`;

const project = makeProject('alpha');
const homes = makeHomes([project]);
const server = await startModelServer();
const env = hostEnv({ ...homes, moxDir: dirname(mox), server });
installMox(mox, env, project);
const session = await Session.start({ project, env });
try {
  const id = await until('the session\'s perch to be online', () =>
    JSON.parse(runMox(mox, ['list', '--json'], { env }).stdout).online.find((p) => p.id.startsWith('alpha-'))?.id);
  await session.turn('hello');
  await session.armed();

  // The waiter's cost while nothing comes, over ten seconds.
  await sleep(500);
  const pids = waiterPids(homes.jarnHome);
  const before = pids.map(usage);
  await sleep(10000);
  const resources = pids.map((pid, k) => {
    const now = usage(pid);
    return { pid, cpuPercent: (now.ticks - before[k].ticks) * 10 / 10000 * 100, rssKb: now.rssKb };
  });

  const toRequest = [];  // from the send's start to the host's request
  const toExit = [];     // from the send's start to the host's log of the waiter's exit
  const toSent = [];     // from the send's start to the end of the mox send process
  for (let i = 1; i <= tries; i++) {
    const body = `wake up (${i})`;
    const wakes = wakesLogged(session).length;
    const sentAt = Date.now();
    const send = async () => {
      const start = performance.now();
      await run(mox, ['send', id, body, '--from', 'bench'], env);
      toSent.push(performance.now() - start);
    };
    const { ms: took } = await session.wake(server, send, body);
    toRequest.push(took);
    const logged = wakesLogged(session);
    if (logged.length > wakes) toExit.push(logged[wakes] - sentAt);
    // The host wakes a session only so many times in a row (about nine); a
    // user's prompt, not timed, starts the count again.
    if (i % 5 === 0) {
      await session.turn('go on');
      await session.armed();
    }
  }

  console.log(`Claude Code ${hostVersion()}, ${tries} tries, every one woken`);
  console.log(`send -> host's next model request:   median ${ms(median(toRequest))}   worst ${ms(worst(toRequest))}`);
  console.log(`send -> the mox send process ends:    median ${ms(median(toSent))}   worst ${ms(worst(toSent))}`);
  if (toExit.length === tries) {
    console.log(`send -> host logs the waiter's exit:  median ${ms(median(toExit))}   worst ${ms(worst(toExit))}   (log times in whole ms)`);
  }
  for (const r of resources) {
    console.log(`waiter ${r.pid} while waiting: ${r.cpuPercent.toFixed(1)} % of a core over 10 s (in steps of 0.1 %), ${(r.rssKb / 1024).toFixed(1)} MB resident`);
  }
  console.log(`all, ms: ${toRequest.map((x) => x.toFixed(0)).join(' ')}`);
  await session.exit();
} finally {
  await session.kill();
  await server.close();
  removeScratch();
}
