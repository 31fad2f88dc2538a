// Start-up and memory at rest: the application beside the floor window
// (bench/floor_window.cpp), each started cold under the same Xvfb.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { RUNS, REST_MS, sleep, log, binary, treePss } = require('./common');

const APP_BOOTED = () => document.readyState === 'complete' &&
  document.getElementById('platformNote').textContent !== '' &&
  document.querySelectorAll('#serverSelect option').length > 0 &&
  document.querySelector('#main h1') !== null;
const FLOOR_BOOTED = () => { const r = document.getElementById('r'); return r !== null && r.textContent === 'pong'; };

// Starts `exe` on `display` and times process start until `booted` holds in
// its page. Then lets it rest and reads the PSS of its process tree. Each
// start has a home of its own (no settings: a first start); `env` adds to its
// environment.
async function coldStart(ctx, { exe, pagePrefix, booted, display, env: extra }) {
  const { harness, puppeteer } = ctx;
  const home = harness.tempDir('lumivex-bench-');
  const configHome = path.join(home, 'config');
  const port = await harness.freePort();
  const env = harness.appEnv({ display, home, configHome, port, extra });
  const started = performance.now();
  const child = spawn(exe, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  let browser = null;
  try {
    const deadline = Date.now() + 60000;
    while (!browser) {
      if (child.exitCode !== null || child.signalCode !== null) throw new Error(path.basename(exe) + ' exited early: ' + errors.slice(-400));
      try {
        browser = await puppeteer.connect({ browserURL: 'http://127.0.0.1:' + port, defaultViewport: null });
      } catch (error) {
        if (Date.now() > deadline) throw error;
        await sleep(10);
      }
    }
    let page = null;
    while (!page) {
      page = (await browser.pages()).find((p) => p.url().startsWith(pagePrefix)) || null;
      if (!page) {
        if (Date.now() > deadline) throw new Error('no page at ' + pagePrefix);
        await sleep(10);
      }
    }
    await page.waitForFunction(booted, { polling: 10, timeout: 60000 });
    const bootMs = performance.now() - started;
    browser.disconnect();
    browser = null;
    await sleep(REST_MS);
    const pss = treePss(child.pid);
    return { bootMs, pssKb: pss.kb, processes: pss.count };
  } finally {
    if (browser) browser.disconnect();
    child.kill('SIGTERM');
    if (!(await harness.waitExit(child, 10000))) {
      child.kill('SIGKILL');
      await harness.waitExit(child, 5000);
    }
    fs.rmSync(home, { recursive: true, force: true });
  }
}

async function measureStartup(ctx) {
  const app = binary('lumivex');
  const floor = binary('bench/lumivex_bench_window');
  const x = await ctx.harness.startXvfb();
  try {
    // The application's cache folder is shared by its starts, as on a
    // user's machine, where only the very first start finds it empty.
    const cacheHome = ctx.harness.tempDir('lumivex-bench-cache-');
    // Under Xvfb OpenGL runs in software, where the application draws with
    // Qt Quick's software renderer: the floor draws with the same.
    const appStart = { exe: app, pagePrefix: 'lumivex://app/', booted: APP_BOOTED, display: x.display,
      env: { XDG_CACHE_HOME: cacheHome } };
    const floorStart = { exe: floor, pagePrefix: 'floor://app/', booted: FLOOR_BOOTED, display: x.display,
      env: { QT_QUICK_BACKEND: 'software' } };
    // The same floor as Qt sets it up by default: Qt Quick on OpenGL, which
    // runs in software here.
    const defaultFloorStart = { exe: floor, pagePrefix: 'floor://app/', booted: FLOOR_BOOTED, display: x.display };
    const runs = { app: [], floor: [], defaultFloor: [] };
    try {
      // One start of each, not counted, reads the executables and libraries
      // from disk.
      await coldStart(ctx, appStart);
      await coldStart(ctx, floorStart);
      // Alternate them so that all see the same load on a noisy machine.
      for (let i = 0; i < RUNS.startup; ++i) {
        runs.app.push(await coldStart(ctx, appStart));
        runs.floor.push(await coldStart(ctx, floorStart));
        runs.defaultFloor.push(await coldStart(ctx, defaultFloorStart));
        log(`start-up run ${i + 1}/${RUNS.startup}: app ${runs.app[i].bootMs.toFixed(0)} ms, floor ${runs.floor[i].bootMs.toFixed(0)} ms, ` +
          `floor on OpenGL ${runs.defaultFloor[i].bootMs.toFixed(0)} ms`);
      }
    } finally {
      fs.rmSync(cacheHome, { recursive: true, force: true });
    }
    return runs;
  } finally {
    x.process.kill('SIGTERM');
    await ctx.harness.waitExit(x.process, 5000);
  }
}

module.exports = { measureStartup };
