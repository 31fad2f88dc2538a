// Boot, the command bridge and the page's confinement, through the real
// application.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const { startApp } = require('./harness');

let app;
before(async () => { app = await startApp(); });
after(async () => { if (app) await app.stop(); });

test('a first start writes the default settings and boot shows them', async () => {
  const stored = JSON.parse(fs.readFileSync(app.settingsFile, 'utf8'));
  assert.ok(stored.servers.length > 0);
  const mode = fs.statSync(app.settingsFile).mode & 0o777;
  assert.equal(mode, 0o600);

  const page = await app.evaluate(() => ({
    note: document.getElementById('platformNote').textContent,
    options: [...document.querySelectorAll('#serverSelect option')].map((o) => [o.value, o.textContent, o.selected]),
    heading: document.querySelector('#main h1') && document.querySelector('#main h1').textContent,
  }));
  assert.equal(page.note, 'v3.1 \u00b7 Linux');
  assert.deepEqual(page.options, stored.servers.map((s) => [s.id, s.name, s.id === stored.selectedServerId]));
  assert.equal(page.heading, stored.servers.find((s) => s.id === stored.selectedServerId).name);
});

test('every command of the table answers through invoke', async () => {
  const bad = { serverId: 'not-a-uuid' };
  const cases = [
    ['platform_info', {}],
    ['get_settings', {}],
    ['test_connection', bad],
    ['check_docker', bad],
    ['check_model', bad],
    ['check_gpu', bad],
    ['discover_models', bad],
    ['start_model', { ...bad, model: 'm' }],
    ['remove_model', { ...bad, model: 'm' }],
    ['list_containers', bad],
    ['container_action', { ...bad, name: 'c', action: 'stop' }],
    ['container_logs', { ...bad, name: 'c' }],
    ['stop_local_model', {}],
  ];
  const answers = await Promise.all(cases.map(([c, a]) => app.invoke(c, a)));
  cases.forEach(([command], i) => {
    const answer = answers[i];
    if (!answer.ok) {
      assert.equal(typeof answer.error.message, 'string', command);
      assert.notEqual(answer.error.code, 'unknown_command', command);
    }
    if (command in { test_connection: 1, check_gpu: 1, discover_models: 1, start_model: 1, remove_model: 1,
      list_containers: 1, container_action: 1, container_logs: 1 }) {
      assert.deepEqual(answer, { ok: false, error: { code: 'invalid_arguments', message: 'Invalid server id.' } },
        command);
    }
  });
  assert.equal(answers[0].value.os, 'linux');
  assert.equal(answers[0].value.configPath, app.settingsFile);

  // save_settings answers the stored record, and the file holds it.
  const settings = answers[1].value;
  const saved = await app.invoke('save_settings', { settings });
  assert.deepEqual(saved, { ok: true, value: settings });
  assert.deepEqual(JSON.parse(fs.readFileSync(app.settingsFile, 'utf8')), settings);
});

test('the bridge refuses unknown commands and bad arguments, naming them, with their codes', async () => {
  const cases = [
    ['frobnicate', {}, /^Unknown command: frobnicate$/],
    ['test_connection', {}, /test_connection.*serverId/],
    ['check_docker', { serverId: 42 }, /check_docker.*serverId/],
    ['list_containers', { serverId: ['x'] }, /list_containers.*serverId/],
    ['start_model', { serverId: 'x' }, /start_model.*model/],
    ['remove_model', { serverId: 'x', model: { name: 'm' } }, /remove_model.*model/],
    ['container_action', { serverId: 'x', name: 'c', action: null }, /container_action.*action/],
    ['container_logs', { serverId: 'x', name: 'c', tail: -1 }, /container_logs.*tail/],
    ['container_logs', { serverId: 'x', name: 'c', tail: '200' }, /container_logs.*tail/],
    ['container_logs', { serverId: 'x', name: 'c', tail: 1.5 }, /container_logs.*tail/],
    ['container_logs', { serverId: 'x', name: 'c', tail: 4294967296 }, /container_logs.*tail/],
    ['save_settings', { settings: 'all' }, /save_settings.*settings/],
    ['save_settings', {}, /save_settings.*settings/],
    ['get_settings', [1, 2], /get_settings/],
  ];
  for (const [command, args, expected] of cases) {
    const answer = await app.invoke(command, args);
    assert.equal(answer.ok, false, command + ' ' + JSON.stringify(args));
    assert.match(answer.error.message, expected);
    assert.equal(answer.error.code, command === 'frobnicate' ? 'unknown_command' : 'invalid_arguments');
  }
  // Arguments the page cannot even send are refused the same way.
  const unsendable = await app.evaluate(() => window.lumivex.invoke('get_settings', { n: 1n }).catch((e) => e));
  assert.equal(unsendable.code, 'invalid_arguments');
  assert.match(unsendable.message, /^Invalid arguments for command get_settings: /);
  // An absent or null tail is no tail: the command itself runs.
  for (const tail of [undefined, null, 0, 4294967295]) {
    const answer = await app.invoke('container_logs', { serverId: 'x', name: 'c', tail });
    assert.deepEqual(answer, { ok: false, error: { code: 'invalid_arguments', message: 'Invalid server id.' } },
      String(tail));
  }
});

test('inline and data: scripts are blocked by the content security policy', async () => {
  const result = await app.evaluate(async () => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    const div = document.createElement('div');
    div.innerHTML = '<img src="data:," onerror="window.__handlerRan = true">';
    document.body.appendChild(div);
    const dataScript = document.createElement('script');
    dataScript.src = 'data:text/javascript,window.__dataRan=true';
    document.body.appendChild(dataScript);
    await new Promise((r) => setTimeout(r, 300));
    div.remove();
    return { inline: window.__inlineRan === true, handler: window.__handlerRan === true,
      data: window.__dataRan === true, violations };
  });
  assert.deepEqual({ inline: result.inline, handler: result.handler, data: result.data },
    { inline: false, handler: false, data: false });
  assert.ok(result.violations.some((d) => d.startsWith('script-src')), JSON.stringify(result.violations));
});

test('the page loads nothing from the network, disk or elsewhere', async () => {
  let hits = 0;
  const server = http.createServer((req, res) => { hits += 1; res.end('ok'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = 'http://127.0.0.1:' + server.address().port + '/';
  try {
    const result = await app.evaluate(async (url) => {
      const attempt = (p) => p.then(() => 'loaded', () => 'refused');
      const image = (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('refused');
        img.src = src;
      });
      const sheet = (href) => new Promise((resolve) => {
        const link = document.createElement('link');
        link.rel = 'stylesheet';
        link.onload = () => { link.remove(); resolve('loaded'); };
        link.onerror = () => { link.remove(); resolve('refused'); };
        link.href = href;
        document.head.appendChild(link);
      });
      return {
        fetchHttp: await attempt(fetch(url + 'fetch')),
        imageHttp: await image(url + 'image.png'),
        fetchFile: await attempt(fetch('file:///etc/hostname')),
        fetchResource: await attempt(fetch('qrc:/ui/app.js')),
        ownImage: await image('icon.png'),
        ownStyle: await sheet('css/theme.css'),
        ownOther: await sheet('servers.json'),
        ownTraversal: await sheet('../../etc/hostname'),
      };
    }, base);
    assert.deepEqual(result, {
      fetchHttp: 'refused', imageHttp: 'refused', fetchFile: 'refused', fetchResource: 'refused',
      ownImage: 'loaded', ownStyle: 'loaded', ownOther: 'refused', ownTraversal: 'refused',
    });

    // Navigating away is refused too: the page stays on its own origin.
    await app.evaluate((url) => { location.href = url + 'navigate'; }, base);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await app.evaluate(() => location.href), 'lumivex://app/index.html');
    assert.equal(hits, 0);
  } finally {
    server.close();
  }
});
