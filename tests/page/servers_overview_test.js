// The Servers view through the real application, with one server that the SSH
// test host answers and one whose port refuses connections; and the
// notifications list, which keeps an error after its toast is gone.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { STATE_DIR, startApp, freePort, readState } = require('./harness');


const UP = '33333333-3333-4333-8333-333333333333';
const DOWN = '44444444-4444-4444-8444-444444444444';

let app;

before(async () => {
  const key = path.join(STATE_DIR, 'ssh/id_ed25519');
  const server = (id, name, port) => ({ id, name, kind: 'remote', hostname: '127.0.0.1', port, username: 'root',
    sshKeyPath: key, modelsDirectory: '~/models' });
  app = await startApp({
    settings: {
      servers: [server(UP, 'Reachable', Number(readState('ssh/port'))), server(DOWN, 'Refused', await freePort())],
      selectedServerId: UP,
      vllm: { image: 'vllm/vllm-openai:latest', gpus: '', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100 },
      mlx: { pythonPath: 'python3', port: 8080 },
    },
  });
});
after(async () => { if (app) await app.stop(); });

const page = () => app.page;
const idle = () => app.idle();

// The rows of the overview: name, then the text of each column.
const rows = () => app.evaluate(() => [...document.querySelectorAll('#main [role="option"]')].map((r) =>
  [...r.querySelectorAll('.srv-cols > div')].map((c, i) => (i === 0 ? c.querySelector('.name').textContent : c.textContent))));
const cellClass = (row, column) => app.evaluate((r, c) =>
  document.querySelectorAll('#main [role="option"]')[r].querySelectorAll('.srv-cols > div')[c].className, row, column);

test('the overview checks every server at once and shows each one\'s state', async () => {
  await idle();  // the selected server's own check at start
  await page().click('#nav button[data-view="servers"]');
  const initial = await rows();
  assert.deepEqual(initial.map((r) => r[0]), ['Reachable', 'Refused']);
  assert.equal(initial[1][6], 'never', 'the refused server was never checked');
  assert.equal(initial[0][4], '—', 'no running model known: no tokens per second');

  await page().click('#main [data-act="check-servers"]');
  assert.equal(await app.evaluate(() => document.querySelector('#main [data-act="check-servers"]').disabled), true,
    'held while the checks run');
  await page().waitForFunction(() => state.busy.size === 0 &&
    !document.querySelector('#main [data-act="check-servers"]').disabled);
  const [up, down] = await rows();
  assert.equal(await cellClass(0, 1), 'ok');
  assert.match(up[1], /Connect/i);
  assert.equal(await cellClass(1, 1), 'err');
  assert.match(down[1], /refused/i);
  assert.equal(await cellClass(1, 2), 'err', 'no Docker answer from a refused server');
  assert.notEqual(up[6], 'never');
  assert.notEqual(down[6], 'never');
  assert.match(up[5], /^GPU 0: \d+\.\d \/ \d+\.\d GiB/, 'memory per GPU from the stand-in nvidia-smi');
  assert.ok(down[5].length > 0, 'the refused server says why it has no GPU figures');
});

test('a row opens its server, by click or by keys', async () => {
  await page().click('#main [data-open-server="' + DOWN + '"]');
  await page().waitForFunction(() => state.view === 'dashboard');
  assert.equal(await app.evaluate(() => [state.settings.selectedServerId, document.querySelector('#main h1').textContent]).then((x) => x.join()),
    DOWN + ',Refused');

  await page().click('#nav button[data-view="servers"]');
  // Tab reaches the list at the selected row; arrows move; Enter opens.
  await page().focus('#main [data-open-server="' + DOWN + '"]');
  await page().keyboard.press('ArrowUp');
  assert.equal(await app.evaluate(() => document.activeElement.getAttribute('data-open-server')), UP);
  await page().keyboard.press('Enter');
  await page().waitForFunction((id) => state.view === 'dashboard' && state.settings.selectedServerId === id, {}, UP);
  assert.equal(await app.evaluate(() => document.querySelector('#main h1').textContent), 'Reachable');
});

test('the notifications list keeps an error after its toast is gone', async () => {
  // An error about the refused server, shown as the page shows every error.
  await app.evaluate((id) => toast('Failed to start container: Cannot connect to the Docker daemon.', true, id), DOWN);
  await page().waitForFunction(() => document.getElementById('toast').classList.contains('err'));
  assert.equal(await app.evaluate(() => document.querySelector('#nav [data-view="notifications"] .badge').textContent), '1');
  // The toast leaves on its own after a few seconds.
  await page().waitForFunction(() => document.getElementById('toast').classList.contains('hidden'), { timeout: 30000 });

  await page().click('#nav button[data-view="notifications"]');
  const notes = await app.evaluate(() => [...document.querySelectorAll('#main .note-row')].map((r) => ({
    error: r.classList.contains('err'), text: r.querySelector('.name').textContent,
    server: r.querySelector('.meta').textContent, time: r.querySelector('.time').textContent,
  })));
  assert.equal(notes[0].error, true);
  assert.equal(notes[0].text, 'Error: Failed to start container: Cannot connect to the Docker daemon.');
  assert.equal(notes[0].server, 'Refused');
  assert.match(notes[0].time, /\d\d.\d\d.\d\d/);
  assert.equal(await app.evaluate(() => document.querySelector('#nav [data-view="notifications"] .badge')), null,
    'opening the list clears the count');

  // The list keeps the last 50 messages, newest first.
  await app.evaluate(() => { for (let i = 0; i < 60; i++) toast('note ' + i, false); });
  const kept = await app.evaluate(() => [...document.querySelectorAll('#main .note-row .name')].map((n) => n.textContent));
  assert.equal(kept.length, 50);
  assert.equal(kept[0], 'note 59');
  assert.equal(kept[49], 'note 10');
});
