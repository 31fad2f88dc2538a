// The Settings view: the server list with its buttons and the vLLM form.

import { persist, selectServer } from '../actions.js';
import { confirmBox } from '../dialogs.js';
import { defineView, defineActions } from '../render.js';
import { state } from '../state.js';
import { esc, present, emptyRow, serverPlace, copyRecord } from '../util.js';
import { serverForm } from './server_form.js';
import { vllmFormHtml, saveVllmForm } from './vllm_form.js';

function serverList(st) {
  let html = '<h2>Servers</h2><div class="panel">';
  const servers = (st && st.servers) || [];
  if (!servers.length) html += emptyRow('No servers yet');
  for (const s of servers) {
    const selected = s.id === st.selectedServerId;
    const models = present(s.modelsDirectory) ? s.modelsDirectory : '(not set)';
    html += '<div class="item"><div class="grow">' +
      `<div class="name">${esc(s.name)}${selected ? ' <span class="pill">Selected</span>' : ''}</div>` +
      `<div class="meta">${esc(serverPlace(s) + ' · models: ' + models)}</div></div>` +
      (selected ? '' : `<button class="btn small" data-srv-select="${esc(s.id)}">Select</button>`) +
      `<button class="btn small" data-srv-edit="${esc(s.id)}">Edit</button>` +
      `<button class="btn small danger" data-srv-remove="${esc(s.id)}">Remove</button></div>`;
  }
  return html + '</div>';
}

function viewSettings() {
  const st = state.settings;
  const pf = state.platform || {};
  return '<div class="row"><h1>Settings</h1><div class="spacer"></div>' +
    '<button class="btn primary" data-act="add-server">+ Add Server</button></div>' +
    `<p class="sub">Servers are saved in <code>${esc(pf.configPath)}</code>. ` +
    'Only SSH key paths are stored, never keys or passwords.</p>' +
    serverList(st) + vllmFormHtml(st, pf);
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
});
