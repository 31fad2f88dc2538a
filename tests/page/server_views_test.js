// The working views through the real application, against the real SSH and
// Docker test hosts: a server added through the form, diagnostics, the GPU
// report, model discovery, start and removal, container control and logs,
// and screenshots of every view in light and dark appearance.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { STATE_DIR, startApp, tempDir, readState } = require('./harness');


const TAG = crypto.randomBytes(3).toString('hex');
// Names that would be markup if they were ever inserted unescaped.
const SERVER_NAME = `GPU <i>box & "friends" '${TAG}'`;
// Folder names cannot hold "/", the container inventory separates a mount's
// source from its target with ">", and a served model name ends at white
// space: so the folder name opens a tag it never closes.
const HOSTILE_MODEL = `q<img&"'wen-${TAG}`;
const KEEP_MODEL = `keep-${TAG}`;
const GONE_MODEL = `gone-${TAG}`;

let app;
let modelsDir;
let dockerHost;
let sshPort;
let sshPortNoDocker;
let keyPath;
const created = new Set();  // containers this test made, removed at the end

// A port range of its own, so that parallel runs rarely compete for ports.
const RANGE_START = 20000 + crypto.randomInt(0, 40000);

before(async () => {
  dockerHost = readState('docker_host');
  sshPort = Number(readState('ssh/port'));
  sshPortNoDocker = Number(readState('ssh/port_nodocker'));
  keyPath = path.join(STATE_DIR, 'ssh/id_ed25519');
  modelsDir = tempDir('lumivex-page-models-');
  for (const name of [HOSTILE_MODEL, KEEP_MODEL, GONE_MODEL]) {
    fs.mkdirSync(path.join(modelsDir, name));
    fs.writeFileSync(path.join(modelsDir, name, 'config.json'), '{}');
  }
  app = await startApp({
    settings: {
      servers: [{ id: crypto.randomUUID(), name: 'This Computer', kind: 'local', hostname: '', port: 22,
        username: '', sshKeyPath: '', modelsDirectory: '~/models' }],
      selectedServerId: null,
      vllm: { image: readState('docker_image'), gpus: '', extraArgs: '',
        portRangeStart: RANGE_START, portRangeEnd: RANGE_START + 40 },
      mlx: { pythonPath: 'python3', port: 8080 },
    },
  });
  // Records the command names the page sends, still through the real bridge.
  // Downloads are answered as none: other tests run theirs on the same host,
  // and one that ends would make the Models view rediscover on its own.
  await app.evaluate(() => {
    const real = invoke;
    window.__calls = [];
    invoke = (command, args) => {
      window.__calls.push(command);
      return command === 'list_downloads' ? Promise.resolve([]) : real(command, args);
    };
  });
});

after(async () => {
  if (app) await app.stop();
  for (const name of created) {
    try {
      execFileSync('docker', ['rm', '-f', name], { env: { ...process.env, DOCKER_HOST: dockerHost }, stdio: 'ignore' });
    } catch (_) { /* already gone */ }
  }
  if (modelsDir) fs.rmSync(modelsDir, { recursive: true, force: true });
});

const page = () => app.page;
// The commands sent, without the state questions the page asks on its own
// while a model container loads, the readings of the server's downloads and
// the watcher's readings and its stop when nothing is watched any more
// (their timing depends on the machine).
const BACKGROUND = ['model_status', 'list_downloads', 'watch_server', 'watch_stop'];
const calls = () => app.evaluate((background) => window.__calls.filter((c) => !background.includes(c)), BACKGROUND);
const allCalls = () => app.evaluate(() => window.__calls.slice());
const resetCalls = () => app.evaluate(() => { window.__calls = []; });
const idle = () => app.idle();
const text = (selector) => app.text(selector);
// Elements that escaped into markup from any of the hostile names.
const injected = () => app.evaluate(() => [...document.querySelectorAll('*')]
  .filter((e) => e.tagName === 'I' || (e.tagName.startsWith('IMG') && e.closest('main, #modal'))).length);

async function nav(view) {
  await page().click(`#nav button[data-view="${view}"]`);
  await idle();
}

// The visible state of the buttons in the main area, by caption (without the
// Copy buttons beside API addresses, which other test runs' models add, the
// Cancel buttons of downloads that other tests run on the same host, and the
// Dismiss buttons of announcements, whose timing depends on the machine).
// The launch settings of the selected folder and the chat panel of a ready
// one are left out: launch_view_test.js and chat_playground_test.js cover them.
function buttons() {
  return app.evaluate(() => Object.fromEntries([...document.querySelectorAll('#main button:not([data-copy]):not([data-dismiss]):not([data-download-cancel])')]
    .filter((b) => !b.closest('.launch') && !b.closest('#playground'))
    .map((b) => [b.textContent.trim() || b.getAttribute('data-act'), !b.disabled])));
}

const waitToast = (pattern) => app.waitToast(pattern);

// Clicks a button of the open dialog by caption.
async function dialogButton(caption) {
  const handles = await page().$$('#modalActions button');
  for (const h of handles) {
    if ((await h.evaluate((b) => b.textContent)) === caption) return h.click();
  }
  throw new Error('no dialog button ' + caption);
}

const dialogOpen = () => app.evaluate(() => !document.getElementById('modal').classList.contains('hidden'));

async function fill(selector, value) {
  await page().$eval(selector, (el, v) => { el.value = v; }, value);
}

test('a server added through the form is checked and becomes the selection', async () => {
  await nav('settings');
  // Remove the only server, so the list is empty.
  await page().click('[data-srv-remove]');
  assert.equal(await text('#modalTitle'), 'Remove This Computer?');
  await dialogButton('Remove');
  await page().waitForFunction(() => state.settings.servers.length === 0);
  assert.equal(await text('#main .panel .empty'), 'No servers yet');
  assert.equal(await app.evaluate(() => document.querySelectorAll('#serverSelect option').length), 0);

  // A bad port and a hostname starting with "-" are refused at their fields.
  await page().click('[data-act="add-server"]');
  assert.equal(await text('#modalTitle'), 'Add Server');
  await fill('#modalBody [name="name"]', '  ' + SERVER_NAME + ' ');
  await fill('#modalBody [name="hostname"]', '127.0.0.1');
  await fill('#modalBody [name="username"]', 'root');
  await fill('#modalBody [name="sshKeyPath"]', keyPath);
  await fill('#modalBody [name="modelsDirectory"]', modelsDir);
  await resetCalls();
  for (const port of ['0', '70000', '']) {
    await fill('#modalBody [name="port"]', port);
    await app.evaluate(() => { document.getElementById('err-port').textContent = ''; });
    await dialogButton('Save');
    await page().waitForFunction(() => document.getElementById('err-port').textContent !== '');
    assert.equal(await text('#err-port'), 'SSH port must be a whole number from 1 to 65535.', port);
    assert.equal(await dialogOpen(), true);
  }
  assert.deepEqual((await calls()).filter((c) => c !== 'check_key_path'), [], 'a refused port saves nothing');

  await fill('#modalBody [name="port"]', String(sshPort));
  await fill('#modalBody [name="hostname"]', '-oProxyCommand=touch /tmp/x');
  await dialogButton('Save');
  await page().waitForFunction(() => document.getElementById('err-port').textContent === '');
  assert.equal(await text('#err-hostname'), 'A hostname cannot begin with “-”.');
  assert.equal(await dialogOpen(), true);
  assert.deepEqual((await calls()).filter((c) => c !== 'check_key_path'), [], 'nothing reaches the backend');
  assert.equal(await app.evaluate(() => state.settings.servers.length), 0);

  await fill('#modalBody [name="hostname"]', ' 127.0.0.1 ');
  await dialogButton('Save');
  await page().waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
  assert.equal(await text('#toast'), 'Settings saved');
  const saved = JSON.parse(fs.readFileSync(app.settingsFile, 'utf8'));
  assert.equal(saved.servers.length, 1);
  assert.deepEqual({ ...saved.servers[0], id: undefined }, {
    id: undefined, name: SERVER_NAME, kind: 'remote', hostname: '127.0.0.1', port: sshPort,
    username: 'root', sshKeyPath: keyPath, modelsDirectory: modelsDir,
  });
  assert.equal(saved.selectedServerId, saved.servers[0].id, 'the first server becomes the selection');
  assert.equal(await text('#serverSelect option:checked'), SERVER_NAME);
  assert.match(await text('#main .panel .name'), /Selected$/);

  // A second server whose shell has no Docker, for the red cards.
  await page().click('[data-act="add-server"]');
  await fill('#modalBody [name="name"]', 'No Docker');
  await fill('#modalBody [name="hostname"]', '127.0.0.1');
  await fill('#modalBody [name="port"]', String(sshPortNoDocker));
  await fill('#modalBody [name="username"]', 'root');
  await fill('#modalBody [name="sshKeyPath"]', keyPath);
  await dialogButton('Save');
  await page().waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
  assert.equal(await app.evaluate(() => state.settings.servers.map((s) => s.name).join('|')),
    SERVER_NAME + '|No Docker');
  assert.equal(await app.evaluate(() => server().name), 'No Docker', 'the server added becomes the selection');
  await idle();
  await page().select('#serverSelect', await app.evaluate(() => state.settings.servers[0].id));
  await page().waitForFunction((n) => server().name === n, {}, SERVER_NAME);
  assert.equal(await injected(), 0);
});

// The five dashboard cards: [title, value, status class].
function cards() {
  return app.evaluate(() => [...document.querySelectorAll('#main .card')].map((c) => [
    c.querySelector('.title').textContent, c.querySelector('.value').textContent,
    c.classList.contains('ok') ? 'ok' : c.classList.contains('err') ? 'err' : '']));
}

test('Check All turns the cards green or red as each server answers', async () => {
  await nav('dashboard');
  assert.equal(await text('#main h1'), SERVER_NAME);
  assert.equal(await text('#main .sub'), `root@127.0.0.1:${sshPort}`);
  // The server was checked when it was added.
  await idle();
  assert.equal((await cards())[0][2], 'ok');
  await resetCalls();
  // Over a connection kept open from the earlier calls the checks answer
  // within milliseconds, so the state the click itself makes is recorded by
  // an observer of the first change to the page.
  await app.evaluate(() => {
    window.__during = null;
    const main = document.getElementById('main');
    const observer = new MutationObserver(() => {
      observer.disconnect();
      window.__during = {
        values: [...main.querySelectorAll('.card .value')].map((v) => v.textContent),
        disabled: main.querySelectorAll('.btn.tint:disabled, .btn.primary:disabled').length,
      };
    });
    observer.observe(main, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await page().click('[data-act="diag-all"]');
  const during = await (await page().waitForFunction(() => window.__during)).jsonValue();
  assert.deepEqual(during.values, ['Checking…', 'Checking…', 'Checking…', 'Checking…', 'Checking…']);
  assert.equal(during.disabled, 5);
  await idle();
  // Check GPU also reads the GPUs once, for the memory bars. The Dashboard
  // asks the model check again on its own while a model loads (another test's
  // model on the shared engine may be loading).
  const asked = (await calls()).sort();
  assert.deepEqual([...new Set(asked)], ['check_docker', 'check_gpu', 'check_model', 'gpu_metrics', 'test_connection']);
  assert.equal(asked.length - asked.filter((c) => c === 'check_model').length, 4, asked.join(', '));
  const good = await cards();
  assert.deepEqual(good[0], ['Connection', 'Connected', 'ok']);
  assert.equal(good[1][2], 'ok');
  // The test engine has no NVIDIA Container Toolkit, and the card says so.
  assert.match(good[1][1], /^Docker \S+ · no GPUs for containers: install the NVIDIA Container Toolkit/);
  // Other runs may serve models on the shared engine, and the Dashboard asks
  // again while one loads: the card and the answer it shows are read at once.
  const { modelCard, model } = await app.evaluate(() => {
    const c = document.querySelectorAll('#main .card')[2];
    return { model: state.dash[sid()].model, modelCard: [c.querySelector('.title').textContent,
      c.querySelector('.value').textContent, c.classList.contains('ok') ? 'ok' : c.classList.contains('err') ? 'err' : ''] };
  });
  // A model still loading (another run's) leaves the card without a colour.
  assert.deepEqual(modelCard, ['Model', model.message, model.state === 'loading' ? '' : model.ok ? 'ok' : 'err']);
  assert.match(good[3][1], /A100/);
  assert.equal(good[3][2], '', 'GPU cards never take a status colour');
  assert.notEqual(good[4][1], 'Unknown');

  // The server without Docker: connected, but Docker and the model check fail.
  await page().select('#serverSelect', await app.evaluate(() => state.settings.servers[1].id));
  await page().waitForFunction(() => server().name === 'No Docker');
  assert.equal(await text('#main .sub'), `root@127.0.0.1:${sshPortNoDocker}`);
  await page().click('[data-act="diag-all"]');
  await idle();
  const bad = await cards();
  assert.deepEqual(bad[0], ['Connection', 'Connected', 'ok']);
  assert.equal(bad[1][2], 'err');
  assert.deepEqual(bad[2], ['Model', 'Docker is not available on this machine.', 'err']);
  assert.equal(bad[3][1], 'Unknown', 'a failed GPU check names no GPU');

  // Each server keeps its own results.
  await page().select('#serverSelect', await app.evaluate(() => state.settings.servers[0].id));
  await page().waitForFunction(() => server().name !== 'No Docker');
  // The model card may have moved on meanwhile (a loading model of another run).
  const back = await cards();
  assert.deepEqual([back[0], back[1], back[3], back[4]], [good[0], good[1], good[3], good[4]]);
  assert.equal(back[2][0], 'Model');
});

test('the GPU view shows the cached report and its raw text, and Refresh asks again', async () => {
  await resetCalls();
  await nav('gpu');
  // The monitor polls the readings; the report itself is not asked again.
  const reports = async () => (await calls()).filter((c) => c !== 'gpu_metrics' && c !== 'watch_server');
  assert.deepEqual(await reports(), [], 'a cached report is shown without a new check');
  const raw = await app.evaluate(() => state.gpu[sid()].raw);
  assert.match(raw, /NVIDIA-SMI/);
  assert.equal(await text('#main .console'), raw);
  await page().waitForFunction(() => document.querySelectorAll('#main .gpu-card').length === 2);
  await page().click('[data-act="diag-gpu"]');
  assert.equal(await text('#main .console'), raw, 'the old text stays while the check runs');
  await idle();
  assert.deepEqual(await reports(), ['check_gpu']);
});

// The rows of a list panel after a section heading: [name, detail, pill].
function rowsAfter(heading) {
  return app.evaluate((h) => {
    const head = [...document.querySelectorAll('#main h2')].find((e) => e.textContent === h);
    let panel = head.nextElementSibling;
    while (panel && !panel.classList.contains('panel')) panel = panel.nextElementSibling;
    return [...panel.children].map((row) => row.classList.contains('empty') ? [row.textContent]
      : [row.querySelector('.name').childNodes[0].textContent, row.querySelector('.meta').textContent,
        (row.querySelector('.pill') || { textContent: '' }).textContent]);
  }, heading);
}

const folderRow = (name) => app.evaluate((n) => {
  const row = [...document.querySelectorAll('#main [data-model]')].find((r) => r.getAttribute('data-model') === n);
  return row ? { selected: row.classList.contains('selected'), on: row.querySelector('.dot').classList.contains('on'),
    meta: row.querySelector('.meta').textContent, pill: (row.querySelector('.pill') || { textContent: '' }).textContent } : null;
}, name);

async function clickFolder(name) {
  await app.evaluate((n) => [...document.querySelectorAll('#main [data-model]')]
    .find((r) => r.getAttribute('data-model') === n).click(), name);
}

let startedContainer;
let startedPort;

test('the Models view discovers, starts and removes model folders', async () => {
  // Leave the GPU view first: its monitor may send one more reading while the
  // view is still open.
  await nav('settings');
  await resetCalls();
  await nav('models');
  assert.deepEqual(await calls(), ['discover_models']);
  assert.equal(await text('#main .sub'),
    `Model folders in ${modelsDir} on ${SERVER_NAME} · served with vLLM in Docker.`);
  const folders = await rowsAfter('Available Models');
  assert.deepEqual(folders.map((r) => r[0]).sort(), [HOSTILE_MODEL, KEEP_MODEL, GONE_MODEL].sort());
  for (const row of folders) assert.deepEqual(row.slice(1), ['no container yet', '']);
  assert.deepEqual(await buttons(), { 'Download model': true, Refresh: true, 'Load Model': false, 'Remove Model': false });
  assert.equal(await text('#main .note'), 'Select a model below');

  // Start the model with the hostile name.
  await clickFolder(HOSTILE_MODEL);
  assert.equal((await folderRow(HOSTILE_MODEL)).selected, true);
  assert.equal(await text('#main .note'), 'Selected: ' + HOSTILE_MODEL);
  await resetCalls();
  await page().click('[data-act="start-model"]');
  const message = await waitToast(/^Starting container /);
  const m = message.match(/^Starting container (\S+) on port (\d+)\. .* the API will be at http:\/\/127\.0\.0\.1:(\d+)\/v1$/);
  assert.ok(m, message);
  [, startedContainer, startedPort] = m;
  created.add(startedContainer);
  assert.equal(m[3], startedPort);
  assert.ok(Number(startedPort) >= RANGE_START && Number(startedPort) <= RANGE_START + 40);
  await idle();
  // The new container's state is asked once; then again while it loads. While
  // a start runs, the page polls for image pulls (and, while a download of
  // another test on the same host runs, for downloads); once it is ready, its
  // card reads its figures.
  assert.deepEqual((await allCalls()).filter((c) => !['pull_progress', 'list_downloads', 'watch_server'].includes(c))
    .slice(0, 3),
    ['start_model', 'discover_models', 'model_status']);
  assert.equal(await app.evaluate(() => state.containers[sid()]), null, 'the container list is dropped');

  const endpoint = `http://127.0.0.1:${startedPort}/v1`;
  // The state badge shows once the state question is answered.
  await page().waitForFunction((n) => {
    const r = [...document.querySelectorAll('#main [data-model]')].find((e) => e.getAttribute('data-model') === n);
    return r && r.querySelector('.state-badge');
  }, {}, HOSTILE_MODEL);
  const row = await folderRow(HOSTILE_MODEL);
  assert.match(row.pill, /^(Ready|Loading \d+ s)$/, 'the state badge replaces the Running pill');
  assert.deepEqual({ ...row, pill: '' }, {
    selected: true, on: true, meta: `container ${startedContainer} · ${endpoint}`, pill: '',
  });
  const running = await rowsAfter('Running');
  assert.ok(running.some((r) => r[0] === HOSTILE_MODEL && r[1].endsWith(`container ${startedContainer} · ${endpoint}`)),
    JSON.stringify(running));
  assert.deepEqual(await buttons(), { 'Download model': true, Refresh: true, 'Start Container': false, 'Remove Model': false },
    'a running folder can neither be started again nor removed');
  assert.equal(await app.evaluate(() => document.querySelector('[data-act="remove-model"]').title),
    `Container ${startedContainer} serves this model: stop it first.`);

  // Removal asks first; cancelling calls nothing and keeps the selection.
  await clickFolder(GONE_MODEL);
  await resetCalls();
  await page().click('[data-act="remove-model"]');
  assert.equal(await text('#modalTitle'), `Remove ${GONE_MODEL}?`);
  assert.equal(await text('#modalBody'),
    'This will permanently delete the selected model files from the machine. This cannot be undone.');
  await dialogButton('Cancel');
  assert.deepEqual(await calls(), []);
  assert.equal((await folderRow(GONE_MODEL)).selected, true);
  assert.ok(fs.existsSync(path.join(modelsDir, GONE_MODEL)));

  await page().click('[data-act="remove-model"]');
  await dialogButton('Delete Model Files');
  await waitToast(new RegExp(GONE_MODEL));
  await idle();
  assert.deepEqual(await calls(), ['remove_model', 'discover_models']);
  assert.equal(fs.existsSync(path.join(modelsDir, GONE_MODEL)), false);
  assert.equal(await folderRow(GONE_MODEL), null);
  assert.equal(await text('#main .note'), 'Select a model below', 'the removed selection is cleared');
  assert.equal(await injected(), 0);

  // The container list dropped by the start is loaded again on the next visit.
  await resetCalls();
  await nav('containers');
  assert.deepEqual(await calls(), ['list_containers']);
});

// The colour table of the theme, as computed by the web view.
const THEME = {
  light: { sidebar: 'rgb(236, 238, 242)', panel: 'rgb(255, 255, 255)', primary: 'rgb(47, 111, 237)',
    console: 'rgb(17, 19, 23)', consoleText: 'rgb(216, 222, 233)', text: 'rgb(29, 31, 36)', bg: 'rgb(245, 246, 248)' },
  dark: { sidebar: 'rgb(32, 34, 38)', panel: 'rgb(36, 38, 43)', primary: 'rgb(47, 111, 237)',
    console: 'rgb(17, 19, 23)', consoleText: 'rgb(216, 222, 233)', text: 'rgb(232, 233, 236)', bg: 'rgb(27, 28, 32)' },
};

test('every view in light and dark appearance: screenshots and the colour table', async () => {
  // Views with content: the running model and its container selected, its log loaded.
  await nav('models');
  await clickFolder(HOSTILE_MODEL);
  await nav('containers');
  await clickContainer(startedContainer);
  await page().click('[data-act="view-logs"]');
  await page().waitForFunction(() => state.view === 'logs' && state.logs[sid()]);
  await idle();
  for (const scheme of ['light', 'dark']) {
    await page().emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    await nav('gpu');  // has a panel-coloured button and the console
    const colours = await app.evaluate(() => {
      const bg = (sel) => getComputedStyle(document.querySelector(sel)).backgroundColor;
      const probe = (tag, cls) => {
        const el = document.createElement(tag);
        el.className = cls;
        document.getElementById('main').appendChild(el);
        const colour = getComputedStyle(el).backgroundColor;
        el.remove();
        return colour;
      };
      return { sidebar: bg('.sidebar'), panel: probe('div', 'panel'), primary: probe('button', 'btn primary'), console: bg('#main .console'),
        consoleText: getComputedStyle(document.querySelector('#main .console')).color,
        text: getComputedStyle(document.body).color, bg: bg('body') };
    });
    assert.deepEqual(colours, THEME[scheme], scheme);
    for (const view of ['dashboard', 'models', 'containers', 'gpu', 'logs', 'settings']) {
      await nav(view);
      await app.screenshot(`${view}-${scheme}`);
    }
    await nav('settings');
    await page().click('[data-srv-edit]');
    await app.screenshot(`server-form-${scheme}`);
    await dialogButton('Cancel');
  }
  await page().emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
});

// The row of a container: its state and the enabled action buttons.
async function containerView(name) {
  return app.evaluate((n) => {
    const row = [...document.querySelectorAll('#main [data-container]')].find((r) => r.getAttribute('data-container') === n);
    const enabled = [...document.querySelectorAll('#main [data-cact], #main [data-act="view-logs"]')]
      .filter((b) => !b.disabled).map((b) => b.textContent);
    return row ? { selected: row.classList.contains('selected'), on: row.querySelector('.dot').classList.contains('on'),
      pill: (row.querySelector('.pill') || { textContent: '' }).textContent,
      meta: row.querySelector('.meta').textContent, enabled } : { enabled };
  }, name);
}

async function clickContainer(name) {
  await app.evaluate((n) => [...document.querySelectorAll('#main [data-container]')]
    .find((r) => r.getAttribute('data-container') === n).click(), name);
}

test('the Containers view stops, starts and removes the selected container; the Logs view loads its log', async () => {
  assert.ok(startedContainer, 'needs the container of the model start');
  await nav('containers');
  assert.equal(await text('#main .sub'), `Docker containers on ${SERVER_NAME}.`);
  await app.evaluate(() => { state.selectedContainer[sid()] = null; delete state.logs[sid()]; render(); });
  assert.deepEqual((await containerView(startedContainer)).enabled, [], 'nothing selected, nothing to act on');
  await clickContainer(startedContainer);
  const endpoint = `http://127.0.0.1:${startedPort}/v1`;
  let seen = await containerView(startedContainer);
  assert.equal(seen.selected, true);
  assert.equal(seen.pill, HOSTILE_MODEL);
  assert.match(seen.meta, new RegExp(`^lumivex-test/vllm:latest · Up .* · ${endpoint.replace(/[./]/g, '\\$&')}$`));
  assert.deepEqual(seen.enabled, ['Stop Container', 'Restart', 'View Logs']);

  await resetCalls();
  await page().click('[data-cact="stop"]');
  await waitToast(/./);
  await idle();
  assert.deepEqual(await calls(), ['container_action', 'list_containers']);
  assert.equal(await app.evaluate(() => state.discovery[sid()]), null, 'the discovery record is dropped');
  seen = await containerView(startedContainer);
  assert.equal(seen.on, false);
  assert.deepEqual(seen.enabled, ['Start Container', 'Restart', 'View Logs', 'Remove Container']);

  await page().click('[data-cact="start"]');
  await idle();
  seen = await containerView(startedContainer);
  assert.equal(seen.on, true);
  assert.deepEqual(seen.enabled, ['Stop Container', 'Restart', 'View Logs']);

  // View Logs goes to the Logs view and loads the selected container's log.
  await resetCalls();
  await page().click('[data-act="view-logs"]');
  await page().waitForFunction(() => state.view === 'logs' && state.logs[sid()]);
  await idle();
  assert.deepEqual(await calls(), ['follow_logs']);
  assert.equal(await app.evaluate(() => document.getElementById('logSelect').value), startedContainer);
  const log = await text('#logPre');
  assert.ok(log.includes(`serving ${HOSTILE_MODEL} on port 8000`), log);
  const options = await app.evaluate(() => [...document.querySelectorAll('#logSelect option')].map((o) => o.textContent));
  assert.ok(options.includes(startedContainer), JSON.stringify(options));
  // The console shows the newest lines.
  assert.equal(await app.evaluate(() => {
    const pre = document.getElementById('logPre');
    return pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 1;
  }), true);
  await resetCalls();
  await page().click('[data-act="load-logs"]');
  await idle();
  assert.deepEqual(await calls(), ['follow_logs']);
  assert.equal(await injected(), 0);
  await app.screenshot('logs-loaded');

  // A running container cannot be removed: the button says why.
  await nav('containers');
  assert.deepEqual(await app.evaluate(() => {
    const b = document.querySelector('[data-cact="remove"]');
    return [b.disabled, b.title];
  }), [true, 'Stop the container before removing it.']);
  await page().click('[data-cact="stop"]');
  await idle();
  // Removal asks first; cancelling calls nothing.
  await resetCalls();
  await page().click('[data-cact="remove"]');
  assert.equal(await text('#modalTitle'), 'Remove Container?');
  await dialogButton('Cancel');
  assert.deepEqual(await calls(), []);

  await resetCalls();
  await page().click('[data-cact="remove"]');
  await dialogButton('Remove Container');
  await idle();
  assert.deepEqual(await calls(), ['container_action', 'list_containers']);
  seen = await containerView(startedContainer);
  assert.deepEqual(seen, { enabled: [] }, 'the container is gone and nothing is selected');
  assert.equal(await app.evaluate(() => state.selectedContainer[sid()]), null);
  created.delete(startedContainer);
});

