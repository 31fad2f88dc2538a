// Whether a model fits, in the Models view, through the real application:
// the folder's config.json and safetensors header (written as a sparse file,
// so its 15 GiB of tensors take no disk) are read by the real probe, the GPUs
// by the stand-in nvidia-smi (two A100 80GB cards); the line, the numbers
// behind it, the context the start plan passes, and the custom code choice.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startApp, tempDir, readState, modelServerSettings } = require('./harness');

const TAG = crypto.randomBytes(3).toString('hex');
const MODEL = `Fit-${TAG}`;
const SERVER_ID = crypto.randomUUID();

let app;
let modelsDir;
let smiDir;

// Writes a safetensors file of Llama-3.1-8B's tensor shapes (BF16): the
// length, the header, and the data section as a hole.
function writeLlama8b(file) {
  const tensors = [['model.embed_tokens.weight', [128256, 4096]]];
  for (let l = 0; l < 32; l += 1) {
    const p = `model.layers.${l}.`;
    tensors.push([p + 'input_layernorm.weight', [4096]], [p + 'self_attn.q_proj.weight', [4096, 4096]],
      [p + 'self_attn.k_proj.weight', [1024, 4096]], [p + 'self_attn.v_proj.weight', [1024, 4096]],
      [p + 'self_attn.o_proj.weight', [4096, 4096]], [p + 'post_attention_layernorm.weight', [4096]],
      [p + 'mlp.gate_proj.weight', [14336, 4096]], [p + 'mlp.up_proj.weight', [14336, 4096]],
      [p + 'mlp.down_proj.weight', [4096, 14336]]);
  }
  tensors.push(['model.norm.weight', [4096]], ['lm_head.weight', [128256, 4096]]);
  const header = { __metadata__: { format: 'pt' } };
  let offset = 0;
  for (const [name, shape] of tensors) {
    const bytes = shape.reduce((a, b) => a * b, 2);
    header[name] = { dtype: 'BF16', shape, data_offsets: [offset, offset + bytes] };
    offset += bytes;
  }
  const json = Buffer.from(JSON.stringify(header));
  const length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(json.length));
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, length);
  fs.writeSync(fd, json);
  fs.ftruncateSync(fd, 8 + json.length + offset);
  fs.closeSync(fd);
}

before(async () => {
  modelsDir = tempDir('lumivex-page-fit-');
  fs.mkdirSync(path.join(modelsDir, MODEL));
  fs.writeFileSync(path.join(modelsDir, MODEL, 'config.json'), JSON.stringify({
    architectures: ['LlamaForCausalLM'], auto_map: { AutoModelForCausalLM: 'modeling_x.X' }, hidden_size: 4096,
    intermediate_size: 14336, max_position_embeddings: 131072, num_attention_heads: 32, num_hidden_layers: 32,
    num_key_value_heads: 8, vocab_size: 128256,
  }, null, 2));
  writeLlama8b(path.join(modelsDir, MODEL, 'model.safetensors'));
  // The stand-in nvidia-smi first on the application's PATH.
  smiDir = tempDir('lumivex-page-smi-');
  const fixtures = path.resolve(__dirname, '../fixtures/gpu');
  fs.writeFileSync(path.join(smiDir, 'nvidia-smi'),
    `#!/bin/sh\nexec '${fixtures}/nvidia-smi' '${fixtures}/a100-pair' "$@"\n`, { mode: 0o755 });
  app = await startApp({
    settings: modelServerSettings({ id: SERVER_ID, modelsDirectory: modelsDir }, { gpus: '0' }),
    env: { DOCKER_HOST: readState('docker_host'), PATH: `${smiDir}:${process.env.PATH}` },
  });
});

after(async () => {
  if (app) await app.stop();
  for (const dir of [modelsDir, smiDir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const page = () => app.page;
const text = (selector) => app.text(selector);
const stored = () => JSON.parse(fs.readFileSync(app.settingsFile, 'utf8'));

// Waits until the estimate and the plan of the selected folder have come back.
async function settled() {
  await page().waitForFunction(() => {
    const f = state.fitEstimate[sid()];
    return f && !f.busy && state.launchPlan[sid()] && state.busy.size === 0;
  }, { timeout: 300000 });
}

async function saveArgs(value) {
  await page().$eval('#l-args', (el) => { el.value = ''; });
  await page().type('#l-args', value);
  await app.evaluate(() => { window.__fitBefore = state.fitEstimate[sid()]; });
  await page().click('#launchForm button[type="submit"]');
  await page().waitForFunction(() => state.fitEstimate[sid()] !== window.__fitBefore, { timeout: 120000 });
  await settled();
}

test('the fit line, its numbers, the sized context and the custom code choice', async () => {
  await page().click('#nav button[data-view="models"]');
  await app.idle();
  await app.evaluate((n) => [...document.querySelectorAll('#main [data-model]')]
    .find((r) => r.getAttribute('data-model') === n).click(), MODEL);
  await settled();

  // One line: the weights and the whole context fit on GPU 0 of 80 GiB.
  const line = await text('#fitLine summary');
  assert.match(line, /^Fits on GPU 0: weights 15\.0 GiB \+ 16\.0 GiB for 131,072 tokens of 71\.\d GiB$/);
  // The numbers behind it on demand.
  assert.equal(await page().$eval('#fitLine', (el) => el.open), false);
  await page().click('#fitLine summary');
  assert.equal(await page().$eval('#fitLine', (el) => el.open), true);
  // The view draws again (a reading, a notification): the numbers stay open
  // as the person left them.
  await app.evaluate(() => render());
  assert.equal(await page().$eval('#fitLine', (el) => el.open), true, 'a render closed the numbers');
  const rows = await app.evaluate(() => [...document.querySelectorAll('#fitLine tr')].map((r) => r.textContent));
  assert.ok(rows.includes('KV cache per token and GPU131,072 bytes'), rows.join(' | '));
  assert.ok(rows.some((r) => /^GPU 0needs .* of 71\.\d GiB \(80\.0 GiB total, 79\.0 GiB free\)$/.test(r)), rows.join(' | '));

  // Nothing sets --max-model-len: the start plan passes the context and says why.
  assert.match(await text('#planContext'), /^Context: --max-model-len 131072: the model's whole context fits/);
  assert.ok((await text('#planCommand')).includes("'--max-model-len' '131072'"));

  // config.json names custom code: the plan warns, the form offers the choice.
  const warnings = await app.evaluate(() => [...document.querySelectorAll('#main .launch .warning')].map((e) => e.textContent));
  assert.ok(warnings.some((w) => w.startsWith('config.json names custom code (auto_map)')), warnings.join(' | '));
  assert.equal(await page().$eval('input[name="trustRemoteCode"]', (el) => el.checked), false);
  await page().click('input[name="trustRemoteCode"]');
  await saveArgs('--gpu-memory-utilization 0.15');
  assert.deepEqual(stored().modelSettings, [{ serverId: SERVER_ID, model: MODEL,
    extraArgs: '--gpu-memory-utilization 0.15', gpus: null, trustRemoteCode: true }]);
  assert.ok((await text('#planCommand')).includes("'--trust-remote-code'"));

  // 15 % of one A100 does not hold the weights: the line says how many would.
  assert.equal(await text('#fitLine summary'), 'Needs 2 GPUs');
  assert.equal(await app.evaluate(() => document.getElementById('planContext')), null);
});
