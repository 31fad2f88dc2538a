// A served model's live figures: one `model_metrics` poll beside a plain
// `curl` of the same /metrics page over a warm SSH control master on the
// same host, and the CPU time of watching while a running model's card is
// open (its figures read every two seconds) beside the same window with the
// card closed (another folder selected), alternated RUNS.cpuRuns times: the
// application with its children, its SSH control masters and the server side
// of the readings (the SSH test host's sshd and all it started). The model
// is the stand-in vLLM image on the Docker test host, started through the
// SSH test host.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { QUICK, RUNS, REST_MS, sleep, log, watchCpuSeconds, treeCpuByProcess, treeCpuByThread, cpuSplit, sshHost, uuid } = require('./common');

const POLLS = QUICK ? 10 : 30;
// Each turn of the CPU measurement: long enough that the floor is many
// clock ticks (10 ms) of CPU.
const SERVING_WATCH_MS = QUICK ? 40000 : 60000;

async function measureServing(ctx, stateDir) {
  const host = sshHost(stateDir);
  const image = fs.readFileSync(path.join(stateDir, 'docker_image'), 'utf8').trim();
  const models = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivex-bench-serving-'));
  fs.chmodSync(models, 0o755);
  const folder = 'bench-watch-' + process.pid;
  const other = 'bench-other-' + process.pid;
  fs.mkdirSync(path.join(models, folder));
  fs.mkdirSync(path.join(models, other));
  const server = { id: uuid(200), name: 'bench-serving', kind: 'remote', hostname: host.hostname, port: host.port,
    username: host.username, sshKeyPath: host.sshKeyPath, modelsDirectory: models };
  const start = 20000 + Math.floor(Math.random() * 40000);
  const settings = { servers: [server], selectedServerId: server.id,
    vllm: { image, extraArgs: '', portRangeStart: start, portRangeEnd: start + 40, gpus: '' },
    mlx: { pythonPath: 'python3', port: 8080 } };
  const control = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'lvx-cm-')), 'm');
  const sshBase = ['-p', String(host.port), '-i', host.sshKeyPath, '-o', 'BatchMode=yes', '-o', 'IdentitiesOnly=yes',
    '-o', 'ControlMaster=auto', '-o', 'ControlPath=' + control, '-o', 'ControlPersist=120'];
  const app = await ctx.harness.startApp({ settings });
  let name = null;
  try {
    const answer = await app.invoke('start_model', { serverId: server.id, model: folder });
    const match = /^Starting container (\S+) on port (\d+)/.exec(String(answer.value));
    if (!match) throw new Error('the start answered ' + JSON.stringify(answer));
    name = match[1];
    const port = match[2];
    // Ready when its page answers.
    let ready = false;
    for (let i = 0; i < 300 && !ready; i++) {
      ready = await app.evaluate((s, n) => window.lumivex.invoke('model_metrics', { serverId: s, name: n })
        .then(() => true, () => false), server.id, name);
      if (!ready) await sleep(200);
    }
    if (!ready) throw new Error('the stand-in model never published its figures');

    const out = { poll: [], curl: [] };
    const curlArgs = [...sshBase, '--', host.username + '@' + host.hostname,
      `curl -s --max-time 5 http://127.0.0.1:${port}/metrics >/dev/null`];
    execFileSync('ssh', curlArgs, { stdio: 'ignore' });  // the floor's master, warm from here on
    // Alternate the two so that both see the same load.
    for (let i = 0; i < POLLS; ++i) {
      out.poll.push(await app.evaluate(async (s, n) => {
        const t = performance.now();
        await window.lumivex.invoke('model_metrics', { serverId: s, name: n });
        return performance.now() - t;
      }, server.id, name));
      const t = performance.now();
      execFileSync('ssh', curlArgs, { stdio: 'ignore' });
      out.curl.push(performance.now() - t);
    }

    // CPU: the Models view with another folder's card open (no figures),
    // then with the model's card open, in turns. Both count the whole cost
    // of watching: the application and its children, its SSH control
    // masters, and the server side of the readings (the SSH test host runs
    // on this machine).
    const pid = app.child.pid;
    const sshdPid = Number(fs.readFileSync(path.join(stateDir, 'ssh', 'sshd_port.pid'), 'utf8').trim());
    const cpu = () => watchCpuSeconds({ appPid: pid, home: app.home, sshdPid });
    const spent = (before) => {
      const after = cpu();
      return Object.fromEntries(Object.keys(after).map((k) => [k, (after[k] - before[k]) * 1000]));
    };
    const parts = (ms) => Object.entries(ms).map(([k, v]) => `${k} ${Math.round(v)}`).join(', ');
    await app.page.click('#nav button[data-view="models"]');
    await app.page.waitForSelector(`[data-model="${folder}"]`, { timeout: 60000 });
    // The chart points the card has drawn so far, and the answers it took.
    const readings = () => app.evaluate((n) => {
      const e = state.serving[sid()]?.[n];
      return { points: e ? e.history.times.length : 0, taken: e ? e.taken || 0 : 0 };
    }, name);
    out.idleCpuMs = [];
    out.watchCpuMs = [];
    out.readings = [];
    for (let run = 0; run < RUNS.cpuRuns; run++) {
      await app.page.click(`[data-model="${other}"]`);
      await app.page.waitForFunction(() => !document.getElementById('modelWatch'), { timeout: 60000 });
      await sleep(REST_MS);
      let c0 = cpu();
      await sleep(SERVING_WATCH_MS);
      const idle = spent(c0);
      out.idleCpuMs.push(idle.total);
      await app.page.click(`[data-model="${folder}"]`);
      await app.page.waitForSelector('#modelWatch', { timeout: 60000 });
      await sleep(REST_MS);
      const r0 = await readings();
      c0 = cpu();
      const split0 = treeCpuByProcess(pid);
      const threads0 = treeCpuByThread(pid);
      await sleep(SERVING_WATCH_MS);
      const watched = spent(c0);
      out.watchCpuMs.push(watched.total);
      log(`serving: CPU ms in ${SERVING_WATCH_MS / 1000} s, card closed: ${parts(idle)}; card open: ${parts(watched)}`);
      log('serving: where the application\'s CPU went: ' + cpuSplit(split0, treeCpuByProcess(pid)) +
        '; by thread: ' + cpuSplit(threads0, treeCpuByThread(pid)));
      const r1 = await readings();
      out.readings.push(r1.points - r0.points);
      log(`serving: ${r1.taken - r0.taken} answers, ${out.readings[run]} chart points in ${SERVING_WATCH_MS / 1000} s`);
    }
    return out;
  } finally {
    if (name) await app.invoke('container_action', { serverId: server.id, name, action: 'remove' }).catch(() => {});
    await app.stop();
    try { execFileSync('ssh', [...sshBase, '-O', 'exit', '--', host.username + '@' + host.hostname], { stdio: 'ignore' }); } catch (_) { /* gone */ }
    fs.rmSync(models, { recursive: true, force: true });
    fs.rmSync(path.dirname(control), { recursive: true, force: true });
  }
}

// The Dashboard with a loading model beside the Dashboard with none, each
// turn started with a click on "Check Model" (which starts following the
// loading model, or finds nothing to follow).
async function measureLoading(ctx, stateDir) {
  const host = sshHost(stateDir);
  const image = fs.readFileSync(path.join(stateDir, 'docker_image'), 'utf8').trim();
  const dockerEnv = { ...process.env, DOCKER_HOST: fs.readFileSync(path.join(stateDir, 'docker_host'), 'utf8').trim() };
  const server = { id: uuid(201), name: 'bench-loading', kind: 'remote', hostname: host.hostname, port: host.port,
    username: host.username, sshKeyPath: host.sshKeyPath, modelsDirectory: '/tmp' };
  const settings = { servers: [server], selectedServerId: server.id,
    vllm: { image, extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100, gpus: '' },
    mlx: { pythonPath: 'python3', port: 8080 } };
  const name = 'lvx-bench-loading-' + process.pid;
  const removeLoading = () => {
    try { execFileSync('docker', ['rm', '-f', name], { env: dockerEnv, stdio: 'ignore' }); } catch (_) { /* gone */ }
  };
  const app = await ctx.harness.startApp({ settings });
  try {
    const pid = app.child.pid;
    const sshdPid = Number(fs.readFileSync(path.join(stateDir, 'ssh', 'sshd_port.pid'), 'utf8').trim());
    const cpu = () => watchCpuSeconds({ appPid: pid, home: app.home, sshdPid });
    // The state readings the page asks for: model checks and watch calls that carry states.
    await app.evaluate(() => {
      window.__asked = 0;
      const real = invoke;
      invoke = (command, args) => {
        if (command === 'check_model' || command === 'model_status' ||
          (command === 'watch_server' && ((args.status || []).length || (args.check || []).length))) window.__asked += 1;
        return real(command, args);
      };
    });
    await app.page.click('#nav button[data-view="dashboard"]');
    const check = async (wanted) => {
      await app.page.click('[data-act="diag-model"]');
      await app.page.waitForFunction((id, w) => {
        const m = state.dash[id] && state.dash[id].model;
        return m && !isBusy('model') && (m.state === 'loading') === w;
      }, { timeout: 120000 }, server.id, wanted);
    };
    const turn = async () => {
      await sleep(REST_MS);
      const c0 = cpu();
      const a0 = await app.evaluate(() => window.__asked);
      await sleep(SERVING_WATCH_MS);
      const after = cpu();
      const ms = Object.fromEntries(Object.keys(after).map((k) => [k, (after[k] - c0[k]) * 1000]));
      return { ms, asked: (await app.evaluate(() => window.__asked)) - a0 };
    };
    const parts = (ms) => Object.entries(ms).map(([k, v]) => `${k} ${Math.round(v)}`).join(', ');
    const out = { idleCpuMs: [], loadingCpuMs: [], asked: [] };
    for (let run = 0; run < RUNS.cpuRuns; run++) {
      removeLoading();
      await check(false);
      const idle = await turn();
      execFileSync('docker', ['run', '-d', '--name', name, '-p', '127.0.0.1::8000', image,
        '--served-model-name', 'bench-loading', '--stand-in-delay', '3600'], { env: dockerEnv, stdio: 'ignore' });
      await check(true);
      const loading = await turn();
      out.idleCpuMs.push(idle.ms.total);
      out.loadingCpuMs.push(loading.ms.total);
      out.asked.push(loading.asked);
      log(`loading: CPU ms in ${SERVING_WATCH_MS / 1000} s, nothing loading: ${parts(idle.ms)}; one model loading: ` +
        `${parts(loading.ms)}; ${loading.asked} state questions`);
    }
    return out;
  } finally {
    removeLoading();
    await app.stop();
  }
}

module.exports = { measureServing, measureLoading, SERVING_WATCH_MS };
