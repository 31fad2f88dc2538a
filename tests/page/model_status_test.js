// Model states and followed logs through the real application, against the
// real Docker test host and the stand-in vLLM image: a start shows its badge
// go from loading to ready without a click; a failed start shows its cause,
// what to change and "Apply and start again", which writes the folder's
// arguments and serves; follow mode shows lines written after it was switched
// on and stops with the view; colour codes show as colours and markup in a
// log as text; the Dashboard's model check that finds a model loading is
// brought anew by the page's one poll until the model is ready.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startApp, tempDir, readState } = require('./harness');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const TAG = crypto.randomBytes(3).toString('hex');
const MODEL = `slow-${TAG}`;
const SHORT = `short-${TAG}`;
const SERVER_ID = crypto.randomUUID();
const TICKER = `lvx-page-ticks-${TAG}`;
const DASH = `lvx-page-dash-${TAG}`;
const RANGE_START = 20000 + crypto.randomInt(0, 40000);

let app;
let modelsDir;
let dockerHost;
let image;
const created = new Set();

const docker = (...args) => execFileSync('docker', args,
  { env: { ...process.env, DOCKER_HOST: dockerHost }, encoding: 'utf8' });

before(async () => {
  dockerHost = readState('docker_host');
  image = readState('docker_image');
  modelsDir = tempDir('lumivex-page-status-');
  fs.mkdirSync(path.join(modelsDir, MODEL));
  fs.mkdirSync(path.join(modelsDir, SHORT));
  app = await startApp({
    env: { DOCKER_HOST: dockerHost },
    settings: {
      servers: [{ id: SERVER_ID, name: 'This Computer', kind: 'local', hostname: '', port: 22,
        username: '', sshKeyPath: '', modelsDirectory: modelsDir }],
      selectedServerId: null,
      // Loads until the test creates /tmp/go in the container.
      vllm: { image, gpus: '', extraArgs: '--stand-in-delay 600',
        portRangeStart: RANGE_START, portRangeEnd: RANGE_START + 40 },
      mlx: { pythonPath: 'python3', port: 8080 },
      // A context the stand-in's KV cache cannot hold.
      modelSettings: [{ serverId: SERVER_ID, model: SHORT, extraArgs: '--stand-in-fail kv-cache --max-model-len 32768',
        gpus: null }],
    },
  });
  await app.evaluate(() => {
    state.settings.selectedServerId = state.settings.servers[0].id;
    const real = invoke;
    window.__calls = [];
    invoke = (command, args) => { window.__calls.push({ command, args }); return real(command, args); };
  });
});

after(async () => {
  if (app) await app.stop();
  for (const name of created) {
    try { docker('rm', '-f', name); } catch (_) { /* already gone */ }
  }
  if (modelsDir) fs.rmSync(modelsDir, { recursive: true, force: true });
});

const page = () => app.page;
const calls = () => app.evaluate(() => window.__calls.slice());
const resetCalls = () => app.evaluate(() => { window.__calls = []; });
const idle = () => app.idle();

async function nav(view) {
  await page().click(`#nav button[data-view="${view}"]`);
  await idle();
}

// The state badge of the folder row `name` in the Models view, or null.
const folderBadge = (name) => app.evaluate((n) => {
  const row = [...document.querySelectorAll('#main [data-model]')].find((r) => r.getAttribute('data-model') === n);
  const badge = row && row.querySelector('.state-badge');
  return badge ? { state: badge.getAttribute('data-state'), text: badge.textContent } : null;
}, name);

test('a start shows its badge go from loading to ready without a click, then announces the address', async () => {
  await app.evaluate(() => render());
  await nav('models');
  await app.evaluate((n) => [...document.querySelectorAll('#main [data-model]')]
    .find((r) => r.getAttribute('data-model') === n).click(), MODEL);
  await page().click('[data-act="start-model"]');
  await page().waitForFunction(() => document.getElementById('toast').textContent.startsWith('Starting container '),
    { timeout: 120000 }).catch(async (error) => {
    throw new Error(error.message + '; toast: ' + await app.evaluate(() => document.getElementById('toast').textContent));
  });
  const message = await app.evaluate(() => document.getElementById('toast').textContent);
  const [, container, port] = message.match(/^Starting container (\S+) on port (\d+)\./);
  created.add(container);
  await idle();

  // Loading, with its time, and asked again on its own.
  await page().waitForFunction((n) => {
    const row = [...document.querySelectorAll('#main [data-model]')].find((r) => r.getAttribute('data-model') === n);
    const badge = row && row.querySelector('.state-badge');
    return badge && badge.getAttribute('data-state') === 'loading';
  }, {}, MODEL);
  assert.match((await folderBadge(MODEL)).text, /^Loading \d+ s$/);
  await resetCalls();
  await page().waitForFunction((c) => window.__calls.some((call) => call.command === 'watch_server' &&
    (call.args.status || []).includes(c)), { timeout: 60000 }, container);

  // The model finishes loading; nobody clicks.
  docker('exec', container, 'sh', '-c', ': >/tmp/go');
  await page().waitForFunction((n) => {
    const row = [...document.querySelectorAll('#main [data-model]')].find((r) => r.getAttribute('data-model') === n);
    const badge = row && row.querySelector('.state-badge');
    return badge && badge.getAttribute('data-state') === 'ready';
  }, { timeout: 90000 }, MODEL);
  const endpoint = `http://127.0.0.1:${port}/v1`;
  const announced = await app.evaluate(() => {
    const a = document.querySelector('#main .announce.ok');
    return a ? { text: a.textContent, copy: a.querySelector('[data-copy]').getAttribute('data-copy') } : null;
  });
  assert.ok(announced, 'the ready model is announced');
  assert.ok(announced.text.includes(`is ready at ${endpoint}`), announced.text);
  assert.equal(announced.copy, endpoint);
  await app.screenshot('model-ready');

  // Nothing loads any more: no more state questions. The card of the ready
  // model stays open and reads its serving figures only.
  await resetCalls();
  await sleep(5000);
  const asked = await calls();
  assert.deepEqual(asked.filter((c) => c.command !== 'watch_server').map((c) => c.command), []);
  for (const c of asked) assert.deepEqual([c.args.status, c.args.metrics], [[], [container]]);
});

test('a failed start shows its cause and what to change, and "Apply and start again" serves', async () => {
  await nav('models');
  await app.evaluate((n) => [...document.querySelectorAll('#main [data-model]')]
    .find((r) => r.getAttribute('data-model') === n).click(), SHORT);
  await page().click('[data-act="start-model"]');
  await page().waitForFunction(() => document.getElementById('toast').textContent.startsWith('Starting container '),
    { timeout: 120000 });
  created.add((await app.evaluate(() => document.getElementById('toast').textContent)).split(' ')[2]);
  await page().waitForSelector(`#main [data-failure="${SHORT}"] [data-apply-fix="${SHORT}"]`, { timeout: 90000 });
  const card = await app.evaluate((n) => {
    const c = document.querySelector(`#main [data-failure="${n}"]`);
    return { text: c.textContent, change: c.querySelector('.fix code').textContent };
  }, SHORT);
  assert.ok(card.text.includes('estimated maximum model length is 9824'), card.text);
  assert.ok(!card.text.includes('Engine core initialization failed'), card.text);
  assert.ok(card.text.includes('holds at most 9824 tokens of context, not 32768'), card.text);
  assert.equal(card.change, '--max-model-len 9824');
  await app.screenshot('model-failed');

  await resetCalls();
  await page().click(`#main [data-failure="${SHORT}"] [data-apply-fix="${SHORT}"]`);
  await page().waitForFunction(() => document.getElementById('toast').textContent.startsWith('Set --max-model-len'),
    { timeout: 120000 });
  const toastText = await app.evaluate(() => document.getElementById('toast').textContent);
  assert.match(toastText, new RegExp(`^Set --max-model-len 9824 for ${SHORT}\\. Starting container `));
  created.add(toastText.match(/Starting container (\S+) /)[1]);
  assert.deepEqual((await calls()).filter((c) => c.command === 'apply_model_fix').map((c) => c.args),
    [{ serverId: SERVER_ID, model: SHORT }]);
  // The folder's own arguments now carry the change, in the page and on disk.
  const entry = await app.evaluate((n) => state.settings.modelSettings.find((e) => e.model === n), SHORT);
  assert.equal(entry.extraArgs, '--stand-in-fail kv-cache --max-model-len 9824');
  await page().waitForFunction((n) => {
    const row = [...document.querySelectorAll('#main [data-model]')].find((r) => r.getAttribute('data-model') === n);
    const badge = row && row.querySelector('.state-badge');
    return badge && badge.getAttribute('data-state') === 'ready';
  }, { timeout: 90000 }, SHORT);
  assert.equal(await app.evaluate((n) => !!document.querySelector(`#main [data-failure="${n}"]`), SHORT), false);
});

// Other tests' models on the same engine may load, serve or fail meanwhile:
// only this test's own container and served name are looked at.
test('the Dashboard\'s model check follows a loading model through the page\'s one poll, without a check of its own', async () => {
  docker('run', '-d', '--name', DASH, '-p', '127.0.0.1::8000', image, '--served-model-name', DASH,
    '--stand-in-delay', '600');
  created.add(DASH);
  await nav('dashboard');
  await page().click('[data-act="diag-model"]');
  await page().waitForFunction((n) => {
    const model = state.dash[sid()] && state.dash[sid()].model;
    return !isBusy('model') && model && (model.containers || []).includes(n);
  }, { timeout: 120000 }, DASH);
  const loading = await app.evaluate(() => state.dash[sid()].model.message);
  assert.match(loading, new RegExp(`${DASH} \\(\\d+ min\\)`), 'named as loading: ' + loading);
  await resetCalls();
  await page().waitForFunction((n) => window.__calls.some((c) => c.command === 'watch_server' &&
    (c.args.check || []).includes(n)), { timeout: 60000 }, DASH);

  // Ready: the card names it among the ready models (before any "; "), and
  // nobody clicked.
  docker('exec', DASH, 'sh', '-c', ': >/tmp/go');
  await page().waitForFunction((n) => {
    const card = [...document.querySelectorAll('#main .card')].find((c) => c.querySelector('.title').textContent === 'Model');
    const ready = card ? card.querySelector('.value').textContent.split(';')[0] : '';
    return ready.split(',').map((part) => part.trim()).includes(n);
  }, { timeout: 120000 }, DASH);
  assert.deepEqual((await calls()).filter((c) => c.command === 'check_model'), [],
    'the check came with the poll, not from a check of its own');
  assert.ok((await app.evaluate(() => state.dash[sid()].model.ok)), 'a ready model makes the check good');
});

// The text of every tick line in the console, as numbers.
const shownTicks = () => app.evaluate(() => [...document.querySelectorAll('#logPre .log-line')]
  .map((l) => l.textContent.match(/^tick (\d+)$/m)).filter(Boolean).map((m) => Number(m[1])));

test('the Logs view shows colours and literal markup, and follow mode shows new lines until the view closes', async () => {
  docker('run', '-d', '--name', TICKER, image, '--served-model-name', 't', '--stand-in-ticks',
    '--stand-in-say', '\\033[31mRED <b>bold</b>\\033[0m plain\\nERROR something broke');
  created.add(TICKER);
  await app.evaluate(() => { state.containers[sid()] = null; });
  await nav('containers');
  await app.evaluate((n) => [...document.querySelectorAll('#main [data-container]')]
    .find((r) => r.getAttribute('data-container') === n).click(), TICKER);
  await resetCalls();
  await page().click('[data-act="view-logs"]');
  await page().waitForFunction(() => state.view === 'logs' && state.logs[sid()] && state.logs[sid()].cursor);
  await idle();

  const shown = await app.evaluate(() => {
    const pre = document.getElementById('logPre');
    const red = pre.querySelector('.ansi-fg1');
    const error = [...pre.querySelectorAll('.log-error')].map((l) => l.textContent.trim());
    return {
      red: red ? red.textContent : null,
      redColour: red ? getComputedStyle(red).color : null,
      bold: pre.querySelectorAll('b').length,
      escapes: pre.textContent.includes('\x1b') || pre.textContent.includes('[31m'),
      error,
      errorMarked: error.length ? getComputedStyle(pre.querySelector('.log-error')).fontWeight : null,
    };
  });
  assert.equal(shown.red, 'RED <b>bold</b>');
  assert.notEqual(shown.redColour, getComputedStyleFallback());
  assert.equal(shown.bold, 0, 'markup in a log is never markup');
  assert.equal(shown.escapes, false);
  assert.deepEqual(shown.error, ['ERROR something broke']);

  // Follow: new tick lines appear, asked for with a cursor, never the whole tail again.
  const before = Math.max(0, ...(await shownTicks()));
  await resetCalls();
  await page().click('#logFollow');
  await page().waitForFunction((n) => [...document.querySelectorAll('#logPre .log-line')]
    .some((l) => { const m = l.textContent.match(/^tick (\d+)$/m); return m && Number(m[1]) >= n + 3; }),
  { timeout: 60000 }, before);
  const followCalls = await calls();
  assert.ok(followCalls.length > 0);
  for (const c of followCalls) {
    assert.equal(c.command, 'follow_logs');
    assert.match(c.args.since, /^\d+\.\d{9}$/, 'only the lines since the cursor');
  }
  const ticks = await shownTicks();
  assert.deepEqual(ticks, ticks.map((_, i) => ticks[0] + i), 'each line once, in order');

  // The filter keeps only matching lines.
  await page().type('#logFilter', 'something');
  assert.deepEqual(await app.evaluate(() => [...document.querySelectorAll('#logPre .log-line')]
    .map((l) => l.textContent.trim())), ['ERROR something broke']);
  await app.screenshot('logs-followed');

  // Closing the view stops following.
  await nav('dashboard');
  await sleep(2500);
  await resetCalls();
  await sleep(5000);
  assert.deepEqual((await calls()).filter((c) => c.command === 'follow_logs'), []);
});

function getComputedStyleFallback() {
  return 'rgb(216, 222, 233)';  // the console's own text colour
}
