// The chat panel on a model served by the local MLX server (the test build
// that serves this computer's models with MLX, and the MLX stand-in, which
// streams as mlx_lm.server does: HTTP/1.0 to the close, keepalive comments,
// a usage chunk). Real keys: Enter sends, the answer streams in with its
// counts, Escape stops a long one, and Copy as curl names the MLX server's
// address and no key.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { APP_LOCAL_MLX, startApp, freePort, tempDir, chatPanel } = require('./harness');

const STANDIN = path.resolve(__dirname, '../standins/mlx_server.py');
const LOCAL = '55555555-5555-4555-8555-555555555555';
const MODEL = 'tiny-chat';

let app;
let chat;
let work;
let port;

before(async () => {
  work = tempDir('lumivex-mlx-chat-');
  fs.mkdirSync(path.join(work, 'models', MODEL), { recursive: true });
  port = await freePort();
  app = await startApp({
    app: APP_LOCAL_MLX,
    settings: {
      servers: [{ id: LOCAL, name: 'This Computer', kind: 'local', hostname: '', port: 22, username: '',
        sshKeyPath: '', modelsDirectory: path.join(work, 'models') }],
      selectedServerId: LOCAL,
      vllm: { image: 'vllm/vllm-openai:latest', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100, gpus: '' },
      mlx: { pythonPath: STANDIN, port },
    },
  });
  chat = chatPanel(app);
});

after(async () => {
  if (app) await app.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const page = () => app.page;

test('a model the MLX server serves answers in the chat panel as it generates', async () => {
  await page().click('[data-goto="models"]');
  await page().waitForSelector(`[data-model="${MODEL}"]`, { timeout: 60000 });
  await page().click(`[data-model="${MODEL}"]`);
  assert.equal(await page().$('#playground'), null, 'no panel before the model is served');
  await page().click('[data-act="start-model"]');
  await page().waitForSelector('#playground #chatInput', { timeout: 60000 });

  await chat.ask('alpha beta', 3);
  await page().waitForSelector('#chatStats [data-stat="completion"]', { timeout: 30000 });
  assert.equal(await chat.answerText(), 'alpha beta alpha');
  assert.equal(await app.text('#chatStats [data-stat="completion"]'), '3');
  assert.equal(await app.text('#chatStats [data-stat="prompt"]'), '2');
  assert.match(await app.text('#chatStats'), /first token \d+ ms/);
  assert.match(await app.text('#chatStats'), /finished: length/);
  assert.equal(await page().$('#chatProblem'), null);

  // A long answer: its first words show while it is coming; Escape stops it.
  const { comingWhenShown, words } = await chat.stopMidAnswer('one two three', 200);
  assert.ok(comingWhenShown, 'the answer is still coming while its first words show');
  assert.match(await app.text('#chatStats'), /stopped/);
  assert.ok(words >= 3 && words < 200, `stopped after ${words} of 200 words`);

  // Copy as curl: the MLX server's address, and no key to read.
  const { told, pasted } = await chat.copyCurl();
  assert.doesNotMatch(told, /reads the key/);
  assert.match(pasted, new RegExp(`^curl -N 'http://[^']*:${port}/v1/chat/completions'`));
  assert.doesNotMatch(pasted, /Authorization/);
});
