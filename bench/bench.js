// Measures Lumivex beside a floor for each figure and prints one table.
//
//   node bench/bench.js --build DIR [--quick] [--only WORD]
//
// Every figure is the median of repeated runs, shown with the median of its
// floor measured in the same run and the ratio of the two (the machines are
// noisy, so only ratios compare across runs). The table goes to standard
// output and to DIR/bench/last-table.md. Exits 1 only when a figure could not
// be measured; the table then says which and why.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const ROOT = path.resolve(__dirname, '..');
const PAGE_DIR = path.join(ROOT, 'tests', 'page');

const args = process.argv.slice(2);
const BUILD = path.resolve(args.includes('--build') ? args[args.indexOf('--build') + 1] : path.join(ROOT, 'build'));
const QUICK = args.includes('--quick');
// --only WORD: measure only the parts whose name holds WORD (for a try-out).
const ONLY = args.includes('--only') ? args[args.indexOf('--only') + 1] : '';

// Repetitions: enough for a stable median, few enough for 10 minutes on 2 cores.
const RUNS = {
  startup: QUICK ? 2 : 5,      // cold starts of each window (memory is read from the same starts)
  overhead: QUICK ? 10 : 40,   // sequential test_connection calls
  spawnFloor: QUICK ? 10 : 40, // direct /bin/sh runs
  rounds: QUICK ? 1 : 3,       // rounds of the concurrency measurement
  parse: QUICK ? 2 : 5,        // Google Benchmark repetitions
  gpuPolls: QUICK ? 8 : 20,    // gpu_metrics polls, each beside one bare ssh login
  monitorSeconds: QUICK ? 15 : 30, // CPU measured at rest, then with the GPU view open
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

// ---------------------------------------------------------------------------
// 1 and 5: start-up and memory at rest, the application beside the floor window
// ---------------------------------------------------------------------------

const APP_BOOTED = () => document.readyState === 'complete' &&
  document.getElementById('platformNote').textContent !== '' &&
  document.querySelectorAll('#serverSelect option').length > 0 &&
  document.querySelector('#main h1') !== null;
const FLOOR_BOOTED = () => { const r = document.getElementById('r'); return r !== null && r.textContent === 'pong'; };

// Starts `exe` on `display` and times process start until `booted` holds in
// its page. Then lets it rest and reads the PSS of its process tree.
async function coldStart(ctx, { exe, pagePrefix, booted, display }) {
  const { harness, puppeteer } = ctx;
  const home = harness.tempDir('lumivex-bench-');
  const configHome = path.join(home, 'config');
  const port = await harness.freePort();
  const env = harness.appEnv({ display, home, configHome, port });
  const started = performance.now();
  const child = spawn(exe, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  let browser = null;
  try {
    const deadline = Date.now() + 60000;
    while (!browser) {
      if (child.exitCode !== null || child.signalCode !== null) throw new Error(path.basename(exe) + ' exited early: ' + errors.slice(-400));
      try {
        browser = await puppeteer.connect({ browserURL: 'http://127.0.0.1:' + port, defaultViewport: null });
      } catch (error) {
        if (Date.now() > deadline) throw error;
        await sleep(10);
      }
    }
    let page = null;
    while (!page) {
      page = (await browser.pages()).find((p) => p.url().startsWith(pagePrefix)) || null;
      if (!page) {
        if (Date.now() > deadline) throw new Error('no page at ' + pagePrefix);
        await sleep(10);
      }
    }
    await page.waitForFunction(booted, { polling: 10, timeout: 60000 });
    const bootMs = performance.now() - started;
    browser.disconnect();
    browser = null;
    await sleep(REST_MS);
    const pss = treePss(child.pid);
    return { bootMs, pssKb: pss.kb, processes: pss.count };
  } finally {
    if (browser) browser.disconnect();
    child.kill('SIGTERM');
    if (!(await harness.waitExit(child, 10000))) {
      child.kill('SIGKILL');
      await harness.waitExit(child, 5000);
    }
    fs.rmSync(home, { recursive: true, force: true });
  }
}

async function measureStartup(ctx) {
  const app = binary('lumivex');
  const floor = binary('bench/lumivex_bench_window');
  const x = await ctx.harness.startXvfb();
  try {
    const runs = { app: [], floor: [] };
    // Alternate the two so that both see the same load on a noisy machine.
    for (let i = 0; i < RUNS.startup; ++i) {
      runs.app.push(await coldStart(ctx, { exe: app, pagePrefix: 'lumivex://app/', booted: APP_BOOTED, display: x.display }));
      runs.floor.push(await coldStart(ctx, { exe: floor, pagePrefix: 'floor://app/', booted: FLOOR_BOOTED, display: x.display }));
      log(`start-up run ${i + 1}/${RUNS.startup}: app ${runs.app[i].bootMs.toFixed(0)} ms, floor ${runs.floor[i].bootMs.toFixed(0)} ms`);
    }
    return runs;
  } finally {
    x.process.kill('SIGTERM');
    await ctx.harness.waitExit(x.process, 5000);
  }
}

// ---------------------------------------------------------------------------
// 2: one command through the page's invoke, beside a bare /bin/sh run
// ---------------------------------------------------------------------------

async function measureOverhead(ctx) {
  const app = await ctx.harness.startApp({});
  try {
    await app.evaluate(async () => {
      const settings = await window.lumivex.invoke('get_settings', {});
      const local = settings.servers.find((s) => s.kind === 'local');
      if (!local) throw new Error('the default settings have no local server');
      const once = async () => {
        const t = performance.now();
        const answer = await window.lumivex.invoke('test_connection', { serverId: local.id });
        const ms = performance.now() - t;
        if (!answer || answer.ok !== true) throw new Error('test_connection failed: ' + JSON.stringify(answer));
        return ms;
      };
      window.benchConnection = async (runs) => {
        const out = [];
        for (let i = 0; i < runs; ++i) out.push(await once());
        return out;
      };
      await window.benchConnection(3);  // warm-up
    });
    // Alternate chunks of the two so that both see the same load.
    const chunks = 4;
    const result = { app: [], floor: [] };
    for (let i = 0; i < chunks; ++i) {
      result.app.push(...await app.evaluate((n) => window.benchConnection(n), Math.ceil(RUNS.overhead / chunks)));
      const floorRun = JSON.parse(execFileSync(binary('bench/lumivex_bench_spawn'),
        [String(Math.ceil(RUNS.spawnFloor / chunks))]).toString());
      result.floor.push(...floorRun.samples_us.map((us) => us / 1000));
    }
    return result;
  } finally {
    await app.stop();
  }
}

// ---------------------------------------------------------------------------
// Watching one loading model: the state questions the page asks on its own
// and the application's CPU time, beside the same window with nothing loading
// ---------------------------------------------------------------------------

const WATCH_MS = QUICK ? 20000 : 40000;

// User plus system CPU time of the process tree and its ended children, in ms.
function treeCpuMs(rootPid) {
  const tick = 1000 / 100;  // USER_HZ on Linux
  let total = 0;
  for (const pid of processTree(rootPid)) {
    let stat;
    try { stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8'); } catch (_) { continue; }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // With what its ended children used: the script runs end between two readings.
    total += (Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14])) * tick;
  }
  return total;
}

async function measureWatching(ctx, stateDir) {
  const dockerHost = fs.readFileSync(path.join(stateDir, 'docker_host'), 'utf8').trim();
  const image = fs.readFileSync(path.join(stateDir, 'docker_image'), 'utf8').trim();
  const env = { ...process.env, DOCKER_HOST: dockerHost };
  const name = 'lvx-bench-loading-' + process.pid;
  execFileSync('docker', ['run', '-d', '--name', name, '-p', '127.0.0.1::8000', image,
    '--served-model-name', 'loading', '--stand-in-delay', '3600'], { env, stdio: 'ignore' });
  const app = await ctx.harness.startApp({ env: { DOCKER_HOST: dockerHost } });
  try {
    const pid = app.child.pid;
    // Calls counted where the page sends them; the Models view is open.
    await app.evaluate(async () => {
      const settings = await window.lumivex.invoke('get_settings', {});
      state.settings.selectedServerId = settings.servers.find((s) => s.kind === 'local').id;
      window.__asked = 0;
      const real = invoke;
      invoke = (command, args) => { if (command === 'model_status') window.__asked += 1; return real(command, args); };
      document.querySelector('#nav button[data-view="models"]').click();
    });
    await sleep(REST_MS);
    const window_ = async () => {
      const cpu0 = treeCpuMs(pid);
      const asked0 = await app.evaluate(() => window.__asked);
      await sleep(WATCH_MS);
      return { cpuMs: treeCpuMs(pid) - cpu0, asked: (await app.evaluate(() => window.__asked)) - asked0 };
    };
    const idle = await window_();
    // Follow the loading container, as after a start, and let the delay reach its longest step.
    await app.evaluate(async (n) => {
      const watch = await import('./js/views/model_status.js');
      await watch.followStart(sid(), n);
    }, name);
    await sleep(30000);
    const watching = await window_();
    const seen = await app.evaluate((n) => state.modelStatus[sid()][n].state, name);
    if (seen !== 'loading') throw new Error('the stand-in model was ' + seen + ', not loading');
    return { idle, watching };
  } finally {
    await app.stop();
    execFileSync('docker', ['rm', '-f', name], { env, stdio: 'ignore' });
  }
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

// ---------------------------------------------------------------------------
// SSH at a 50 ms round trip: every remote figure goes through delay relays
// (bench/delay_relay.cpp, 25 ms each way) in front of the SSH test host
// ---------------------------------------------------------------------------

const RELAY_DELAY_MS = 25;
const BENCH_MODEL = 'bench-model';
const CHECKS = ['test_connection', 'check_docker', 'check_model', 'check_gpu'];

// Starts `count` relays to 127.0.0.1:`target`; resolves with their ports.
async function startRelays(count, target) {
  const relays = [];
  const stop = () => { for (const r of relays) r.kill('SIGKILL'); };
  try {
    const ports = [];
    for (let i = 0; i < count; ++i) {
      const child = spawn(binary('bench/lumivex_bench_relay'), [String(target), String(RELAY_DELAY_MS)],
        { stdio: ['ignore', 'pipe', 'inherit'] });
      relays.push(child);
      ports.push(await new Promise((resolve, reject) => {
        let text = '';
        child.stdout.on('data', (d) => {
          text += d;
          if (text.includes('\n')) resolve(Number(text.trim()));
        });
        child.once('exit', () => reject(new Error('the delay relay ended before it listened')));
      }));
    }
    return { ports, stop };
  } catch (error) {
    stop();
    throw error;
  }
}

// ssh reads the known hosts of the user database's home, not of HOME.
const KNOWN_HOSTS = path.join(os.userInfo().homedir, '.ssh', 'known_hosts');

function forgetHostKeys(ports) {
  for (const port of ports) {
    try {
      execFileSync('flock', [KNOWN_HOSTS + '.lock', 'ssh-keygen', '-q', '-R', `[127.0.0.1]:${port}`, '-f', KNOWN_HOSTS],
        { stdio: 'ignore' });
    } catch (_) { /* no entry */ }
  }
  fs.rmSync(KNOWN_HOSTS + '.old', { force: true });
}

// The options the application gives every ssh (exec/command_line.cpp).
function sshOptions(host, port) {
  return ['-p', String(port), '-o', 'BatchMode=yes', '-o', 'ConnectTimeout=7', '-o', 'ServerAliveInterval=5',
    '-o', 'ServerAliveCountMax=2', '-o', 'StrictHostKeyChecking=accept-new', '-o', 'IdentitiesOnly=yes',
    '-i', host.sshKeyPath];
}

// Runs ssh with `args`; resolves with the milliseconds it took. Fails on any
// exit but 0 unless `anyExit`.
function timedSsh(args, anyExit = false) {
  return new Promise((resolve, reject) => {
    const t = performance.now();
    const child = spawn('ssh', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let errors = '';
    child.stderr.on('data', (d) => { errors += d; });
    child.on('error', reject);
    child.on('exit', (code) => {
      const ms = performance.now() - t;
      if (code === 0 || anyExit) resolve(ms);
      else reject(new Error(`ssh ended with ${code}: ${errors.trim().split('\n').pop()}`));
    });
  });
}

// Each chain is the argument lists of one command's ssh runs, one after
// another; the chains run at once. Resolves with the milliseconds of all.
async function replay(chains) {
  const t = performance.now();
  await Promise.all(chains.map(async (chain) => {
    for (const args of chain) await timedSsh(args, true);
  }));
  return performance.now() - t;
}

// The same argument list for the relay on `port`.
const onPort = (args, port) => args.map((a, i) => (i > 0 && args[i - 1] === '-p' ? String(port) : a));

// Page helpers of the measuring applications: each resolves with the
// milliseconds the page waited for its answers.
function installPageOps(app) {
  return app.evaluate((checks) => {
    const call = async (command, args) => {
      const answer = await window.lumivex.invoke(command, args);
      if (command === 'test_connection' && !(answer && answer.ok === true)) {
        throw new Error('test_connection failed: ' + JSON.stringify(answer));
      }
      return answer;
    };
    const timed = async (task) => { const t = performance.now(); const out = await task(); return { ms: performance.now() - t, out }; };
    const checkAll = (id) => Promise.all(checks.map((c) => call(c, { serverId: id })));
    window.benchOps = {
      testConnection: (id) => timed(() => call('test_connection', { serverId: id })),
      checkAll: (id) => timed(() => checkAll(id)),
      checkAllEach: (ids) => timed(() => Promise.all(ids.map(checkAll))),
      discover: (id) => timed(() => call('discover_models', { serverId: id })),
      start: (id, model) => timed(() => call('start_model', { serverId: id, model })),
      action: (id, name, action) => timed(() => call('container_action', { serverId: id, name, action })),
      cycle: async (id, model) => timed(async () => {
        const started = await call('start_model', { serverId: id, model });
        const m = String(started).match(/^Starting container (\S+) on port/);
        if (!m) throw new Error('start_model said: ' + started);
        await call('container_action', { serverId: id, name: m[1], action: 'stop' });
        await call('container_action', { serverId: id, name: m[1], action: 'remove' });
        return m[1];
      }),
    };
  }, CHECKS);
}

const op = (app, name, ...args) => app.evaluate((n, a) => window.benchOps[n](...a), name, args);

async function measureRelayed(ctx, stateDir) {
  const host = sshHost(stateDir);
  const dockerHost = fs.readFileSync(path.join(stateDir, 'docker_host'), 'utf8').trim();
  const image = fs.readFileSync(path.join(stateDir, 'docker_image'), 'utf8').trim();
  const modelsDir = path.join(stateDir, 'bench-models');
  fs.mkdirSync(path.join(modelsDir, BENCH_MODEL), { recursive: true });
  fs.writeFileSync(path.join(modelsDir, BENCH_MODEL, 'config.json'), '{}');
  const realSsh = execFileSync('sh', ['-c', 'command -v ssh']).toString().trim();
  // A server has some containers besides the ones a test makes: three
  // stopped ones, which every inventory lists and inspects.
  const dockerEnv = { ...process.env, DOCKER_HOST: dockerHost };
  const idle = [1, 2, 3].map((i) => `lvxb-idle-${process.pid}-${i}`);
  const relays = await startRelays(SERVERS, host.port);
  const work = fs.mkdtempSync('/tmp/lvxb-');
  const dest = host.username + '@' + host.hostname;
  const control = ['-o', `ControlPath=${work}/%C`];
  const apps = [];
  try {
    for (const name of idle) execFileSync('docker', ['create', '--name', name, image], { env: dockerEnv, stdio: 'ignore' });
    // Record each relay's host key once, as a user's first login would.
    for (const port of relays.ports) await timedSsh([...sshOptions(host, port), '--', dest, 'true']);
    const servers = relays.ports.map((port, i) => ({ id: uuid(200 + i), name: 'relayed-' + (i + 1), kind: 'remote',
      hostname: host.hostname, port, username: host.username, sshKeyPath: host.sshKeyPath, modelsDirectory: modelsDir }));
    const ids = servers.map((s) => s.id);
    // Servers on the first relay that nothing reads before the measurement:
    // each round opens the Models view of one of them for the first time.
    const fresh = Array.from({ length: RUNS.relayRounds }, (_, i) => ({ ...servers[0], id: uuid(300 + i),
      name: 'fresh-' + (i + 1) }));
    const portStart = 30000 + Math.floor(Math.random() * 30000);
    const settings = (reuse) => ({ servers: [...servers, ...fresh], selectedServerId: null, reuseSshConnections: reuse,
      vllm: { image, extraArgs: '', portRangeStart: portStart, portRangeEnd: portStart + 40, gpus: '' },
      mlx: { pythonPath: 'python3', port: 8080 } });

    // 1. The scripts each operation runs: an application without reuse, whose
    // ssh is a wrapper that writes down every argument list.
    const wrapDir = path.join(work, 'wrap');
    const recordDir = path.join(work, 'runs');
    fs.mkdirSync(wrapDir);
    fs.mkdirSync(recordDir);
    fs.writeFileSync(path.join(wrapDir, 'ssh'), '#!/bin/sh\n' +
      'printf \'%s\\0\' "$@" >"$LVX_BENCH_RECORD/$(date +%s%N)-$$"\n' +
      `exec ${realSsh} "$@"\n`, { mode: 0o755 });
    const recorder = await ctx.harness.startApp({ settings: settings(false),
      env: { PATH: wrapDir + ':' + process.env.PATH, LVX_BENCH_RECORD: recordDir } });
    apps.push(recorder);
    await installPageOps(recorder);
    // The runs of the first server's operations only: the page also asks
    // ssh to resolve each server's address (ssh -G) on its own.
    const takeRuns = () => {
      const runs = fs.readdirSync(recordDir).sort().map((f) =>
        fs.readFileSync(path.join(recordDir, f), 'utf8').split('\0').slice(0, -1));
      for (const f of fs.readdirSync(recordDir)) fs.rmSync(path.join(recordDir, f));
      return runs.filter((a) => !a.includes('-G') && a[a.indexOf('-p') + 1] === String(relays.ports[0]));
    };
    const recorded = async (name, ...args) => {
      takeRuns();
      const result = await op(recorder, name, ...args);
      return { runs: takeRuns(), out: result.out };
    };
    const scripts = { checks: {} };
    for (const c of CHECKS) {
      takeRuns();
      await recorder.evaluate((cmd, id) => window.lumivex.invoke(cmd, { serverId: id }), c, ids[0]);
      scripts.checks[c] = takeRuns();
    }
    scripts.connection = scripts.checks.test_connection;
    scripts.discover = (await recorded('discover', ids[0])).runs;
    const start = await recorded('start', ids[0], BENCH_MODEL);
    const container = String(start.out).match(/^Starting container (\S+) on port/);
    if (!container) throw new Error('start_model said: ' + start.out);
    scripts.cycle = [...start.runs, ...(await recorded('action', ids[0], container[1], 'stop')).runs,
      ...(await recorded('action', ids[0], container[1], 'remove')).runs];
    await recorder.stop();
    apps.pop();
    log('runs per operation without reuse: ' + Object.entries({ ...scripts.checks, discover: scripts.discover,
      cycle: scripts.cycle }).map(([k, v]) => `${k} ${v.length}`).join(', '));

    // 2. The measuring applications, with and without reuse, and the warm
    // master of the floor.
    const withReuse = await ctx.harness.startApp({ settings: settings(true) });
    apps.push(withReuse);
    const without = await ctx.harness.startApp({ settings: settings(false) });
    apps.push(without);
    await installPageOps(withReuse);
    await installPageOps(without);
    await op(withReuse, 'checkAllEach', ids);  // opens every server's connection
    await op(withReuse, 'discover', ids[0]);
    await timedSsh([...sshOptions(host, relays.ports[0]), '-o', 'ControlMaster=yes', ...control, '-o',
      'ControlPersist=600', '-N', '-f', '--', dest]);
    const warmTrue = () => timedSsh([...sshOptions(host, relays.ports[0]), '-o', 'ControlMaster=no', ...control, '--',
      dest, 'true']);
    await warmTrue();

    const out = { warm: [], connection: [], connectionRaw: [], checkAll: [], checkAllRaw: [], discover: [],
      discoverCold: [], discoverRaw: [], cycle: [], cycleWithout: [], cycleRaw: [], all8: [], all8Raw: [] };
    const raw32 = relays.ports.flatMap((port) => CHECKS.map((c) => scripts.checks[c].map((a) => onPort(a, port))));
    for (let r = 0; r < RUNS.relayRounds; ++r) {
      for (let i = 0; i < 3; ++i) out.warm.push(await warmTrue());
      out.connection.push((await op(withReuse, 'testConnection', ids[0])).ms);
      out.connectionRaw.push(await replay([scripts.connection]));
      out.checkAll.push((await op(withReuse, 'checkAll', ids[0])).ms);
      out.checkAllRaw.push(await replay(CHECKS.map((c) => scripts.checks[c])));
      out.discover.push((await op(withReuse, 'discover', ids[0])).ms);
      // A server on the same relay whose containers the application has not
      // read yet: the first opening of its Models view.
      out.discoverCold.push((await op(withReuse, 'discover', fresh[r].id)).ms);
      out.discoverRaw.push(await replay([scripts.discover]));
      out.cycle.push((await op(withReuse, 'cycle', ids[0], BENCH_MODEL)).ms);
      out.cycleWithout.push((await op(without, 'cycle', ids[0], BENCH_MODEL)).ms);
      out.cycleRaw.push(await replay([scripts.cycle]));
      out.all8.push((await op(withReuse, 'checkAllEach', ids)).ms);
      out.all8Raw.push(await replay(raw32));
      log(`relayed round ${r + 1}/${RUNS.relayRounds}: test_connection ${out.connection[r].toFixed(0)} ms ` +
        `(warm ssh true ${median(out.warm).toFixed(0)} ms), Check All ${out.checkAll[r].toFixed(0)} ms, ` +
        `discovery ${out.discover[r].toFixed(0)} ms, cycle ${out.cycle[r].toFixed(0)} / ${out.cycleWithout[r].toFixed(0)} ms, ` +
        `8 servers ${out.all8[r].toFixed(0)} / raw ${out.all8Raw[r].toFixed(0)} ms`);
    }
    out.runs = { connection: scripts.connection.length, checks: CHECKS.map((c) => scripts.checks[c].length),
      discover: scripts.discover.length, cycle: scripts.cycle.length };
    return out;
  } finally {
    for (const app of apps) await app.stop().catch(() => {});
    try { execFileSync('ssh', [...control, '-O', 'exit', '--', dest], { stdio: 'ignore' }); } catch (_) { /* gone */ }
    relays.stop();
    forgetHostKeys(relays.ports);
    try { execFileSync('docker', ['rm', '-f', ...idle], { env: dockerEnv, stdio: 'ignore' }); } catch (_) { /* gone */ }
    // A container left by an interrupted cycle.
    try {
      const names = execFileSync('docker', ['ps', '-aq', '--filter', 'name=' + BENCH_MODEL],
        { env: { ...process.env, DOCKER_HOST: dockerHost } }).toString().split('\n').filter(Boolean);
      if (names.length) execFileSync('docker', ['rm', '-f', ...names], { env: { ...process.env, DOCKER_HOST: dockerHost }, stdio: 'ignore' });
    } catch (_) { /* nothing left */ }
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// A quick command while 1,000 task commands are in flight
// ---------------------------------------------------------------------------

const IN_FLIGHT = 1000;

async function measureInFlight(ctx) {
  // Every run to this peer waits until its time limit.
  const hole = await ctx.harness.silentSshd();
  const id = uuid(300);
  const settings = { servers: [{ id, name: 'silent', kind: 'remote', hostname: '127.0.0.1', port: hole.port,
    username: 'nobody', sshKeyPath: '', modelsDirectory: '~/models' }], selectedServerId: null,
  vllm: { image: 'vllm/vllm-openai:latest', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100, gpus: '' },
  mlx: { pythonPath: 'python3', port: 8080 } };
  const out = { rest: [], behindRefused: [], behindTasks: [], during: [] };
  try {
    // A fresh application each round: the calls of a round stay in flight for minutes.
    for (let r = 0; r < RUNS.inFlightRounds; ++r) {
      const app = await ctx.harness.startApp({ settings });
      try {
        const round = await app.evaluate(async ({ sid, n }) => {
          const quick = async () => {
            const t = performance.now();
            await window.lumivex.invoke('platform_info', {});
            return performance.now() - t;
          };
          const burst = (command) => {
            for (let i = 0; i < n; ++i) window.lumivex.invoke(command, { serverId: sid }).catch(() => {});
          };
          const rest = [];
          for (let i = 0; i < 10; ++i) rest.push(await quick());
          // The same burst, refused at once (an unknown command): what the bridge alone costs.
          burst('no_such_command');
          const behindRefused = await quick();
          await new Promise((res) => setTimeout(res, 300));
          burst('test_connection');
          const behindTasks = await quick();
          const during = [];
          for (let i = 0; i < 10; ++i) during.push(await quick());
          return { rest, behindRefused, behindTasks, during };
        }, { sid: id, n: IN_FLIGHT });
        out.rest.push(...round.rest);
        out.during.push(...round.during);
        out.behindRefused.push(round.behindRefused);
        out.behindTasks.push(round.behindTasks);
        log(`in-flight round ${r + 1}/${RUNS.inFlightRounds}: platform_info behind ${IN_FLIGHT} task calls ` +
          `${round.behindTasks.toFixed(0)} ms, behind ${IN_FLIGHT} refused calls ${round.behindRefused.toFixed(0)} ms`);
      } finally {
        await app.stop();
      }
    }
    return out;
  } finally {
    hole.close();
  }
}

// ---------------------------------------------------------------------------
// 6: the GPU monitor: one poll beside a bare ssh login, and the CPU time the
// application spends per minute of monitoring beside the same time at rest
// ---------------------------------------------------------------------------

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

async function measureGpuMonitor(ctx, stateDir) {
  const host = sshHost(stateDir);
  const server = { id: uuid(100), name: 'bench-gpu', kind: 'remote', hostname: host.hostname, port: host.port,
    username: host.username, sshKeyPath: host.sshKeyPath, modelsDirectory: '~/models' };
  const settings = { servers: [server], selectedServerId: server.id,
    vllm: { image: 'vllm/vllm-openai:latest', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100, gpus: '' },
    mlx: { pythonPath: '~/mlx-env/bin/python', port: 8080 } };
  const sshArgs = ['-p', String(host.port), '-i', host.sshKeyPath, '-o', 'BatchMode=yes', '-o', 'IdentitiesOnly=yes',
    '--', host.username + '@' + host.hostname, 'true'];
  const app = await ctx.harness.startApp({ settings });
  try {
    const polls = RUNS.gpuPolls;
    const out = { poll: [], ssh: [] };
    await app.evaluate(async (id) => {
      window.benchPoll = async (n) => {
        const times = [];
        for (let i = 0; i < n; ++i) {
          const t = performance.now();
          await window.lumivex.invoke('gpu_metrics', { serverId: id });
          times.push(performance.now() - t);
        }
        return times;
      };
      await window.benchPoll(2);  // warm-up; fails loudly when the poll does
    }, server.id);
    // Alternate the two so that both see the same load.
    for (let i = 0; i < polls; ++i) {
      out.poll.push(...await app.evaluate(() => window.benchPoll(1)));
      const t = performance.now();
      execFileSync('ssh', sshArgs, { stdio: 'ignore' });
      out.ssh.push(performance.now() - t);
    }
    // CPU: the same span at rest on the Dashboard, then with the GPU view open.
    const pid = app.child.pid;
    const span = RUNS.monitorSeconds * 1000;
    await sleep(REST_MS);
    let c0 = treeCpuSeconds(pid);
    await sleep(span);
    out.restCpu = treeCpuSeconds(pid) - c0;
    await app.page.click('#nav button[data-view="gpu"]');
    await app.page.waitForFunction(() => document.querySelectorAll('#main .gpu-card').length > 0, { timeout: 60000 });
    const before = await app.evaluate(() => state.gpuLive[sid()].history.times.length);
    c0 = treeCpuSeconds(pid);
    await sleep(span);
    out.monitorCpu = treeCpuSeconds(pid) - c0;
    out.pollsDone = (await app.evaluate(() => state.gpuLive[sid()].history.times.length)) - before;
    return out;
  } finally {
    await app.stop();
  }
}

// ---------------------------------------------------------------------------
// 4: parsers, through Google Benchmark
// ---------------------------------------------------------------------------

function measureParsing() {
  const exe = binary('bench/lumivex_bench_parse');
  const out = execFileSync(exe, ['--benchmark_format=json', '--benchmark_repetitions=' + RUNS.parse,
    '--benchmark_min_time=' + (QUICK ? '0.05' : '0.3'), '--benchmark_report_aggregates_only=true'],
  { stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 16 << 20 }).toString();
  const report = JSON.parse(out);
  const figure = (name) => {
    const row = report.benchmarks.find((b) => b.run_name === name && b.aggregate_name === 'median');
    if (!row) throw new Error('Google Benchmark gave no median for ' + name);
    if (row.error_occurred) throw new Error(name + ': ' + row.error_message);
    const scale = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 }[row.time_unit];
    return row.real_time * scale;
  };
  return {
    inventory: figure('BM_parse_inventory_1000'), inventoryFloor: figure('BM_split_lines_inventory_1000'),
    nvidia: figure('BM_parse_nvidia_report_8_gpus'), nvidiaFloor: figure('BM_split_lines_nvidia_8_gpus'),
  };
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

function machine() {
  const cpus = os.cpus();
  const load = os.loadavg().map((l) => l.toFixed(1)).join(' ');
  return `${cpus.length} × ${cpus[0] ? cpus[0].model.trim() : 'unknown CPU'}, ` +
    `${(os.totalmem() / 2 ** 30).toFixed(1)} GiB RAM, Linux ${os.release()}, load average ${load} at start`;
}

const fmt = (x, digits) => (x >= 100 ? x.toFixed(0) : x.toFixed(digits === undefined ? 1 : digits));

function row(measure, unit, value, floorValue, floorName, runs) {
  // A floor that measured nothing (an idle window's CPU within one clock
  // tick) gives no ratio to compare.
  const ratio = floorValue > 0 ? `${(value / floorValue).toFixed(2)} ×` : 'no ratio: the floor measured 0';
  return `| ${measure} | ${fmt(value)} ${unit} | ${fmt(floorValue)} ${unit} | ${floorName} | ${ratio} | ${runs} |`;
}

async function main() {
  const started = Date.now();
  const header = `Measured ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC on ${machine()}.`;
  const rows = [];
  const failures = [];
  const attempt = async (what, task) => {
    if (ONLY && !what.includes(ONLY)) return;
    log('measuring ' + what);
    try {
      await task();
    } catch (error) {
      failures.push(what);
      rows.push(`| ${what} | not measured: ${String(error.message || error).split('\n')[0].replace(/\|/g, '/')} | | | | |`);
    }
  };

  let ctx = null;
  let memoryRow = null;
  await attempt('start-up and memory', async () => {
    ctx = loadHarness();
    const runs = await measureStartup(ctx);
    const n = runs.app.length;
    rows.push(row('start-up: process start to booted page', 'ms', median(runs.app.map((r) => r.bootMs)),
      median(runs.floor.map((r) => r.bootMs)), 'minimal WebEngine window, one bridge call', n));
    const appPss = median(runs.app.map((r) => r.pssKb)) / 1024;
    const floorPss = median(runs.floor.map((r) => r.pssKb)) / 1024;
    const procs = `${median(runs.app.map((r) => r.processes))} vs ${median(runs.floor.map((r) => r.processes))} processes`;
    memoryRow = (row(`memory at rest: PSS of all processes (${procs})`, 'MiB', appPss, floorPss,
      'minimal WebEngine window', n));
  });
  await attempt('command overhead', async () => {
    ctx = ctx || loadHarness();
    const r = await measureOverhead(ctx);
    rows.push(row('`test_connection` on the local server through `invoke`', 'ms', median(r.app), median(r.floor),
      '`/bin/sh -c "printf CONNECTION_OK"` started directly', `${r.app.length} / ${r.floor.length}`));
  });
  await attempt('a quick command among 1,000 in flight', async () => {
    ctx = ctx || loadHarness();
    const f = await measureInFlight(ctx);
    rows.push(row(`\`platform_info\` while ${IN_FLIGHT} \`test_connection\` calls are in flight`, 'ms', median(f.during),
      median(f.rest), '`platform_info` at rest', `${f.during.length} / ${f.rest.length}`));
    rows.push(row(`\`platform_info\` sent right behind a burst of ${IN_FLIGHT} \`test_connection\` calls`, 'ms',
      median(f.behindTasks), median(f.behindRefused), `the same, behind ${IN_FLIGHT} calls refused at once`,
      f.behindTasks.length));
  });
  await attempt('SSH operations and the test hosts', async () => {
    ctx = ctx || loadHarness();
    const stateDir = path.join(BUILD, 'bench-hosts');
    const up = path.join(ROOT, 'tests', 'hosts', 'up.sh');
    const down = path.join(ROOT, 'tests', 'hosts', 'down.sh');
    log('starting the test hosts');
    // An interrupted run still stops the hosts it started.
    const stopHosts = () => execFileSync(down, [stateDir], { stdio: ['ignore', 'ignore', 'inherit'] });
    const onSignal = () => { try { stopHosts(); } finally { process.exit(130); } };
    process.once('SIGINT', onSignal);
    process.once('SIGTERM', onSignal);
    try {
      execFileSync(up, [stateDir], { stdio: ['ignore', 'ignore', 'inherit'] });
      log('measuring SSH operations at a 50 ms round trip');
      const r = await measureRelayed(ctx, stateDir);
      const n = r.connection.length;
      const raw = 'the same scripts through raw `ssh`, a new connection each';
      const warm = '`ssh … true` over a warm control master';
      rows.push(row('`test_connection` at a 50 ms round trip (goal ≤ 1.3 ×)', 'ms', median(r.connection),
        median(r.warm), warm, `${n} / ${r.warm.length}`));
      rows.push(row('`test_connection` at a 50 ms round trip', 'ms', median(r.connection), median(r.connectionRaw),
        raw, n));
      rows.push(row(`"Check All" on one server at a 50 ms round trip (4 calls, ${r.runs.checks.join(' + ')} runs)`, 'ms',
        median(r.checkAll), median(r.checkAllRaw), raw + ', the four at once', n));
      rows.push(row(`opening the Models view (\`discover_models\`, ${r.runs.discover} run${r.runs.discover === 1 ? '' : 's'}) at a 50 ms round trip (goal ≤ 1.5 ×)`,
        'ms', median(r.discover), median(r.warm), warm, n));
      rows.push(row('opening the Models view the first time (its containers not yet known) at a 50 ms round trip',
        'ms', median(r.discoverCold), median(r.warm), warm, r.discoverCold.length));
      rows.push(row('opening the Models view at a 50 ms round trip', 'ms', median(r.discover), median(r.discoverRaw),
        raw, n));
      rows.push(row(`start, stop and removal of a container (${r.runs.cycle} runs) at a 50 ms round trip (goal ≤ 0.5 ×)`,
        'ms', median(r.cycle), median(r.cycleWithout), 'the same cycle in Lumivex with "Reuse SSH connections" off', n));
      rows.push(row('start, stop and removal of a container at a 50 ms round trip', 'ms', median(r.cycle),
        median(r.cycleRaw), raw, n));
      rows.push(row(`"Check All" on ${SERVERS} servers at once (${SERVERS * 4} calls, ${SERVERS} relays; goal ≤ 1 ×)`, 'ms',
        median(r.all8), median(r.all8Raw), `${SERVERS * 4} raw \`ssh\` runs of the same scripts at once`, n));
      log('measuring the watch of one loading model');
      const w = await measureWatching(ctx, stateDir);
      const perMinute = (w.watching.asked * 60000) / WATCH_MS;
      rows.push(row(`watching one loading model on the Models view (${perMinute.toFixed(1)} state runs a minute)`,
        'ms CPU a minute', (w.watching.cpuMs * 60000) / WATCH_MS, (w.idle.cpuMs * 60000) / WATCH_MS,
        'the same window with nothing loading', 1));
      log('measuring the GPU monitor');
      const g = await measureGpuMonitor(ctx, stateDir);
      rows.push(row('GPU monitor: one `gpu_metrics` poll over SSH through `invoke`', 'ms', median(g.poll), median(g.ssh),
        '`ssh … true` on the same host', `${g.poll.length} / ${g.ssh.length}`));
      const cpuPerMinute = (cpu) => cpu * 60 / RUNS.monitorSeconds;
      rows.push(row(`GPU monitor: CPU of all processes per minute with the GPU view open (${g.pollsDone} polls)`, 's',
        cpuPerMinute(g.monitorCpu), cpuPerMinute(g.restCpu), 'the same application at rest on the Dashboard', 1));
    } finally {
      process.removeListener('SIGINT', onSignal);
      process.removeListener('SIGTERM', onSignal);
      stopHosts();
    }
  });
  await attempt('parsing', async () => {
    const p = measureParsing();
    rows.push(row('`parse_inventory`, 1,000 containers', 'µs', p.inventory, p.inventoryFloor,
      'splitting the same text into lines', RUNS.parse));
    rows.push(row('`parse_nvidia_report`, 8 GPUs', 'µs', p.nvidia, p.nvidiaFloor,
      'splitting the same text into lines', RUNS.parse));
  });

  if (memoryRow) rows.push(memoryRow);
  const table = [
    header,
    '',
    '| measure | Lumivex (median) | floor (median) | floor | ratio | runs |',
    '|---|---|---|---|---|---|',
    ...rows,
    '',
    `Whole benchmark: ${((Date.now() - started) / 1000).toFixed(0)} s.`,
  ].join('\n');
  console.log(table);
  fs.mkdirSync(path.join(BUILD, 'bench'), { recursive: true });
  fs.writeFileSync(path.join(BUILD, 'bench', 'last-table.md'), table + '\n');
  process.exitCode = failures.length ? 1 : 0;
}

main().catch((error) => {
  console.error('bench: ' + (error.stack || error));
  process.exitCode = 1;
});
