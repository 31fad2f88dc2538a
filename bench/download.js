// A model download's throughput beside a plain curl of the same files from
// the same stand-in Hub (tests/standins/hub_standin.py) on the same SSH test
// host, both driven through a 50 ms delay relay: the application starts the
// job with start_download and follows it with list_downloads as the page
// does; the time is from the answer of start_download until the job's state
// file says done. The floor is one `ssh` over a warm control master that
// runs curl for each file, from its start until it ends.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { ROOT, QUICK, sleep, log, sshHost, uuid } = require('./common');
const { startRelays, forgetHostKeys, sshOptions, timedSsh } = require('./relayed');

const FILES = 2;
const FILE_MIB = QUICK ? 512 : 1024;
const ROUNDS = QUICK ? 2 : 3;
// How often the page asks for a running download's progress (ui/js/views/downloads.js).
const POLL_MS = 2000;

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
  const repo = path.join(work, 'root/bench/model');
  const models = path.join(work, 'models');
  const floorDir = path.join(work, 'floor');
  fs.mkdirSync(repo, { recursive: true });
  fs.mkdirSync(models);
  fs.mkdirSync(floorDir);
  fs.writeFileSync(path.join(work, 'control.json'), '{}');
  const names = Array.from({ length: FILES }, (_, i) => `model-0000${i + 1}-of-0000${FILES}.safetensors`);
  for (const name of names) writeRandomFile(path.join(repo, name), FILE_MIB);
  fs.writeFileSync(path.join(repo, 'config.json'), '{"model_type":"llama"}');
  const bytes = FILES * FILE_MIB * 2 ** 20 + fs.statSync(path.join(repo, 'config.json')).size;

  const hub = await startStandin(work);
  const relays = await startRelays(1, host.port);
  const port = relays.ports[0];
  const endpoint = `http://127.0.0.1:${hub.port}`;
  const server = { id: uuid(400), name: 'bench-download', kind: 'remote', hostname: host.hostname, port,
    username: host.username, sshKeyPath: host.sshKeyPath, modelsDirectory: models };
  const settings = { servers: [server], selectedServerId: null, hubEndpoint: endpoint,
    vllm: { image: 'vllm/vllm-openai:latest', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100, gpus: '' },
    mlx: { pythonPath: 'python3', port: 8080 } };
  const control = path.join(work, 'master-%C');
  const master = ['-o', 'ControlPath=' + control];
  const dest = host.username + '@' + host.hostname;
  const curls = ['config.json', ...names].map((n, i) =>
    `curl -sS -f -L -o ${floorDir}/${i} ${endpoint}/bench/model/resolve/main/${n}`).join(' && ');
  const out = { app: [], floor: [], bytes, files: FILES + 1 };
  let app = null;
  try {
    await timedSsh([...sshOptions(host, port), '--', dest, 'true']);
    await timedSsh([...sshOptions(host, port), '-o', 'ControlMaster=yes', ...master, '-o', 'ControlPersist=120',
      '-N', '-f', '--', dest]);
    app = await ctx.harness.startApp({ settings });
    // Warm both paths once (page cache of the stand-in's files, the shared connection).
    await app.evaluate((id) => window.lumivex.invoke('list_downloads', { serverId: id }), server.id);
    for (let r = 0; r <= ROUNDS; ++r) {
      const name = 'bench-' + r;
      // The job's own record says when it ended (the state file, written
      // last); the window polls as the page does, every POLL_MS, so its
      // reading costs what it costs a user without its delay being counted.
      const started = await app.evaluate((id, folder) =>
        window.lumivex.invoke('start_download', { serverId: id, repo: 'bench/model', name: folder }), server.id, name);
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
      const ms = fs.statSync(path.join(stateDir, 'remote-home/.cache/lumivex/downloads', started.id, 'state')).mtimeMs - t0;
      fs.rmSync(path.join(models, name), { recursive: true, force: true });
      const t = performance.now();
      execFileSync('ssh', [...sshOptions(host, port), '-o', 'ControlMaster=no', ...master, '--', dest, curls],
        { stdio: 'ignore' });
      const floorMs = performance.now() - t;
      for (const f of fs.readdirSync(floorDir)) fs.rmSync(path.join(floorDir, f));
      if (r === 0) continue;  // warm-up
      out.app.push(ms);
      out.floor.push(floorMs);
      log(`download round ${r}/${ROUNDS}: Lumivex ${ms.toFixed(0)} ms, curl ${floorMs.toFixed(0)} ms`);
    }
    return out;
  } finally {
    if (app) await app.stop();
    try {
      execFileSync('ssh', [...sshOptions(host, port), ...master, '-O', 'exit', dest], { stdio: 'ignore' });
    } catch (_) { /* gone */ }
    relays.stop();
    forgetHostKeys(relays.ports);
    hub.child.kill('SIGTERM');
    fs.rmSync(work, { recursive: true, force: true });
  }
}

module.exports = { measureDownload };
