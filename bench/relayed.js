// SSH at a 50 ms round trip: every remote figure goes through delay relays
// (bench/delay_relay.cpp, 25 ms each way) in front of the SSH test host.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { RUNS, SERVERS, median, log, binary, sshHost, uuid } = require('./common');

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

module.exports = { measureRelayed, CHECKS, startRelays, forgetHostKeys, sshOptions, timedSsh };
