// The real window: its title, size and minimum size as the X server sees them,
// and the page's alert and confirm as native message boxes.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startApp, sleep, APP } = require('./harness');

let app;
before(async () => { app = await startApp(); });
after(async () => { if (app) await app.stop(); });

test('the window is titled Lumivex, 1180 x 760, at least 900 x 600', () => {
  const id = app.windowId();
  const info = app.x11('xwininfo', ['-id', id]);
  assert.match(info, /Width: 1180\b/);
  assert.match(info, /Height: 760\b/);
  assert.match(app.x11('xprop', ['-id', id, 'WM_NAME']), /"Lumivex"/);
  assert.match(app.x11('xprop', ['-id', id, 'WM_NORMAL_HINTS']), /minimum size: 900 by 600/);
});

// Whether window `id` exists and is shown.
function viewable(id) {
  try {
    return /Map State: IsViewable/.test(app.x11('xwininfo', ['-id', id]));
  } catch (_) {
    return false;
  }
}

// The message box the page opened: a mapped application window besides the main one.
async function messageBox() {
  const main = app.windowId();
  for (let i = 0; i < 50; i++) {
    const box = app.windows().find((w) => w.id !== main && viewable(w.id));
    if (box) return box.id;
    await sleep(100);
  }
  throw new Error('no message box appeared');
}

// Answers the message box with `key` (Return takes the default button) and
// waits until it is gone.
async function answerBox(key) {
  const box = await messageBox();
  app.x11('xdotool', ['windowfocus', '--sync', box]);
  app.x11('xdotool', ['key', key]);
  for (let i = 0; i < 50 && viewable(box); i++) await sleep(100);
}

test('alert and confirm show native message boxes and return their answers', async () => {
  // The page's script waits while a box is open, so the calls start detached.
  await app.evaluate(() => {
    window.__answers = [];
    setTimeout(() => {
      window.alert('Heads up');
      window.__answers.push(window.confirm('Proceed?'));
      window.__answers.push(window.confirm('Really proceed?'));
    }, 0);
  });
  await answerBox('Return');   // alert: OK
  await answerBox('Escape');   // confirm: Cancel
  await answerBox('Return');   // confirm: OK, the default button
  await sleep(200);
  assert.deepEqual(await app.evaluate(() => window.__answers), [false, true]);
});

test('the file dialog answers the chosen existing file, or null when cancelled', async () => {
  const file = require('node:path').join(app.home, 'id_test key');
  require('node:fs').writeFileSync(file, 'key');
  const open = () => app.evaluate(() => {
    window.__picked = 'pending';
    window.lumivex.dialog.open({ title: 'Choose SSH Key' }).then((p) => { window.__picked = p; });
  });

  await open();
  const box = await messageBox();
  assert.equal(app.windows().find((w) => w.id === box).title, 'Choose SSH Key');
  app.x11('xdotool', ['windowfocus', '--sync', box]);
  app.x11('xdotool', ['key', 'Escape']);
  await app.page.waitForFunction(() => window.__picked !== 'pending', { timeout: 5000 });
  assert.equal(await app.evaluate(() => window.__picked), null);

  await open();
  const again = await messageBox();
  app.x11('xdotool', ['windowfocus', '--sync', again]);
  app.x11('xdotool', ['type', '--delay', '5', file]);
  app.x11('xdotool', ['key', 'Return']);
  await app.page.waitForFunction(() => window.__picked !== 'pending', { timeout: 5000 });
  assert.equal(await app.evaluate(() => window.__picked), file);
});

// The files main.js imports statically as the build made them (the page's
// modules bundled into a few files), directly or through other files, as
// paths below the page's origin ("js/chunks/chunk-X.js").
function staticImports() {
  const fs = require('node:fs');
  const path = require('node:path');
  const built = path.join(path.dirname(APP), 'page');
  const found = new Set();
  const todo = ['js/main.js'];
  while (todo.length) {
    const file = todo.pop();
    if (found.has(file)) continue;
    found.add(file);
    const text = fs.readFileSync(path.join(built, file), 'utf8');
    for (const m of text.matchAll(/^import\s+(?:[^'"]*?\s+from\s*)?['"]([^'"]+)['"]/gm)) {
      todo.push(path.posix.normalize(path.posix.join(path.posix.dirname(file), m[1])));
    }
  }
  return [...found];
}

test('the start document asks for every module of the page at once, and for no library', async () => {
  const preloaded = await app.evaluate(() => [...document.querySelectorAll('link[rel="modulepreload"]')]
    .map((l) => new URL(l.href).pathname.slice(1)));
  const missing = staticImports().filter((m) => !preloaded.includes(m));
  assert.deepEqual(missing, [], 'every module main.js needs is preloaded');
  assert.equal(preloaded[0], 'js/main.js');
  assert.deepEqual(preloaded.filter((m) => !m.startsWith('js/')), [], 'the chart library loads with the first chart');
});

test('the start document carries its image, and the start-up answers are handed over once', async () => {
  const page = await app.evaluate(async () => {
    const img = document.querySelector('.brand img');
    await img.decode();
    // Taken by the page at boot: asking again sends the command anew.
    const again = await window.lumivex.startupAnswer('get_settings');
    const fresh = await window.lumivex.invoke('get_settings');
    return { src: img.getAttribute('src').slice(0, 22), width: img.naturalWidth,
      same: JSON.stringify(again) === JSON.stringify(fresh), selected: again.selectedServerId };
  });
  assert.equal(page.src, 'data:image/png;base64,');
  assert.ok(page.width > 0, 'the image decodes');
  assert.ok(page.same);
  assert.equal(typeof page.selected, 'string');
});

test('the web engine keeps nothing on disk', async () => {
  const fs = require('node:fs');
  const path = require('node:path');
  await app.evaluate(() => { try { localStorage.setItem('probe', 'x'); } catch (_) { /* refused: nothing kept */ } });
  const kept = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (/QtWebEngine/i.test(entry.name)) kept.push(path.relative(app.home, file));
      else if (entry.isDirectory()) walk(file);
    }
  };
  walk(app.home);
  assert.deepEqual(kept, []);
});
