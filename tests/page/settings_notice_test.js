// A settings file that could not be read at start: the page says so, naming
// the file, the reader's message and the backup, until the person dismisses
// the notice; the file's bytes survive as servers.json.bak.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startApp } = require('./harness');

const BROKEN = '{"servers": [ {"id": "hand-edited <b>" ';

let app;
before(async () => { app = await startApp({ settings: BROKEN }); });
after(async () => { if (app) await app.stop(); });

const page = () => app.page;
const notice = () => app.evaluate(() => {
  const el = document.getElementById('settingsNotice');
  return el ? el.textContent : null;
});

test('the notice names the file, the reason and the backup, and stays until dismissed', async () => {
  const text = await notice();
  const backup = path.join(app.configDir, 'servers.json.bak');
  assert.ok(text, 'the notice shows at start');
  assert.ok(text.includes(`The settings file ${app.settingsFile} could not be read: not valid JSON: `), text);
  assert.ok(text.includes(`kept as ${backup} when settings are next saved`), text);
  assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), BROKEN, 'the file is left as it is');

  // Every view shows it, and a background answer does not take it away.
  for (const view of ['models', 'containers', 'gpu', 'logs', 'settings', 'dashboard']) {
    await page().click(`#nav button[data-view="${view}"]`);
    assert.equal(await notice(), text, view);
  }
  await page().click('[data-act="diag-all"]');
  await page().waitForFunction(() => state.busy.size === 0 && state.dash[sid()]?.connection);
  assert.equal(await notice(), text);

  // The next save keeps the file as the backup; the notice stays until dismissed.
  await page().click('#nav button[data-view="settings"]');
  await page().click('#vllmForm button[type="submit"]');
  await page().waitForFunction(() => document.getElementById('toast').textContent === 'Settings saved');
  assert.equal(fs.readFileSync(backup, 'utf8'), BROKEN);
  assert.equal(await notice(), text);

  await page().click('[data-act="dismiss-settings-notice"]');
  assert.equal(await notice(), null);
  await page().click('#nav button[data-view="dashboard"]');
  assert.equal(await notice(), null, 'a dismissed notice does not come back');
  assert.equal(await app.evaluate(() => document.querySelectorAll('#main b').length), 0, 'the reason is text');
});
