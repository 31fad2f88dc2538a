// The GPU view as a live monitor, through the real application on a local
// server whose nvidia-smi is the stand-in (recorded A100 pair), which counts
// its runs in a file: the cards show the recorded numbers, the chart gains
// points while the view is open, and polling stops when it closes or the
// window is minimized.
'use strict';

const { test, before, after } = require('node:test');
const { spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startApp, tempDir, sleep } = require('./harness');

const FIXTURES = path.resolve(__dirname, '../fixtures/gpu');
let app;
let bin;
let runsFile;

before(async () => {
  bin = tempDir('lumivex-gpu-bin-');
  runsFile = path.join(bin, 'runs');
  fs.writeFileSync(path.join(bin, 'nvidia-smi'),
    `#!/bin/sh\nexec '${FIXTURES}/nvidia-smi' '${FIXTURES}/a100-pair' "$@"\n`, { mode: 0o755 });
  const id = crypto.randomUUID();
  app = await startApp({
    settings: {
      servers: [{ id, name: 'This Computer', kind: 'local', hostname: '', port: 22, username: '', sshKeyPath: '',
        modelsDirectory: '~/models' }],
      selectedServerId: id,
      vllm: { image: 'vllm/vllm-openai:latest', gpus: '', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100 },
      mlx: { pythonPath: 'python3', port: 8080 },
    },
    env: { PATH: bin + ':' + process.env.PATH, LUMIVEX_GPU_RUNS: runsFile },
  });
});

after(async () => {
  if (app) await app.stop();
  if (bin) fs.rmSync(bin, { recursive: true, force: true });
});

const page = () => app.page;
// The stand-in's GPU queries so far.
const gpuRuns = () => (fs.existsSync(runsFile) ? fs.readFileSync(runsFile, 'utf8') : '')
  .split('\n').filter((l) => l.includes('--query-gpu=index,')).length;
const points = () => app.evaluate(() => Number(document.getElementById('gpuUtilChart')?.dataset.points || 0));

async function nav(view) {
  await page().click(`#nav button[data-view="${view}"]`);
}

const chartStyles = () => app.evaluate(() => document.querySelectorAll('link[href$="uPlot.min.css"]').length);

test('one card per GPU with the stand-in\'s numbers, the processes and the folded raw report', async () => {
  // The chart library comes with the first chart, not with the page.
  assert.equal(await chartStyles(), 0);
  await nav('gpu');
  await page().waitForFunction(() => document.querySelectorAll('#main .gpu-card').length === 2);
  const cards = await app.evaluate(() => [...document.querySelectorAll('#main .gpu-card')].map((c) => ({
    head: c.querySelector('.gpu-head').textContent,
    memory: c.querySelector('.bar-text').textContent,
    // The share of the bar the fill covers where it shows (it is moved
    // left and cut at the bar's left edge), in percent.
    fill: (() => {
      const bar = c.querySelector('.bar').getBoundingClientRect();
      const shown = c.querySelector('.bar .fill').getBoundingClientRect().right - bar.left;
      return (Math.round((shown / bar.width) * 1000) / 10).toFixed(1) + '%';
    })(),
    stats: [...c.querySelectorAll('.gpu-stats div')].map((d) => d.textContent),
  })));
  assert.deepEqual(cards, [
    { head: 'GPU 0NVIDIA A100-SXM4-80GB', memory: '1.0 / 80.0 GiB', fill: '1.2%',
      stats: ['Utilisation37 %', 'Temperature34 °C', 'Power64 / 400 W'] },
    { head: 'GPU 1NVIDIA A100-SXM4-80GB', memory: '2.9 / 80.0 GiB', fill: '3.7%',
      stats: ['Utilisation82 %', 'Temperature31 °C', 'Power62 / 400 W'] },
  ]);
  // The host process of the recording (the one that ran the stand-in), in no container.
  const firstRow = await app.evaluate(() => [...document.querySelectorAll('#main .gpu-processes tbody tr')[0].cells]
    .map((c) => c.textContent));
  assert.equal(firstRow[0], '0');
  assert.match(firstRow[1], /^\d+$/);
  assert.deepEqual(firstRow.slice(2), ['/usr/bin/python3', '998 MiB', 'none']);
  // The raw report arrives and stays folded across the polls' renders until opened.
  await page().waitForFunction(() => /NVIDIA-SMI 535/.test(document.querySelector('#gpuRaw pre').textContent));
  assert.equal(await app.evaluate(() => document.getElementById('gpuRaw').open), false);
  await page().click('#gpuRaw summary');
  const before = await points();
  await page().waitForFunction((n) => Number(document.getElementById('gpuUtilChart').dataset.points) > n, {}, before);
  assert.equal(await app.evaluate(() => document.getElementById('gpuRaw').open), true);
});

test('the chart gains points while the view is open; polling stops when it closes', async () => {
  await nav('gpu');
  const first = await points();
  await page().waitForFunction((n) => Number(document.getElementById('gpuUtilChart').dataset.points) >= n + 2,
    { timeout: 60000 }, first);
  // uPlot drew both charts, one line per GPU (and the time axis) in each legend.
  assert.equal(await app.evaluate(() => document.querySelectorAll('#main .chart canvas').length), 2);
  assert.equal(await app.evaluate(() => document.querySelectorAll('#gpuUtilChart .u-series').length), 3);
  assert.equal(await chartStyles(), 1, 'its styles once');
  assert.ok(gpuRuns() >= first + 2);

  await nav('dashboard');
  // A poll already running when the view closed may still run its queries (on
  // a busy machine, seconds later); after that, a quiet five seconds. Polling
  // every two seconds could never give one.
  assert.ok(await quiet(), 'no poll while the view is closed');
  const closed = gpuRuns();
  // The Dashboard's GPU Memory card: one bar per GPU.
  const bars = await app.evaluate(() => [...document.querySelectorAll('#main .gpu-memory-card .gpu-bar')]
    .map((b) => b.textContent));
  assert.deepEqual(bars, ['GPU 01.0 / 80.0 GiB', 'GPU 12.9 / 80.0 GiB']);

  // Back in the view: the history is kept, and polling resumes.
  const kept = await app.evaluate(() => state.gpuLive[sid()].history.times.length);
  await nav('gpu');
  await page().waitForFunction((n) => Number(document.getElementById('gpuUtilChart').dataset.points) > n,
    { timeout: 60000 }, kept);
  for (let i = 0; i < 600 && gpuRuns() <= closed; i++) await sleep(100);
  assert.ok(gpuRuns() > closed, 'polling resumed');
});

// Waits until the stand-in has had no GPU query for five seconds (a reading
// under way when the polling stopped may still finish); false when that never
// happens in three tries.
async function quiet() {
  let seen = gpuRuns();
  for (let attempt = 0; attempt < 3; attempt++) {
    await sleep(5000);
    const now = gpuRuns();
    if (now === seen) return true;
    seen = now;
  }
  return false;
}

test('minimizing the window stops the readings; restoring it resumes them', async () => {
  await nav('gpu');
  const first = gpuRuns();
  for (let i = 0; i < 300 && gpuRuns() < first + 2; i++) await sleep(100);
  assert.ok(gpuRuns() >= first + 2, 'readings while the window is shown');
  // A window manager on the application's display, which minimizes as a
  // desktop does (the window is unmapped and marked iconic).
  const id = app.windowId();
  const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: app.display }, stdio: 'ignore' });
  try {
    // The window manager may still be starting, and reparenting the window
    // unmaps it once, so a single request can be lost: ask until the page
    // says it is hidden.
    let hiddenNow = false;
    for (let attempt = 0; attempt < 20 && !hiddenNow; attempt++) {
      await sleep(1000);
      app.x11('xdotool', ['windowminimize', id]);
      hiddenNow = await page().waitForFunction(() => document.visibilityState === 'hidden', { timeout: 5000 })
        .then(() => true, () => false);
    }
    assert.ok(hiddenNow, 'the page is hidden once the window is minimized');
    assert.ok(await quiet(), 'no reading while the window is minimized');
    const hidden = gpuRuns();
    const points = await app.evaluate(() => state.gpuLive[sid()].history.times.length);

    app.x11('xdotool', ['windowactivate', '--sync', id]);
    await page().waitForFunction(() => document.visibilityState === 'visible');
    for (let i = 0; i < 300 && gpuRuns() < hidden + 2; i++) await sleep(100);
    assert.ok(gpuRuns() >= hidden + 2, 'readings again once the window is shown');
    await page().waitForFunction((n) => state.gpuLive[sid()].history.times.length > n, { timeout: 30000 }, points);
  } finally {
    wm.kill();
    await new Promise((resolve) => (wm.exitCode !== null ? resolve() : wm.once('exit', resolve)));
  }
});

test('readable at the window\'s minimum width, in light and dark', async () => {
  await nav('gpu');
  await page().waitForFunction(() => document.querySelectorAll('#main .gpu-card').length === 2);
  app.x11('xdotool', ['windowsize', '--sync', app.windowId(), '900', '600']);
  await page().waitForFunction(() => window.innerWidth <= 900);
  for (const scheme of ['light', 'dark']) {
    await page().emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    await sleep(300);
    const layout = await app.evaluate(() => {
      const main = document.getElementById('main');
      const cards = [...document.querySelectorAll('#main .gpu-card')].map((c) => c.getBoundingClientRect());
      return { overflow: main.scrollWidth - main.clientWidth, cardRight: Math.max(...cards.map((r) => r.right)),
        mainRight: main.getBoundingClientRect().right,
        chartWidth: document.querySelector('#gpuUtilChart canvas')?.getBoundingClientRect().width || 0 };
    });
    assert.ok(layout.overflow <= 0, `${scheme}: the view is wider than the window (${layout.overflow}px)`);
    assert.ok(layout.cardRight <= layout.mainRight, `${scheme}: a card runs past the window`);
    assert.ok(layout.chartWidth >= 200, `${scheme}: the chart is drawn`);
    await app.screenshot(`gpu-monitor-900-${scheme}`);
  }
});

test('a busy GPU: each reading\'s new figures reach the cards, and both charts draw them', async () => {
  // The stand-in's fixture whose utilisation, memory, power and temperature
  // change at every call.
  const wrapper = path.join(bin, 'nvidia-smi');
  const use = (fixture) => {
    fs.writeFileSync(wrapper + '.new', `#!/bin/sh\nexec '${FIXTURES}/nvidia-smi' '${FIXTURES}/${fixture}' "$@"\n`,
      { mode: 0o755 });
    fs.renameSync(wrapper + '.new', wrapper);
  };
  use('a100-busy');
  try {
    await nav('gpu');
    await page().waitForFunction(() => document.querySelectorAll('#main .gpu-card').length === 2);
    const canvases = () => app.evaluate(() => [...document.querySelectorAll('#main .chart canvas')]
      .map((c) => c.toDataURL()));
    const drawn = await canvases();
    // Every change the readings make to the cards, from here on.
    await app.evaluate(() => {
      window.cardChanges = [];
      window.firstFigure = document.querySelector('#main .gpu-card .gpu-stats dd').firstChild;
      new MutationObserver((list) => window.cardChanges.push(...list.map((m) => m.type +
        (m.type === 'attributes' ? ' ' + m.attributeName + ' ' + m.target.className : ''))))
        .observe(document.getElementById('gpuReadings'), { subtree: true, childList: true, attributes: true,
          characterData: true });
    });
    // What the first card shows beside the reading the page took last, over
    // several readings (a reading that equals the one before is not new).
    const seen = new Set();
    const start = await app.evaluate(() => state.gpuLive[sid()].history.times.length);
    for (let i = 0; i < 600 && seen.size < 4; i++) {
      const shown = await app.evaluate(() => {
        const card = document.querySelector('#main .gpu-card');
        const g = state.gpuLive[sid()].gpus[0];
        const bar = card.querySelector('.bar').getBoundingClientRect();
        return { util: card.querySelector('.gpu-stats dd').textContent, want: Math.round(g.utilization) + ' %',
          memory: card.querySelector('.bar-text').textContent,
          fill: ((card.querySelector('.bar .fill').getBoundingClientRect().right - bar.left) / bar.width) * 100,
          wantFill: (g.memoryUsed / g.memoryTotal) * 100 };
      });
      assert.equal(shown.util, shown.want, 'the card shows the last reading');
      assert.ok(Math.abs(shown.fill - shown.wantFill) < 0.2, `the bar shows ${shown.fill}%, not ${shown.wantFill}%`);
      seen.add(shown.util + ' ' + shown.memory);
      await sleep(100);
    }
    assert.ok(seen.size >= 4, `the cards changed with the readings (${[...seen].join(', ')})`);
    // New figures changed the texts in place and moved the bars' fills;
    // nothing was built anew.
    const changes = await app.evaluate(() => [...new Set(window.cardChanges)].sort());
    assert.deepEqual(changes, ['attributes style fill shifted', 'characterData']);
    assert.ok(await app.evaluate(() => window.firstFigure.isConnected), 'the figure\'s text node is kept');
    // New points are drawn at most every ten seconds, with a reading: after
    // that long both charts differ from what they showed.
    const taken = await app.evaluate(() => state.gpuLive[sid()].history.times.length);
    assert.ok(taken > start, 'readings were taken');
    await page().waitForFunction((before) => [...document.querySelectorAll('#main .chart canvas')]
      .every((c, i) => c.toDataURL() !== before[i]), { timeout: 60000, polling: 500 }, drawn);
    assert.equal((await canvases()).length, 2);
  } finally {
    use('a100-pair');
  }
});
