// The Settings view: the server list with its buttons, the connection
// setting, the Hugging Face Hub address and the vLLM form.

import { persist, selectServer } from '../actions.js';
import { confirmBox } from '../dialogs.js';
import { defineView, defineActions } from '../render.js';
import { state } from '../state.js';
import { esc, present, emptyRow, serverPlace, copyRecord } from '../util.js';
import { serverForm } from './server_form.js';
import { vllmFormHtml, saveVllmForm } from './vllm_form.js';
import { hubFormHtml, saveHubForm } from './hub_form.js';

function serverList(st) {
  let html = '<h2>Servers</h2><div class="panel">';
  const servers = (st && st.servers) || [];
  if (!servers.length) html += emptyRow('No servers yet');
  for (const s of servers) {
    const selected = s.id === st.selectedServerId;
    const models = present(s.modelsDirectory) ? s.modelsDirectory : '(not set)';
    html += '<div class="item"><div class="grow">' +
      `<div class="name">${esc(s.name)}${selected ? ' <span class="pill">Selected</span>' : ''}</div>` +
      `<div class="meta">${esc(serverPlace(s, state.addresses[s.id]) + ' · models: ' + models)}</div></div>` +
      (selected ? '' : `<button class="btn small" data-srv-select="${esc(s.id)}">Select</button>`) +
      `<button class="btn small" data-srv-edit="${esc(s.id)}">Edit</button>` +
      `<button class="btn small danger" data-srv-remove="${esc(s.id)}">Remove</button></div>`;
  }
  return html + '</div>';
}

// Whether runs on a server share one SSH connection; stored only when off.
function connectionsHtml(st) {
  const reuse = !st || st.reuseSshConnections !== false;
  return '<h2>Connections</h2><div class="panel pad"><div class="grid">' +
    '<label for="f-reuse">Reuse SSH connections</label>' +
    `<div><input id="f-reuse" type="checkbox"${reuse ? ' checked' : ''}></div>` +
    '<div class="hint">Keeps one connection per server open for about a minute after its last command, ' +
    'so commands start faster. Turn it off on networks that drop idle connections.</div></div></div>';
}

async function saveReuse() {
  const box = document.getElementById('f-reuse');
  if (!box || !state.settings) return;
  const next = copyRecord(state.settings);
  next.reuseSshConnections = box.checked;
  // A failed save shows the stored value again.
  if (!(await persist(next, false)) && box.isConnected) box.checked = state.settings.reuseSshConnections !== false;
}

function viewSettings() {
  const st = state.settings;
  const pf = state.platform || {};
  return '<div class="row"><h1>Settings</h1><div class="spacer"></div>' +
    '<button class="btn primary" data-act="add-server">+ Add Server</button></div>' +
    `<p class="sub">Servers are saved in <code>${esc(pf.configPath)}</code>. ` +
    'Only SSH key paths are stored, never keys or passwords.</p>' +
    serverList(st) + connectionsHtml(st) + hubFormHtml(st) + vllmFormHtml(st, pf);
}

// Removes a server from the list after the user confirms.
async function removeServer(id) {
  const s = ((state.settings && state.settings.servers) || []).find((x) => x.id === id);
  if (!s) return;
  const ok = await confirmBox(`Remove ${s.name}?`,
    'The server is removed from Lumivex. Nothing on the machine is changed.', 'Remove', true);
  if (!ok) return;
  const next = copyRecord(state.settings);
  next.servers = next.servers.filter((x) => x.id !== id);
  await persist(next, false);
}

defineView('settings', { html: viewSettings });
defineActions({
  'add-server': () => serverForm(null),
  'data-srv-select': selectServer,
  'data-srv-edit': serverForm,
  'data-srv-remove': removeServer,
  'submit:vllmForm': saveVllmForm,
  'submit:hubForm': saveHubForm,
  'change:f-reuse': saveReuse,
});
