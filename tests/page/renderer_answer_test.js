// The renderer check's answer is kept in the user's cache folder between
// starts on the same display server, and asked anew when what it depends on
// changed or the kept file is not one the application wrote.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { APP, startXvfb, freePort, waitExit, tempDir, appEnv, sleep } = require('./harness');

const home = tempDir('lumivex-renderer-');
const configHome = path.join(home, 'config');
const settingsFile = path.join(configHome, 'org.lumivex.desktop', 'servers.json');
const answerFile = path.join(home, '.cache', 'org.lumivex.desktop', 'renderer');
const displays = [];
after(() => {
  for (const x of displays) x.process.kill('SIGTERM');
  fs.rmSync(home, { recursive: true, force: true });
});

// Starts the application on `x` until it has chosen its renderer (its
// settings, written after the choice, are there), then ends it.
async function startOnce(x) {
  fs.rmSync(settingsFile, { force: true });
  const child = spawn(APP, [], { env: appEnv({ display: x.display, home, configHome, port: await freePort() }),
    stdio: ['ignore', 'ignore', 'pipe'] });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  try {
    const deadline = Date.now() + 120000;
    while (!fs.existsSync(settingsFile)) {
      if (child.exitCode !== null || child.signalCode !== null) throw new Error('the application ended: ' + output);
      if (Date.now() > deadline) throw new Error('no settings written: ' + output);
      await sleep(20);
    }
  } finally {
    child.kill('SIGTERM');
    if (!(await waitExit(child, 30000))) child.kill('SIGKILL');
  }
}

const answer = () => fs.readFileSync(answerFile, 'utf8');

test('the answer is kept for the same display server and asked anew otherwise', async () => {
  const x = await startXvfb();
  displays.push(x);
  await startOnce(x);
  // Mesa renders in software under Xvfb.
  const [key, software, end] = answer().split('\n');
  assert.match(key, /^[0-9a-f]{64}$/);
  assert.deepEqual([software, end], ['software', '']);

  const cases = [
    { name: 'the same key: the kept answer is used', kept: `${key}\nopengl\n`, after: `${key}\nopengl\n` },
    { name: 'another key', kept: `${'0'.repeat(64)}\nopengl\n`, after: `${key}\nsoftware\n` },
    { name: 'an unknown answer', kept: `${key}\nvulkan\n`, after: `${key}\nsoftware\n` },
    { name: 'a cut file', kept: `${key}\nopen`, after: `${key}\nsoftware\n` },
    { name: 'an empty file', kept: '', after: `${key}\nsoftware\n` },
  ];
  for (const c of cases) {
    fs.writeFileSync(answerFile, c.kept);
    await startOnce(x);
    assert.equal(answer(), c.after, c.name);
  }

  // Another display server (a new Xvfb) is another key.
  const other = await startXvfb();
  displays.push(other);
  fs.writeFileSync(answerFile, `${key}\nopengl\n`);
  await startOnce(other);
  const [otherKey, otherAnswer] = answer().split('\n');
  assert.notEqual(otherKey, key);
  assert.equal(otherAnswer, 'software');
  assert.deepEqual(fs.readdirSync(path.dirname(answerFile)), ['renderer'], 'no staged file is left');
});
