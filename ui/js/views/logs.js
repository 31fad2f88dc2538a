// The Logs view: the last lines of a container's output.

import { runAction } from '../actions.js';
import { $ } from '../dom.js';
import { defineView, defineActions, go } from '../render.js';
import { state, server, sid, isBusy } from '../state.js';
import { esc, dis, spin, present } from '../util.js';
import { enterContainers } from './containers.js';
import { viewNoServer } from './shared.js';

// The container the Logs view is about: the selection, else the last loaded log.
function currentLogName(id) {
  const sel = state.selectedContainer[id];
  if (present(sel)) return sel;
  const log = state.logs[id];
  return log && present(log.name) ? log.name : '';
}

function viewLogs() {
  const s = server();
  if (!s) return viewNoServer();
  const id = s.id;
  const entry = state.containers[id];
  const list = entry ? entry.list || [] : [];
  const current = currentLogName(id);
  const loading = isBusy('logs');
  const log = state.logs[id];

  let options = '';
  for (const c of list) {
    options += `<option value="${esc(c.name)}"${c.name === current ? ' selected' : ''}>` +
      `${esc(c.name)}${c.running ? '' : ' (stopped)'}</option>`;
  }
  if (!list.length) options = '<option value="">No containers loaded</option>';

  return `<div class="row"><h1>Logs</h1><div class="spacer"></div>` +
    `<select id="logSelect">${options}</select>` +
    `<button class="btn" data-act="load-logs"${dis(loading || !current)}>${spin('Load Logs', loading)}</button>` +
    '<button class="btn" data-act="refresh-containers" title="Reload the container list">↻</button></div>' +
    '<p class="sub">Last 200 lines of <code>docker logs</code>.</p>' +
    `<pre id="logPre" class="console">${esc(log ? log.text : 'No container selected')}</pre>`;
}

// Loads the last 200 log lines of a container (by default the one chosen in
// the log select) and scrolls the console to the newest line.
async function loadLogs(name) {
  const id = sid();
  if (name === undefined) {
    const select = $('#logSelect');
    name = select ? select.value : '';
  }
  if (!id || !present(name)) return;
  const store = (text) => { state.logs[id] = { name, text: String(text) }; };
  await runAction({
    command: 'container_logs',
    args: { serverId: id, name, tail: 200 },
    busy: 'logs',
    done: store,
    failed: store,
  });
  const pre = $('#logPre');
  if (pre) pre.scrollTop = pre.scrollHeight;
}

// Switches to the Logs view and loads the selected container's log.
async function viewLogsOfSelected() {
  const id = sid();
  const name = id === undefined ? null : state.selectedContainer[id];
  go('logs');
  if (present(name)) await loadLogs(name);
}

// A container chosen in the log select becomes the selection and its log loads.
function onLogPicked(name) {
  const id = sid();
  if (id !== undefined) state.selectedContainer[id] = name;
  loadLogs();
}

defineView('logs', { html: viewLogs, enter: enterContainers });
defineActions({
  'load-logs': () => loadLogs(),
  'view-logs': viewLogsOfSelected,
  'change:logSelect': onLogPicked,
});
