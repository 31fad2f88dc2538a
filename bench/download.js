// A model download's throughput beside a plain curl of the same files from
// the same stand-in Hub (tests/standins/hub_standin.py) on the same SSH test
// host, for a model of several files and for a model of one large file, each
// over the SSH host's own port and through a 50 ms delay relay: the
// application starts the job with start_download and follows it with
// list_downloads as the page does; the time is from the answer of
// start_download until the job's state file says done. The floor is one
// `ssh` over a warm control master (on the same route) that runs curl for
// each file, from its start until it ends; the two alternate in each round.
// Also the reading of list_downloads on a server with hundreds of ended jobs
// beside `ssh … true` over a warm control master.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { ROOT, QUICK, sleep, log, sshHost, uuid } = require('./common');
const { startRelays, forgetHostKeys, sshOptions, timedSsh } = require('./relayed');

// The models: [name, file sizes in MiB].
const MODELS = [['several', QUICK ? [512, 512] : [1024, 1024]], ['one', QUICK ? [1024] : [2048]]];
const ROUNDS = 3;
const ENDED_JOBS = 300;
const LIST_RUNS = QUICK ? 5 : 9;
// How often the page asks for a running download's progress (ui/js/views/downloads.js).
const POLL_MS = 2000;

// The seconds of processor time in what the shell's `times` writes.
function cpuSeconds(text) {
  let seconds = 0;
  for (const [, m, s] of String(text).matchAll(/(\d+)m([\d.]+)s/g)) seconds += Number(m) * 60 + Number(s);
  return seconds;
}

function writeRandomFile(file, mib) {
  const fd = fs.openSync(file, 'w');
  try {
    for (let i = 0; i < mib; ++i) fs.writeSync(fd, crypto.randomBytes(1 << 20));
  } finally {
    fs.closeSync(fd);
  }
}

async function startStandin(dir) {
  const child = spawn('python3', [path.join(ROOT, 'tests/standins/hub_standin.py'), '--root', path.join(dir, 'root'),
    '--control', path.join(dir, 'control.json'), '--log', '/dev/null', '--ports', path.join(dir, 'ports')],
  { stdio: 'ignore' });
  for (let i = 0; i < 200 && !fs.existsSync(path.join(dir, 'ports')); ++i) await sleep(50);
  if (!fs.existsSync(path.join(dir, 'ports'))) {
    child.kill('SIGKILL');
    throw new Error('the stand-in Hub did not start');
  }
  return { child, port: Number(fs.readFileSync(path.join(dir, 'ports'), 'utf8').split(' ')[0]) };
}

async function measureDownload(ctx, stateDir) {
  const host = sshHost(stateDir);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivex-bench-dl-'));
  const models = path.join(work, 'models');
  const floorDir = path.join(work, 'floor');
  fs.mkdirSync(models);
  fs.mkdirSync(floorDir);
  fs.writeFileSync(path.join(work, 'control.json'), '{}');
  const shapes = MODELS.map(([model, sizes]) => {
    const repo = path.join(work, 'root/bench', model);
    fs.mkdirSync(repo, { recursive: true });
    const names = sizes.map((_, i) => `model-0000${i + 1}-of-0000${sizes.length}.safetensors`);
    names.forEach((name, i) => writeRandomFile(path.join(repo, name), sizes[i]));
    fs.writeFileSync(path.join(repo, 'config.json'), '{"model_type":"llama"}');
    const files = ['config.json', ...names];
    const bytes = files.reduce((sum, name) => sum + fs.statSync(path.join(repo, name)).size, 0);
    return { model, repo: 'bench/' + model, files, bytes, sizes };
  });

  const hub = await startStandin(work);
  const relays = await startRelays(1, host.port);
  const routes = [['direct', host.port], ['relayed', relays.ports[0]]];
  const endpoint = `http://127.0.0.1:${hub.port}`;
  const servers = routes.map(([route, port], i) => ({ id: uuid(400 + i), name: 'bench-download-' + route, kind: 'remote',
    hostname: host.hostname, port, username: host.username, sshKeyPath: host.sshKeyPath, modelsDirectory: models }));
  const settings = { servers, selectedServerId: null, hubEndpoint: endpoint,
    vllm: { image: 'vllm/vllm-openai:latest', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100, gpus: '' },
    mlx: { pythonPath: 'python3', port: 8080 } };
  const dest = host.username + '@' + host.hostname;
  const master = (route) => ['-o', `ControlPath=${work}/master-${route}-%C`];
  const jobsDir = path.join(stateDir, 'remote-home/.cache/lumivex/downloads');
  const out = { shapes: [], list: [], listFloor: [], endedJobs: ENDED_JOBS };
  let app = null;
  const made = [];
  try {
    for (const [route, port] of routes) {
      await timedSsh([...sshOptions(host, port), '--', dest, 'true']);
      await timedSsh([...sshOptions(host, port), '-o', 'ControlMaster=yes', ...master(route), '-o', 'ControlPersist=600',
        '-N', '-f', '--', dest]);
    }
    app = await ctx.harness.startApp({ settings });
    for (const server of servers) {
      await app.evaluate((id) => window.lumivex.invoke('list_downloads', { serverId: id }), server.id);
    }
    for (const shape of shapes) {
      const curls = shape.files.map((n, i) =>
        `curl -sS -f -L -o ${floorDir}/${i} ${endpoint}/${shape.repo}/resolve/main/${n}`).join(' && ');
      for (const [r, [route, port]] of routes.entries()) {
        const server = servers[r];
        const result = { model: shape.model, route, bytes: shape.bytes, files: shape.files.length, sizes: shape.sizes,
          app: [], floor: [], appCpu: [], floorCpu: [] };
        for (let round = 0; round <= ROUNDS; ++round) {
          const name = `bench-${shape.model}-${route}-${round}`;
          // The job's own record says when it ended (the state file, written
          // last); the window polls as the page does, every POLL_MS, so its
          // reading costs what it costs a user without its delay being counted.
          const started = await app.evaluate((id, repo, folder) =>
            window.lumivex.invoke('start_download', { serverId: id, repo, name: folder }), server.id, shape.repo, name);
          const t0 = Date.now();
          for (;;) {
            await sleep(POLL_MS);
            const list = await app.evaluate((id) => window.lumivex.invoke('list_downloads', { serverId: id }), server.id);
            const job = list.find((j) => j.id === started.id);
            if (!job || job.state !== 'running') {
              if (!job || job.state !== 'done') throw new Error('the download ended as ' + JSON.stringify(job));
              break;
            }
          }
          const ms = fs.statSync(path.join(jobsDir, started.id, 'state')).mtimeMs - t0;
          made.push(path.join(jobsDir, started.id));
          // The processor time of the job's run and of its processes.
          const cpuFile = path.join(jobsDir, started.id, 'cpu');
          const appCpu = fs.existsSync(cpuFile) ? cpuSeconds(fs.readFileSync(cpuFile, 'utf8')) : NaN;
          fs.rmSync(path.join(models, name), { recursive: true, force: true });
          const t = performance.now();
          const floorTimes = execFileSync('ssh', [...sshOptions(host, port), '-o', 'ControlMaster=no', ...master(route),
            '--', dest, curls + '; times'], { stdio: ['ignore', 'pipe', 'ignore'], encoding: 'utf8' });
          const floorMs = performance.now() - t;
          for (const f of fs.readdirSync(floorDir)) fs.rmSync(path.join(floorDir, f));
          if (round === 0) continue;  // warm-up
          result.app.push(ms);
          result.floor.push(floorMs);
          result.appCpu.push(appCpu);
          result.floorCpu.push(cpuSeconds(floorTimes));
          log(`download of ${shape.model} ${route} round ${round}/${ROUNDS}: Lumivex ${ms.toFixed(0)} ms ` +
            `(CPU ${appCpu.toFixed(2)} s), curl ${floorMs.toFixed(0)} ms (CPU ${cpuSeconds(floorTimes).toFixed(2)} s)`);
        }
        out.shapes.push(result);
      }
    }

    // Hundreds of ended jobs, as a server keeps them for 30 days.
    for (let i = 0; i < ENDED_JOBS; ++i) {
      const folder = path.join(jobsDir, 'b0' + String(i).padStart(30, '0'));
      made.push(folder);
      fs.mkdirSync(folder, { recursive: true });
      fs.writeFileSync(path.join(folder, 'info'), `repo=bench/old\nrevision=main\nsha=${'a'.repeat(40)}\nname=old-${i}\n` +
        `total=1000\nendpoint=${endpoint}\nstarted=1700000000\n`);
      fs.writeFileSync(path.join(folder, 'state'), i % 2 ? 'done\n' : 'failed\n');
      fs.writeFileSync(path.join(folder, 'error'), i % 2 ? '\n' : 'checksum:model.safetensors\n');
      for (let lane = 0; lane < 4; ++lane) fs.writeFileSync(path.join(folder, `done.${lane}`), '250\n');
    }
    const relayed = servers[1];
    for (let i = 0; i <= LIST_RUNS; ++i) {
      const answer = await app.evaluate(async (id) => {
        const t = performance.now();
        const list = await window.lumivex.invoke('list_downloads', { serverId: id });
        return { ms: performance.now() - t, count: list.length };
      }, relayed.id);
      if (answer.count < ENDED_JOBS) throw new Error(`list_downloads listed ${answer.count} jobs`);
      const floorMs = await timedSsh([...sshOptions(host, relays.ports[0]), '-o', 'ControlMaster=no', ...master('relayed'),
        '--', dest, 'true']);
      if (i === 0) continue;
      out.list.push(answer.ms);
      out.listFloor.push(floorMs);
    }
    return out;
  } finally {
    if (app) await app.stop();
    for (const [route, port] of routes) {
      try {
        execFileSync('ssh', [...sshOptions(host, port), ...master(route), '-O', 'exit', dest], { stdio: 'ignore' });
      } catch (_) { /* gone */ }
    }
    for (const folder of made) fs.rmSync(folder, { recursive: true, force: true });
    relays.stop();
    forgetHostKeys(relays.ports);
    hub.child.kill('SIGTERM');
    fs.rmSync(work, { recursive: true, force: true });
  }
}

module.exports = { measureDownload };
