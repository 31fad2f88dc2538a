// A served model's live figures: one `model_metrics` poll beside a plain
// `curl` of the same /metrics page over a warm SSH control master on the
// same host, and the application's CPU time while a running model's card is
// open (its figures read every two seconds) beside the same window with the
// card closed (another folder selected), alternated CPU_RUNS times. The model is the stand-in vLLM image on the Docker test host,
// started through the SSH test host.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { QUICK, RUNS, REST_MS, sleep, log, treeCpuSeconds, treeCpuByProcess, cpuSplit, sshHost, uuid } = require('./common');

const POLLS = QUICK ? 10 : 30;
const SERVING_WATCH_MS = QUICK ? 20000 : 40000;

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
    const started = (await app.invoke('start_model', { serverId: server.id, model: folder })).value;
    const match = /^Starting container (\S+) on port (\d+)/.exec(String(started));
    if (!match) throw new Error('the start answered ' + JSON.stringify(started));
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
    // then with the model's card open, in turns.
    const pid = app.child.pid;
    await app.page.click('#nav button[data-view="models"]');
    await app.page.waitForSelector(`[data-model="${folder}"]`, { timeout: 60000 });
    const readings = () => app.evaluate((n) => state.serving[sid()]?.[n]?.history.times.length || 0, name);
    out.idleCpuMs = [];
    out.watchCpuMs = [];
    out.readings = [];
    for (let run = 0; run < RUNS.cpuRuns; run++) {
      await app.page.click(`[data-model="${other}"]`);
      await app.page.waitForFunction(() => !document.getElementById('modelWatch'), { timeout: 60000 });
      await sleep(REST_MS);
      let c0 = treeCpuSeconds(pid);
      await sleep(SERVING_WATCH_MS);
      out.idleCpuMs.push((treeCpuSeconds(pid) - c0) * 1000);
      await app.page.click(`[data-model="${folder}"]`);
      await app.page.waitForSelector('#modelWatch', { timeout: 60000 });
      await sleep(3000);
      const r0 = await readings();
      c0 = treeCpuSeconds(pid);
      const split0 = treeCpuByProcess(pid);
      await sleep(SERVING_WATCH_MS);
      out.watchCpuMs.push((treeCpuSeconds(pid) - c0) * 1000);
      log('serving: where the CPU went: ' + cpuSplit(split0, treeCpuByProcess(pid)));
      out.readings.push((await readings()) - r0);
      log(`serving: ${out.readings[run]} chart points in ${SERVING_WATCH_MS / 1000} s`);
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

module.exports = { measureServing, SERVING_WATCH_MS };
