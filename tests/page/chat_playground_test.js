// The chat panel of a ready model through the real application: a remote
// server (the SSH test host with the Docker test host, the stand-in vLLM
// image), the model's key from the real keychain (gnome-keyring on the test
// run's session bus), and real keys typed into the page: Enter sends,
// Shift+Enter makes a new line, the answer streams in while it is generated,
// Escape stops it, and the server's refusal shows as such. The page never
// holds the key.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { keyedModelApp, chatPanel } = require('./harness');

let box;
let app;
let chat;

before(async () => {
  // Prompts of 60 words and more are refused; 20 tokens a second.
  box = await keyedModelApp('chat', { extraArgs: '--max-model-len 60 --stand-in-tokens-per-second 20' });
  app = box.app;
  chat = chatPanel(app);
});

after(async () => {
  if (box) await box.close();
});

const page = () => app.page;

test('a ready model answers as it generates; Escape stops it; refusals show as such', async () => {
  await box.openCard();
  await page().click('[data-act="start-model"]');
  await page().waitForSelector('#playground #chatInput', { timeout: 120000 });

  // Shift+Enter is a new line and sends nothing.
  await page().click('#chatInput');
  await page().type('#chatInput', 'alpha');
  await page().keyboard.down('Shift');
  await page().keyboard.press('Enter');
  await page().keyboard.up('Shift');
  await page().type('#chatInput', 'beta');
  assert.equal(await page().$eval('#chatInput', (el) => el.value), 'alpha\nbeta');
  assert.equal(await page().$$eval('#chatLog .chat-message', (els) => els.length), 0);

  // Enter sends; a short answer streams in and ends with its figures.
  await chat.setField('#chatMaxTokens', '3');
  await page().click('#chatInput');
  await page().keyboard.press('Enter');
  await page().waitForSelector('#chatStats [data-stat="completion"]', { timeout: 30000 });
  assert.equal(await chat.answerText(), 'alpha beta alpha');
  assert.equal(await app.text('#chatStats [data-stat="completion"]'), '3');
  assert.equal(await app.text('#chatStats [data-stat="prompt"]'), '2');
  assert.match(await app.text('#chatStats'), /first token \d+ ms/);
  assert.match(await app.text('#chatStats'), /tokens\/s/);
  assert.equal(await page().$eval('#chatInput', (el) => el.value), '', 'the box empties once sent');

  // Copy as curl: the command on the clipboard (pasted with real keys into
  // the system prompt's box) reads the key from the variable the access
  // card's snippets name, and never holds the key.
  const { told, pasted } = await chat.copyCurl();
  const variable = await app.text('#accessCard .note code');
  assert.equal(variable, 'LUMIVEX_API_KEY');
  assert.ok(told.includes('$' + variable), told);
  assert.ok(pasted.startsWith('curl -N '), pasted);
  assert.ok(pasted.includes(`Authorization: Bearer $${variable}`), pasted);
  assert.ok(!pasted.includes(box.keychainKey()), 'the command holds the key');

  // A long answer: pieces arrive one by one while Stop shows; Escape stops it.
  const { comingWhenShown, words } = await chat.stopMidAnswer('one two three four five six', 30);
  assert.ok(comingWhenShown, 'the answer is still coming while its first words show');
  assert.match(await app.text('#chatStats'), /stopped/);
  assert.ok(words >= 3 && words < 30, `stopped after ${words} of 30 words`);

  // A prompt past the model's context: vLLM's 400 and its message; the
  // question stays in the box.
  const long = Array.from({ length: 65 }, (_, i) => `w${i}`).join(' ');
  await page().click('#chatInput');
  await page().type('#chatInput', long);
  await page().keyboard.press('Enter');
  await page().waitForSelector('#chatProblem[data-status="400"]', { timeout: 20000 });
  assert.match(await app.text('#chatProblem'), /maximum context length is 60 tokens/);
  assert.equal(await page().$eval('#chatInput', (el) => el.value), long);

  // The key never reached the page.
  const key = box.keychainKey();
  assert.match(key, /^[A-Za-z0-9_-]{43}$/);
  const html = await app.evaluate(() => document.documentElement.outerHTML + JSON.stringify(state.playground));
  assert.ok(!html.includes(key), 'the page holds the key');
});
