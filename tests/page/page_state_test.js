// The page's shell through the real application: picker, navigation, toast,
// modal, busy keys and escaping.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startApp, sleep } = require('./harness');

const HOSTILE = '<img src=x onerror="window.__pwned=1">&\'"';
const ALPHA = '11111111-1111-4111-8111-111111111111';
const BETA = '22222222-2222-4222-8222-222222222222';
const remote = (id, name) => ({ id, name, kind: 'remote', hostname: '127.0.0.1', port: 9, username: 'nobody',
  sshKeyPath: '', modelsDirectory: '~/models' });
const SETTINGS = {
  servers: [remote(ALPHA, 'Alpha'), remote(BETA, HOSTILE)],
  selectedServerId: ALPHA,
  vllm: { image: 'vllm/vllm-openai:latest', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100, gpus: '' },
  mlx: { pythonPath: 'python3', port: 8080 },
};

let app;
before(async () => { app = await startApp({ settings: SETTINGS }); });
after(async () => { if (app) await app.stop(); });

// Picks `id` in the server picker as the user would.
async function pick(id) {
  await app.page.select('#serverSelect', id);
  await app.page.waitForFunction((want) => state.settings.selectedServerId === want &&
    document.querySelector('#serverSelect').value === want, {}, id);
}

const stored = () => JSON.parse(fs.readFileSync(app.settingsFile, 'utf8'));

// Waits until the settings file names `id` as the selection.
async function storedSelection(id) {
  for (let i = 0; i < 50 && stored().selectedServerId !== id; i++) await sleep(100);
  return stored().selectedServerId;
}

test('switching servers saves the choice quietly and shows the new server', async () => {
  await pick(BETA);
  assert.equal(await storedSelection(BETA), BETA);
  const shown = await app.evaluate(() => ({
    heading: document.querySelector('#main h1').textContent,
    toastHidden: document.getElementById('toast').classList.contains('hidden'),
    images: document.querySelectorAll('#main img, #serverSelect img').length,
    option: document.querySelector('#serverSelect option:checked').textContent,
    pwned: window.__pwned === undefined ? 'none' : 'set',
  }));
  assert.deepEqual(shown, { heading: HOSTILE, toastHidden: true, images: 0, option: HOSTILE, pwned: 'none' });
  await pick(ALPHA);
  assert.equal(await storedSelection(ALPHA), ALPHA);
});

test('navigation moves the active mark and the view', async () => {
  for (const view of ['models', 'containers', 'gpu', 'logs', 'settings', 'dashboard']) {
    await app.page.click(`#nav button[data-view="${view}"] .ico`);
    const now = await app.evaluate(() => ({
      view: state.view,
      active: [...document.querySelectorAll('#nav button.active')].map((b) => b.dataset.view),
    }));
    assert.deepEqual(now, { view, active: [view] });
  }
});

test('esc and errText turn values into safe text', async () => {
  const cases = await app.evaluate(() => [
    esc(null), esc(undefined), esc(0), esc(false), esc('a&b<c>d"e\'f'), esc('&amp;'),
    errText('plain'), errText({ message: 'from message' }), errText({ message: '' }),
    errText({ code: 7 }), errText(new Error('boom')), errText(null), errText(undefined),
  ]);
  assert.deepEqual(cases, [
    '', '', '0', 'false', 'a&amp;b&lt;c&gt;d&quot;e&#39;f', '&amp;amp;',
    'plain', 'from message', '{"message":""}', '{"code":7}', 'boom', 'null', 'undefined',
  ]);
});

test('a toast lasts 4500 ms, an error 8000 ms, and a new one replaces the old', async () => {
  // Timers are recorded instead of run, so durations are checked exactly.
  const result = await app.evaluate(() => {
    const realSet = window.setTimeout;
    const realClear = window.clearTimeout;
    const timers = new Map();
    let next = 1;
    window.setTimeout = (fn, ms) => { timers.set(next, { fn, ms }); return next++; };
    window.clearTimeout = (id) => { timers.delete(id); };
    try {
      const el = document.getElementById('toast');
      const seen = [];
      toast('Saved <b>x</b>');
      seen.push([el.textContent, el.className, [...timers.values()].map((t) => t.ms)]);
      toast('Failed', true);
      seen.push([el.textContent, el.className, [...timers.values()].map((t) => t.ms)]);
      for (const t of timers.values()) t.fn();
      seen.push([el.className]);
      return seen;
    } finally {
      window.setTimeout = realSet;
      window.clearTimeout = realClear;
    }
  });
  assert.deepEqual(result, [
    ['Saved <b>x</b>', 'toast', [4500]],
    ['Failed', 'toast err', [8000]],
    ['toast err hidden'],
  ]);
});

test('a confirmation closes with Escape or a backdrop click as its Cancel; a modal without Cancel only through its buttons', async () => {
  const ask = () => app.evaluate(() => {
    window.__answer = 'open';
    confirmBox('Remove <x>', 'Really remove <b>it</b>?', 'Remove').then((v) => { window.__answer = v; });
  });
  await ask();
  const look = await app.evaluate(() => ({
    title: document.getElementById('modalTitle').textContent,
    body: document.getElementById('modalBody').innerHTML,
    buttons: [...document.querySelectorAll('#modalActions button')].map((b) => [b.textContent, b.className]),
  }));
  assert.deepEqual(look, {
    title: 'Remove <x>',
    body: '<p>Really remove &lt;b&gt;it&lt;/b&gt;?</p>',
    buttons: [['Cancel', 'btn'], ['Remove', 'btn danger']],
  });
  // The overlay keeps the page behind it from being used.
  assert.equal(await app.evaluate(() => document.elementFromPoint(5, 5).id), 'modal');
  await app.page.keyboard.press('Escape');
  await app.page.waitForFunction(() => window.__answer !== 'open');
  assert.equal(await app.evaluate(() => window.__answer), false);
  await ask();
  await app.page.mouse.click(5, 5);
  await app.page.waitForFunction(() => window.__answer !== 'open');
  assert.equal(await app.evaluate(() => window.__answer), false);
  await ask();
  await app.page.click('#modalActions button.danger');
  await app.page.waitForFunction(() => window.__answer !== 'open');
  assert.equal(await app.evaluate(() => window.__answer), true);
  assert.equal(await app.evaluate(() => document.getElementById('modal').classList.contains('hidden')), true);

  await app.evaluate(() => {
    window.__answer = 'open';
    modal('Choose', '<p>x</p>', [{ label: 'A', value: 'a' }, { label: 'B', value: 'b' }])
      .then((v) => { window.__answer = v; });
  });
  await app.page.keyboard.press('Escape');
  await app.page.mouse.click(5, 5);
  await sleep(100);
  assert.equal(await app.evaluate(() => document.getElementById('modal').classList.contains('hidden')), false);
  await app.page.click('#modalActions button:last-child');
  await app.page.waitForFunction(() => window.__answer !== 'open');
  assert.equal(await app.evaluate(() => window.__answer), 'b');

  // Cancel, and a handler that keeps the dialog open by answering false.
  await app.evaluate(() => {
    window.__answer = 'open';
    window.__tries = 0;
    modal('Form', '<p>x</p>', [
      { label: 'Cancel', value: 'cancelled' },
      { label: 'Save', cls: 'primary', value: 'saved', onClick: async () => ++window.__tries > 1 },
    ]).then((v) => { window.__answer = v; });
  });
  await app.page.click('#modalActions button.primary');
  await sleep(100);
  assert.deepEqual(await app.evaluate(() => [window.__answer, document.getElementById('modal').classList.contains('hidden')]),
    ['open', false]);
  await app.page.click('#modalActions button.primary');
  await app.page.waitForFunction(() => window.__answer !== 'open');
  assert.equal(await app.evaluate(() => window.__answer), 'saved');

  await app.evaluate(() => {
    window.__answer = 'open';
    confirmBox('Go', 'Go on?', 'Go', false).then((v) => { window.__answer = v; });
  });
  assert.equal(await app.evaluate(() => document.querySelectorAll('#modalActions button')[1].className), 'btn primary');
  await app.page.click('#modalActions button:first-child');
  await app.page.waitForFunction(() => window.__answer !== 'open');
  assert.equal(await app.evaluate(() => window.__answer), false);
});

test('busy keys belong to the server that started the work', async () => {
  await pick(ALPHA);
  await app.evaluate(() => {
    window.__finish = null;
    window.__outcome = withBusy('gpu', () => new Promise((resolve, reject) => { window.__finish = { resolve, reject }; }))
      .then((v) => 'done:' + v, (e) => 'failed:' + e);
  });
  const busy = () => app.evaluate(() => ({ gpu: isBusy('gpu'), keys: [...state.busy] }));
  assert.deepEqual(await busy(), { gpu: true, keys: [`${ALPHA}:gpu`] });
  await pick(BETA);
  assert.deepEqual(await busy(), { gpu: false, keys: [`${ALPHA}:gpu`] });
  await pick(ALPHA);
  assert.deepEqual(await busy(), { gpu: true, keys: [`${ALPHA}:gpu`] });
  await app.evaluate(() => window.__finish.reject('lost'));
  assert.equal(await app.evaluate(() => window.__outcome), 'failed:lost');
  assert.deepEqual(await busy(), { gpu: false, keys: [] });
  assert.equal(await app.evaluate(() => spin('Go <now>', false) + '|' + spin('Go', true)),
    'Go &lt;now&gt;|<span class="spinner" aria-hidden="true"></span>Go');
});

test('a failed save keeps the settings and reports the error', async () => {
  const before = await app.evaluate(() => JSON.stringify(state.settings));
  const outcome = await app.evaluate(async () => {
    const next = JSON.parse(JSON.stringify(state.settings));
    next.servers[0].hostname = '';
    let handed = null;
    const ok = await persist(next, false, (text) => { handed = text; });
    return { ok, handed };
  });
  assert.equal(outcome.ok, false);
  assert.match(outcome.handed, /^Alpha: /);
  assert.equal(await app.evaluate(() => JSON.stringify(state.settings)), before);

  const saved = await app.evaluate(async () => {
    const next = JSON.parse(JSON.stringify(state.settings));
    next.servers[0].name = 'Alpha Prime';
    const ok = await persist(next);
    return { ok, toast: document.getElementById('toast').textContent,
      option: document.querySelector(`#serverSelect option[value="${next.servers[0].id}"]`).textContent };
  });
  assert.deepEqual(saved, { ok: true, toast: 'Settings saved', option: 'Alpha Prime' });
});

test('with no server selected every server view reads No Server Selected', async () => {
  await app.evaluate(() => {
    state.settings.selectedServerId = '33333333-3333-4333-8333-333333333333';
    renderServerSelect();
    render();
  });
  for (const view of ['dashboard', 'models', 'containers', 'gpu', 'logs']) {
    await app.page.click(`#nav button[data-view="${view}"]`);
    const shown = await app.evaluate(() => ({ heading: document.querySelector('#main h1').textContent,
      busy: state.busy.size, picker: document.querySelector('#serverSelect').value }));
    assert.deepEqual(shown, { heading: 'No Server Selected', busy: 0, picker: ALPHA }, view);
  }
  // Choosing an entry makes a real selection and saves it.
  await pick(BETA);
  await app.page.click('#nav button[data-view="dashboard"]');
  assert.equal(await app.evaluate(() => document.querySelector('#main h1').textContent), HOSTILE);
  assert.equal(await storedSelection(BETA), BETA);
});

test('a container name holding markup shows literally in every view', async () => {
  await pick(ALPHA);
  await app.evaluate((name) => {
    const id = sid();
    state.containers[id] = { list: [{ name, image: name, status: name, running: true, servedModelName: name,
      hostPorts: [8001], endpoint: name, modelPath: name }], error: name };
    state.selectedContainer[id] = name;
    state.logs[id] = { name, text: name };
  }, HOSTILE);
  for (const view of ['containers', 'logs']) {
    await app.page.click(`#nav button[data-view="${view}"]`);
    const shown = await app.evaluate((name) => ({
      images: document.querySelectorAll('#main img').length,
      literal: document.getElementById('main').textContent.includes(name),
      pwned: window.__pwned === undefined ? 'none' : 'set',
    }), HOSTILE);
    assert.deepEqual(shown, { images: 0, literal: true, pwned: 'none' }, view);
  }
  await app.page.click('#nav button[data-view="dashboard"]');
});
