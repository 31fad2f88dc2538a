// The Containers view: the selected server's Docker containers and their
// start, stop, restart and removal.

import { runAction } from '../actions.js';
import { confirmBox } from '../dialogs.js';
import { defineView, defineActions, render } from '../render.js';
import { state, server, sid, isBusy } from '../state.js';
import { esc, dis, spin, present, emptyRow } from '../util.js';
import { viewNoServer } from './shared.js';

function containerRows(list, sel, host) {
  let html = '';
  for (const c of list) {
    const ports = c.hostPorts || [];
    const detail = `${c.image ?? ''} · ${c.status ?? ''}` +
      (ports.length ? ` · http://${host}:${ports[0]}/v1` : '');
    const pill = present(c.servedModelName) ? ` <span class="pill">${esc(c.servedModelName)}</span>` : '';
    html += `<div class="item selectable${sel && c.name === sel.name ? ' selected' : ''}" data-container="${esc(c.name)}">` +
      `<span class="dot${c.running ? ' on' : ''}"></span><div class="grow">` +
      `<div class="name">${esc(c.name)}${pill}</div><div class="meta">${esc(detail)}</div></div></div>`;
  }
  return html;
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
  const host = s.kind === 'local' ? '127.0.0.1' : s.hostname;

  let html = `<div class="row"><h1>Containers</h1><div class="spacer"></div>` +
    `<button class="btn" data-act="refresh-containers"${dis(listing)}>${spin('Refresh Containers', listing)}</button></div>` +
    `<p class="sub">Docker containers on ${esc(s.name)}.</p>`;
  if (entry && present(entry.error)) html += `<div class="error-box">${esc(entry.error)}</div>`;

  html += '<div class="row actions">' +
    `<button class="btn primary" data-cact="start"${dis(!sel || acting || sel.running)}>Start Container</button>` +
    `<button class="btn" data-cact="stop"${dis(!sel || acting || !sel.running)}>Stop Container</button>` +
    `<button class="btn" data-cact="restart"${dis(!sel || acting)}>Restart</button>` +
    `<button class="btn" data-act="view-logs"${dis(!sel)}>View Logs</button>` +
    `<button class="btn danger" data-cact="remove"${dis(!sel || acting)}>Remove Container</button>` +
    (acting ? '<span class="spinner"></span>' : '') + '</div>';

  html += '<div class="panel">';
  if (!entry) {
    html += emptyRow(listing ? 'Checking…' : 'No containers loaded');
  } else if (!list.length) {
    html += emptyRow('No containers on this machine');
  } else {
    html += containerRows(list, sel, host);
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
}

defineView('containers', { html: viewContainers, enter: enterContainers });
defineActions({
  'refresh-containers': refreshContainers,
  'data-cact': containerAction,
  'data-container': selectContainer,
});
