// The server form and the dialogs through the real application, with keys
// and clicks: every form message at its field, Escape, a click on the
// backdrop, Enter, focus kept inside a dialog and given back, and the key
// file dialog opening in ~/.ssh.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startApp, sleep } = require('./harness');

const ALPHA = '11111111-1111-4111-8111-111111111111';
const SETTINGS = {
  servers: [{ id: ALPHA, name: 'Alpha', kind: 'local', hostname: '', port: 22, username: '', sshKeyPath: '',
    modelsDirectory: '~/models' }],
  selectedServerId: ALPHA,
  vllm: { image: 'vllm/vllm-openai:latest', gpus: '', extraArgs: '', portRangeStart: 8000, portRangeEnd: 8100 },
  mlx: { pythonPath: 'python3', port: 8080 },
};

let app;
before(async () => {
  app = await startApp({ settings: SETTINGS });
  fs.mkdirSync(path.join(app.home, '.ssh'), { mode: 0o700 });
  fs.writeFileSync(path.join(app.home, '.ssh', 'id_test'), 'key', { mode: 0o600 });
  await app.evaluate(() => {
    const real = invoke;
    window.__calls = [];
    invoke = (command, args) => { window.__calls.push(command); return real(command, args); };
  });
  await app.page.click('#nav button[data-view="settings"]');
});
after(async () => { if (app) await app.stop(); });

const page = () => app.page;
const dialogOpen = () => app.evaluate(() => !document.getElementById('modal').classList.contains('hidden'));
const focused = () => app.evaluate(() => {
  const el = document.activeElement;
  return el.getAttribute('name') || el.getAttribute('data-act') || el.getAttribute('data-srv-remove') && 'remove' ||
    el.textContent.trim();
});
// Each field's message and invalid mark: {field: message} for marked fields.
const marks = () => app.evaluate(() => Object.fromEntries([...document.querySelectorAll('#serverForm [aria-invalid="true"]')]
  .map((el) => [el.name, document.getElementById(el.getAttribute('aria-describedby')).textContent])));

async function setField(name, value) {
  await page().$eval(`#modalBody [name="${name}"]`, (el) => { el.value = ''; });
  if (value !== '') await page().type(`#modalBody [name="${name}"]`, value);
}

async function openAddForm() {
  await page().click('#main [data-act="add-server"]');
  await page().waitForFunction(() => document.getElementById('modalTitle').textContent === 'Add Server');
}

test('every invalid field is marked at once with a message that says what to do', async () => {
  await openAddForm();
  await setField('name', '');
  await setField('hostname', 'root@gpu-box');
  await setField('port', '0');
  await setField('username', 'a b');
  await setField('sshKeyPath', '~/.ssh');
  await app.evaluate(() => { window.__calls = []; });
  await page().keyboard.press('Enter');
  await page().waitForFunction(() => document.querySelectorAll('#serverForm [aria-invalid="true"]').length === 5);
  assert.deepEqual(await marks(), {
    name: 'Enter a name for this server.',
    hostname: 'Put the user name in Username.',
    port: 'SSH port must be a whole number from 1 to 65535.',
    username: 'A user name cannot contain spaces.',
    sshKeyPath: `${path.join(app.home, '.ssh')} is a folder; choose the private key file inside it.`,
  });
  assert.equal(await focused(), 'name', 'focus goes to the first marked field');
  assert.deepEqual((await app.evaluate(() => window.__calls)).filter((c) => c !== 'check_key_path'), [], 'nothing is saved');

  // Fixing fields clears their marks at the next try; a port in the
  // hostname is pointed at the port field.
  await setField('name', 'Beta');
  await setField('hostname', 'gpu-box:2222');
  await setField('port', '22');
  await setField('username', 'root');
  await setField('sshKeyPath', '~/.ssh/id_test');
  await page().keyboard.press('Enter');
  await page().waitForFunction(() => document.querySelectorAll('#serverForm [aria-invalid="true"]').length === 1);
  assert.deepEqual(await marks(), { hostname: 'Put the port in SSH port.' });
  assert.equal(await focused(), 'hostname');
  assert.equal(await dialogOpen(), true);
});

test('Tab stays inside the dialog, Escape closes it and gives focus back', async () => {
  // From the last control, Tab comes round to the first; Shift+Tab goes back.
  await page().focus('#modalActions button:last-child');
  await page().keyboard.press('Tab');
  assert.equal(await focused(), 'name');
  await page().keyboard.down('Shift');
  await page().keyboard.press('Tab');
  await page().keyboard.up('Shift');
  assert.equal(await focused(), 'Save');
  for (let i = 0; i < 12; i++) {
    await page().keyboard.press('Tab');
    assert.equal(await app.evaluate(() => document.getElementById('modal').contains(document.activeElement)), true, 'tab ' + i);
  }
  // The page behind cannot be reached while the dialog is open.
  assert.equal(await app.evaluate(() => document.getElementById('main').inert), true);

  await page().keyboard.press('Escape');
  assert.equal(await dialogOpen(), false);
  assert.equal(await focused(), 'add-server', 'focus returns to the button that opened the dialog');
  assert.equal(await app.evaluate(() => state.settings.servers.length), 1, 'Escape saves nothing');
  assert.equal(await app.evaluate(() => document.getElementById('main').inert), false);
});

test('a click on the backdrop closes a dialog unless its fields were edited', async () => {
  // The removal confirmation: Cancel has the focus; a backdrop click cancels.
  await page().click(`[data-srv-remove="${ALPHA}"]`);
  await page().waitForFunction(() => !document.getElementById('modal').classList.contains('hidden'));
  assert.equal(await focused(), 'Cancel');
  await page().mouse.click(5, 5);
  await page().waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
  assert.equal(await app.evaluate(() => state.settings.servers.length), 1, 'nothing removed');
  assert.equal(await focused(), 'remove');

  // A click inside the card does not close it; with typed text the backdrop does not either.
  await openAddForm();
  await page().click('#modalTitle');
  assert.equal(await dialogOpen(), true);
  await page().type('#modalBody [name="name"]', 'Half typed');
  await page().mouse.click(5, 5);
  await sleep(300);
  assert.equal(await dialogOpen(), true);
  assert.equal(await app.evaluate(() => document.querySelector('#modalBody [name="name"]').value), 'Half typed');
  await page().keyboard.press('Escape');
  assert.equal(await dialogOpen(), false);
});

test('Enter in a field saves a valid form', async () => {
  await openAddForm();
  await setField('name', 'Gamma');
  await setField('hostname', 'gpu-gamma');
  await setField('port', '2200');
  await setField('username', '');
  await setField('sshKeyPath', '~/.ssh/id_test');
  await page().focus('#modalBody [name="modelsDirectory"]');
  await page().keyboard.press('Enter');
  await page().waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
  const saved = JSON.parse(fs.readFileSync(app.settingsFile, 'utf8'));
  assert.deepEqual(saved.servers.map((s) => [s.name, s.hostname, s.port, s.sshKeyPath]),
    [['Alpha', '', 22, ''], ['Gamma', 'gpu-gamma', 2200, '~/.ssh/id_test']]);
  assert.equal(saved.selectedServerId, saved.servers[1].id, 'the server added is selected');
});

test('a refused save shows at the field the refusal names, or in the form\'s box', async () => {
  // The form's own checks catch what the native side refuses; change the
  // record on its way so that the native side refuses it and names a field.
  const before = fs.readFileSync(app.settingsFile, 'utf8');
  const gamma = JSON.parse(before).servers[1].id;
  await app.evaluate(() => {
    const real = invoke;
    window.__restore = () => { invoke = real; };
    invoke = (command, args) => {
      if (command !== 'save_settings') return real(command, args);
      const changed = JSON.parse(JSON.stringify(args));
      window.__change(changed.settings);
      return real(command, changed);
    };
  });
  try {
    // This record's username: at its field, without the record's name.
    await app.evaluate(() => { window.__change = (s) => { s.servers[1].username = 'me@there'; }; });
    await page().click(`[data-srv-edit="${gamma}"]`);
    await page().focus('#modalBody [name="name"]');
    await page().keyboard.press('Enter');
    await page().waitForFunction(() => document.getElementById('err-username').textContent !== '');
    assert.deepEqual(await marks(), { username: 'Username contains characters that are not allowed.' });
    assert.equal(await focused(), 'username');

    // Another record's field: in the form's error box, whole.
    await app.evaluate(() => { window.__change = (s) => { s.servers[0].name = ''; }; });
    await page().focus('#modalBody [name="name"]');
    await page().keyboard.press('Enter');
    await page().waitForFunction(() => !document.getElementById('serverFormError').classList.contains('hidden'));
    assert.equal(await app.evaluate(() => document.getElementById('serverFormError').textContent),
      'Server: Name cannot be empty.');
    assert.deepEqual(await marks(), {});
  } finally {
    await app.evaluate(() => window.__restore());
  }
  await page().keyboard.press('Escape');
  assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), before, 'nothing is saved');
});

test('Browse… opens in ~/.ssh with hidden files shown', async () => {
  fs.writeFileSync(path.join(app.home, '.ssh', '.only_hidden_key'), 'key', { mode: 0o600 });
  await openAddForm();
  await page().click('#modalBody [data-browse]');
  let dialog = null;
  for (let i = 0; i < 200 && !dialog; i++) {
    dialog = app.windows().find((w) => w.title === 'Choose SSH private key') || null;
    if (!dialog) await sleep(100);
  }
  assert.ok(dialog, 'the file dialog opens');
  // A name typed alone is taken from the folder the dialog opened in.
  app.x11('xdotool', ['windowfocus', '--sync', dialog.id]);
  app.x11('xdotool', ['type', '--delay', '20', 'id_test']);
  app.x11('xdotool', ['key', 'Return']);
  await page().waitForFunction(() => document.querySelector('#modalBody [name="sshKeyPath"]').value.endsWith('id_test'));
  assert.equal(await app.evaluate(() => document.querySelector('#modalBody [name="sshKeyPath"]').value),
    path.join(app.home, '.ssh', 'id_test'));
  await page().keyboard.press('Escape');
});

// The key field's message, whether it marks the field, and whether it shows as a warning.
const keyMessage = () => app.evaluate(() => {
  const slot = document.getElementById('err-sshKeyPath');
  return { text: slot.innerText, invalid: document.querySelector('#modalBody [name="sshKeyPath"]').hasAttribute('aria-invalid'),
    warning: slot.classList.contains('warning') };
});
const keyValue = () => app.evaluate(() => document.querySelector('#modalBody [name="sshKeyPath"]').value);

test('the default key is filled in only when it exists; a missing key file is a warning and the form saves', async () => {
  const defaultKey = path.join(app.home, '.ssh', 'id_ed25519');
  fs.rmSync(defaultKey, { force: true });
  await openAddForm();
  assert.equal(await keyValue(), '', 'no default key on this computer: the field starts empty');
  assert.deepEqual(await keyMessage(), { text: '', invalid: false, warning: false });
  await page().keyboard.press('Escape');

  fs.writeFileSync(defaultKey, 'key', { mode: 0o600 });
  await openAddForm();
  assert.equal(await keyValue(), '~/.ssh/id_ed25519');
  assert.deepEqual(await keyMessage(), { text: '', invalid: false, warning: false });

  // A key that is not on this computer: said at the field as soon as the
  // field is left, without marking it, and the form saves.
  const missing = `There is no file ${path.join(app.home, '.ssh/id_elsewhere')} on this computer; ssh goes on without it.`;
  await setField('name', 'Delta');
  await setField('hostname', 'gpu-delta');
  await setField('sshKeyPath', '~/.ssh/id_elsewhere');
  await page().keyboard.press('Tab');
  await page().waitForFunction(() => document.getElementById('err-sshKeyPath').textContent !== '');
  assert.deepEqual(await keyMessage(), { text: missing, invalid: false, warning: true });
  await page().focus('#modalBody [name="modelsDirectory"]');
  await page().keyboard.press('Enter');
  await page().waitForFunction(() => document.getElementById('modal').classList.contains('hidden'));
  const saved = JSON.parse(fs.readFileSync(app.settingsFile, 'utf8')).servers.find((s) => s.name === 'Delta');
  assert.equal(saved.sshKeyPath, '~/.ssh/id_elsewhere');

  // Editing it later says so again when the form opens.
  await page().click(`[data-srv-edit="${saved.id}"]`);
  await page().waitForFunction(() => document.getElementById('err-sshKeyPath').textContent !== '');
  assert.deepEqual(await keyMessage(), { text: missing, invalid: false, warning: true });
  await page().keyboard.press('Escape');
});
