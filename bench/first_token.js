// How soon a streamed chat answer's tokens are in the page: for each "chat"
// event, the time from its arrival at the native side (the event's `at`,
// read from the system clock when the bytes came off the socket) to its text
// being in the chat panel's DOM, for the first token of an answer and for
// the later ones. The model is the stand-in vLLM image on the Docker test
// host, served on this computer; the answers are typed into the panel and
// sent with Enter, as a person does. The floor is the bridge's own round
// trip: a `platform_info` call from the page and its answer.
//
// Both ends read the same clock: `at` is the native side's system clock in
// ms since the epoch; the page reads its monotonic clock
// (performance.timeOrigin + performance.now(), sub-millisecond) moved onto
// the system clock by its measured offset to Date.now() (whole ms, so half
// a ms is added to its truncation).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { QUICK, sleep, log, uuid } = require('./common');

const ANSWERS = QUICK ? 6 : 20;
const TOKENS = 20;           // tokens a short answer streams
const LONG_TOKENS = QUICK ? 2000 : 4000;  // the tokens of one long answer, after the short ones
const TOKENS_PER_SECOND = 100;
const ROUND_TRIPS = QUICK ? 50 : 200;

// The page's recorder: its clock on the system clock's scale, and each
// event's delay once the panel's own listener (registered first, when its
// module loaded) has written it into the DOM.
function installRecorder() {
  const samples = [];
  for (let i = 0; i < 400; ++i) {
    const mono = performance.timeOrigin + performance.now();
    samples.push(Date.now() + 0.5 - mono);
  }
  samples.sort((a, b) => a - b);
  const offset = samples[samples.length >> 1];
  const now = () => performance.timeOrigin + performance.now() + offset;
  window.__firstToken = { offset, events: [] };
  window.lumivex.on('chat', (event) => {
    const shownAt = now();
    const texts = document.querySelectorAll('#chatLog .chat-message.assistant .chat-text');
    const last = texts.length ? texts[texts.length - 1].textContent : '';
    window.__firstToken.events.push({ streamId: event.streamId, at: event.at, shownAt,
      inDom: typeof event.content === 'string' && event.content !== '' && last.endsWith(event.content) });
  });
  window.__roundTrips = async (n) => {
    const out = [];
    for (let i = 0; i < n; ++i) {
      const t = performance.now();
      await window.lumivex.invoke('platform_info', {});
      out.push(performance.now() - t);
    }
    return out;
  };
}

async function measureFirstToken(ctx, stateDir) {
  const dockerHost = fs.readFileSync(path.join(stateDir, 'docker_host'), 'utf8').trim();
  const image = fs.readFileSync(path.join(stateDir, 'docker_image'), 'utf8').trim();
  const models = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivex-bench-chat-'));
  const folder = 'bench-chat-' + process.pid;
  fs.mkdirSync(path.join(models, folder));
  const id = uuid(300);
  const start = 20000 + Math.floor(Math.random() * 40000);
  const settings = {
    servers: [{ id, name: 'bench-chat', kind: 'local', hostname: '', port: 22, username: '', sshKeyPath: '',
      modelsDirectory: models }],
    selectedServerId: id,
    vllm: { image, extraArgs: `--stand-in-tokens-per-second ${TOKENS_PER_SECOND}`, portRangeStart: start,
      portRangeEnd: start + 40, gpus: '' },
    mlx: { pythonPath: 'python3', port: 8080 },
  };
  const app = await ctx.harness.startApp({ settings, env: { DOCKER_HOST: dockerHost } });
  let started = false;
  try {
    await app.evaluate(installRecorder);
    const page = app.page;
    await page.click('#nav button[data-view="models"]');
    await page.waitForSelector(`[data-model="${folder}"]`, { timeout: 60000 });
    await page.click(`[data-model="${folder}"]`);
    await page.click('[data-act="start-model"]');
    started = true;
    await page.waitForSelector('#playground #chatInput', { timeout: 120000 });
    await page.click('#chatMaxTokens', { clickCount: 3 });
    await page.type('#chatMaxTokens', String(TOKENS));

    const out = { first: [], later: [], longEnd: [], floor: [], missed: 0 };
    for (let i = 0; i <= ANSWERS; ++i) {
      const long = i === ANSWERS;
      // Each answer starts a new conversation, so the prompt stays short.
      if (i > 0) await page.click('[data-act="chat-clear"]');
      if (long) {
        await page.click('#chatMaxTokens', { clickCount: 3 });
        await page.type('#chatMaxTokens', String(LONG_TOKENS));
      }
      await page.click('#chatInput');
      await page.type('#chatInput', `one two three ${i}`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('#chatStats [data-stat="completion"]',
        { timeout: 60000 + (long ? (LONG_TOKENS * 1000) / TOKENS_PER_SECOND : 0) });
      // The floor beside each short answer, so that both see the same load.
      if (!long) out.floor.push(...await app.evaluate((n) => window.__roundTrips(n), Math.ceil(ROUND_TRIPS / ANSWERS)));
    }
    const recorded = await app.evaluate(() => window.__firstToken);
    const streams = [];
    for (const e of recorded.events) {
      if (!e.inDom) out.missed += 1;
      if (!streams.includes(e.streamId)) {
        streams.push(e.streamId);
        if (streams.length <= ANSWERS) out.first.push(e.shownAt - e.at);
      } else if (streams.length <= ANSWERS) {
        out.later.push(e.shownAt - e.at);
      }
    }
    const long = recorded.events.filter((e) => e.streamId === streams[ANSWERS]);
    out.longEnd = long.slice(Math.floor((long.length * 3) / 4)).map((e) => e.shownAt - e.at);
    log(`first token: ${recorded.events.length} events in ${ANSWERS} answers, ${out.missed} not in the DOM when ` +
      `heard, page clock offset to the system clock ${recorded.offset.toFixed(2)} ms`);
    if (out.first.length !== ANSWERS) throw new Error(`${out.first.length} first tokens heard in ${ANSWERS} answers`);
    if (!out.longEnd.length) throw new Error('the long answer was not heard');
    if (out.missed) throw new Error(`${out.missed} events were heard before their text was in the DOM`);
    return out;
  } finally {
    if (started) await app.invoke('container_action', { serverId: id, name: folder, action: 'remove' }).catch(() => {});
    await app.stop();
    fs.rmSync(models, { recursive: true, force: true });
  }
}

module.exports = { measureFirstToken, TOKENS, LONG_TOKENS, TOKENS_PER_SECOND };
