// The Settings view through the real application: the server list and its
// buttons, the server form's kinds and checks, and the vLLM form.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startApp } = require('./harness');

const ALPHA = '11111111-1111-4111-8111-111111111111';
const BETA = '22222222-2222-4222-8222-222222222222';
const BETA_NAME = `Beta <b>&"'`;
const SETTINGS = {
  servers: [
    { id: ALPHA, name: 'Alpha', kind: 'remote', hostname: 'gpu-a', port: 2222, username: '',
      sshKeyPath: '~/.ssh/a', modelsDirectory: '' },
    { id: BETA, name: BETA_NAME, kind: 'remote', hostname: 'gpu-b', port: 22, username: 'me',
      sshKeyPath: '', modelsDirectory: '/srv/models' },
  ],
  selectedServerId: ALPHA,
  vllm: { image: 'vllm/vllm-openai:latest', gpus: 'all', extraArgs: '--max-model-len 4096',
    portRangeStart: 8000, portRangeEnd: 8100 },
  mlx: { pythonPath: '~/mlx-env/bin/python', port: 8080 },
};

let app;
before(async () => {
  app = await startApp({ settings: SETTINGS });
  await app.page.click('#nav button[data-view="settings"]');
});
after(async () => { if (app) await app.stop(); });

const page = () => app.page;
const stored = () => JSON.parse(fs.readFileSync(app.settingsFile, 'utf8'));
const idleModal = () => page().waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));

async function dialogButton(caption) {
  for (const h of await page().$$('#modalActions button')) {
    if ((await h.evaluate((b) => b.textContent)) === caption) return h.click();
  }
  throw new Error('no dialog button ' + caption);
}

// The server rows: [name, pill, detail, button captions].
const rows = () => app.evaluate(() => [...document.querySelectorAll('#main .panel .item')].map((r) => [
  r.querySelector('.name').childNodes[0].textContent.trimEnd(), (r.querySelector('.pill') || { textContent: '' }).textContent,
  r.querySelector('.meta').textContent, [...r.querySelectorAll('button')].map((b) => b.textContent)]));

// The rows of the server form that show: their captions and hints.
const shownForm = () => app.evaluate(() => [...document.querySelectorAll('#modalBody label, #modalBody .hint')]
  .filter((el) => el.offsetParent !== null).map((el) => el.textContent));

test('the server list shows each server with its place and buttons', async () => {
  assert.deepEqual(await rows(), [
    ['Alpha', 'Selected', 'gpu-a:2222 · models: (not set)', ['Edit', 'Remove']],
    [BETA_NAME, '', 'me@gpu-b:22 · models: /srv/models', ['Select', 'Edit', 'Remove']],
  ]);
  assert.equal(await app.evaluate(() => document.querySelectorAll('#main b, #serverSelect b').length), 0);
  // Only the macOS build has MLX rows.
  assert.deepEqual(await app.evaluate(() => [...document.querySelectorAll('#vllmForm [name]')].map((f) => f.name)),
    ['image', 'gpus', 'extraArgs', 'portRangeStart', 'portRangeEnd']);

  await page().click(`[data-srv-select="${BETA}"]`);
  await page().waitForFunction(() => state.busy.size === 0 && document.querySelectorAll('[data-srv-select]').length === 1);
  for (let i = 0; i < 50 && stored().selectedServerId !== BETA; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(stored().selectedServerId, BETA);
  assert.deepEqual((await rows()).map((r) => r[1]), ['', 'Selected']);
  assert.equal(await app.evaluate(() => document.querySelector('#serverSelect').value), BETA);
  assert.equal(await app.evaluate(() => document.getElementById('toast').classList.contains('hidden')), true,
    'selecting saves quietly');
});

test('the server form switches its rows with the kind and keeps hidden values', async () => {
  await app.evaluate(() => {
    // Cached results of Alpha, which a save from the form must drop.
    state.dash['11111111-1111-4111-8111-111111111111'] = { connection: { ok: true, message: 'Connected' } };
    state.gpu['11111111-1111-4111-8111-111111111111'] = { name: 'x', memory: 'y', raw: 'z' };
    state.logs['11111111-1111-4111-8111-111111111111'] = { name: 'c', text: 'log' };
  });
  await page().click(`[data-srv-edit="${ALPHA}"]`);
  assert.equal(await app.evaluate(() => document.getElementById('modalTitle').textContent), 'Edit Server');
  assert.deepEqual(await shownForm(), ['Name', 'Type', 'Hostname', 'SSH port', 'Username', 'SSH key path',
    'Leave empty to use ssh-agent or ~/.ssh/config.', 'Model directory',
    'Directory on that machine containing one folder per model.']);
  await page().select('#modalBody [name="kind"]', 'local');
  assert.deepEqual(await shownForm(), ['Name', 'Type', 'Commands run in a local shell.', 'Model directory',
    'Directory on that machine containing one folder per model.']);
  // A local server is saved without the port check; its remote values stay.
  await page().$eval('#modalBody [name="port"]', (el) => { el.value = '0'; });
  await page().$eval('#modalBody [name="modelsDirectory"]', (el) => { el.value = '  ~/llm  '; });
  await dialogButton('Save');
  await idleModal();
  assert.deepEqual(stored().servers[0], { id: ALPHA, name: 'Alpha', kind: 'local', hostname: 'gpu-a', port: 0,
    username: '', sshKeyPath: '~/.ssh/a', modelsDirectory: '~/llm' });
  assert.deepEqual(await app.evaluate((id) => [id in state.dash, id in state.gpu, id in state.logs], ALPHA),
    [false, false, false], 'the saved server\'s cached results are dropped');
  assert.equal((await rows())[0][2], 'This computer · models: ~/llm');

  // Back to remote: now the port of 0 is refused at its field.
  await page().click(`[data-srv-edit="${ALPHA}"]`);
  await page().select('#modalBody [name="kind"]', 'remote');
  await page().$eval('#modalBody [name="sshKeyPath"]', (el) => { el.value = ''; });
  await dialogButton('Save');
  await page().waitForFunction(() => document.getElementById('err-port').textContent !== '');
  assert.equal(await app.evaluate(() => document.getElementById('err-port').textContent),
    'SSH port must be a whole number from 1 to 65535.');
  // An empty hostname is refused at its field too.
  await page().$eval('#modalBody [name="port"]', (el) => { el.value = '22'; });
  await page().$eval('#modalBody [name="hostname"]', (el) => { el.value = '   '; });
  await dialogButton('Save');
  await page().waitForFunction(() => document.getElementById('err-port').textContent === '');
  assert.equal(await app.evaluate(() => document.getElementById('err-hostname').textContent),
    'Enter the hostname, IP address or SSH alias of the server.');
  assert.equal(await app.evaluate(() => document.querySelector('#modalBody .error-box').classList.contains('hidden')), true);
  await dialogButton('Cancel');
  await idleModal();
  assert.equal(stored().servers[0].kind, 'local', 'cancel saves nothing');
  assert.equal(await app.evaluate(() => state.settings.servers[0].kind), 'local');
});

// Replaces a field's text with `text`, typed with real keys.
async function retype(selector, text) {
  await page().click(selector);
  await page().keyboard.down('Control');
  await page().keyboard.press('KeyA');
  await page().keyboard.up('Control');
  await page().keyboard.press('Backspace');
  await page().keyboard.type(text);
}

const formError = () => app.evaluate(() => {
  const box = document.getElementById('vllmFormError');
  return box ? box.textContent : null;
});

test('number fields refuse what is not a whole number in range, naming the field', async () => {
  const before = fs.readFileSync(app.settingsFile, 'utf8');
  const saved = await app.evaluate(() => JSON.stringify(state.settings));
  const cases = [
    ['portRangeStart', '1e3', 'Host port range start'],
    ['portRangeEnd', '8e3', 'Host port range end'],
    ['portRangeStart', '22.5', 'Host port range start'],
    ['portRangeEnd', '', 'Host port range end'],
    ['portRangeStart', '70000', 'Host port range start'],
  ];
  for (const [name, typed, label] of cases) {
    // Each case starts from the stored values and without the last case's message.
    await page().evaluate(() => { document.getElementById('vllmForm').reset(); state.vllmFormError = null; render(); });
    await retype(`#vllmForm [name="${name}"]`, typed);
    await page().click('#vllmForm button[type="submit"]');
    await page().waitForFunction(() => document.getElementById('vllmFormError'));
    assert.equal(await formError(), `${label} must be a whole number from 1 to 65535.`, typed);
    assert.equal(await app.evaluate(() => document.activeElement.name), name, 'the refused field has the focus');
    assert.equal(await app.evaluate((n) => document.querySelector(`#vllmForm [name="${n}"]`).value, name), typed,
      'the typed text stays for correction');
  }
  assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), before, 'nothing is saved');
  assert.equal(await app.evaluate(() => JSON.stringify(state.settings)), saved);

  // The server form refuses the same texts as the SSH port, and saves nothing.
  await page().click(`[data-srv-edit="${BETA}"]`);
  for (const typed of ['1e3', '8e3', '22.5', '', '0']) {
    await retype('#modalBody [name="port"]', typed);
    await app.evaluate(() => { document.getElementById('err-port').textContent = ''; });
    await dialogButton('Save');
    await page().waitForFunction(() => document.getElementById('err-port').textContent !== '');
    assert.equal(await app.evaluate(() => document.getElementById('err-port').textContent),
      'SSH port must be a whole number from 1 to 65535.', typed);
    assert.equal(await app.evaluate(() => document.activeElement.name), 'port');
  }
  await dialogButton('Cancel');
  await idleModal();
  assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), before, 'nothing is saved');
  await page().evaluate(() => document.getElementById('vllmForm').reset());
});

test('the vLLM form saves trimmed values and shows the backend\'s refusal in the form', async () => {
  const before = fs.readFileSync(app.settingsFile, 'utf8');
  await retype('#vllmForm [name="portRangeStart"]', '9100');
  await retype('#vllmForm [name="portRangeEnd"]', '9000');
  await page().click('#vllmForm button[type="submit"]');
  await page().waitForFunction(() => state.busy.size === 0 &&
    document.getElementById('vllmFormError')?.textContent === 'Port range is invalid.');
  assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), before);
  assert.equal(await app.evaluate(() => state.view), 'settings', 'the submit does not navigate');

  await page().$eval('#vllmForm [name="portRangeStart"]', (el) => { el.value = '9000'; });
  await page().$eval('#vllmForm [name="portRangeEnd"]', (el) => { el.value = '9000'; });
  await page().$eval('#vllmForm [name="gpus"]', (el) => { el.value = '  '; });
  await page().$eval('#vllmForm [name="image"]', (el) => { el.value = ' my/vllm:1 '; });
  await page().click('#vllmForm button[type="submit"]');
  await page().waitForFunction(() => document.getElementById('toast').textContent === 'Settings saved');
  assert.equal(await formError(), null, 'a save clears the form\'s error');
  const saved = stored();
  assert.deepEqual(saved.vllm, { image: 'my/vllm:1', gpus: '', extraArgs: '--max-model-len 4096',
    portRangeStart: 9000, portRangeEnd: 9000 });
  assert.deepEqual(saved.mlx, SETTINGS.mlx, 'without MLX rows the MLX settings stay');
  assert.equal(await app.evaluate(() => document.querySelector('#vllmForm [name="image"]').value), 'my/vllm:1');
});

test('the connection reuse box is on by default and stored only when off', async () => {
  const box = () => app.evaluate(() => document.getElementById('f-reuse').checked);
  const fileText = () => fs.readFileSync(app.settingsFile, 'utf8');
  assert.equal(await box(), true);
  assert.equal(fileText().includes('reuseSshConnections'), false);
  const savedWith = (value) => page().waitForFunction((v) => state.busy.size === 0 &&
    state.settings.reuseSshConnections === v, {}, value);

  await page().click('#f-reuse');
  await savedWith(false);
  assert.equal(stored().reuseSshConnections, false);
  assert.deepEqual(Object.keys(stored()).slice(-1), ['reuseSshConnections']);
  assert.equal(await box(), false);

  await page().click('#f-reuse');
  await savedWith(undefined);
  assert.equal(fileText().includes('reuseSshConnections'), false);
  assert.equal(await box(), true);
});

test('the Hub address is checked as typed, saved only when it is not the public Hub', async () => {
  const hubError = () => app.evaluate(() => {
    const box = document.getElementById('hubFormError');
    return box ? box.textContent : null;
  });
  const before = fs.readFileSync(app.settingsFile, 'utf8');
  for (const [typed, message] of [
    ['mirror.example', 'Enter an address that starts with https:// (or http://), such as https://huggingface.co.'],
    ['https://mirror.example/?x=1', 'The address may not hold a query, a fragment or spaces.'],
  ]) {
    await retype('#f-hub', typed);
    await page().click('#hubForm button[type="submit"]');
    await page().waitForFunction(() => document.getElementById('hubFormError'));
    assert.equal(await hubError(), message, typed);
    assert.equal(await app.evaluate(() => document.activeElement.id), 'f-hub');
    assert.equal(await app.evaluate(() => document.getElementById('f-hub').value), typed, 'the typed text stays');
  }
  assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), before, 'nothing is saved');

  await retype('#f-hub', 'https://Mirror.example/hf/');
  await page().click('#hubForm button[type="submit"]');
  await page().waitForFunction(() => state.busy.size === 0 && state.settings.hubEndpoint);
  assert.equal(stored().hubEndpoint, 'https://mirror.example/hf', 'stored as the native reader writes it');
  assert.equal(await hubError(), null);
  assert.equal(await app.evaluate(() => document.getElementById('f-hub').value), 'https://mirror.example/hf');

  await retype('#f-hub', 'https://huggingface.co/');
  await page().click('#hubForm button[type="submit"]');
  await page().waitForFunction(() => state.busy.size === 0 && !state.settings.hubEndpoint);
  assert.equal(fs.readFileSync(app.settingsFile, 'utf8').includes('hubEndpoint'), false);
  assert.equal(await app.evaluate(() => document.getElementById('f-hub').value), '');
});

test('removing the selected server asks first and follows the backend selection', async () => {
  await page().click(`[data-srv-remove="${BETA}"]`);
  assert.equal(await app.evaluate(() => document.getElementById('modalTitle').textContent), `Remove ${BETA_NAME}?`);
  await dialogButton('Cancel');
  await idleModal();
  assert.equal(stored().servers.length, 2);

  await page().click(`[data-srv-remove="${BETA}"]`);
  await dialogButton('Remove');
  await page().waitForFunction(() => state.settings.servers.length === 1);
  assert.equal(stored().selectedServerId, ALPHA);
  assert.deepEqual((await rows()).map((r) => [r[0], r[1]]), [['Alpha', 'Selected']]);
  assert.deepEqual(await app.evaluate(() => [...document.querySelectorAll('#serverSelect option')]
    .map((o) => [o.value, o.selected])), [[ALPHA, true]]);
});
