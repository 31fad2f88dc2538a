// The Models view: the model folders of the selected server, what serves
// them, and loading or removing a model; the selected folder's launch card
// is launch_card.js.

import { runAction } from '../actions.js';
import { invoke } from '../bridge.js';
import { confirmBox } from '../dialogs.js';
import { loadAccess } from './access_card.js';
import { launchHtml, loadLaunchCard, pollPulls } from './launch_card.js';
import { defineView, defineActions, render } from '../render.js';
import { state, server, sid, isBusy, mlxMode } from '../state.js';
import { esc, dis, spin, present, emptyRow } from '../util.js';
import { viewNoServer } from './shared.js';
import { downloadsPanel, enterDownloads } from './downloads.js';
import { stateBadge, announcements, refreshStatuses, followStart, copyButton, schedule, failureCard } from './model_status.js';
import { watchCard, stopWatching } from './model_watch.js';
import { playground } from './playground.js';

// The folder a running entry serves: the running folder whose container is
// the entry's, or (MLX) the folder of the entry's name.
function servedFolder(r, folders) {
  return folders.find((f) => f.running && (present(f.container)
    ? r.container === f.container
    : f.name === r.name)) || null;
}

// The models being served, by served name and folder. Containers that serve
// no model folder are only counted here; the Containers view lists them.
function runningPanel(rec, discovering) {
  let html = '<div class="panel">';
  if (!rec) return html + emptyRow(discovering ? 'Checking…' : 'Press Refresh') + '</div>';
  const folders = rec.folders || [];
  let others = 0;
  let shown = 0;
  for (const r of rec.running || []) {
    const f = servedFolder(r, folders);
    if (!f) {
      others += 1;
      continue;
    }
    shown += 1;
    const detail = 'folder ' + f.name + (present(f.container) ? ' · container ' + f.container : ' · ' + (r.source ?? '')) +
      (present(r.endpoint) ? ' · ' + r.endpoint : '');
    html += `<div class="item"><span class="dot on"></span><div class="grow">` +
      `<div class="name">${esc(r.name)}</div><div class="meta">${esc(detail)}</div></div>` +
      `${present(r.endpoint) ? copyButton(r.endpoint) : ''}</div>`;
  }
  if (!shown) html += emptyRow('No models currently running');
  if (others) {
    html += `<div class="empty">${others} other running container${others === 1 ? '' : 's'}: ` +
      '<a class="link" href="#" data-goto="containers">see Containers</a></div>';
  }
  return html + '</div>';
}

function folderPanel(s, rec, discovering, selected) {
  const folders = rec ? rec.folders || [] : [];
  let html = '<div class="panel" role="listbox" aria-label="Available models" data-keylist="start-model" data-keylist-select>';
  if (!rec) {
    html += emptyRow(discovering ? 'Checking…' : 'Press Refresh');
  } else if (!folders.length) {
    html += emptyRow('No model folders found in ' +
      (present(s.modelsDirectory) ? s.modelsDirectory : 'the model directory'));
  } else {
    const focusable = folders.some((f) => f.name === selected) ? selected : folders[0].name;
    for (const f of folders) {
      const detail = (present(f.container) ? 'container ' + f.container : 'no container yet') +
        (present(f.endpoint) ? ' · ' + f.endpoint : '');
      const badge = present(f.container) ? stateBadge(s.id, f.container) : '';
      const pill = badge || (f.running ? '<span class="pill green">Running</span>'
        : present(f.container) ? '<span class="pill">Stopped</span>' : '');
      html += `<div class="item selectable${f.name === selected ? ' selected' : ''}" role="option" ` +
        `aria-selected="${f.name === selected}" tabindex="${f.name === focusable ? 0 : -1}" data-model="${esc(f.name)}">` +
        `<span class="dot${f.running ? ' on' : ''}"></span><div class="grow">` +
        `<div class="name">${esc(f.name)}</div><div class="meta">${esc(detail)}</div></div>` +
        `${present(f.endpoint) ? copyButton(f.endpoint) : ''}${pill}</div>`;
    }
  }
  return html + '</div>';
}

function imagePanel(rec) {
  const images = (rec && rec.images) || [];
  if (!images.length) return '';
  let html = '<h2>Docker Images</h2><div class="panel">';
  for (const img of images) {
    html += `<div class="item"><span class="dot"></span><div class="grow">` +
      `<div class="name">${esc(img)}</div><div class="meta">Docker image</div></div></div>`;
  }
  return html + '</div>';
}

// Remove Model: disabled, with the reason as its tooltip, while it cannot
// succeed (nothing selected, or the folder is being served).
function removeButton(selected, selFolder, removing, mlx) {
  let reason = '';
  if (!selected) reason = 'Select a model first.';
  else if (selFolder && selFolder.running) {
    reason = mlx || !present(selFolder.container) ? 'The local MLX server serves this model: stop it first.'
      : `Container ${selFolder.container} serves this model: stop it first.`;
  }
  return `<button class="btn danger" data-act="remove-model"${dis(!!reason || removing)}` +
    `${reason ? ` title="${esc(reason)}"` : ''}>${spin('Remove Model', removing)}</button>`;
}

function viewModels() {
  const s = server();
  if (!s) return viewNoServer();
  const id = s.id;
  const rec = state.discovery[id];
  const mlx = mlxMode();
  const discovering = isBusy('discover');
  const selected = state.selectedModel[id] || null;
  const folders = rec ? rec.folders || [] : [];
  const selFolder = selected === null ? null : folders.find((f) => f.name === selected) || null;
  const dir = present(s.modelsDirectory) ? s.modelsDirectory : '(not set)';

  let html = `<div class="row"><h1>Models</h1><div class="spacer"></div>` +
    `<button class="btn" data-act="download-model">Download model</button>` +
    `<button class="btn" data-act="refresh-models"${dis(discovering)}>${spin('Refresh', discovering)}</button></div>` +
    `<p class="sub">Model folders in <b>${esc(dir)}</b> on ${esc(s.name)}` +
    (mlx ? ' · served locally with MLX' : ' · served with vLLM in Docker') + '.</p>';

  for (const err of (rec && rec.errors) || []) html += `<div class="error-box">${esc(err)}</div>`;
  html += announcements(id);

  html += '<h2>Running</h2>' + runningPanel(rec, discovering);

  const starting = isBusy('start');
  const removing = isBusy('removeModel');
  const startCaption = selFolder && present(selFolder.container) && !mlx ? 'Start Container' : 'Load Model';
  html += '<h2>Available Models</h2><div class="row actions">' +
    `<button class="btn primary" data-act="start-model"${dis(!selected || starting || (selFolder && selFolder.running))}>` +
    `${spin(startCaption, starting)}</button>` +
    (mlx ? '<button class="btn" data-act="stop-local">Stop Local Model</button>' : '') +
    removeButton(selected, selFolder, removing, mlx) +
    `<span class="note">${selected ? 'Selected: ' + esc(selected) : 'Select a model below'}</span></div>`;

  html += folderPanel(s, rec, discovering, selected);
  html += downloadsPanel(id);
  if (selFolder && !mlx) {
    html += failureCard(id, selected, selFolder.container) + watchCard(id, selFolder) +
      playground(id, selFolder, false) + launchHtml(s, selected);
  } else if (selFolder) {
    html += playground(id, selFolder, true);
  }
  return html + imagePanel(rec);
}

// Lists the selected server's model folders, what serves them and its images.
export async function refreshModels() {
  const id = sid();
  if (!id) return;
  await runAction({
    command: 'discover_models',
    args: { serverId: id },
    busy: 'discover',
    done: (rec) => { state.discovery[id] = rec; },
    failed: (text) => { state.discovery[id] = { folders: [], running: [], images: [], errors: [text] }; },
  });
  const containers = ((state.discovery[id] && state.discovery[id].folders) || []).map((f) => f.container);
  if (containers.some(present)) await refreshStatuses(id, containers);
}

// The container serving the folder `model` in the last discovery, or ''.
function containerOf(id, model) {
  const rec = state.discovery[id];
  const folder = rec ? (rec.folders || []).find((f) => f.name === model) : null;
  return folder && present(folder.container) ? folder.container : '';
}

// Serves the selected folder, then rediscovers and forgets the container list.
async function startModel() {
  const id = sid();
  const model = id ? state.selectedModel[id] : null;
  if (!model) return;
  const timer = setInterval(() => pollPulls(id), 1000);
  let started;
  try {
    started = await runAction({ command: 'start_model', args: { serverId: id, model }, busy: 'start', report: true });
  } finally {
    clearInterval(timer);
    state.pulls[id] = [];
  }
  state.containers[id] = null;
  await refreshModels();
  if (!mlxMode()) loadAccess(id, model);
  if (started && !mlxMode()) await followStart(id, containerOf(id, model), model);
}

// Writes the remedy of the folder's failed start into its own settings and
// starts it again (the backend reads the remedy from the container's log).
async function applyFix(model) {
  const id = sid();
  if (!id || !present(model)) return;
  const applied = await runAction({ command: 'apply_model_fix', args: { serverId: id, model }, busy: 'start',
    report: true });
  // The folder's arguments changed on the backend: take the stored record.
  try {
    state.settings = await invoke('get_settings');
  } catch (_) {
    // The next save or start reads them anew.
  }
  state.announce[id] = (state.announce[id] || []).filter((a) => a.model !== model);
  state.containers[id] = null;
  state.launchPlan[id] = null;
  await refreshModels();
  if (applied) await followStart(id, containerOf(id, model), model);
}

// Deletes the selected folder after the user confirms, then rediscovers.
async function removeModel() {
  const id = sid();
  const model = id ? state.selectedModel[id] : null;
  if (!model) return;
  const ok = await confirmBox(`Remove ${model}?`,
    'This will permanently delete the selected model files from the machine. This cannot be undone.',
    'Delete Model Files', true);
  if (!ok) return;
  await runAction({
    command: 'remove_model',
    args: { serverId: id, model },
    busy: 'removeModel',
    report: true,
    done: () => {
      if (state.selectedModel[id] === model) state.selectedModel[id] = null;
    },
  });
  await refreshModels();
}

// Stops the local MLX server, then rediscovers.
async function stopLocal() {
  await runAction({ command: 'stop_local_model', report: true });
  await refreshModels();
}

// Picks the folder `name` of the selected server.
function selectModel(name) {
  const id = sid();
  if (id === undefined) return;
  state.selectedModel[id] = name;
  render();
  if (!mlxMode()) loadLaunchCard(id, name);
}

defineView('models', {
  html: viewModels,
  enter: (id) => {
    if (!state.discovery[id] && !isBusy('discover', id)) refreshModels();
    schedule(true);
    enterDownloads(id);
  },
  leave: stopWatching,
});
defineActions({
  'refresh-models': refreshModels,
  'start-model': startModel,
  'remove-model': removeModel,
  'stop-local': stopLocal,
  'data-model': selectModel,
  'data-apply-fix': applyFix,
});
