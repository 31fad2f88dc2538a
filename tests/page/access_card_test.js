// The access card of a model folder through the real application: a remote
// server (the SSH test host with the Docker test host), the real keychain
// (gnome-keyring on the test run's session bus) and the real clipboard of the
// X server. The card shows the access, the address and a masked key; Copy key
// puts the key on the clipboard from the native side while the page never
// holds it; the snippets read the key from the environment.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { STATE_DIR, startApp, tempDir, readState, modelServerSettings } = require('./harness');

const TAG = crypto.randomBytes(3).toString('hex');
const MODEL = `access-${TAG}`;
const SERVER_ID = crypto.randomUUID();
const BUS = readState('keyring/bus');

let app;
let modelsDir;

before(async () => {
  modelsDir = tempDir('lumivex-page-access-');
  fs.chmodSync(modelsDir, 0o755);
  fs.mkdirSync(path.join(modelsDir, MODEL));
  app = await startApp({
    settings: modelServerSettings({ id: SERVER_ID, name: 'GPU box', kind: 'remote', hostname: '127.0.0.1',
      port: Number(readState('ssh/port')), username: 'root', sshKeyPath: path.join(STATE_DIR, 'ssh/id_ed25519'),
      modelsDirectory: modelsDir }),
    env: { DBUS_SESSION_BUS_ADDRESS: BUS },
  });
});

after(async () => {
  if (app) {
    await app.invoke('container_action', { serverId: SERVER_ID, name: MODEL, action: 'remove' });
    await app.stop();
  }
  if (modelsDir) fs.rmSync(modelsDir, { recursive: true, force: true });
});

const page = () => app.page;

// The key as the keychain holds it (QtKeychain's Secret Service attributes;
// it keeps bytes as base64).
const keychainKey = () => Buffer.from(execFileSync('secret-tool',
  ['lookup', 'server', 'org.lumivex.desktop', 'user', `api-key/${SERVER_ID}/${MODEL}`],
  { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: BUS }, encoding: 'utf8' }).trim(), 'base64').toString();

test('the card shows a remote model\'s key access, copies the key natively and never shows it', async () => {
  await page().click('[data-goto="models"]');
  await page().waitForSelector(`[data-model="${MODEL}"]`, { timeout: 60000 });
  await page().click(`[data-model="${MODEL}"]`);
  await page().waitForSelector('#accessCard[data-access="key"]', { timeout: 60000 });
  assert.equal(await page().$eval('#l-access', (el) => el.value), 'key', 'a remote server defaults to a key');
  await page().waitForSelector('#planAccess', { timeout: 60000 });
  assert.equal(await app.text('#planAccess'), 'Access: API key');

  await page().click('[data-act="start-model"]');
  await page().waitForSelector('#accessEndpoint', { timeout: 120000 });
  await app.idle();
  const key = keychainKey();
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
