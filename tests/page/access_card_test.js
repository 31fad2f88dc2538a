// The access card of a model folder through the real application: a remote
// server (the SSH test host with the Docker test host), the real keychain
// (gnome-keyring on the test run's session bus) and the real clipboard of the
// X server. The card shows the access, the address and a masked key; Copy key
// puts the key on the clipboard from the native side while the page never
// holds it; the snippets read the key from the environment.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { keyedModelApp } = require('./harness');

let box;
let app;

before(async () => {
  box = await keyedModelApp('access');
  app = box.app;
});

after(async () => {
  if (box) await box.close();
});

const page = () => app.page;

test('the card shows a remote model\'s key access, copies the key natively and never shows it', async () => {
  await box.openCard();
  assert.equal(await page().$eval('#l-access', (el) => el.value), 'key', 'a remote server defaults to a key');
  await page().waitForSelector('#planAccess', { timeout: 60000 });
  assert.equal(await app.text('#planAccess'), 'Access: API key');

  await page().click('[data-act="start-model"]');
  await page().waitForSelector('#accessEndpoint', { timeout: 120000 });
  await app.idle();
  const key = box.keychainKey();
  assert.match(key, /^[A-Za-z0-9_-]{43}$/);
  assert.match(await app.text('#keyKept'), /keychain/);
  assert.equal(await app.text('#accessKey'), '••••••••••••••••');
  const curl = await app.text('[data-snippet="curl"]');
  assert.match(curl, /Authorization: Bearer \$LUMIVEX_API_KEY/);
  assert.match(await app.text('[data-snippet="python"]'), /os\.environ\["LUMIVEX_API_KEY"\]/);

  await page().click('[data-act="copy-key"]');
  await app.waitToast(/is on the clipboard/);
  const html = await app.evaluate(() => document.documentElement.outerHTML + JSON.stringify(state.access));
  assert.ok(!html.includes(key), 'the page holds the key');

  // What the clipboard holds, pasted with real keys into a field of the page.
  await page().click('#l-args');
  await page().keyboard.down('Control');
  await page().keyboard.press('KeyA');
  await page().keyboard.press('KeyV');
  await page().keyboard.up('Control');
  assert.equal(await page().$eval('#l-args', (el) => el.value), key);
});
