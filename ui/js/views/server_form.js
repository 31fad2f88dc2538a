// The server form: the dialog that adds a server or edits one.

import { persist, serverSelected } from '../actions.js';
import { invoke, openFileDialog } from '../bridge.js';
import { modal, toast } from '../dialogs.js';
import { $ } from '../dom.js';
import { checkServerFields, SERVER_FIELDS } from '../form_checks.js';
import { render } from '../render.js';
import { state, forgetServer } from '../state.js';
import { esc, errText, readInt, readWholeNumber, newUuid, copyRecord } from '../util.js';

// Where the key dialog opens: keys live there.
const KEY_FOLDER = '~/.ssh';
// The key a new server starts with, when this computer has it.
const DEFAULT_KEY = '~/.ssh/id_ed25519';

// What this computer says of the key path `path`: {usable, problem, warning}.
// A problem refuses the path; a warning (no such file: ssh goes on without
// it) does not.
async function checkKey(path) {
  if (path === '') return { usable: true, problem: null, warning: null };
  try {
    const check = await invoke('check_key_path', { path });
    return { usable: check.usable === true, problem: check.problem ?? null, warning: check.warning ?? null };
  } catch (e) {
    return { usable: false, problem: errText(e), warning: null };
  }
}

function kindHint() {
  const pf = state.platform || {};
  if (pf.localUsesWsl) return 'Commands run inside WSL 2 (needs Docker with GPU support in WSL).';
  if (pf.localUsesMlx) return 'Models are served with MLX on this Mac.';
  return 'Commands run in a local shell.';
}

// The slot under a field that shows what is wrong with it.
const slot = (name) => `<div class="field-error" id="err-${name}" role="alert"></div>`;

// The form's markup for the server record `srv`.
function formHtml(srv) {
  return `<label for="s-name">Name</label><input id="s-name" name="name" type="text" aria-describedby="err-name" value="${esc(srv.name)}">` +
    slot('name') +
    '<label for="s-kind">Type</label><select id="s-kind" name="kind">' +
    `<option value="remote"${srv.kind === 'local' ? '' : ' selected'}>Remote computer (SSH)</option>` +
    `<option value="local"${srv.kind === 'local' ? ' selected' : ''}>This computer</option></select>` +
    `<div class="hint" data-kind="local">${esc(kindHint())}</div>` +
    '<label for="s-host" data-kind="remote">Hostname</label>' +
    `<input id="s-host" data-kind="remote" name="hostname" type="text" placeholder="server hostname or SSH alias" aria-describedby="err-hostname" value="${esc(srv.hostname)}">` +
    slot('hostname') +
    '<label for="s-port" data-kind="remote">SSH port</label>' +
    `<input id="s-port" data-kind="remote" name="port" type="number" min="1" max="65535" aria-describedby="err-port" value="${esc(srv.port)}">` +
    slot('port') +
    '<label for="s-user" data-kind="remote">Username</label>' +
    `<input id="s-user" data-kind="remote" name="username" type="text" placeholder="optional with an SSH alias" aria-describedby="err-username" value="${esc(srv.username)}">` +
    slot('username') +
    '<label for="s-key" data-kind="remote">SSH key path</label>' +
    '<div class="input-row" data-kind="remote">' +
    `<input id="s-key" name="sshKeyPath" type="text" placeholder="e.g. ~/.ssh/id_ed25519" aria-describedby="err-sshKeyPath" value="${esc(srv.sshKeyPath)}">` +
    '<button class="btn" type="button" data-browse aria-label="Browse for the SSH key file">Browse…</button></div>' +
    slot('sshKeyPath') +
    '<div class="hint" data-kind="remote">Leave empty to use ssh-agent or ~/.ssh/config.</div>' +
    '<label for="s-models">Model directory</label>' +
    `<input id="s-models" name="modelsDirectory" type="text" placeholder="~/models" aria-describedby="err-modelsDirectory" value="${esc(srv.modelsDirectory)}">` +
    slot('modelsDirectory') +
    '<div class="hint">Directory on that machine containing one folder per model.</div>' +
    '<div class="error-box hidden" id="serverFormError"></div>';
}

// The server record the form describes, on top of the record `srv`. A remote
// server's port is null when the field holds no whole number in range; the
// hidden port of a local server is kept as read.
function readForm(f, srv) {
  const kind = f.kind.value;
  return {
    ...srv,
    name: f.name.value.trim(),
    kind,
    hostname: f.hostname.value.trim(),
    port: kind === 'remote' ? readWholeNumber(f.port.value, 1, 65535) : readInt(f.port.value, 0),
    username: f.username.value.trim(),
    sshKeyPath: f.sshKeyPath.value.trim(),
    modelsDirectory: f.modelsDirectory.value.trim(),
  };
}

// Opens the server form for the server `id`, or for a new server when `id` is
// null; resolves when the dialog closes.
export async function serverForm(id) {
  const servers = (state.settings && state.settings.servers) || [];
  const existing = id === null || id === undefined ? null : servers.find((x) => x.id === id);
  if (id !== null && id !== undefined && !existing) return;
  const isNew = !existing;
  const srv = existing ? { ...existing } : {
    id: newUuid(), name: '', kind: 'remote', hostname: '', port: 22, username: '',
    sshKeyPath: (await checkKey(DEFAULT_KEY)).usable ? DEFAULT_KEY : '', modelsDirectory: '~/models',
  };
  const form = document.createElement('form');
  form.className = 'grid';
  form.id = 'serverForm';
  form.noValidate = true;
  form.innerHTML = formHtml(srv);

  const f = form.elements;
  const errorBox = $('#serverFormError', form);
  const showError = (text) => {
    errorBox.textContent = text;
    errorBox.classList.remove('hidden');
  };
  // Marks every field of `problems` ({field: message}) and clears the rest,
  // except for the warnings of `warnings` ({field: message}), which show
  // without marking the field; focus goes to the first marked field.
  const mark = (problems, warnings = {}) => {
    for (const name of SERVER_FIELDS) {
      const slotEl = $('#err-' + name, form);
      slotEl.textContent = problems[name] || warnings[name] || '';
      slotEl.classList.toggle('warning', !problems[name] && !!warnings[name]);
      if (problems[name]) f[name].setAttribute('aria-invalid', 'true');
      else f[name].removeAttribute('aria-invalid');
    }
    const first = SERVER_FIELDS.find((name) => problems[name]);
    if (first) f[first].focus();
    return first !== undefined;
  };
  const showKind = () => {
    const kind = f.kind.value;
    form.querySelectorAll('[data-kind]').forEach((el) => {
      el.classList.toggle('hidden', el.getAttribute('data-kind') !== kind);
    });
    if (kind === 'local') {
      for (const name of ['hostname', 'port', 'username', 'sshKeyPath']) {
        $('#err-' + name, form).textContent = '';
        f[name].removeAttribute('aria-invalid');
      }
    } else {
      warnKey();
    }
  };
  // Says at the key field, while the form is open, that its file is missing
  // (a warning: the form still saves). A refusal there stays until the next save.
  const warnKey = async () => {
    const key = f.sshKeyPath.value.trim();
    const { warning } = await checkKey(key);
    const slotEl = $('#err-sshKeyPath', form);
    if (f.sshKeyPath.value.trim() !== key || f.kind.value !== 'remote' || f.sshKeyPath.hasAttribute('aria-invalid')) return;
    slotEl.textContent = warning || '';
    slotEl.classList.toggle('warning', !!warning);
  };
  showKind();
  f.kind.addEventListener('change', showKind);
  f.sshKeyPath.addEventListener('change', warnKey);
  form.addEventListener('submit', (e) => e.preventDefault());
  $('[data-browse]', form).addEventListener('click', async () => {
    try {
      const path = await openFileDialog('Choose SSH private key', KEY_FOLDER);
      if (path !== null && path !== undefined && path !== '') {
        f.sshKeyPath.value = path;
        warnKey();
      }
    } catch (e) {
      toast(errText(e), true);
    }
  });

  // A refused save shows at the form's field when the refusal's field is one
  // of this record's ("/settings/servers/{at}/{key}"), without the record's
  // name in front; otherwise in the form's error box.
  const showNativeError = (rec, at, text, error) => {
    const path = '/settings/servers/' + at + '/';
    const key = error && typeof error.field === 'string' && error.field.startsWith(path)
      ? error.field.slice(path.length) : '';
    if (!SERVER_FIELDS.includes(key)) {
      showError(text);
      return;
    }
    const label = (rec.name === '' ? 'Server' : rec.name) + ': ';
    mark({ [key]: text.startsWith(label) ? text.slice(label.length) : text });
  };

  const save = async () => {
    errorBox.classList.add('hidden');
    const values = Object.fromEntries(['name', 'kind', 'hostname', 'port', 'username'].map((k) => [k, f[k].value]));
    const problems = checkServerFields(values);
    const warnings = {};
    if (values.kind === 'remote') {
      // A key path ssh cannot use (a folder, a file this user cannot read)
      // fails every ssh run later with ssh's own words: say it now, at the
      // field. A missing file only warns: ssh goes on without it.
      const check = await checkKey(f.sshKeyPath.value.trim());
      if (check.problem) problems.sshKeyPath = check.problem;
      if (check.warning) warnings.sshKeyPath = check.warning;
    }
    if (mark(problems, warnings)) return false;
    const rec = readForm(f, srv);
    const next = copyRecord(state.settings);
    let at = next.servers.findIndex((x) => x.id === rec.id);
    if (at >= 0) next.servers[at] = rec; else at = next.servers.push(rec) - 1;
    // A server just added becomes the selection, and is checked.
    if (isNew || !next.selectedServerId) next.selectedServerId = rec.id;
    if (!(await persist(next, true, (text, error) => showNativeError(rec, at, text, error)))) return false;
    toast('Settings saved', false, rec.id);
    forgetServer(rec.id);
    delete state.lastCheck[rec.id];
    render();
    if (isNew) serverSelected(rec.id);
    return true;
  };

  return modal(isNew ? 'Add Server' : 'Edit Server', form, [
    { label: 'Cancel', value: false, cancel: true },
    { label: 'Save', cls: 'primary', value: true, onClick: save, submit: true },
  ]);
}
