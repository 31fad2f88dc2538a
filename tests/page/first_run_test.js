// A first start through the real application: the Dashboard's guidance and
// its two actions, a server added through the form being selected and
// checked against the SSH test host, checks that run on their own when a
// server is selected (once within minutes), and Check All held while it runs.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { STATE_DIR, startApp, readState } = require('./harness');


let app;
let sshPort;
let keyPath;

before(async () => {
  sshPort = Number(readState('ssh/port'));
  keyPath = path.join(STATE_DIR, 'ssh/id_ed25519');
  // No settings file: the first start's defaults, this computer alone.
  app = await startApp();
  // Records every command the page sends with its server, still through the
  // real bridge. A test may hold the answers of one command until it lets go.
  await app.evaluate(() => {
    const real = invoke;
    window.__calls = [];
    window.__held = null;
    window.__release = [];
    invoke = (command, args) => {
      window.__calls.push([command, args && args.serverId]);
      const answer = real(command, args);
      if (command !== window.__held) return answer;
      return new Promise((resolve) => window.__release.push(resolve)).then(() => answer);
    };
  });
});
after(async () => { if (app) await app.stop(); });

const page = () => app.page;
const idle = () => app.idle();
const calls = (command, id) => app.evaluate((c, i) => window.__calls.filter(([name, server]) =>
  name === c && (i === undefined || server === i)).length, command, id);
const guide = () => app.evaluate(() => {
  const el = document.querySelector('#main .guide');
  return el ? { text: el.querySelector('p').textContent, buttons: [...el.querySelectorAll('button')].map((b) => b.textContent) } : null;
});
const checkAllButton = () => app.evaluate(() => {
  const b = document.querySelector('#main [data-act="diag-all"]');
  return { disabled: b.disabled, primary: b.classList.contains('primary'), spinner: !!b.querySelector('.spinner'),
    caption: b.innerText.trim() };
});
const cardValue = (title) => app.evaluate((t) => {
  const card = [...document.querySelectorAll('#main .card')].find((c) => c.querySelector('.title').textContent === t);
  return { value: card.querySelector('.value').textContent, ok: card.classList.contains('ok'), err: card.classList.contains('err') };
}, title);

async function clickButton(caption) {
  for (const h of await page().$$('#main button, #modalActions button')) {
    if ((await h.evaluate((b) => b.textContent)) === caption) return h.click();
  }
  throw new Error('no button ' + caption);
}

test('a first start says what to do, checks nothing on its own, and "Check this computer" checks it', async () => {
  const local = await app.evaluate(() => state.settings.servers[0].id);
  assert.deepEqual(await guide(), {
    text: 'Nothing is checked yet: add the GPU server you reach over SSH, or check this computer if it serves the models itself.',
    buttons: ['Add a remote server', 'Check this computer'],
  });
  assert.deepEqual(await app.evaluate(() => [Object.keys(state.lastCheck).length, state.busy.size]), [0, 0]);
  assert.deepEqual(await checkAllButton(), { disabled: false, primary: true, spinner: false, caption: 'Check All' });

  // Check All is held while its checks run: the button is disabled with a
  // spinner beside its name, and a second click sends nothing.
  await app.evaluate(() => { window.__held = 'test_connection'; });
  await clickButton('Check this computer');
  await page().waitForFunction(() => window.__release.length === 1);
  assert.deepEqual(await checkAllButton(), { disabled: true, primary: true, spinner: true, caption: 'Check All' });
  assert.equal(await guide(), null, 'the guidance goes once a check runs');
  await page().click('#main [data-act="diag-all"]');
  await app.evaluate(() => document.querySelector('#main [data-act="diag-all"]').click());
  assert.equal(await calls('test_connection', local), 1);
  await app.evaluate(() => { window.__held = null; window.__release.forEach((go) => go()); });
  await idle();
  assert.deepEqual(await checkAllButton(), { disabled: false, primary: true, spinner: false, caption: 'Check All' });
  assert.equal((await cardValue('Connection')).ok, true);
  for (const command of ['test_connection', 'check_docker', 'check_model', 'check_gpu']) {
    assert.equal(await calls(command, local), 1, command);
  }
});

test('"Add a remote server" opens the form; the server added is selected and checked at once', async () => {
  // Back to a first start's state: nothing checked.
  await app.evaluate(() => {
    for (const cache of [state.dash, state.gpu, state.lastCheck]) for (const k of Object.keys(cache)) delete cache[k];
    render();
  });
  assert.notEqual(await guide(), null);
  await clickButton('Add a remote server');
  await page().waitForFunction(() => !document.getElementById('modal').classList.contains('hidden'));
  assert.equal(await app.evaluate(() => document.getElementById('modalTitle').textContent), 'Add Server');
  assert.equal(await app.evaluate(() => document.activeElement.name), 'name', 'focus starts in the first field');
  await page().keyboard.type('Test box');
  for (const [name, value] of [['hostname', '127.0.0.1'], ['port', String(sshPort)], ['username', 'root'],
    ['sshKeyPath', keyPath]]) {
    await page().$eval(`#modalBody [name="${name}"]`, (el) => { el.value = ''; });
    await page().type(`#modalBody [name="${name}"]`, value);
  }
  await page().keyboard.press('Enter');  // Enter in a field saves
  await page().waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
  const added = await app.evaluate(() => state.settings.servers.find((s) => s.name === 'Test box').id);
  assert.equal(await app.evaluate(() => state.settings.selectedServerId), added);
  assert.equal(await app.evaluate(() => document.querySelector('#main h1').textContent), 'Test box');
  await page().waitForFunction((id) => state.dash[id] && state.dash[id].connection && state.busy.size === 0, {}, added);
  assert.equal(await calls('test_connection', added), 1);
  assert.deepEqual(await cardValue('Connection'), { value: (await cardValue('Connection')).value, ok: true, err: false });
  assert.equal(await guide(), null, 'two servers: no first-run guidance');
});

test('selecting a server checks it once; selecting it again within minutes does not', async () => {
  const [local, added] = await app.evaluate(() => state.settings.servers.map((s) => s.id));
  const pick = async (id) => {
    await page().select('#serverSelect', id);
    await page().waitForFunction((want) => state.settings.selectedServerId === want, {}, id);
    await idle();
  };
  const count = (id) => calls('test_connection', id);
  // This computer's results were cleared above: picking it checks it.
  const before = await count(local);
  await pick(local);
  await page().waitForFunction((id, n) => window.__calls.filter(([c, s]) => c === 'test_connection' && s === id).length === n,
    {}, local, before + 1);
  await idle();
  // The server added was checked a moment ago, this computer just now: no new checks.
  await pick(added);
  await pick(local);
  await pick(added);
  assert.deepEqual([await count(local), await count(added)], [before + 1, 1]);

  // A check older than a few minutes runs again when the server is picked.
  await app.evaluate((id) => { state.lastCheck[id] -= 10 * 60 * 1000; }, local);
  await pick(local);
  await page().waitForFunction((id, n) => window.__calls.filter(([c, s]) => c === 'test_connection' && s === id).length === n,
    {}, local, before + 2);
  await idle();
  assert.equal(await calls('check_gpu', local), before + 2);
});
