// The launch settings of a model folder in the Models view, through the real
// application against the real test hosts: the plan shown before a start,
// the folder's own arguments and GPUs saved, refused and reset, and the plan
// following them.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startApp, tempDir, readState, modelServerSettings } = require('./harness');

const TAG = crypto.randomBytes(3).toString('hex');
const MODEL = `Launch-${TAG}`;
const SERVER_ID = crypto.randomUUID();
const GLOBAL_ARGS = '--max-model-len 2048';

let app;
let modelsDir;

before(async () => {
  modelsDir = tempDir('lumivex-page-launch-');
  fs.mkdirSync(path.join(modelsDir, MODEL));
  fs.writeFileSync(path.join(modelsDir, MODEL, 'config.json'), '{"max_position_embeddings": 4096}');
  app = await startApp({
    settings: modelServerSettings({ id: SERVER_ID, modelsDirectory: modelsDir }, { extraArgs: GLOBAL_ARGS }),
    env: { DOCKER_HOST: readState('docker_host') },
  });
  // No NVIDIA GPU here: the GPU list the form offers comes from a stand-in
  // answer of gpu_metrics; every other command goes to the real bridge.
  await app.evaluate(() => {
    const real = invoke;
    invoke = (command, args) => (command === 'gpu_metrics'
      ? Promise.resolve({ gpus: [{ index: 0, name: 'H100', memoryTotal: 81559 }, { index: 1, name: 'H100', memoryTotal: 81559 }],
        processes: [] })
      : real(command, args));
  });
});

after(async () => {
  if (app) await app.stop();
  if (modelsDir) fs.rmSync(modelsDir, { recursive: true, force: true });
});

const page = () => app.page;
const idle = () => app.idle();
const text = (selector) => app.text(selector);
const warnings = () => app.evaluate(() => [...document.querySelectorAll('#main .launch .warning')].map((e) => e.textContent));
const stored = () => JSON.parse(fs.readFileSync(app.settingsFile, 'utf8'));

const waitToast = (pattern) => app.waitToast(pattern);

async function typeArgs(value) {
  await page().$eval('#l-args', (el) => { el.value = ''; });
  await page().type('#l-args', value);
}

async function save() {
  await page().click('#launchForm button[type="submit"]');
  await idle();
}

// Saves and waits for the plan that follows a stored save.
async function saveAndPlan() {
  await app.evaluate(() => { window.__planBefore = state.launchPlan[sid()]; });
  await page().click('#launchForm button[type="submit"]');
  await page().waitForFunction(() => state.launchPlan[sid()] !== window.__planBefore && state.busy.size === 0,
    { timeout: 300000 });
}

test('the launch settings of a folder: plan, own values, refusal and reset', async () => {
  await page().click('#nav button[data-view="models"]');
  await idle();
  await app.evaluate((n) => [...document.querySelectorAll('#main [data-model]')]
    .find((r) => r.getAttribute('data-model') === n).click(), MODEL);
  await idle();
  await page().waitForSelector('#planCommand');

  // Before any own value: the global arguments, and the plan a start would run.
  assert.equal(await page().$eval('#l-args', (el) => el.value), GLOBAL_ARGS);
  const globalPlan = await text('#planCommand');
  assert.match(globalPlan, /^docker create --name 'launch-[0-9a-f]+' -p 127\.0\.0\.1:\d+:8000 --label org\.lumivex\.access=local -v /);
  assert.ok(globalPlan.endsWith(` --model /model '--max-model-len' '2048' --served-model-name '${MODEL}'`), globalPlan);
  assert.deepEqual(await warnings(), []);
  assert.deepEqual(await app.evaluate(() => [...document.querySelectorAll('.gpu-choice label')].map((l) => l.textContent.trim())),
    ['all GPUs', 'GPU 0 · H100 · 80 GiB', 'GPU 1 · H100 · 80 GiB']);

  // Own arguments on two lines and two GPUs: stored for this folder only.
  await typeArgs("--max-model-len 4096\n--chat-template 'a b'");
  await page().click('input[name="gpu-0"]');
  await page().click('input[name="gpu-1"]');
  await saveAndPlan();
  assert.deepEqual(stored().modelSettings,
    [{ serverId: SERVER_ID, model: MODEL, extraArgs: "--max-model-len 4096\n--chat-template 'a b'", gpus: '0,1' }]);
  assert.equal(stored().vllm.extraArgs, GLOBAL_ARGS);
  const ownPlan = await text('#planCommand');
  assert.ok(ownPlan.includes(` --gpus '"device=0,1"' --ipc=host -p `), ownPlan);
  assert.ok(ownPlan.endsWith(" '--max-model-len' '4096' '--chat-template' 'a b' '--tensor-parallel-size' '2' " +
    `--served-model-name '${MODEL}'`), ownPlan);

  // Copied as shown.
  await page().click('[data-act="copy-plan"]');
  await waitToast(/^Command copied$/);

  // Shell is refused at save, naming the folder; nothing is stored.
  const before = fs.readFileSync(app.settingsFile, 'utf8');
  await typeArgs('--max-model-len 4096; touch /tmp/lumivex-' + TAG);
  await save();
  const refused = await waitToast(new RegExp('^Arguments for ' + MODEL + ': The character ;'));
  assert.ok(refused.includes('never run as shell'), refused);
  assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), before);
  assert.equal(fs.existsSync('/tmp/lumivex-' + TAG), false);
  // The error toast may cover the form's buttons; a person waits for it too.
  await page().waitForFunction(() => document.getElementById('toast').classList.contains('hidden'),
    { timeout: 120000 });

  // A context longer than the folder's own shows as the start's refusal.
  await typeArgs('--max-model-len 8192');
  await saveAndPlan();
  assert.deepEqual(await warnings(),
    ["--max-model-len 8192 is more than this model's context (4096). Set 4096 or less in its launch settings."]);

  // Reset: the folder follows the global values again, the key leaves the file.
  await app.evaluate(() => { window.__planBefore = state.launchPlan[sid()]; });
  await page().click('[data-act="launch-reset"]');
  await waitToast(/^Launch settings follow the global values again$/);
  await page().waitForFunction(() => state.launchPlan[sid()] !== window.__planBefore && state.busy.size === 0,
    { timeout: 120000 });
  assert.equal('modelSettings' in stored(), false);
  assert.equal(await page().$eval('#l-args', (el) => el.value), GLOBAL_ARGS);
  assert.equal(await text('#planCommand'), globalPlan);
  assert.deepEqual(await warnings(), []);
});
