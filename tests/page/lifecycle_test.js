// Start-up failures and quitting, through the real executable.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { APP, startApp, startXvfb, freePort, waitExit, tempDir, appEnv } = require('./harness');

// Runs the executable to its end; resolves {code, output}.
async function runToEnd(args, options) {
  const child = spawn(args[0], args.slice(1), { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exit = await waitExit(child, 180000);
  if (!exit) child.kill('SIGKILL');
  return { code: exit ? exit.code : null, output };
}

test('without a display the shell fails to build and nothing is written', async () => {
  const home = tempDir('lumivex-nodisplay-');
  try {
    const env = appEnv({ display: '', home, configHome: path.join(home, 'config'), port: await freePort() });
    delete env.DISPLAY;
    const { code, output } = await runToEnd([APP], { env, cwd: home });
    assert.equal(code, 1, output);
    assert.match(output, /^error while building Lumivex: \S/m);
    assert.deepEqual(fs.readdirSync(home), []);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test('with no settings folder to be found the process ends without serving or writing', async (t) => {
  // A user without a home: no HOME, a relative XDG_CONFIG_HOME, and a user id
  // that has no entry in the user database.
  if (process.getuid() !== 0) {
    t.skip('needs root to run as a user without a user database entry');
    return;
  }
  const work = tempDir('lumivex-nohome-');
  fs.chmodSync(work, 0o777);
  const x = await startXvfb();
  try {
    const port = await freePort();
    const env = appEnv({ display: x.display, home: '', configHome: 'relative', port });
    delete env.HOME;
    const uid = '54321';
    const { code, output } = await runToEnd(
      ['setpriv', '--reuid=' + uid, '--regid=' + uid, '--clear-groups', APP], { env, cwd: work });
    assert.equal(code, 1, output);
    assert.match(output, /^Lumivex could not start: \S/m);
    assert.doesNotMatch(output, /DevTools listening/);
    assert.deepEqual(fs.readdirSync(work), []);
  } finally {
    x.process.kill('SIGTERM');
    await waitExit(x.process, 5000);
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('an unusable settings file is left alone at start and the defaults are shown', async () => {
  const app = await startApp({ settings: '{"servers": [ broken' });
  try {
    assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), '{"servers": [ broken');
    const options = await app.evaluate(() => document.querySelectorAll('#serverSelect option').length);
    assert.ok(options > 0);
  } finally {
    const exit = await app.stop();
    assert.deepEqual(exit, { code: 0, signal: null });
  }
});
