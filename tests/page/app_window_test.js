// The window behaves as an application, not a browser: the context menu holds
// only editing entries where there is text to edit or copy, and quitting
// while a change to a server runs asks first.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { silentSshd, startApp, waitExit, sleep } = require('./harness');

const HELD = '88888888-8888-4888-8888-888888888888';

const settingsFor = (port) => ({
  servers: [{ id: HELD, name: 'Held', kind: 'remote', hostname: '127.0.0.1', port, username: 'nobody',
    sshKeyPath: '', modelsDirectory: '~/models' }],
  // No selection: the window checks a selected server on opening, and these
  // tests count the connections of their own calls.
  selectedServerId: null,
  vllm: { image: 'vllm/vllm-openai:latest', gpus: '', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100 },
  mlx: { pythonPath: 'python3', port: 8080 },
});

// The application's shown top-level windows other than the main window.
function otherWindows(app, main) {
  return app.x11('xwininfo', ['-root', '-children']).split('\n')
    .map((l) => l.match(/^\s*(0x[0-9a-f]+) .*\("lumivex" "Lumivex"\)/)).filter(Boolean).map((m) => m[1])
    .filter((id) => id !== main && /IsViewable/.test(app.x11('xwininfo', ['-id', id])));
}

// Waits up to `ms` for another shown window; its id, or null.
async function popup(app, main, ms = 5000) {
  for (let waited = 0; waited < ms; waited += 100) {
    const [id] = otherWindows(app, main);
    if (id) return id;
    await sleep(100);
  }
  return null;
}

// Waits until no other window shows.
async function popupGone(app, main) {
  for (let i = 0; i < 50 && otherWindows(app, main).length; i++) await sleep(100);
  assert.deepEqual(otherWindows(app, main), []);
}

// Clicks the middle of the element `selector` with the X mouse: `button` 1
// (left, `repeat` times) or 3 (right).
async function xclick(app, main, selector, button, repeat = 1) {
  const r = await app.evaluate((s) => {
    const b = document.querySelector(s).getBoundingClientRect();
    return { x: Math.round(b.left + Math.min(b.width / 2, 40)), y: Math.round(b.top + b.height / 2) };
  }, selector);
  app.x11('xdotool', ['mousemove', '--window', main, String(r.x), String(r.y)]);
  app.x11('xdotool', ['click', '--repeat', String(repeat), '--delay', '80', String(button)]);
}

// Presses `keys` in the open menu, one after the other.
function keys(app, ...names) {
  for (const k of names) app.x11('xdotool', ['key', '--delay', '60', k]);
}

test('the context menu offers only editing entries, and only where text is editable or selected', async () => {
  const app = await startApp();
  try {
    const main = app.windowId();
    app.x11('xdotool', ['windowfocus', '--sync', main]);
    // Nothing to edit or copy: no menu (a browser would offer Back, Reload, View source).
    await xclick(app, main, '#main h1', 3);
    assert.equal(await popup(app, main, 2000), null);

    const field = '#vllmForm [name="image"]';
    const value = () => app.evaluate((s) => document.querySelector(s).value, field);
    await app.page.click('#nav button[data-view="settings"]');
    const image = await value();
    // A field with its text selected: the first entry cuts.
    await xclick(app, main, field, 1, 3);
    await xclick(app, main, field, 3);
    assert.ok(await popup(app, main), 'a menu opens on the field');
    keys(app, 'Down', 'Return');
    await popupGone(app, main);
    assert.equal(await value(), '', 'Cut emptied the field');
    // In the empty field only Paste and Select All can act: the first pastes.
    await xclick(app, main, field, 3);
    assert.ok(await popup(app, main));
    keys(app, 'Down', 'Return');
    await popupGone(app, main);
    assert.equal(await value(), image, 'Paste brought the text back');
    // The last entry selects all (a browser's menu ends with Inspect or View source).
    await xclick(app, main, field, 3);
    assert.ok(await popup(app, main));
    keys(app, 'Up', 'Return');
    await popupGone(app, main);
    assert.deepEqual(await app.evaluate((s) => {
      const el = document.querySelector(s);
      return [el.selectionStart, el.selectionEnd];
    }, field), [0, image.length]);

    // Selected text that cannot be edited: the first entry copies it.
    const note = await app.evaluate(() => document.getElementById('platformNote').textContent);
    await app.evaluate(() => window.getSelection().selectAllChildren(document.getElementById('platformNote')));
    assert.equal(await app.evaluate(() => String(window.getSelection()).trim()), note);
    await xclick(app, main, '#platformNote', 3);
    assert.ok(await popup(app, main), 'a menu opens on selected text');
    keys(app, 'Down', 'Return');
    await popupGone(app, main);
    await app.page.click('#vllmForm [name="gpus"]', { clickCount: 3 });
    await app.page.keyboard.down('Control');
    await app.page.keyboard.press('KeyV');
    await app.page.keyboard.up('Control');
    assert.equal((await app.evaluate(() => document.querySelector('#vllmForm [name="gpus"]').value)).trim(), note);
  } finally {
    await app.stop();
  }
});

// Presses the Quit shortcut in the main window.
function pressQuit(app, main) {
  app.x11('xdotool', ['windowfocus', '--sync', main]);
  app.x11('xdotool', ['key', 'ctrl+q']);
}

// Sends start_model through the bridge without waiting for its answer.
const startModel = (app) => app.evaluate((id) => {
  window.__started = 'running';
  window.lumivex.invoke('start_model', { serverId: id, model: 'm' })
    .then(() => { window.__started = 'answered'; }, () => { window.__started = 'answered'; });
}, HELD);

test('quitting while a model start runs asks first; Cancel keeps the application', async () => {
  const sshd = await silentSshd();
  const app = await startApp({ settings: settingsFor(sshd.port) });
  try {
    const main = app.windowId();
    await startModel(app);
    for (let i = 0; i < 600 && sshd.held() < 1; i++) await sleep(100);
    assert.equal(sshd.held(), 1, 'the start reached the server');

    pressQuit(app, main);
    const box = await popup(app, main);
    assert.ok(box, 'a question opens');
    app.x11('xdotool', ['windowfocus', '--sync', box]);
    keys(app, 'Escape');
    await popupGone(app, main);
    await sleep(500);
    assert.equal(app.child.exitCode, null, 'Cancel keeps the application');
    assert.equal(await app.evaluate(() => window.__started), 'running');

    pressQuit(app, main);
    const again = await popup(app, main);
    assert.ok(again, 'the question opens again');
    app.x11('xdotool', ['windowfocus', '--sync', again]);
    keys(app, 'alt+q');
    assert.deepEqual(await waitExit(app.child, 30000), { code: 0, signal: null }, 'Quit ends it');
  } finally {
    await app.stop();
    sshd.close();
  }
});

test('quitting with no change running, or after it answered, asks nothing', async () => {
  const sshd = await silentSshd();
  const app = await startApp({ settings: settingsFor(sshd.port) });
  try {
    const main = app.windowId();
    await startModel(app);
    for (let i = 0; i < 600 && sshd.held() < 1; i++) await sleep(100);
    sshd.release();
    await app.page.waitForFunction(() => window.__started === 'answered');
    // Other calls do not count as changes.
    await app.evaluate((id) => { window.lumivex.invoke('test_connection', { serverId: id }).catch(() => {}); }, HELD);
    pressQuit(app, main);
    assert.deepEqual(await waitExit(app.child, 30000), { code: 0, signal: null });
  } finally {
    await app.stop();
    sshd.close();
  }
});
