// The server form: the dialog that adds a server or edits one.

import { persist } from '../actions.js';
import { openFileDialog } from '../bridge.js';
import { modal, toast } from '../dialogs.js';
import { $ } from '../dom.js';
import { render } from '../render.js';
import { state, forgetServer } from '../state.js';
import { esc, errText, readInt, readWholeNumber, wholeNumberError, newUuid, copyRecord } from '../util.js';

function kindHint() {
  const pf = state.platform || {};
  if (pf.localUsesWsl) return 'Commands run inside WSL 2 (needs Docker with GPU support in WSL).';
  if (pf.localUsesMlx) return 'Models are served with MLX on this Mac.';
  return 'Commands run in a local shell.';
}

// The form's markup for the server record `srv`.
function formHtml(srv) {
  return `<label for="s-name">Name</label><input id="s-name" name="name" type="text" value="${esc(srv.name)}">` +
    '<label for="s-kind">Type</label><select id="s-kind" name="kind">' +
    `<option value="remote"${srv.kind === 'local' ? '' : ' selected'}>Remote computer (SSH)</option>` +
    `<option value="local"${srv.kind === 'local' ? ' selected' : ''}>This computer</option></select>` +
    `<div class="hint" data-kind="local">${esc(kindHint())}</div>` +
    '<label for="s-host" data-kind="remote">Hostname</label>' +
    `<input id="s-host" data-kind="remote" name="hostname" type="text" placeholder="server hostname or SSH alias" value="${esc(srv.hostname)}">` +
    '<label for="s-port" data-kind="remote">SSH port</label>' +
    `<input id="s-port" data-kind="remote" name="port" type="number" min="1" max="65535" value="${esc(srv.port)}">` +
    '<label for="s-user" data-kind="remote">Username</label>' +
    `<input id="s-user" data-kind="remote" name="username" type="text" placeholder="optional with an SSH alias" value="${esc(srv.username)}">` +
    '<label for="s-key" data-kind="remote">SSH key path</label>' +
    '<div class="input-row" data-kind="remote">' +
    `<input id="s-key" name="sshKeyPath" type="text" placeholder="e.g. ~/.ssh/id_ed25519" value="${esc(srv.sshKeyPath)}">` +
    '<button class="btn" type="button" data-browse>Browse…</button></div>' +
    '<div class="hint" data-kind="remote">Leave empty to use ssh-agent or ~/.ssh/config.</div>' +
    '<label for="s-models">Model directory</label>' +
    `<input id="s-models" name="modelsDirectory" type="text" placeholder="~/models" value="${esc(srv.modelsDirectory)}">` +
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
    sshKeyPath: '~/.ssh/id_ed25519', modelsDirectory: '~/models',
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
  const showKind = () => {
    const kind = f.kind.value;
    form.querySelectorAll('[data-kind]').forEach((el) => {
      el.classList.toggle('hidden', el.getAttribute('data-kind') !== kind);
    });
  };
  showKind();
  f.kind.addEventListener('change', showKind);
  form.addEventListener('submit', (e) => e.preventDefault());
  // Enter in a field would submit the form; the form never submits.
  form.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target.tagName === 'INPUT') e.preventDefault();
  });
  $('[data-browse]', form).addEventListener('click', async () => {
    try {
      const path = await openFileDialog('Choose SSH private key');
      if (path !== null && path !== undefined && path !== '') f.sshKeyPath.value = path;
    } catch (e) {
      toast(errText(e), true);
    }
  });

  const save = async () => {
    const rec = readForm(f, srv);
    if (rec.port === null) {
      showError(wholeNumberError('SSH port', 1, 65535));
      f.port.focus();
      return false;
    }
    const next = copyRecord(state.settings);
    const at = next.servers.findIndex((x) => x.id === rec.id);
    if (at >= 0) next.servers[at] = rec; else next.servers.push(rec);
    if (!next.selectedServerId) next.selectedServerId = rec.id;
    if (!(await persist(next, true, showError))) return false;
    toast('Settings saved', false);
    forgetServer(rec.id);
    render();
    return true;
  };

  return modal(isNew ? 'Add Server' : 'Edit Server', form, [
    { label: 'Cancel', value: false },
    { label: 'Save', cls: 'primary', value: true, onClick: save },
  ]);
}
