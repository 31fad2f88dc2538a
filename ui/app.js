// Lumivex page: one state object, the command bridge, shared helpers, the
// views, rendering, event delegation and boot. Plain script, no framework.
'use strict';

// ===========================================================================
// State
// ===========================================================================

// The page's whole state. Caches are keyed by server id so that every server
// keeps its own results, selections and spinners. Nothing here is stored.
const state = {
  view: 'dashboard',
  settings: null,
  platform: null,
  dash: {},              // id -> { connection|docker|model: {ok, message} }
  discovery: {},         // id -> {folders, running, images, errors} or null
  containers: {},        // id -> {list, error} or null
  gpu: {},               // id -> {name, memory, raw}
  logs: {},              // id -> {name, text}
  busy: new Set(),       // "{server id}:{operation key}"
  selectedModel: {},     // id -> folder name or null
  selectedContainer: {}, // id -> container name or null
};

// ===========================================================================
// Bridge
// ===========================================================================

// The shell's interface, read once at load.
const bridge = window.lumivex || null;

// Calls a backend command; resolves with its JSON answer, rejects with its
// error text.
function invoke(command, args) {
  if (!bridge) return Promise.reject('The command bridge is not available.');
  return bridge.invoke(command, args || {});
}

// Asks the native dialog for one existing file; resolves with its path or null.
function openFileDialog(title) {
  if (!bridge) return Promise.reject('The command bridge is not available.');
  return bridge.dialog.open({ title });
}

// ===========================================================================
// Shared helpers
// ===========================================================================

function $(selector, root) {
  return (root || document).querySelector(selector);
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// A value as text that is safe to insert into markup.
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// An error as text: texts unchanged, else a non-empty message, else its JSON form.
function errText(error) {
  if (typeof error === 'string') return error;
  if (error !== null && error !== undefined && error.message !== undefined &&
      error.message !== null && error.message !== '') {
    return String(error.message);
  }
  try {
    const json = JSON.stringify(error);
    return json === undefined ? String(error) : json;
  } catch (_) {
    return String(error);
  }
}

let toastTimer = null;

// Shows one line at the bottom of the window; a new toast replaces the old one.
function toast(message, isError) {
  const el = $('#toast');
  el.textContent = message === null || message === undefined ? '' : String(message);
  el.className = isError ? 'toast err' : 'toast';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add('hidden'), isError ? 8000 : 4500);
}

// Shows the dialog; resolves with the value of the action whose button closed
// it. An action's onClick returning exactly false keeps the dialog open. The
// dialog closes only through its buttons.
function modal(title, body, actions) {
  const root = $('#modal');
  $('#modalTitle').textContent = title === null || title === undefined ? '' : String(title);
  const bodyEl = $('#modalBody');
  bodyEl.innerHTML = '';
  if (typeof body === 'string') bodyEl.innerHTML = body;
  else if (body) bodyEl.appendChild(body);
  const bar = $('#modalActions');
  bar.innerHTML = '';
  return new Promise((resolve) => {
    let running = false;
    for (const action of actions || []) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = action.cls ? 'btn ' + action.cls : 'btn';
      button.textContent = action.label;
      button.addEventListener('click', async () => {
        if (running) return;  // one handler at a time, no double submits
        if (action.onClick) {
          running = true;
          let outcome;
          try {
            outcome = await action.onClick();
          } catch (error) {
            toast(errText(error), true);
            outcome = false;
          } finally {
            running = false;
          }
          if (outcome === false) return;
        }
        root.classList.add('hidden');
        resolve(action.value);
      });
      bar.appendChild(button);
    }
    root.classList.remove('hidden');
  });
}

// A two-button confirmation; resolves true only for the confirm button.
function confirmBox(title, message, confirmLabel, danger = true) {
  return modal(title, '<p>' + esc(message) + '</p>', [
    { label: 'Cancel', value: false },
    { label: confirmLabel, value: true, cls: danger ? 'danger' : 'primary' },
  ]).then((value) => value === true);
}

// The selected server, or null.
function server() {
  const settings = state.settings;
  if (!settings || !Array.isArray(settings.servers)) return null;
  return settings.servers.find((s) => s.id === settings.selectedServerId) || null;
}

// The selected server's id, or undefined.
function sid() {
  const s = server();
  return s ? s.id : undefined;
}

// Whether the operation `key` runs for the selected server.
function isBusy(key) {
  const id = sid();
  return id !== undefined && state.busy.has(id + ':' + key);
}

// Runs `task` under the busy key of the server selected now; the key is
// removed again whatever the outcome.
async function withBusy(key, task) {
  const busyKey = sid() + ':' + key;
  state.busy.add(busyKey);
  render();
  try {
    return await task();
  } finally {
    state.busy.delete(busyKey);
    render();
  }
}

// A button caption: a spinner while busy, else the escaped label.
function spin(label, busy) {
  return busy ? '<span class="spinner"></span>' : esc(label);
}

// Saves `next` as the settings; resolves true when the backend stored them.
async function persist(next, quiet, onError) {
  let saved;
  try {
    saved = await invoke('save_settings', { settings: next });
  } catch (error) {
    if (onError) onError(errText(error));
    else toast(errText(error), true);
    return false;
  }
  state.settings = saved;
  renderServerSelect();
  if (!quiet) toast('Settings saved');
  return true;
}

// Clicks the nav button of `view`, so every way of switching views is the same.
function go(view) {
  for (const button of document.querySelectorAll('#nav button[data-view]')) {
    if (button.dataset.view === view) {
      button.click();
      return;
    }
  }
}

const OS_NAMES = { windows: 'Windows', linux: 'Linux', macos: 'macOS' };

// Whether the selected server is served by the local MLX server.
function mlxMode() {
  const s = server();
  return !!(s && s.kind === 'local' && state.platform && state.platform.localUsesMlx);
}

// ===========================================================================
// View: Dashboard and GPU
// ===========================================================================

function viewDashboard() {
  const s = server();
  if (!s) {
    return '<h1>No Server Selected</h1><p class="subtitle">Add a server in Settings to get started.</p>';
  }
  return '<h1>' + esc(s.name) + '</h1>';
}

function viewGpu() {
  return viewDashboard();
}

// Runs one diagnostic (`key` with `command`) for the selected server.
async function runDiag(key, command) {}

// Checks the GPU of the selected server.
async function checkGpu() {}

// Runs the three diagnostics and the GPU check at once.
async function checkAll() {}

// ===========================================================================
// View: Models
// ===========================================================================

function viewModels() {
  return viewDashboard();
}

// Discovers the models of the selected server.
async function refreshModels() {}

// Starts the selected model folder.
async function startModel() {}

// Removes the selected model folder.
async function removeModel() {}

// Stops the local MLX server.
async function stopLocal() {}

// ===========================================================================
// View: Containers and Logs
// ===========================================================================

function viewContainers() {
  return viewDashboard();
}

function viewLogs() {
  return viewDashboard();
}

// Lists the containers of the selected server.
async function refreshContainers() {}

// Runs `action` on the selected container.
async function containerAction(action) {}

// Switches to the Logs view and loads the selected container's log.
async function viewLogsOfSelected() {}

// Loads the log of the container chosen in the log select.
async function loadLogs() {}

// ===========================================================================
// View: Settings
// ===========================================================================

function viewSettings() {
  return viewDashboard();
}

// Opens the server form for `id`, or for a new server when `id` is null.
async function serverForm(id) {}

// Asks, then removes the server `id`.
async function removeServer(id) {}

// Saves the vLLM and MLX settings from the form.
async function saveVllmForm(form) {}

// ===========================================================================
// Rendering
// ===========================================================================

const VIEWS = {
  dashboard: viewDashboard,
  models: viewModels,
  containers: viewContainers,
  gpu: viewGpu,
  logs: viewLogs,
  settings: viewSettings,
};

// Rebuilds the main area from `state`; only the log console's scroll position
// survives.
function render() {
  const main = $('#main');
  const view = VIEWS[state.view] || viewDashboard;
  const oldLog = $('#logPre', main);
  const scroll = oldLog ? oldLog.scrollTop : null;
  main.innerHTML = view();
  if (scroll !== null) {
    const newLog = $('#logPre', main);
    if (newLog) newLog.scrollTop = scroll;
  }
}

// Loads what the current view needs and has not cached for the selected server.
function onEnterView() {
  const id = sid();
  if (id === undefined) return;
  switch (state.view) {
    case 'models':
      if (!state.discovery[id] && !isBusy('discover')) refreshModels();
      break;
    case 'containers':
    case 'logs':
      if (!state.containers[id] && !isBusy('containers')) refreshContainers();
      break;
    case 'gpu':
      if (!state.gpu[id] && !isBusy('gpu')) checkGpu();
      break;
    default:
      break;
  }
}

// Refills the server picker from the settings.
function renderServerSelect() {
  const select = $('#serverSelect');
  const settings = state.settings;
  const servers = settings && Array.isArray(settings.servers) ? settings.servers : [];
  select.innerHTML = servers.map((s) =>
    '<option value="' + esc(s.id) + '"' + (s.id === settings.selectedServerId ? ' selected' : '') + '>' +
    esc(s.name) + '</option>').join('');
}

// ===========================================================================
// Events
// ===========================================================================

const ACTIONS = {
  'diag-connection': () => runDiag('connection', 'test_connection'),
  'diag-docker': () => runDiag('docker', 'check_docker'),
  'diag-model': () => runDiag('model', 'check_model'),
  'diag-gpu': () => checkGpu(),
  'diag-all': () => checkAll(),
  'refresh-models': () => refreshModels(),
  'start-model': () => startModel(),
  'remove-model': () => removeModel(),
  'stop-local': () => stopLocal(),
  'refresh-containers': () => refreshContainers(),
  'view-logs': () => viewLogsOfSelected(),
  'load-logs': () => loadLogs(),
  'add-server': () => serverForm(null),
};

const CLICK_ATTRIBUTES = ['data-act', 'data-cact', 'data-model', 'data-container', 'data-goto',
  'data-srv-select', 'data-srv-edit', 'data-srv-remove'];
const CLICK_SELECTOR = CLICK_ATTRIBUTES.map((a) => '[' + a + ']').join(',');

function onMainClick(event) {
  const main = $('#main');
  const el = event.target.closest(CLICK_SELECTOR);
  if (!el || !main.contains(el)) return;
  const id = sid();
  const value = (name) => el.getAttribute(name);
  if (el.hasAttribute('data-goto')) {
    go(value('data-goto'));
  } else if (el.hasAttribute('data-model')) {
    state.selectedModel[id] = value('data-model');
    render();
  } else if (el.hasAttribute('data-container')) {
    state.selectedContainer[id] = value('data-container');
    render();
  } else if (el.hasAttribute('data-cact')) {
    containerAction(value('data-cact'));
  } else if (el.hasAttribute('data-srv-select')) {
    state.settings.selectedServerId = value('data-srv-select');
    persist(state.settings, true);
    render();
  } else if (el.hasAttribute('data-srv-edit')) {
    serverForm(value('data-srv-edit'));
  } else if (el.hasAttribute('data-srv-remove')) {
    removeServer(value('data-srv-remove'));
  } else {
    const action = ACTIONS[value('data-act')];
    if (action) action();
  }
}

function onMainChange(event) {
  if (event.target.id === 'logSelect') {
    const id = sid();
    if (id !== undefined) state.selectedContainer[id] = event.target.value;
    loadLogs();
  }
}

function onMainSubmit(event) {
  event.preventDefault();
  if (event.target.id === 'vllmForm') saveVllmForm(event.target);
}

function onNavClick(event) {
  const button = event.target.closest('button[data-view]');
  if (!button) return;
  state.view = button.dataset.view;
  for (const b of document.querySelectorAll('#nav button[data-view]')) {
    b.classList.toggle('active', b === button);
  }
  render();
  onEnterView();
}

async function onServerPicked(event) {
  if (!state.settings) return;
  state.settings.selectedServerId = event.target.value;
  await persist(state.settings, true);
  render();
  onEnterView();
}

// ===========================================================================
// Boot
// ===========================================================================

async function boot() {
  let platform;
  let settings;
  try {
    [platform, settings] = await Promise.all([invoke('platform_info'), invoke('get_settings')]);
  } catch (error) {
    $('#main').innerHTML = '<div class="error-box">Failed to start: ' + esc(errText(error)) + '</div>';
    return;
  }
  state.platform = platform;
  state.settings = settings;
  $('#platformNote').textContent = 'v3.1 \u00b7 ' + (OS_NAMES[platform.os] || String(platform.os));
  renderServerSelect();
  render();
}

$('#main').addEventListener('click', onMainClick);
$('#main').addEventListener('change', onMainChange);
$('#main').addEventListener('submit', onMainSubmit);
$('#nav').addEventListener('click', onNavClick);
$('#serverSelect').addEventListener('change', onServerPicked);
boot();
