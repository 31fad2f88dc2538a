// Background answers never take away what a person is typing: a Check All
// that finishes while the vLLM form or the server form is half filled leaves
// every typed character, the focus and the caret where they were.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { silentSshd, startApp } = require('./harness');

const HELD = '66666666-6666-4666-8666-666666666666';
const OTHER = '77777777-7777-4777-8777-777777777777';

let app;
let sshd;
before(async () => {
  sshd = await silentSshd();
  const remote = (id, name) => ({ id, name, kind: 'remote', hostname: '127.0.0.1', port: sshd.port,
    username: 'nobody', sshKeyPath: '', modelsDirectory: '~/models' });
  app = await startApp({
    settings: {
      servers: [remote(HELD, 'Held'), remote(OTHER, 'Other')],
      selectedServerId: HELD,
      vllm: { image: 'vllm/vllm-openai:latest', gpus: 'all', extraArgs: '--max-model-len 4096',
        portRangeStart: 8000, portRangeEnd: 8100 },
      mlx: { pythonPath: 'python3', port: 8080 },
    },
  });
});
after(async () => {
  if (app) await app.stop();
  if (sshd) sshd.close();
});

const page = () => app.page;
const nav = (view) => page().click(`#nav button[data-view="${view}"]`);

// Presses Check All on the Dashboard and waits until its runs hang on the
// server: the four checks and Check GPU's reading of the GPUs, all over one
// shared connection, which the first run opens.
async function startCheckAll() {
  await nav('dashboard');
  await page().click('[data-act="diag-all"]');
  await page().waitForFunction(() => state.busy.size === 4);
  for (let i = 0; i < 600 && sshd.held() < 1; i++) await new Promise((r) => setTimeout(r, 100));
  // Over one shared connection the runs wait on a single login; the checks
  // that picking a server started on its own may hold another.
  assert.ok(sshd.held() >= 1, 'the checks reached the server');
}

// Lets the held runs fail and waits until Check All has stored all four answers.
async function finishCheckAll() {
  sshd.release();
  await page().waitForFunction((id) => state.busy.size === 0 && state.dash[id] &&
    ['connection', 'docker', 'model'].every((k) => state.dash[id][k]) && state.gpu[id], {}, HELD);
}

// Replaces a field's text with `text`, typed with real keys.
async function retype(selector, text) {
  await page().click(selector, { clickCount: 3 });
  await page().keyboard.down('Control');
  await page().keyboard.press('KeyA');
  await page().keyboard.up('Control');
  await page().keyboard.press('Backspace');
  await page().keyboard.type(text);
}

const fieldValues = (selector) => app.evaluate((s) =>
  Object.fromEntries([...document.querySelectorAll(s + ' [name]')].map((f) => [f.name, f.value])), selector);

const focus = () => app.evaluate(() => {
  const el = document.activeElement;
  return { name: el.name || el.id, caret: el.selectionStart === undefined ? null : el.selectionStart };
});

test('a finished Check All keeps a half-filled vLLM form, its focus and its caret', async () => {
  await startCheckAll();
  await nav('settings');
  await app.evaluate(() => { document.getElementById('vllmForm').__mark = 'same element'; });
  await retype('#vllmForm [name="image"]', 'my/vllm:half');
  await retype('#vllmForm [name="portRangeStart"]', '91');
  await page().click('#vllmForm [name="extraArgs"]');
  await page().keyboard.press('End');
  await page().keyboard.type(' --enforce');
  // The caret sits inside the typed text, not at its end.
  for (let i = 0; i < 3; i++) await page().keyboard.press('ArrowLeft');
  const typed = { image: 'my/vllm:half', gpus: 'all', extraArgs: '--max-model-len 4096 --enforce',
    portRangeStart: '91', portRangeEnd: '8100' };
  assert.deepEqual(await fieldValues('#vllmForm'), typed);

  await finishCheckAll();
  assert.deepEqual(await fieldValues('#vllmForm'), typed);
  assert.deepEqual(await focus(), { name: 'extraArgs', caret: typed.extraArgs.length - 3 });
  assert.equal(await app.evaluate(() => document.getElementById('vllmForm').__mark), 'same element');

  // Typing goes on where it stopped.
  await page().keyboard.type('-eager');
  assert.equal(await app.evaluate(() => document.querySelector('#vllmForm [name="extraArgs"]').value),
    '--max-model-len 4096 --enfo-eagerrce');

  // A save elsewhere on the view (picking another server) keeps the draft too.
  await page().click(`[data-srv-select="${OTHER}"]`);
  await page().waitForFunction((id) => state.settings.selectedServerId === id &&
    document.querySelector('#serverSelect').value === id, {}, OTHER);
  assert.equal((await fieldValues('#vllmForm')).image, 'my/vllm:half');
  await page().click(`[data-srv-select="${HELD}"]`);
  await page().waitForFunction((id) => state.settings.selectedServerId === id, {}, HELD);
  // Picking Other started its own checks on the held server: let them end.
  sshd.release();
  await page().waitForFunction(() => state.busy.size === 0);
});

test('a finished Check All keeps a half-filled server form', async () => {
  await startCheckAll();
  await nav('settings');
  await retype('#vllmForm [name="gpus"]', 'device=1');
  await page().click('[data-act="add-server"]');
  await page().click('#modalBody [name="name"]');
  await page().keyboard.type('Half Box');
  await retype('#modalBody [name="port"]', '2200');
  await page().click('#modalBody [name="hostname"]');
  await page().keyboard.type('gpu-ha');
  const typed = await fieldValues('#modalBody');
  assert.deepEqual([typed.name, typed.hostname, typed.port], ['Half Box', 'gpu-ha', '2200']);

  await finishCheckAll();
  assert.deepEqual(await fieldValues('#modalBody'), typed);
  assert.deepEqual(await focus(), { name: 'hostname', caret: 'gpu-ha'.length });
  assert.equal(await app.evaluate(() => document.getElementById('modal').classList.contains('hidden')), false);
  await page().keyboard.type('lf');
  assert.equal((await fieldValues('#modalBody')).hostname, 'gpu-half');
  // The vLLM form behind the dialog keeps its draft as well.
  assert.equal((await fieldValues('#vllmForm')).gpus, 'device=1');
});
