// "This computer only" on a remote server through the real application: the
// SSH test host with the Docker test host. The access card shows the address
// of a port forward on this computer (not the server's port), that address
// answers while the application runs, and quitting the application closes
// it and ends the forward's ssh.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { STATE_DIR, startApp, tempDir, sleep } = require('./harness');

const readState = (name) => fs.readFileSync(path.join(STATE_DIR, name), 'utf8').trim();
const TAG = crypto.randomBytes(3).toString('hex');
const MODEL = `fwd-${TAG}`;
const SERVER_ID = crypto.randomUUID();

let modelsDir;
after(() => {
  try {
    execFileSync('docker', ['rm', '-f', MODEL],
      { env: { ...process.env, DOCKER_HOST: readState('docker_host') }, stdio: 'ignore' });
  } catch (_) { /* not made */ }
  if (modelsDir) fs.rmSync(modelsDir, { recursive: true, force: true });
});

// The HTTP status of GET http://127.0.0.1:port/path, or 0 when nothing answers.
function status(port, urlPath) {
  return new Promise((resolve) => {
    const request = http.get({ host: '127.0.0.1', port, path: urlPath, timeout: 3000 }, (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.on('timeout', () => request.destroy());
    request.on('error', () => resolve(0));
  });
}

// Whether process `pid` still runs (a zombie has ended).
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch (_) {
    return false;
  }
}

// The pids of the processes whose command line holds `text`.
function processesWith(text) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (args.includes(text) && running(Number(entry))) found.push(Number(entry));
    } catch (_) { /* ended meanwhile */ }
  }
  return found;
}

test('a remote model for this computer only answers on a forwarded address until the application quits', async () => {
  modelsDir = tempDir('lumivex-page-forward-');
  fs.chmodSync(modelsDir, 0o755);
  fs.mkdirSync(path.join(modelsDir, MODEL));
  const start = 20000 + crypto.randomInt(0, 40000);
  const app = await startApp({
    settings: {
      servers: [{ id: SERVER_ID, name: 'GPU box', kind: 'remote', hostname: '127.0.0.1',
        port: Number(readState('ssh/port')), username: 'root', sshKeyPath: path.join(STATE_DIR, 'ssh/id_ed25519'),
        modelsDirectory: modelsDir }],
      selectedServerId: SERVER_ID,
      vllm: { image: readState('docker_image'), gpus: '', extraArgs: '', portRangeStart: start, portRangeEnd: start + 40 },
      mlx: { pythonPath: 'python3', port: 8080 },
      modelSettings: [{ serverId: SERVER_ID, model: MODEL, access: 'local' }],
    },
    env: { DBUS_SESSION_BUS_ADDRESS: readState('keyring/bus') },
  });
  let local;
  let forwarders;
  try {
    const page = app.page;
    await page.click('[data-goto="models"]');
    await page.waitForSelector(`[data-model="${MODEL}"]`, { timeout: 60000 });
    await page.click(`[data-model="${MODEL}"]`);
    await page.waitForSelector('#accessCard[data-access="local"]', { timeout: 60000 });
    await page.click('[data-act="start-model"]');
    await page.waitForSelector('#accessEndpoint', { timeout: 120000 });
    await app.idle();
    const endpoint = await app.text('#accessEndpoint');
    const match = endpoint.match(/^http:\/\/127\.0\.0\.1:(\d+)\/v1$/);
    assert.ok(match, endpoint);
    local = Number(match[1]);
    assert.match(await app.text('#accessForward'), /forwards the address below/);
    assert.match(await app.text('[data-snippet="curl"]'), new RegExp(`http://127\\.0\\.0\\.1:${local}/v1/chat`));

    // The server's own port is another one, and only the server reaches it.
    const listed = await app.invoke('list_containers', { serverId: SERVER_ID });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    const container = listed.value.find((c) => c.name === MODEL);
    assert.ok(container, JSON.stringify(listed.value));
    const remote = container.hostPorts[0];
    assert.notEqual(remote, local);
    assert.equal(container.endpoint, endpoint, 'the container list shows the same address');

    let answered = 0;
    for (let i = 0; i < 150 && answered !== 200; i++) {
      answered = await status(local, '/v1/models');
      if (answered !== 200) await sleep(200);
    }
    assert.equal(answered, 200, 'the forwarded address answers');
    forwarders = processesWith(`127.0.0.1:${local}:127.0.0.1:${remote}`);
    assert.equal(forwarders.length, 1, 'one ssh carries the forward');
  } finally {
    const exit = await app.stop();
    assert.deepEqual(exit, { code: 0, signal: null });
  }
  let closed = false;
  for (let i = 0; i < 50 && !closed; i++) {
    closed = (await status(local, '/v1/models')) === 0 && forwarders.every((pid) => !running(pid));
    if (!closed) await sleep(100);
  }
  for (const pid of forwarders) {
    try { process.kill(pid, 'SIGKILL'); } catch (_) { /* ended */ }
  }
  assert.equal(closed, true, 'the forward outlived the application');
});
