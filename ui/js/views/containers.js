// The Containers view: the selected server's Docker containers and their
// start, stop, restart and removal.

import { runAction } from '../actions.js';
import { confirmBox } from '../dialogs.js';
import { defineView, defineActions, render } from '../render.js';
import { state, server, sid, isBusy } from '../state.js';
import { esc, dis, spin, present, emptyRow } from '../util.js';
import { viewNoServer } from './shared.js';
import { stateBadge, announcements, followStart, refreshStatuses, copyButton, schedule } from './model_status.js';

function containerRows(id, list, sel) {
  let html = '';
  const focusable = sel ? sel.name : list[0].name;
  for (const c of list) {
    const address = present(c.endpoint) ? c.endpoint : '';
    const detail = `${c.image ?? ''} · ${c.status ?? ''}` + (address ? ` · ${address}` : '');
    const pill = present(c.servedModelName) ? ` <span class="pill">${esc(c.servedModelName)}</span>` : '';
    const chosen = !!sel && c.name === sel.name;
    html += `<div class="item selectable${chosen ? ' selected' : ''}" role="option" aria-selected="${chosen}" ` +
      `tabindex="${c.name === focusable ? 0 : -1}" data-container="${esc(c.name)}">` +
      `<span class="dot${c.running ? ' on' : ''}"></span><div class="grow">` +
      `<div class="name">${esc(c.name)}${pill} ${stateBadge(id, c.name)}</div>` +
      `<div class="meta">${esc(detail)}</div></div>${address ? copyButton(address) : ''}</div>`;
  }
  return html;
}

// Remove Container: disabled, with the reason as its tooltip, while it cannot
// succeed (nothing selected, or the container runs).
function removeButton(sel, acting) {
  const reason = !sel ? 'Select a container first.' : sel.running ? 'Stop the container before removing it.' : '';
  return `<button class="btn danger" data-cact="remove"${dis(!!reason || acting)}` +
    `${reason ? ` title="${esc(reason)}"` : ''}>Remove Container</button>`;
}

function viewContainers() {
  const s = server();
  if (!s) return viewNoServer();
  const id = s.id;
  const entry = state.containers[id];
  const listing = isBusy('containers');
  const acting = isBusy('cact');
  const selName = state.selectedContainer[id] || null;
  const list = entry ? entry.list || [] : [];
  const sel = selName === null ? null : list.find((c) => c.name === selName) || null;

  let html = `<div class="row"><h1>Containers</h1><div class="spacer"></div>` +
    `<button class="btn" data-act="refresh-containers"${dis(listing)}>${spin('Refresh Containers', listing)}</button></div>` +
    `<p class="sub">Docker containers on ${esc(s.name)}.</p>` + announcements(id);
  if (entry && present(entry.error)) html += `<div class="error-box">${esc(entry.error)}</div>`;

  html += '<div class="row actions">' +
    `<button class="btn primary" data-cact="start"${dis(!sel || acting || sel.running)}>Start Container</button>` +
    `<button class="btn" data-cact="stop"${dis(!sel || acting || !sel.running)}>Stop Container</button>` +
    `<button class="btn" data-cact="restart"${dis(!sel || acting)}>Restart</button>` +
    `<button class="btn" data-act="view-logs"${dis(!sel)}>View Logs</button>` +
    removeButton(sel, acting) +
    (acting ? '<span class="spinner"></span>' : '') + '</div>';

  html += '<div class="panel" role="listbox" aria-label="Containers" data-keylist="view-logs" data-keylist-select>';
  if (!entry) {
    html += emptyRow(listing ? 'Checking…' : 'No containers loaded');
  } else if (!list.length) {
    html += emptyRow('No containers on this machine');
  } else {
    html += containerRows(id, list, sel);
  }
  return html + '</div>';
}

// Lists the selected server's containers.
export async function refreshContainers() {
  const id = sid();
  if (!id) return;
  await runAction({
    command: 'list_containers',
    args: { serverId: id },
    busy: 'containers',
    done: (list) => { state.containers[id] = { list, error: null }; },
    failed: (text) => { state.containers[id] = { list: [], error: text }; },
  });
  const entry = state.containers[id];
  const models = entry ? (entry.list || []).filter((c) => present(c.servedModelName)).map((c) => c.name) : [];
  if (models.length) await refreshStatuses(id, models);
}

// Runs start, stop, restart or remove (after confirmation) on the selected container.
async function containerAction(action) {
  const id = sid();
  const name = id ? state.selectedContainer[id] : null;
  if (!present(name)) return;
  if (action === 'remove') {
    const ok = await confirmBox('Remove Container?',
      'This will permanently remove the selected Docker container. The model files will not be deleted.',
      'Remove Container', true);
    if (!ok) return;
  }
  await runAction({
    command: 'container_action',
    args: { serverId: id, name, action },
    busy: 'cact',
    report: true,
    done: () => {
      if (action === 'remove' && state.selectedContainer[id] === name) state.selectedContainer[id] = null;
    },
  });
  state.discovery[id] = null;
  await refreshContainers();
  const listed = (state.containers[id] && state.containers[id].list) || [];
  const model = listed.find((c) => c.name === name && present(c.servedModelName));
  if (model && (action === 'start' || action === 'restart')) await followStart(id, name);
}

// Picks the container `name` of the selected server.
function selectContainer(name) {
  const id = sid();
  if (id === undefined) return;
  state.selectedContainer[id] = name;
  render();
}

// Loads the container list when a view that shows it opens.
export function enterContainers(id) {
  if (!state.containers[id] && !isBusy('containers', id)) refreshContainers();
  schedule(true);
}

defineView('containers', { html: viewContainers, enter: enterContainers });
defineActions({
  'refresh-containers': refreshContainers,
  'data-cact': containerAction,
  'data-container': selectContainer,
});
