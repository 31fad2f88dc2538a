// Quitting the application ends the local MLX server it started.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { APP_LOCAL_MLX, startApp, freePort, tempDir, sleep } = require('./harness');

const STANDIN = path.resolve(__dirname, '../standins/mlx_server.py');
const LOCAL = '44444444-4444-4444-8444-444444444444';

// Whether process `pid` still runs (a zombie has ended).
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch (_) {
    return false;
  }
}

test('quitting with a running MLX server ends it', async () => {
  const work = tempDir('lumivex-mlx-');
  fs.mkdirSync(path.join(work, 'models', 'tiny-model'), { recursive: true });
  const log = path.join(work, 'standin.log');
  const settings = {
    servers: [{ id: LOCAL, name: 'This Computer', kind: 'local', hostname: '', port: 22, username: '',
      sshKeyPath: '', modelsDirectory: path.join(work, 'models') }],
    selectedServerId: LOCAL,
    vllm: { image: 'vllm/vllm-openai:latest', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100, gpus: '' },
    mlx: { pythonPath: STANDIN, port: await freePort() },
  };
  const app = await startApp({ app: APP_LOCAL_MLX, settings, env: { LUMIVEX_STANDIN_LOG: log } });
  let pid = null;
  try {
    const started = await app.invoke('start_model', { serverId: LOCAL, model: 'tiny-model' });
    assert.equal(started.ok, true, JSON.stringify(started));
    pid = JSON.parse(fs.readFileSync(log, 'utf8').trim().split('\n').pop()).pid;
    assert.equal(running(pid), true);
  } finally {
    const exit = await app.stop();
    assert.deepEqual(exit, { code: 0, signal: null });
  }
  for (let i = 0; i < 50 && running(pid); i++) await sleep(100);
  const ended = !running(pid);
  if (!ended) process.kill(pid, 'SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
  assert.equal(ended, true, 'the MLX server outlived the application');
});
