// Downloading a model through the window: the dialog's preview, the start,
// the progress bars in the Models view and the notifications, and a download
// that goes on while the application is closed and is shown again when it
// opens. Real SSH test host, real curl, the stand-in Hub on the loopback.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { STATE_DIR, startApp, tempDir, waitExit, sleep, readState } = require('./harness');


// The folder name, new for each run: the test host keeps the jobs of
// earlier runs, which list under their names for 30 days.
const NAME = 'small-' + crypto.randomBytes(4).toString('hex');

let hub;
let hubDir;
let modelsDir;
let endpoint;

function control(value) {
  fs.writeFileSync(path.join(hubDir, 'control.json.tmp'), JSON.stringify(value));
  fs.renameSync(path.join(hubDir, 'control.json.tmp'), path.join(hubDir, 'control.json'));
}

before(async () => {
  hubDir = tempDir('lumivex-hub-');
  const repo = path.join(hubDir, 'root/org/small-model');
  fs.mkdirSync(path.join(repo, 'weights'), { recursive: true });
  fs.writeFileSync(path.join(repo, 'config.json'), '{"model_type":"llama"}');
  fs.writeFileSync(path.join(repo, 'weights/model.safetensors'), crypto.randomBytes(3 << 20));
  // Slow enough that the window can be closed while the file arrives.
  control({ rate: { 'weights/model.safetensors': 100000 } });
  hub = spawn('python3', [path.resolve(__dirname, '../standins/hub_standin.py'), '--root', path.join(hubDir, 'root'),
    '--control', path.join(hubDir, 'control.json'), '--log', path.join(hubDir, 'log'), '--ports', path.join(hubDir, 'ports')],
  { stdio: 'ignore' });
  for (let i = 0; i < 100 && !fs.existsSync(path.join(hubDir, 'ports')); i++) await sleep(50);
  endpoint = 'http://127.0.0.1:' + fs.readFileSync(path.join(hubDir, 'ports'), 'utf8').split(' ')[0];
  modelsDir = tempDir('lumivex-dl-models-');
});

after(async () => {
  if (hub) {
    hub.kill('SIGTERM');
    await waitExit(hub, 5000);
  }
  fs.rmSync(hubDir, { recursive: true, force: true });
  fs.rmSync(modelsDir, { recursive: true, force: true });
});

function settings(id) {
  return {
    servers: [{ id, name: 'Box', kind: 'remote', hostname: '127.0.0.1', port: Number(readState('ssh/port')),
      username: 'root', sshKeyPath: path.join(STATE_DIR, 'ssh/id_ed25519'), modelsDirectory: modelsDir }],
    selectedServerId: id,
    vllm: { image: 'vllm/vllm-openai:latest', gpus: '', extraArgs: '', portRangeStart: 8001, portRangeEnd: 8010 },
    mlx: { pythonPath: 'python3', port: 8080 },
    hubEndpoint: endpoint,
  };
}

// Opens the Models view. Other tests run downloads on the same test host, so
// rows are found by their folder name (window.downloadRow).
async function openModels(app) {
  await app.evaluate(() => {
    window.downloadRow = (name) => [...document.querySelectorAll('#main .item.download')]
      .find((row) => row.querySelector('.name').textContent.startsWith(name + ' ')) || null;
  });
  await app.page.click('#nav button[data-view="models"]');
  await app.page.waitForSelector('[data-act="download-model"]');
}

test('a download previews, shows its progress, goes on while the window is closed and is shown again', async () => {
  const id = crypto.randomUUID();
  let app = await startApp({ settings: settings(id) });
  try {
    await openModels(app);
    await app.page.click('[data-act="download-model"]');
    await app.page.waitForSelector('#dl-repo');
    await app.page.type('#dl-repo', 'org/small-model');
    await app.page.type('#dl-name', NAME);
    const [preview, download] = await app.page.$$('#modalActions button').then((b) => b.slice(1));
    await preview.click();
    await app.page.waitForFunction(() => /2 files, 3\.1 MB in all; .* free in the model directory/
      .test(document.querySelector('#downloadPreview').textContent));
    assert.match(await app.text('#downloadPreview'), /config\.json/);
    // Nothing is written by a preview.
    assert.deepEqual(fs.readdirSync(modelsDir), []);
    await download.click();
    await app.waitToast(new RegExp(`Download of ${NAME} started on Box`));

    // The bar in the Models view moves, and the notifications show it too.
    await app.page.waitForFunction((name) => {
      const row = window.downloadRow(name);
      const fill = row && row.querySelector('.bar .fill');
      return fill && parseFloat(fill.style.width) > 0 && /left|MB\/s|kB\/s/.test(row.querySelector('.bar-text').textContent);
    }, {}, NAME);
    assert.ok(!fs.readdirSync(modelsDir).includes(NAME), 'the folder shows only when whole');
    await app.page.click('#nav button[data-view="notifications"]');
    await app.page.waitForFunction((name) => [...document.querySelectorAll('#main [aria-label="Running downloads"] .item')]
      .some((row) => row.querySelector('.name').textContent.startsWith(name + ' · Box') && row.querySelector('.bar')), {}, NAME);
  } finally {
    await app.stop();
  }

  // Closed: the download goes on by itself on the server.
  const stage = fs.readdirSync(modelsDir).find((n) => n.startsWith('.lumivex-download-') && !n.endsWith('.part'));
  assert.ok(stage, 'a hidden staging folder while it runs');
  const partFolder = path.join(modelsDir, stage + '.part/weights');
  const sizeOf = () => { try { return fs.statSync(path.join(partFolder, 'model.safetensors')).size; } catch (_) { return -1; } };
  const before = sizeOf();
  await sleep(1500);
  assert.ok(sizeOf() > before, 'the file still grows with the window closed');

  app = await startApp({ settings: settings(id) });
  try {
    await openModels(app);
    // Shown again, as it is; then faster, to its end.
    await app.page.waitForFunction((name) => window.downloadRow(name) !== null, {}, NAME);
    control({});
    await app.page.waitForFunction((name) => /^Done/.test(window.downloadRow(name).querySelector('.bar-text').textContent), {}, NAME);
    await app.page.waitForFunction((name) => [...document.querySelectorAll('#main [data-model]')]
      .some((el) => el.dataset.model === name), {}, NAME);
    // Said once in the notifications (other tests' downloads on the same
    // host may have toasted since).
    assert.ok(await app.evaluate((name) => state.notes.some((n) => n.text.startsWith(`Download of ${name} finished`)), NAME));
  } finally {
    await app.stop();
  }
  assert.equal(fs.readFileSync(path.join(modelsDir, NAME, 'weights/model.safetensors')).length, 3 << 20);
  assert.deepEqual(fs.readdirSync(modelsDir).filter((n) => n.startsWith('.')), []);
});
