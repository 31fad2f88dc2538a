// The figures of one application at a time: a command's overhead through the
// page's invoke, a quick command among 1,000 in flight, the watch of one
// loading model, the GPU monitor, and the parsers through Google Benchmark.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { ROOT, QUICK, RUNS, REST_MS, sleep, log, binary, treeCpuSeconds, treeCpuByProcess, treeCpuByThread, cpuSplit, sshHost, uuid }
  = require('./common');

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
      invoke = (command, args) => {
        if (command === 'model_status' || (command === 'watch_server' && (args.status || []).length)) window.__asked += 1;
        return real(command, args);
      };
      document.querySelector('#nav button[data-view="models"]').click();
    });
    await sleep(REST_MS);
    const window_ = async () => {
      const cpu0 = treeCpuSeconds(pid) * 1000;
      const asked0 = await app.evaluate(() => window.__asked);
      await sleep(WATCH_MS);
      return { cpuMs: treeCpuSeconds(pid) * 1000 - cpu0, asked: (await app.evaluate(() => window.__asked)) - asked0 };
    };
    const idle = await window_();
    // Follow the loading container, as after a start, and let the delay reach its longest step.
    await app.evaluate(async (n) => {
      const { modelStatus } = await import('./js/page_modules.js');
      await modelStatus.followStart(sid(), n);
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
// application spends per minute of monitoring beside the same time at rest.
// The host's stand-in nvidia-smi gives new utilisation, memory, power and
// temperature figures at every call, as a busy GPU does, so that every
// reading differs from the one before.
// ---------------------------------------------------------------------------

const GPU_UP = path.join(ROOT, 'tests', 'hosts', 'gpu_up.sh');

async function measureGpuMonitor(ctx, stateDir) {
  execFileSync(GPU_UP, [stateDir, 'a100-busy'], { stdio: 'inherit' });
  try {
    return await measureGpuMonitorOn(ctx, stateDir);
  } finally {
    execFileSync(GPU_UP, [stateDir], { stdio: 'inherit' });
  }
}

// The CPU seconds the main process's Chromium thread pool and network
// service threads used between two treeCpuByThread readings. On a machine
// where containers come and go, Chromium's network service lists every
// network interface again at each change (`strace`: an ioctl pair per
// interface), at rest as much as with any view open; the benchmark gives
// the figures without it beside the whole.
function browserPoolCpu(pid, before, after) {
  let sum = 0;
  for (const [key, v] of Object.entries(after)) {
    if (key.startsWith(pid + ' ') && /\/(ThreadPool|NetworkService)/.test(key)) sum += v - (before[key] || 0);
  }
  return sum;
}

async function measureGpuMonitorOn(ctx, stateDir) {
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
    // CPU: the same span at rest on the Dashboard, then with the GPU view
    // open, in turns.
    const pid = app.child.pid;
    const span = RUNS.monitorSeconds * 1000;
    out.restCpu = [];
    out.monitorCpu = [];
    out.restPool = [];
    out.monitorPool = [];
    out.pollsDone = [];
    out.openCpu = [];
    for (let run = 0; run < RUNS.cpuRuns; run++) {
      await app.page.click('#nav button[data-view="dashboard"]');
      await sleep(REST_MS);
      let c0 = treeCpuSeconds(pid);
      let pool0 = treeCpuByThread(pid);
      await sleep(span);
      out.restCpu.push(treeCpuSeconds(pid) - c0);
      out.restPool.push(browserPoolCpu(pid, pool0, treeCpuByThread(pid)));
      // Opening the view (its render, its charts, a new reading session)
      // until it has shown two readings is measured apart; the span after it
      // is the view's cost while it stays open.
      c0 = treeCpuSeconds(pid);
      const kept = await app.evaluate(() => state.gpuLive[sid()]?.history.times.length || 0);
      await app.page.click('#nav button[data-view="gpu"]');
      await app.page.waitForFunction((n) => document.querySelectorAll('#main .gpu-card').length > 0 &&
        state.gpuLive[sid()].history.times.length >= n + 2, { timeout: 60000 }, kept);
      out.openCpu.push(treeCpuSeconds(pid) - c0);
      const before = await app.evaluate(() => state.gpuLive[sid()].history.times.length);
      c0 = treeCpuSeconds(pid);
      const split0 = treeCpuByProcess(pid);
      const threads0 = treeCpuByThread(pid);
      await sleep(span);
      out.monitorCpu.push(treeCpuSeconds(pid) - c0);
      const threads1 = treeCpuByThread(pid);
      out.monitorPool.push(browserPoolCpu(pid, threads0, threads1));
      log('GPU monitor: where the CPU went: ' + cpuSplit(split0, treeCpuByProcess(pid)));
      log('GPU monitor: by thread: ' + cpuSplit(threads0, threads1));
      out.pollsDone.push((await app.evaluate(() => state.gpuLive[sid()].history.times.length)) - before);
    }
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

module.exports = { measureOverhead, measureWatching, WATCH_MS, measureInFlight, IN_FLIGHT, measureGpuMonitor, measureParsing };
