// The Models view: the model folders of the selected server, what serves
// them, and loading or removing a model.

import { runAction } from '../actions.js';
import { confirmBox } from '../dialogs.js';
import { defineView, defineActions, render } from '../render.js';
import { state, server, sid, isBusy, mlxMode } from '../state.js';
import { esc, dis, spin, present, emptyRow } from '../util.js';
import { viewNoServer } from './shared.js';

function runningPanel(rec, discovering) {
  let html = '<div class="panel">';
  if (!rec) {
    html += emptyRow(discovering ? 'Checking…' : 'Press Refresh');
  } else if (!(rec.running || []).length) {
    html += emptyRow('No models currently running');
  } else {
    for (const r of rec.running) {
      const detail = (r.source ?? '') + (present(r.endpoint) ? ' · ' + r.endpoint : '');
      html += `<div class="item"><span class="dot on"></span><div class="grow">` +
        `<div class="name">${esc(r.name)}</div><div class="meta">${esc(detail)}</div></div></div>`;
    }
  }
  return html + '</div>';
}

function folderPanel(s, rec, discovering, selected) {
  const folders = rec ? rec.folders || [] : [];
  let html = '<div class="panel">';
  if (!rec) {
    html += emptyRow(discovering ? 'Checking…' : 'Press Refresh');
  } else if (!folders.length) {
    html += emptyRow('No model folders found in ' +
      (present(s.modelsDirectory) ? s.modelsDirectory : 'the model directory'));
  } else {
    for (const f of folders) {
      const detail = (present(f.container) ? 'container ' + f.container : 'no container yet') +
        (present(f.endpoint) ? ' · ' + f.endpoint : '');
      const pill = f.running ? '<span class="pill green">Running</span>'
        : present(f.container) ? '<span class="pill">Stopped</span>' : '';
      html += `<div class="item selectable${f.name === selected ? ' selected' : ''}" data-model="${esc(f.name)}">` +
        `<span class="dot${f.running ? ' on' : ''}"></span><div class="grow">` +
        `<div class="name">${esc(f.name)}</div><div class="meta">${esc(detail)}</div></div>${pill}</div>`;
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
    `<button class="btn" data-act="refresh-models"${dis(discovering)}>${spin('Refresh', discovering)}</button></div>` +
    `<p class="sub">Model folders in <b>${esc(dir)}</b> on ${esc(s.name)}` +
    (mlx ? ' · served locally with MLX' : ' · served with vLLM in Docker') + '.</p>';

  for (const err of (rec && rec.errors) || []) html += `<div class="error-box">${esc(err)}</div>`;

  html += '<h2>Running</h2>' + runningPanel(rec, discovering);

  const starting = isBusy('start');
  const removing = isBusy('removeModel');
  const startCaption = selFolder && present(selFolder.container) && !mlx ? 'Start Container' : 'Load Model';
  html += '<h2>Available Models</h2><div class="row actions">' +
    `<button class="btn primary" data-act="start-model"${dis(!selected || starting || (selFolder && selFolder.running))}>` +
    `${spin(startCaption, starting)}</button>` +
    (mlx ? '<button class="btn" data-act="stop-local">Stop Local Model</button>' : '') +
    `<button class="btn danger" data-act="remove-model"${dis(!selected || removing)}>${spin('Remove Model', removing)}</button>` +
    `<span class="note">${selected ? 'Selected: ' + esc(selected) : 'Select a model below'}</span></div>`;

  return html + folderPanel(s, rec, discovering, selected) + imagePanel(rec);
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
}

// Serves the selected folder, then rediscovers and forgets the container list.
async function startModel() {
  const id = sid();
  const model = id ? state.selectedModel[id] : null;
  if (!model) return;
  await runAction({ command: 'start_model', args: { serverId: id, model }, busy: 'start', report: true });
  state.containers[id] = null;
  await refreshModels();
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
}

defineView('models', {
  html: viewModels,
  enter: (id) => {
    if (!state.discovery[id] && !isBusy('discover', id)) refreshModels();
  },
});
defineActions({
  'refresh-models': refreshModels,
  'start-model': startModel,
  'remove-model': removeModel,
  'stop-local': stopLocal,
  'data-model': selectModel,
});
