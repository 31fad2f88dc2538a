// What every part of the benchmark shares: the command line, the repetitions,
// medians and logging, the page test harness, the built programs, and the
// process-tree readings (PSS and CPU time) of an application and its children.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const PAGE_DIR = path.join(ROOT, 'tests', 'page');

const args = process.argv.slice(2);
const BUILD = path.resolve(args.includes('--build') ? args[args.indexOf('--build') + 1] : path.join(ROOT, 'build'));
const QUICK = args.includes('--quick');
// --only WORD: measure only the parts whose name holds WORD (for a try-out).
const ONLY = args.includes('--only') ? args[args.indexOf('--only') + 1] : '';

// Repetitions: enough for a stable median, few enough for 10 minutes on 2 cores.
const RUNS = {
  startup: QUICK ? 3 : 7,      // cold starts of each window (memory is read from the same starts)
  overhead: QUICK ? 10 : 40,   // sequential test_connection calls
  spawnFloor: QUICK ? 10 : 40, // direct /bin/sh runs
  rounds: QUICK ? 1 : 3,       // rounds of the concurrency measurement
  parse: QUICK ? 2 : 5,        // Google Benchmark repetitions
  gpuPolls: QUICK ? 8 : 20,    // gpu_metrics polls, each beside one bare ssh login
  monitorSeconds: QUICK ? 30 : 60, // CPU measured at rest, then with the GPU view open
  cpuRuns: QUICK ? 3 : 5, // turns of each CPU measurement and its floor
  relayRounds: QUICK ? 3 : 7,  // rounds of the SSH operations at a 50 ms round trip
  inFlightRounds: QUICK ? 2 : 4, // bursts of 1,000 task calls, each in a fresh application
};
const SERVERS = 8;
const REST_MS = 3000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const log = (text) => process.stderr.write('bench: ' + text + '\n');

function loadHarness() {
  const file = path.join(PAGE_DIR, 'harness.js');
  if (!fs.existsSync(file)) throw new Error('tests/page/harness.js is missing');
  if (!fs.existsSync(path.join(PAGE_DIR, 'node_modules', 'puppeteer-core'))) {
    throw new Error('puppeteer-core is not installed in tests/page (run scripts/install-deps.sh)');
  }
  // The harness starts the application named by LUMIVEX_APP: the one of this build.
  process.env.LUMIVEX_APP = path.join(BUILD, 'lumivex');
  return { harness: require(file), puppeteer: require(require.resolve('puppeteer-core', { paths: [PAGE_DIR] })) };
}

function binary(name) {
  const file = path.join(BUILD, name);
  if (!fs.existsSync(file)) throw new Error(name + ' was not built');
  return file;
}

// ---------------------------------------------------------------------------
// Process trees and proportional set size
// ---------------------------------------------------------------------------

// The process and all its descendants, by walking /proc.
function processTree(rootPid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try { stat = fs.readFileSync('/proc/' + entry + '/stat', 'utf8'); } catch (_) { continue; }
    // The name field may hold spaces and parentheses: the parent id follows the last ")".
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(entry));
  }
  const tree = [];
  const todo = [rootPid];
  while (todo.length) {
    const pid = todo.pop();
    tree.push(pid);
    todo.push(...(children.get(pid) || []));
  }
  return tree;
}

// Summed Pss of the tree in kB, and how many processes it counted.
function treePss(rootPid) {
  let kb = 0;
  let count = 0;
  for (const pid of processTree(rootPid)) {
    let text;
    try { text = fs.readFileSync('/proc/' + pid + '/smaps_rollup', 'utf8'); } catch (_) { continue; }
    const m = text.match(/^Pss:\s+(\d+) kB/m);
    if (m) { kb += Number(m[1]); count += 1; }
  }
  return { kb, count };
}

const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// CPU seconds used so far by the process tree of `rootPid`, with what its
// ended children (the script runs) used.
function treeCpuSeconds(rootPid) {
  let ticks = 0;
  for (const pid of processTree(rootPid)) {
    let stat;
    try { stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8'); } catch (_) { continue; }
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    ticks += Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);  // utime stime cutime cstime
  }
  return ticks / CLK_TCK;
}

// How to reach the SSH test host that tests/hosts/ssh_up.sh started.
function sshHost(stateDir) {
  const portFile = path.join(stateDir, 'ssh', 'port');
  if (!fs.existsSync(portFile)) throw new Error('the SSH test host did not start (no ' + portFile + ')');
  return { hostname: '127.0.0.1', port: Number(fs.readFileSync(portFile, 'utf8').trim()),
    username: os.userInfo().username, sshKeyPath: path.join(stateDir, 'ssh', 'id_ed25519') };
}

function uuid(i) {
  return '00000000-0000-4000-8000-' + String(i + 1).padStart(12, '0');
}

// The same, split by process: "pid name" -> CPU seconds (with its ended
// children), to say where the time goes.
function treeCpuByProcess(rootPid) {
  const out = {};
  for (const pid of processTree(rootPid)) {
    let stat;
    try { stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8'); } catch (_) { continue; }
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    let type = '';
    try {
      const m = fs.readFileSync('/proc/' + pid + '/cmdline', 'utf8').match(/--type=([a-z-]+)/);
      if (m) type = ' ' + m[1];
    } catch (_) { /* gone */ }
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    out[pid + ' ' + name + type] = (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / CLK_TCK;
  }
  return out;
}

// The same, split by thread: "pid name/thread" -> CPU seconds of each live
// thread of the tree (ended children's time is not in it), to say which of a
// process's threads (the window's, the compositor's, the renderer's main
// thread...) did the work.
function treeCpuByThread(rootPid) {
  const out = {};
  for (const pid of processTree(rootPid)) {
    let tasks;
    try { tasks = fs.readdirSync('/proc/' + pid + '/task'); } catch (_) { continue; }
    let name = '';
    try {
      const stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
      name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const m = fs.readFileSync('/proc/' + pid + '/cmdline', 'utf8').match(/--type=([a-z-]+)/);
      if (m) name += ' ' + m[1];
    } catch (_) { continue; }
    for (const tid of tasks) {
      let stat;
      try { stat = fs.readFileSync('/proc/' + pid + '/task/' + tid + '/stat', 'utf8'); } catch (_) { continue; }
      const thread = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out[pid + ' ' + name + '/' + thread + (tid === pid ? '' : ' ' + tid)] = (Number(f[11]) + Number(f[12])) / CLK_TCK;
    }
  }
  return out;
}

// What each process of `after` used since `before` (treeCpuByProcess
// readings), in ms, largest first, as one line.
function cpuSplit(before, after) {
  return Object.entries(after).map(([k, v]) => [k, Math.round((v - (before[k] || 0)) * 1000)])
    .filter(([, ms]) => ms > 0).sort((a, b) => b[1] - a[1]).map(([k, ms]) => `${k}: ${ms} ms`).join(', ');
}

// The processes whose environment holds HOME=`home`: an application's own
// detached children (its SSH control masters, which leave its process tree
// when they fork into the background) among them.
function processesWithHome(home) {
  const wanted = 'HOME=' + home;
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let environ;
    try { environ = fs.readFileSync('/proc/' + entry + '/environ', 'utf8'); } catch (_) { continue; }
    if (environ.split('\0').includes(wanted)) pids.push(Number(entry));
  }
  return pids;
}

// The CPU of watching, in seconds, by part: `app` the application's process
// tree (the reading sessions' ssh clients too), `masters` its SSH control
// masters (detached, so outside that tree), `server` the tree of the SSH test
// host's sshd (every login's shell and what it starts: the server side of
// the readings, which runs on this same machine). Each counts the ended
// children its processes have reaped.
function watchCpuSeconds({ appPid, home, sshdPid }) {
  const tree = new Set(processTree(appPid));
  const masters = processesWithHome(home).filter((pid) => !tree.has(pid));
  const sum = (pids) => pids.reduce((total, pid) => {
    let stat;
    try { stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8'); } catch (_) { return total; }
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return total + Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
  }, 0) / CLK_TCK;
  const parts = { app: sum([...tree]), masters: sum(masters), server: sshdPid ? sum(processTree(sshdPid)) : 0 };
  parts.total = parts.app + parts.masters + parts.server;
  return parts;
}

module.exports = { treeCpuByProcess, treeCpuByThread, cpuSplit, ROOT, BUILD, QUICK, ONLY, RUNS, SERVERS, REST_MS, sleep, median, log, loadHarness, binary,
  processTree, treePss, treeCpuSeconds, watchCpuSeconds, sshHost, uuid, CLK_TCK };
