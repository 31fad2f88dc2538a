// Lists driven by the keyboard through the real application, against the SSH
// and Docker test hosts: arrow keys move the selection in the Models list and
// Enter starts the model; destructive buttons that cannot succeed are
// disabled with the reason; the Running list names models by served name and
// folder; the action bar stays in sight while a long list scrolls.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { STATE_DIR, startApp, tempDir, readState } = require('./harness');

const TAG = crypto.randomBytes(3).toString('hex');
// Forty folders, so that the list is longer than the window.
const MODELS = Array.from({ length: 40 }, (_, i) => `m${String(i).padStart(2, '0')}-${TAG}`);
const RANGE_START = 20000 + crypto.randomInt(0, 40000);

let app;
let modelsDir;
let dockerHost;
let started = null;

before(async () => {
  dockerHost = readState('docker_host');
  modelsDir = tempDir('lumivex-keys-models-');
  for (const name of MODELS) fs.mkdirSync(path.join(modelsDir, name));
  app = await startApp({
    settings: {
      servers: [{ id: crypto.randomUUID(), name: 'Box', kind: 'remote', hostname: '127.0.0.1',
        port: Number(readState('ssh/port')), username: 'root', sshKeyPath: path.join(STATE_DIR, 'ssh/id_ed25519'),
        modelsDirectory: modelsDir }],
      selectedServerId: null,
      vllm: { image: readState('docker_image'), gpus: '', extraArgs: '', portRangeStart: RANGE_START, portRangeEnd: RANGE_START + 40 },
      mlx: { pythonPath: 'python3', port: 8080 },
    },
  });
  await app.evaluate(() => {
    const real = invoke;
    window.__calls = [];
    invoke = (command, args) => { window.__calls.push([command, args && args.model]); return real(command, args); };
  });
  await app.page.select('#serverSelect', await app.evaluate(() => state.settings.servers[0].id));
  await app.page.waitForFunction(() => server() !== null && state.busy.size === 0);
});

after(async () => {
  if (app) await app.stop();
  if (started) {
    try {
      execFileSync('docker', ['rm', '-f', started], { env: { ...process.env, DOCKER_HOST: dockerHost }, stdio: 'ignore' });
    } catch (_) { /* already gone */ }
  }
  if (modelsDir) fs.rmSync(modelsDir, { recursive: true, force: true });
});

const page = () => app.page;
const idle = () => app.idle();
const active = () => app.evaluate(() => {
  const el = document.activeElement;
  return el.getAttribute('data-model') || el.getAttribute('data-container') || el.tagName;
});
const button = (selector) => app.evaluate((s) => {
  const b = document.querySelector(s);
  return { disabled: b.disabled, title: b.getAttribute('title') };
}, selector);

async function nav(view) {
  await page().click(`#nav button[data-view="${view}"]`);
  await idle();
}

test('arrow keys move the selection in the Models list and Enter starts the model', async () => {
  await nav('models');
  await page().waitForFunction((n) => document.querySelectorAll('#main [data-model]').length === n, {}, MODELS.length);
  // One row is in the Tab order: the first, with nothing selected.
  assert.deepEqual(await app.evaluate(() => [...document.querySelectorAll('#main [data-model][tabindex="0"]')]
    .map((r) => r.getAttribute('data-model'))), [MODELS[0]]);
  await page().focus('#main [data-model][tabindex="0"]');
  await page().keyboard.press('ArrowDown');
  await page().keyboard.press('ArrowDown');
  await page().keyboard.press('ArrowUp');
  await page().keyboard.press('ArrowDown');
  await page().keyboard.press('ArrowDown');
  assert.equal(await active(), MODELS[3]);
  assert.equal(await app.evaluate(() => state.selectedModel[sid()]), MODELS[3]);
  assert.deepEqual(await app.evaluate(() => {
    const row = document.activeElement;
    return [row.getAttribute('aria-selected'), row.classList.contains('selected'), getComputedStyle(row).boxShadow !== 'none'];
  }), ['true', true, true], 'selected, and the focus shows');
  await page().keyboard.press('End');
  assert.equal(await active(), MODELS[39]);
  await page().keyboard.press('Home');
  await page().keyboard.press('ArrowDown');
  assert.equal(await app.evaluate(() => state.selectedModel[sid()]), MODELS[1]);

  assert.deepEqual(await button('#main [data-act="remove-model"]'), { disabled: false, title: null });
  await app.evaluate(() => { window.__calls = []; });
  await page().keyboard.press('Enter');
  await page().waitForFunction(() => /^Starting container /.test(document.getElementById('toast').textContent), { timeout: 120000 });
  started = (await app.evaluate(() => document.getElementById('toast').textContent)).match(/^Starting container (\S+)/)[1];
  await idle();
  assert.deepEqual(await app.evaluate(() => window.__calls[0]), ['start_model', MODELS[1]]);
});

test('a served model cannot be removed, and the Running list names it by served name and folder', async () => {
  await page().waitForFunction((m) => {
    const row = document.querySelector(`#main [data-model="${m}"]`);
    return row && row.querySelector('.dot.on');
  }, {}, MODELS[1]);
  assert.deepEqual(await button('#main [data-act="remove-model"]'),
    { disabled: true, title: `Container ${started} serves this model: stop it first.` });
  const running = await app.evaluate(() => {
    const head = [...document.querySelectorAll('#main h2')].find((h) => h.textContent === 'Running');
    return [...head.nextElementSibling.querySelectorAll('.item')].map((r) =>
      [r.querySelector('.name').textContent, r.querySelector('.meta').textContent]);
  });
  const mine = running.find((r) => r[0] === MODELS[1]);
  assert.ok(mine, JSON.stringify(running));
  assert.match(mine[1], new RegExp(`^folder ${MODELS[1]} · container ${started} · http://127\\.0\\.0\\.1:\\d+/v1$`));
  assert.equal(running.some((r) => /lumivex-test\/vllm/.test(r[0])), false, 'never named by image');

  // With nothing selected the button says why it waits.
  await app.evaluate(() => { state.selectedModel[sid()] = null; render(); });
  assert.deepEqual(await button('#main [data-act="remove-model"]'), { disabled: true, title: 'Select a model first.' });
});

test('the action bar stays in sight while the long list scrolls', async () => {
  await app.evaluate(() => { const m = document.getElementById('main'); m.scrollTop = m.scrollHeight; });
  const place = await app.evaluate(() => {
    const main = document.getElementById('main').getBoundingClientRect();
    const bar = document.querySelector('#main .row.actions').getBoundingClientRect();
    return { scrolled: document.getElementById('main').scrollTop > 0, top: bar.top - main.top, bottom: main.bottom - bar.bottom };
  });
  assert.equal(place.scrolled, true);
  assert.ok(place.top >= -1 && place.top < 40, JSON.stringify(place));
  await app.evaluate(() => { document.getElementById('main').scrollTop = 0; });
});

test('a running container cannot be removed; arrow keys move through the containers', async () => {
  await nav('containers');
  await page().waitForFunction((c) => document.querySelector(`#main [data-container="${c}"]`), {}, started);
  await page().click(`#main [data-container="${started}"]`);
  assert.deepEqual(await button('#main [data-cact="remove"]'), { disabled: true, title: 'Stop the container before removing it.' });
  assert.equal(await active(), started);
  const names = await app.evaluate(() => [...document.querySelectorAll('#main [data-container]')].map((r) => r.getAttribute('data-container')));
  const at = names.indexOf(started);
  await page().keyboard.press(at === 0 ? 'ArrowDown' : 'ArrowUp');
  if (names.length > 1) {
    const other = names[at === 0 ? 1 : at - 1];
    assert.equal(await app.evaluate(() => state.selectedContainer[sid()]), other);
    assert.equal(await active(), other);
  }
  // Enter on a container opens its log.
  await page().keyboard.press('Enter');
  await page().waitForFunction(() => state.view === 'logs');
});
