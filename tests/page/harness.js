// Starts the real Lumivex application under its own Xvfb display with a
// temporary home, connects puppeteer-core to its web engine over the DevTools
// protocol, and stops everything again.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const APP = process.env.LUMIVEX_APP || path.resolve(__dirname, '../../build/lumivex');
// The test build that serves local models with MLX on this host too.
const APP_LOCAL_MLX = process.env.LUMIVEX_APP_LOCAL_MLX || path.resolve(__dirname, '../../build/lumivex_local_mlx');
const STATE_DIR = process.env.LUMIVEX_TEST_STATE_DIR || path.resolve(__dirname, '../../build/test-hosts');
const ARTIFACTS = path.join(__dirname, 'artifacts');

// A fact of the running test hosts as tests/hosts/up.sh recorded it (the
// Docker test image, the SSH port, the keyring's bus...).
const readState = (name) => fs.readFileSync(path.join(STATE_DIR, name), 'utf8').trim();

// The settings of one server that serves model folders from `modelsDirectory`
// with vLLM in the Docker test host's image, on a port range of its own:
// `server` holds its id and what differs from a local server named "Box";
// `vllm` what differs from no GPUs and no extra arguments.
function modelServerSettings(server, vllm = {}) {
  const start = 20000 + crypto.randomInt(0, 40000);
  return {
    servers: [{ name: 'Box', kind: 'local', hostname: '', port: 22, username: '', sshKeyPath: '', ...server }],
    selectedServerId: server.id,
    vllm: { image: readState('docker_image'), gpus: '', extraArgs: '', portRangeStart: start, portRangeEnd: start + 40,
      ...vllm },
    mlx: { pythonPath: 'python3', port: 8080 },
  };
}

// A model folder of its own on a remote server (the SSH test host, with the
// Docker test host's engine) whose access defaults to an API key kept in the
// real keychain (gnome-keyring on the test run's session bus), and the
// application started on it. `vllm` as modelServerSettings takes it.
// Resolves {app, model, serverId, openCard(), keychainKey(), close()}.
async function keyedModelApp(prefix, vllm = {}) {
  const model = `${prefix}-${crypto.randomBytes(3).toString('hex')}`;
  const serverId = crypto.randomUUID();
  const bus = readState('keyring/bus');
  const modelsDir = tempDir(`lumivex-page-${prefix}-`);
  fs.chmodSync(modelsDir, 0o755);
  fs.mkdirSync(path.join(modelsDir, model));
  let app;
  try {
    app = await startApp({
      settings: modelServerSettings({ id: serverId, name: 'GPU box', kind: 'remote', hostname: '127.0.0.1',
        port: Number(readState('ssh/port')), username: 'root', sshKeyPath: path.join(STATE_DIR, 'ssh/id_ed25519'),
        modelsDirectory: modelsDir }, vllm),
      env: { DBUS_SESSION_BUS_ADDRESS: bus },
    });
  } catch (error) {
    fs.rmSync(modelsDir, { recursive: true, force: true });
    throw error;
  }
  return {
    app, model, serverId,
    // Opens the folder's card in the Models view, once its access shows.
    async openCard() {
      await app.page.click('[data-goto="models"]');
      try {
        await app.page.waitForSelector(`[data-model="${model}"]`, { timeout: 60000 });
      } catch (error) {
        // Say what the view showed instead, so that a failure explains itself.
        const shown = await app.page.$eval('#main', (el) => el.innerText).catch(() => '(no view)');
        throw new Error(`${error.message}; the Models view showed:\n${shown}`);
      }
      await app.page.click(`[data-model="${model}"]`);
      await app.page.waitForSelector('#accessCard[data-access="key"]', { timeout: 60000 });
    },
    // The key as the keychain holds it (QtKeychain's Secret Service
    // attributes; it keeps bytes as base64).
    keychainKey() {
      return Buffer.from(execFileSync('secret-tool',
        ['lookup', 'server', 'org.lumivex.desktop', 'user', `api-key/${serverId}/${model}`],
        { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, encoding: 'utf8' }).trim(), 'base64').toString();
    },
    // Removes the folder's container, stops the application and removes the folder.
    async close() {
      await app.invoke('container_action', { serverId, name: model, action: 'remove' });
      await app.stop();
      fs.rmSync(modelsDir, { recursive: true, force: true });
    },
  };
}

// Real keys on the chat panel of a model's card in `app`'s page.
function chatPanel(app) {
  const page = app.page;
  const answers = () => page.$$eval('#chatLog .chat-message.assistant .chat-text', (els) => els.map((e) => e.textContent));
  const panel = {
    // The text of the last answer, or null.
    async answerText() {
      const all = await answers();
      return all.length ? all[all.length - 1] : null;
    },
    // Types `value` into the field in place of what it held.
    async setField(selector, value) {
      await page.click(selector, { clickCount: 3 });
      await page.keyboard.press('Backspace');
      await page.type(selector, value);
    },
    // Types `question` and sends it with Enter, asking for at most `maxTokens`.
    async ask(question, maxTokens) {
      await panel.setField('#chatMaxTokens', String(maxTokens));
      await page.click('#chatInput');
      await page.type('#chatInput', question);
      await page.keyboard.press('Enter');
    },
    // Asks for a long answer and presses Escape once its first three words
    // show. Resolves {comingWhenShown: whether Stop still showed then,
    // words: the words of the answer once stopped}.
    async stopMidAnswer(question, maxTokens) {
      const before = (await answers()).length;
      await panel.ask(question, maxTokens);
      await page.waitForFunction((n) => {
        const els = document.querySelectorAll('#chatLog .chat-message.assistant .chat-text');
        return els.length === n + 1 && els[n].textContent.split(' ').length >= 3;
      }, { timeout: 20000 }, before);
      const comingWhenShown = !!(await page.$('#chatStop'));
      await page.keyboard.press('Escape');
      await page.waitForSelector('#chatSend', { timeout: 5000 });
      return { comingWhenShown, words: (await panel.answerText()).split(' ').length };
    },
    // Presses Copy as curl and pastes the clipboard with real keys into the
    // system prompt's box (emptied again after). Resolves {told: the
    // notification, pasted: the command}.
    async copyCurl() {
      await page.click('[data-act="chat-curl"]');
      const told = await app.waitToast(/curl command is on the clipboard/);
      await page.click('#chatSystem');
      await page.keyboard.down('Control');
      await page.keyboard.press('KeyV');
      await page.keyboard.up('Control');
      const pasted = await page.$eval('#chatSystem', (el) => el.value);
      await panel.setField('#chatSystem', '');
      return { told, pasted };
    },
  };
  return panel;
}

// A TCP port that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for `child` to exit; resolves {code, signal}, or null after `ms`.
function waitExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });
}

// Starts an Xvfb on a display it picks itself; resolves {display, process}.
// Generous time limits: the machine may be busy with other test runs.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    let settled = false;
    const giveUp = (message) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      xvfb.kill('SIGKILL');
      reject(new Error(message));
    };
    const timer = setTimeout(() => giveUp('Xvfb did not start'), 60000);
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk.toString();
      if (!settled && text.includes('\n')) {
        settled = true;
        clearTimeout(timer);
        resolve({ display: ':' + text.trim(), process: xvfb });
      }
    });
    xvfb.once('error', (error) => giveUp('Xvfb did not start: ' + error.message));
    xvfb.once('exit', () => giveUp('Xvfb exited early'));
  });
}

// A fresh temporary folder.
function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The environment the application starts with.
function appEnv({ display, home, configHome, port, extra }) {
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: configHome,
    QT_QPA_PLATFORM: 'xcb', QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:' + port };
  delete env.WAYLAND_DISPLAY;
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  return { ...env, ...(extra || {}) };
}

// Starts the application. Options: settings (written as servers.json before
// start), env (extra variables), app (the executable), home (a home folder of
// the caller's, kept at stop; by default a fresh one, removed at stop).
// Resolves an App handle once the page booted.
async function startApp(options = {}) {
  const home = options.home || tempDir('lumivex-home-');
  const ownsHome = !options.home;
  const configHome = path.join(home, 'config');
  const configDir = path.join(configHome, 'org.lumivex.desktop');
  if (options.settings !== undefined) {
    fs.mkdirSync(configDir, { recursive: true });
    const text = typeof options.settings === 'string' ? options.settings : JSON.stringify(options.settings, null, 2);
    fs.writeFileSync(path.join(configDir, 'servers.json'), text);
  }
  let x;
  try {
    x = await startXvfb();
  } catch (error) {
    if (ownsHome) fs.rmSync(home, { recursive: true, force: true });
    throw error;
  }
  const port = await freePort();
  const child = spawn(options.app || APP, [], {
    env: appEnv({ display: x.display, home, configHome, port, extra: options.env }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  // An application that ends before the test stops it has failed: say how,
  // with what it printed, so that a failure on a busy machine can be read.
  child.once('exit', (code, signal) => {
    if (!app.stopping) {
      process.stderr.write(`# the application exited by itself (code ${code}, signal ${signal}); its output:\n` +
        output.split('\n').map((l) => '#   ' + l).join('\n') + '\n');
    }
  });
  const app = new App({ child, xvfb: x.process, display: x.display, home, ownsHome, configHome, configDir, port,
    output: () => output });
  try {
    await app.connect();
    // A first start writes its default settings beside the window: tests
    // read them once they are there (the file appears whole, by a rename).
    if (options.settings === undefined) {
      const deadline = Date.now() + 60000;
      while (!fs.existsSync(app.settingsFile) && Date.now() < deadline) await sleep(20);
    }
  } catch (error) {
    await app.stop();
    throw new Error(error.message + '\napplication output:\n' + output);
  }
  return app;
}

class App {
  constructor(fields) {
    Object.assign(this, fields);
    this.browser = null;
    this.page = null;
  }

  get settingsFile() {
    return path.join(this.configDir, 'servers.json');
  }

  async connect() {
    const browserURL = 'http://127.0.0.1:' + this.port;
    const deadline = Date.now() + 120000;
    for (;;) {
      if (this.child.exitCode !== null) throw new Error('the application exited with ' + this.child.exitCode);
      try {
        this.browser = await puppeteer.connect({ browserURL, defaultViewport: null });
        break;
      } catch (error) {
        if (Date.now() > deadline) throw error;
        await sleep(100);
      }
    }
    while (!this.page) {
      const pages = await this.browser.pages();
      this.page = pages.find((p) => p.url().startsWith('lumivex://app/')) || null;
      if (!this.page) {
        if (Date.now() > deadline) throw new Error('the page did not load');
        await sleep(100);
      }
    }
    this.page.setDefaultTimeout(120000);
    this.page.on('error', (error) => {
      process.stderr.write('# the page crashed: ' + error.message + '\n# application output:\n' +
        this.output().split('\n').map((l) => '#   ' + l).join('\n') + '\n');
    });
    await this.page.waitForFunction(() => document.readyState === 'complete' &&
      (document.getElementById('platformNote').textContent !== '' ||
       document.querySelector('#main .error-box') !== null), { timeout: 120000 });
    await this.publishPageModules();
    // The views other than the Dashboard load after the first render.
    await this.page.waitForFunction(() => state.viewsLoaded, { timeout: 120000 });
  }

  // The page is made of ES modules, which keep their names to themselves.
  // Tests read and call the page's own module instances (which the built page
  // hands out through js/page_modules.js), published here as globals: the
  // state, its questions, the helpers, rendering and saving. `invoke` is the
  // command sender of the bridge module: a test that assigns it sees every
  // command the page sends.
  publishPageModules() {
    return this.page.evaluate(async () => {
      const { actions, bridge, dialogs, render, state, util } = await import('./js/page_modules.js');
      Object.assign(window, {
        state: state.state, server: state.server, sid: state.sid, isBusy: state.isBusy,
        esc: util.esc, errText: util.errText, spin: util.spin,
        toast: dialogs.toast, modal: dialogs.modal, confirmBox: dialogs.confirmBox,
        render: render.render, renderServerSelect: render.renderServerSelect,
        persist: actions.persist, withBusy: actions.withBusy,
      });
      Object.defineProperty(window, 'invoke', {
        get: () => bridge.channel.send,
        set: (send) => { bridge.channel.send = send; },
        configurable: true,
      });
    });
  }

  // Runs `fn(args)` in the page and returns its value.
  evaluate(fn, ...args) {
    return this.page.evaluate(fn, ...args);
  }

  // Resolves once no task of the page is busy.
  idle() {
    return this.page.waitForFunction(() => state.busy.size === 0);
  }

  // The text of the first element matching `selector`, or null.
  text(selector) {
    return this.page.evaluate((s) => {
      const el = document.querySelector(s);
      return el ? el.textContent : null;
    }, selector);
  }

  // Waits until a notification matching `pattern` shows; resolves its text.
  async waitToast(pattern) {
    await this.page.waitForFunction((src) => {
      const el = document.getElementById('toast');
      return !el.classList.contains('hidden') && new RegExp(src).test(el.textContent);
    }, {}, pattern.source);
    return this.text('#toast');
  }

  // Calls a command through the page's bridge; resolves {ok, value} or {ok: false, error}.
  invoke(command, args) {
    return this.page.evaluate((c, a) => window.lumivex.invoke(c, a).then(
      (value) => ({ ok: true, value }), (error) => ({ ok: false, error })), command, args);
  }

  // The application's top-level X windows: [{id, title, width, height}].
  windows() {
    const out = this.x11('xwininfo', ['-root', '-children']);
    return out.split('\n').map((l) => l.match(/^\s*(0x[0-9a-f]+) "(.*)": \("lumivex" "Lumivex"\)\s+(\d+)x(\d+)/))
      .filter(Boolean).map((m) => ({ id: m[1], title: m[2], width: Number(m[3]), height: Number(m[4]) }));
  }

  // The X window id of the application's main window (its largest window).
  windowId() {
    const all = this.windows();
    if (all.length === 0) throw new Error('the application has no window');
    return all.reduce((a, b) => (b.width * b.height > a.width * a.height ? b : a)).id;
  }

  // Runs an X11 tool against the application's display.
  x11(tool, args) {
    return execFileSync(tool, args, { env: { ...process.env, DISPLAY: this.display },
      stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    if (this.page) await this.page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
  }

  // Quits the application as the session would (SIGTERM), then cleans up.
  async stop() {
    this.stopping = true;
    if (this.browser) {
      try { this.browser.disconnect(); } catch (_) { /* already gone */ }
      this.browser = null;
    }
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      if (!(await waitExit(this.child, 10000))) {
        this.child.kill('SIGKILL');
        await waitExit(this.child, 5000);
      }
    }
    this.exit = { code: this.child.exitCode, signal: this.child.signalCode };
    this.xvfb.kill('SIGTERM');
    await waitExit(this.xvfb, 5000);
    if (this.ownsHome) fs.rmSync(this.home, { recursive: true, force: true });
    return this.exit;
  }
}

// A TCP server that greets like an SSH daemon and then never says another
// word: ssh runs against it hang (until their time limit, or until release()
// drops the connections, after which they fail). held() counts the open
// connections.
async function silentSshd() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.write('SSH-2.0-Silent\r\n');
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    held: () => sockets.size,
    release: () => { for (const s of sockets) s.destroy(); },
    close: () => { for (const s of sockets) s.destroy(); server.close(); },
  };
}

module.exports = { readState, modelServerSettings, keyedModelApp, chatPanel, silentSshd, APP, APP_LOCAL_MLX, STATE_DIR, startApp, startXvfb, freePort, waitExit, tempDir, appEnv, sleep };
