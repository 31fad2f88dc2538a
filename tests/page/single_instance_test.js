// One Lumivex per user: a second start brings the running window to the
// front and ends with status 0; a socket left by an instance that died does
// not stop the next start.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { APP, startApp, startXvfb, freePort, waitExit, tempDir, appEnv, sleep } = require('./harness');

const home = tempDir('lumivex-single-');
after(() => fs.rmSync(home, { recursive: true, force: true }));

// Starts the executable once more for the same user on the display of `app`;
// resolves {code, signal, output, ms}.
async function startAgain(app) {
  const env = appEnv({ display: app.display, home: app.home, configHome: app.configHome, port: await freePort() });
  const began = Date.now();
  const child = spawn(APP, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exit = await waitExit(child, 120000);
  if (!exit) child.kill('SIGKILL');
  return { ...(exit || { code: null, signal: 'timeout' }), output, ms: Date.now() - began };
}

// The top-level X windows of the display from the top of the stack to the
// bottom (xwininfo lists them top first).
const stack = (app) => app.x11('xwininfo', ['-root', '-children']).split('\n')
  .map((l) => l.match(/^\s*(0x[0-9a-f]+) /)).filter(Boolean).map((m) => Number(m[1]));

// Shows another program's window over the whole screen; resolves {child, id}.
async function coveringWindow(app) {
  const child = spawn('xmessage', ['-geometry', '1600x1000+0+0', 'in front'],
    { env: { ...process.env, DISPLAY: app.display }, stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    const line = app.x11('xwininfo', ['-root', '-children']).split('\n').find((l) => /"xmessage"/.test(l));
    const id = line && line.match(/^\s*(0x[0-9a-f]+) /);
    if (id && /IsViewable/.test(app.x11('xwininfo', ['-id', id[1]]))) return { child, id: Number(id[1]) };
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill();
  throw new Error('xmessage did not show');
}

test('a second start shows the running window and ends with status 0', async () => {
  const app = await startApp({ home });
  try {
    const main = Number(app.windowId());
    const settingsBefore = fs.readFileSync(app.settingsFile, 'utf8');
    // Another program's window covers it.
    const cover = await coveringWindow(app);
    const above = () => stack(app).indexOf(main) < stack(app).indexOf(cover.id);
    try {
      assert.equal(above(), false);
      const second = await startAgain(app);
      assert.deepEqual([second.code, second.signal], [0, null], second.output);
      assert.doesNotMatch(second.output, /DevTools listening/, 'the second start serves no page');
      for (let i = 0; i < 50 && !above(); i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(above(), true, 'the running window is in front');
    } finally {
      cover.child.kill();
    }
    assert.equal(app.windows().filter((w) => w.width >= 900).length, 1, 'still one window');
    assert.equal(await app.evaluate(() => document.getElementById('platformNote').textContent !== ''), true);
    assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), settingsBefore);
  } finally {
    await app.stop();
  }
});

test('a socket left by an instance that was killed does not stop the next start', async () => {
  const first = await startApp({ home });
  first.child.kill('SIGKILL');
  await waitExit(first.child, 10000);
  await first.stop();
  const left = fs.readdirSync(first.configDir);
  assert.ok(left.includes('instance.sock'), 'the killed instance left its socket: ' + left.join(' '));

  const app = await startApp({ home });
  try {
    assert.equal(await app.evaluate(() => document.getElementById('platformNote').textContent !== ''), true);
    const second = await startAgain(app);
    assert.deepEqual([second.code, second.signal], [0, null], second.output);
  } finally {
    const exit = await app.stop();
    assert.deepEqual(exit, { code: 0, signal: null });
  }
});

test('starts at the same moment take turns: one window, the other start ends with status 0', async () => {
  const own = tempDir('lumivex-together-');
  const configHome = path.join(own, 'config');
  const configDir = path.join(configHome, 'org.lumivex.desktop');
  fs.mkdirSync(configDir, { recursive: true });
  const lock = path.join(configDir, 'instance.lock');
  const x = await startXvfb();
  // A start that holds the lock, as flock(1) takes it (itself, not its
  // sleep: -o); both starts wait for it.
  const holder = spawn('flock', ['-o', lock, 'sleep', '600'], { stdio: 'ignore', detached: true });
  const release = () => { try { process.kill(-holder.pid, 'SIGKILL'); } catch (_) { /* gone */ } };
  const starts = [];
  try {
    while (spawnSync('flock', ['-n', lock, 'true']).status === 0) await sleep(20);
    for (let i = 0; i < 2; i++) {
      const env = appEnv({ display: x.display, home: own, configHome, port: await freePort() });
      const child = spawn(APP, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      child.stdout.on('data', (d) => { output += d; });
      child.stderr.on('data', (d) => { output += d; });
      starts.push({ child, output: () => output });
    }
    await sleep(1500);
    assert.equal(fs.existsSync(path.join(configDir, 'instance.sock')), false, 'no start went past the held lock');
    release();
    const first = await Promise.race(starts.map((s, i) => waitExit(s.child, 120000).then((exit) => ({ exit, i }))));
    assert.deepEqual(first.exit, { code: 0, signal: null }, starts[first.i].output());
    const other = starts[1 - first.i];
    assert.equal(other.child.exitCode, null, 'the other start runs the window: ' + other.output());
    assert.doesNotMatch(other.output(), /without the one-instance check/);
  } finally {
    release();
    for (const s of starts) {
      s.child.kill('SIGTERM');
      if (!(await waitExit(s.child, 20000))) s.child.kill('SIGKILL');
    }
    x.process.kill('SIGTERM');
    await waitExit(x.process, 5000);
    fs.rmSync(own, { recursive: true, force: true });
  }
});
