// Many calls in flight at once: quick calls answer while slow ones wait, each
// slow call gets its own answer, and quitting ends every script still running.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { silentSshd, startApp, sleep, STATE_DIR } = require('./harness');

const HANGING = '55555555-5555-4555-8555-555555555555';

// Processes whose command line mentions `word`.
function processesMentioning(word) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      // ssh -G (the page resolving the host) only prints a configuration.
      if (args[0] && args.some((a) => a === word) && /ssh$/.test(args[0]) && !args.includes('-G')) found.push(Number(pid));
    } catch (_) { /* gone */ }
  }
  return found;
}

function settingsFor(port, { reuse = true } = {}) {
  return {
    ...(reuse ? {} : { reuseSshConnections: false }),
    servers: [{ id: HANGING, name: 'Hanging', kind: 'remote', hostname: '127.0.0.1', port, username: 'nobody',
      sshKeyPath: '', modelsDirectory: '~/models' }],
    // No selection: the window checks a selected server when it opens, and
    // these tests count runs of their own.
    selectedServerId: null,
    vllm: { image: 'vllm/vllm-openai:latest', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100, gpus: '' },
    mlx: { pythonPath: 'python3', port: 8080 },
  };
}

test('a hundred slow calls in flight do not hold up quick ones, and each answers', async () => {
  const hole = await silentSshd();
  const app = await startApp({ settings: settingsFor(hole.port) }).catch((e) => { hole.close(); throw e; });
  try {
    const result = await app.evaluate(async (id) => {
      const slow = [];
      let pending = 0;
      for (let i = 0; i < 100; i++) {
        pending += 1;
        slow.push(window.lumivex.invoke('test_connection', { serverId: id })
          .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }))
          .finally(() => { pending -= 1; }));
      }
      const quick = await Promise.all([
        window.lumivex.invoke('platform_info', {}),
        window.lumivex.invoke('list_containers', { serverId: 'nope' }).catch((e) => e.message),
      ]);
      const pendingAfterQuick = pending;
      const answers = await Promise.all(slow);
      return { quick: [quick[0].os, quick[1]], pendingAfterQuick, answers };
    }, HANGING);
    assert.deepEqual(result.quick, ['linux', 'Invalid server id.']);
    assert.equal(result.pendingAfterQuick, 100);
    assert.equal(result.answers.length, 100);
    for (const answer of result.answers) {
      // A diagnostic reports a failed connection as a result with ok false.
      const failed = answer.ok ? answer.v.ok === false : typeof answer.e.message === 'string';
      assert.ok(failed, JSON.stringify(answer));
    }
  } finally {
    await app.stop();
    hole.close();
  }
});

// Starts the application against a silent host, sends twenty test_connection
// calls, waits until `running` ssh processes reach the host, quits, and
// resolves the ssh processes that outlived the quit by a second (killed then).
async function quitDuringTwentyCalls({ reuse, running, settle = 0 }) {
  const hole = await silentSshd();
  const port = String(hole.port);
  try {
    const app = await startApp({ settings: settingsFor(hole.port, { reuse }) });
    try {
      await app.evaluate((id) => {
        for (let i = 0; i < 20; i++) window.lumivex.invoke('test_connection', { serverId: id }).catch(() => {});
      }, HANGING);
      for (let i = 0; i < 600 && processesMentioning(port).length < running; i++) await sleep(50);
      await sleep(settle);
      assert.equal(processesMentioning(port).length, running);
    } finally {
      await app.stop();
    }
    // ssh would wait for the silent host until the time limit: a second is the kill.
    for (let i = 0; i < 10 && processesMentioning(port).length > 0; i++) await sleep(100);
    const left = processesMentioning(port);
    for (const pid of left) process.kill(pid, 'SIGKILL');
    return left;
  } finally {
    hole.close();
  }
}

test('quitting ends every script run still in progress', async () => {
  // Without connection reuse every call runs an ssh of its own.
  assert.deepEqual(await quitDuringTwentyCalls({ reuse: false, running: 20 }), []);
});

test('with connection reuse, quitting while the connection opens leaves no ssh behind', async () => {
  // The twenty calls share one opening connection.
  assert.deepEqual(await quitDuringTwentyCalls({ reuse: true, running: 1, settle: 500 }), []);
});

// The SSH control masters that connect to `port` and were started by the
// application whose home folder is `home` (other tests may hold masters to
// the same test host at the same time; each application has its own HOME).
function mastersFor(port, home) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (!args.includes('ControlMaster=yes') || !args.includes(String(port))) continue;
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes('HOME=' + home)) found.push(Number(pid));
    } catch (_) { /* gone */ }
  }
  return found;
}

test('quitting closes the SSH connection the application kept open', async () => {
  const port = Number(fs.readFileSync(path.join(STATE_DIR, 'ssh/port_nodocker'), 'utf8').trim());
  const id = '66666666-6666-4666-8666-666666666666';
  const settings = settingsFor(port);
  settings.servers = [{ id, name: 'Test host', kind: 'remote', hostname: '127.0.0.1', port, username: 'root',
    sshKeyPath: path.join(STATE_DIR, 'ssh/id_ed25519'), modelsDirectory: '~/models' }];
  // No selection (as settingsFor gives): the checks that opening the window
  // runs on a selected server could need a second connection on a busy
  // machine, and this test counts the one its own call opens.
  const app = await startApp({ settings });
  let opened;
  try {
    const answer = await app.evaluate((sid) => window.lumivex.invoke('test_connection', { serverId: sid }), id);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    opened = mastersFor(port, app.home);
    assert.equal(opened.length, 1);
  } finally {
    await app.stop();
  }
  const alive = (pid) => { try { process.kill(pid, 0); return true; } catch (_) { return false; } };
  for (let i = 0; i < 50 && opened.some(alive); i++) await sleep(100);
  const left = opened.filter(alive);
  for (const pid of left) process.kill(pid, 'SIGKILL');
  assert.deepEqual(left, []);
});
