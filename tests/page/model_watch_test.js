// A served model's live figures on its card in the Models view, through the
// real application on this computer with the Docker test host and the
// stand-in vLLM image: the card of a running model shows its figures and
// charts, which move as requests are served; closing the card stops the
// readings.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { STATE_DIR, startApp, tempDir, sleep } = require('./harness');

const readState = (name) => fs.readFileSync(path.join(STATE_DIR, name), 'utf8').trim();
const TAG = crypto.randomBytes(3).toString('hex');
const MODEL = `watch-${TAG}`;
const OTHER = `other-${TAG}`;
const SERVER_ID = crypto.randomUUID();

let app;
let modelsDir;

before(async () => {
  modelsDir = tempDir('lumivex-page-watch-');
  fs.chmodSync(modelsDir, 0o755);
  for (const name of [MODEL, OTHER]) fs.mkdirSync(path.join(modelsDir, name));
  const start = 20000 + crypto.randomInt(0, 40000);
  app = await startApp({
    settings: {
      servers: [{ id: SERVER_ID, name: 'This Computer', kind: 'local', hostname: '', port: 22, username: '',
        sshKeyPath: '', modelsDirectory: modelsDir }],
      selectedServerId: SERVER_ID,
      vllm: { image: readState('docker_image'), gpus: '', extraArgs: '--stand-in-tokens-per-second 200',
        portRangeStart: start, portRangeEnd: start + 40 },
      mlx: { pythonPath: 'python3', port: 8080 },
    },
    env: { DOCKER_HOST: readState('docker_host') },
  });
});

after(async () => {
  if (app) {
    await app.invoke('container_action', { serverId: SERVER_ID, name: MODEL, action: 'remove' }).catch(() => {});
    await app.stop();
  }
  if (modelsDir) fs.rmSync(modelsDir, { recursive: true, force: true });
});

const page = () => app.page;
// The readings the card has taken so far.
const readings = () => app.evaluate((model) => {
  const folder = (state.discovery[sid()]?.folders || []).find((f) => f.name === model);
  const entry = folder && state.serving?.[sid()]?.[folder.container];
  return entry ? entry.taken || 0 : 0;
}, MODEL);

// Whether the application runs a reading session: on this computer, a
// shell of its own that loops over the readings.
function sessionRunning() {
  const walk = (pid) => {
    // Each thread lists the children it started.
    const children = [];
    try {
      for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
        children.push(...fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean));
      }
    } catch (_) {
      return false;
    }
    return children.some((child) => {
      let command = '';
      try { command = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8'); } catch (_) { /* gone */ }
      return command.includes('lvx_in=') || walk(child);
    });
  };
  return walk(app.child.pid);
}

async function sessionEnds() {
  for (let i = 0; i < 50 && sessionRunning(); i++) await sleep(100);
  return !sessionRunning();
}

// A completion of 100 tokens (half a second) from the model's API, as a client would send it.
function complete(endpoint, key) {
  const args = ['-sf', '-o', '/dev/null', '-X', 'POST', '-H', 'Content-Type: application/json',
    '-d', JSON.stringify({ model: MODEL, prompt: 'one two three', max_tokens: 100 }), endpoint + '/completions'];
  if (key) args.push('-K', '-');
  return new Promise((resolve, reject) => {
    const child = execFile('curl', args, (error) => (error ? reject(error) : resolve()));
    if (key) child.stdin.end(`header = "Authorization: Bearer ${key}"\n`);
  });
}

test('the card of a running model shows its figures and charts, which move as requests are served', async () => {
  await page().click('[data-goto="models"]');
  await page().waitForSelector(`[data-model="${MODEL}"]`, { timeout: 60000 });
  await page().click(`[data-model="${MODEL}"]`);
  assert.equal(await page().$('#modelWatch'), null, 'no figures before the model runs');
  await page().click('[data-act="start-model"]');
  if (!await page().waitForSelector('#modelWatch', { timeout: 120000 }).then(() => true, () => false)) {
    // Say what the start and the view showed instead.
    const text = await app.evaluate(() => document.getElementById('toast').textContent + '\n' +
      document.getElementById('main').innerText);
    assert.fail(`no figures card; the page showed:\n${text}`);
  }
  await page().waitForFunction(() => /Running\s*0/.test(document.getElementById('watchFigures').textContent),
    { timeout: 60000 });
  // Four charts, drawn by uPlot.
  await page().waitForFunction(() => document.querySelectorAll('#modelWatch .chart canvas').length === 4);

  const access = (await app.invoke('model_access', { serverId: SERVER_ID, model: MODEL })).value;
  assert.ok(access.endpoint, JSON.stringify(access));
  // This computer only: the address needs no key.
  for (let i = 0; i < 4; i++) await complete(access.endpoint, null);
  await page().waitForFunction(() => /Generation\s*[\d,.]+ tokens\/s/.test(
    document.getElementById('watchFigures').textContent), { timeout: 30000 });
  await page().waitForFunction(() => /First token p50 \/ p95\s*\d+ ms/.test(
    document.getElementById('watchFigures').textContent), { timeout: 30000 });
  const generation = await app.evaluate((model) => {
    const folder = state.discovery[sid()].folders.find((f) => f.name === model);
    return state.serving[sid()][folder.container].history.generation.filter((v) => v > 0).length;
  }, MODEL);
  assert.ok(generation >= 1, 'the tokens chart has a point above zero');
  assert.equal(await app.evaluate(() => document.querySelectorAll('#watchTokensChart .u-series').length), 3);

  // The Servers overview: the server's tokens per second, moving with a request.
  await page().click('#nav button[data-view="servers"]');
  await page().waitForSelector(`[data-tokens="${SERVER_ID}"]`, { timeout: 30000 });
  const busy = complete(access.endpoint, null);
  await page().waitForFunction((id) => /^[1-9][\d,.]* tokens\/s$/.test(
    document.querySelector(`[data-tokens="${id}"]`)?.textContent || ''), { timeout: 30000 }, SERVER_ID);
  await busy;
  await page().click('#nav button[data-view="models"]');
  await page().waitForSelector('#modelWatch', { timeout: 30000 });
});

test('closing the card, or leaving the view, stops the readings', async () => {
  // While nothing changes, the page takes a reading about every ten seconds;
  // the server is read every two, in one session.
  const first = await readings();
  for (let i = 0; i < 300 && (await readings()) < first + 2; i++) await sleep(100);
  assert.ok((await readings()) >= first + 2, 'read while open');
  assert.ok(sessionRunning(), 'a reading session while the card is open');

  // Another folder: the card closes.
  await page().click(`[data-model="${OTHER}"]`);
  await page().waitForFunction(() => !document.getElementById('modelWatch'));
  assert.ok(await sessionEnds(), 'the reading session ends when the card closes');
  const quiet = async () => {
    // A round already under way may still end; after it, five quiet seconds.
    await sleep(2500);
    const then = await readings();
    await sleep(5000);
    return (await readings()) === then;
  };
  assert.ok(await quiet(), 'no reading while the card is closed');

  // Open again, then leave the view.
  await page().click(`[data-model="${MODEL}"]`);
  await page().waitForSelector('#modelWatch');
  const reopened = await readings();
  for (let i = 0; i < 150 && (await readings()) <= reopened; i++) await sleep(100);
  assert.ok((await readings()) > reopened, 'reading again once open');
  assert.ok(sessionRunning(), 'a reading session again');
  await page().click('#nav button[data-view="dashboard"]');
  assert.ok(await sessionEnds(), 'the reading session ends when the view is left');
  assert.ok(await quiet(), 'no reading once the view is left');
});
