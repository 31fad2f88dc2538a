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
// Views
// ===========================================================================

// ---------------------------------------------------------------------------
// Shared view pieces
// ---------------------------------------------------------------------------

// The server's place as one line: "This computer", or [user@]host:port.
function serverPlace(s) {
  if (s.kind === 'local') return 'This computer';
  return (s.username ? s.username + '@' : '') + s.hostname + ':' + s.port;
}

// A list panel row holding only a placeholder text.
function emptyRow(text) {
  return `<div class="empty">${esc(text)}</div>`;
}

// The disabled attribute when the flag holds.
function dis(flag) {
  return flag ? ' disabled' : '';
}

// ---------------------------------------------------------------------------
// Dashboard and GPU views
// ---------------------------------------------------------------------------

// One status card; status true marks it ok (green value), false err (red).
function card(title, value, glyph, tint, status) {
  const cls = status === true ? ' ok' : status === false ? ' err' : '';
  return `<div class="card ${tint}${cls}"><div class="icon">${glyph}</div>` +
    `<div class="title">${esc(title)}</div><div class="value">${esc(value)}</div></div>`;
}

function gpuCards(id) {
  const rep = state.gpu[id];
  const busy = isBusy('gpu');
  return card('GPU', busy ? 'Checking…' : (rep?.name ?? 'Unknown'), '▦', 'green') +
    card('GPU Memory', busy ? 'Checking…' : (rep?.memory ?? 'Unknown'), '◫', 'green');
}

function viewDashboard() {
  const s = server();
  if (!s) {
    return '<h1>No Server Selected</h1><p class="sub">Add a server in Settings to get started.</p>';
  }
  const dash = state.dash[s.id] || {};
  const diagCard = (key, title, glyph, tint, fallback) => {
    const r = dash[key];
    const value = isBusy(key) ? 'Checking…' : (r?.message ?? fallback);
    return card(title, value, glyph, tint, typeof r?.ok === 'boolean' ? r.ok : undefined);
  };
  const diagButton = (key, caption, tint) =>
    `<button class="btn tint ${tint}" data-act="diag-${key}"${dis(isBusy(key))}>${spin(caption, isBusy(key))}</button>`;
  return `<h1>${esc(s.name)}</h1><p class="sub">${esc(serverPlace(s))}</p>` +
    '<div class="cards">' +
    diagCard('connection', 'Connection', '⇄', 'blue', 'Not connected') +
    diagCard('docker', 'Docker', '▤', 'orange', 'Unknown') +
    diagCard('model', 'Model', '▣', 'purple', 'Unknown') +
    gpuCards(s.id) +
    '</div>' +
    '<h2>Diagnostics</h2><div class="row">' +
    diagButton('connection', 'Test Connection', 'blue') +
    diagButton('docker', 'Check Docker', 'orange') +
    diagButton('model', 'Check Model', 'purple') +
    diagButton('gpu', 'Check GPU', 'green') +
    '<button class="btn" data-act="diag-all">Check All</button></div>' +
    '<h2>Model Control</h2><p class="sub">Load, stop and restart models from the ' +
    '<a class="link" data-goto="models">Models</a> and ' +
    '<a class="link" data-goto="containers">Containers</a> pages.</p>';
}

function viewGpu() {
  const s = server();
  if (!s) return viewDashboard();
  const rep = state.gpu[s.id];
  const busy = isBusy('gpu');
  const text = rep ? rep.raw : busy ? 'Querying…' : 'Press Refresh';
  return `<div class="row"><h1>GPU</h1><div class="spacer"></div>` +
    `<button class="btn" data-act="diag-gpu"${dis(busy)}>${spin('Refresh', busy)}</button></div>` +
    `<p class="sub">${esc(s.name)}</p>` +
    `<div class="cards spaced">${gpuCards(s.id)}</div>` +
    `<pre class="console">${esc(text)}</pre>`;
}

// Runs one diagnostic (`key` with `command`) on the selected server and
// stores its CheckResult; a failed call is stored as a failed result.
async function runDiag(key, command) {
  const id = sid();
  if (!id) return;
  if (!state.dash[id]) state.dash[id] = {};
  await withBusy(key, async () => {
    let result;
    try {
      result = await invoke(command, { serverId: id });
    } catch (e) {
      result = { ok: false, message: errText(e) };
    }
    const dash = state.dash[id] || {};
    dash[key] = result;
    state.dash[id] = dash;
  });
}

// Queries the selected server's GPU and stores the report.
async function checkGpu() {
  const id = sid();
  if (!id) return;
  await withBusy('gpu', async () => {
    try {
      state.gpu[id] = await invoke('check_gpu', { serverId: id });
    } catch (e) {
      const m = errText(e);
      state.gpu[id] = { name: 'Unknown', memory: m, raw: m };
    }
  });
}

// Starts the three diagnostics and the GPU check together; resolves when all end.
async function checkAll() {
  await Promise.all([
    runDiag('connection', 'test_connection'),
    runDiag('docker', 'check_docker'),
    runDiag('model', 'check_model'),
    checkGpu(),
  ]);
}

// ---------------------------------------------------------------------------
// Models view
// ---------------------------------------------------------------------------

// Text that counts as absent when null, undefined or empty.
function present(text) {
  return text !== null && text !== undefined && text !== '';
}

function viewModels() {
  const s = server();
  if (!s) return viewDashboard();
  const id = s.id;
  const rec = state.discovery[id];
  const mlx = mlxMode();
  const discovering = isBusy('discover');
  const selected = state.selectedModel[id] || null;
  const folders = rec ? rec.folders || [] : [];
  const selFolder = selected === null ? null : folders.find(f => f.name === selected) || null;
  const dir = present(s.modelsDirectory) ? s.modelsDirectory : '(not set)';

  let html = `<div class="row"><h1>Models</h1><div class="spacer"></div>` +
    `<button class="btn" data-act="refresh-models"${dis(discovering)}>${spin('Refresh', discovering)}</button></div>` +
    `<p class="sub">Model folders in <b>${esc(dir)}</b> on ${esc(s.name)}` +
    (mlx ? ' · served locally with MLX' : ' · served with vLLM in Docker') + '.</p>';

  for (const err of (rec && rec.errors) || []) html += `<div class="error-box">${esc(err)}</div>`;

  html += '<h2>Running</h2><div class="panel">';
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
  html += '</div>';

  const starting = isBusy('start');
  const removing = isBusy('removeModel');
  const startCaption = selFolder && present(selFolder.container) && !mlx ? 'Start Container' : 'Load Model';
  html += '<h2>Available Models</h2><div class="row actions">' +
    `<button class="btn primary" data-act="start-model"${dis(!selected || starting || (selFolder && selFolder.running))}>` +
    `${spin(startCaption, starting)}</button>` +
    (mlx ? '<button class="btn" data-act="stop-local">Stop Local Model</button>' : '') +
    `<button class="btn danger" data-act="remove-model"${dis(!selected || removing)}>${spin('Remove Model', removing)}</button>` +
    `<span class="note">${selected ? 'Selected: ' + esc(selected) : 'Select a model below'}</span></div>`;

  html += '<div class="panel">';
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
  html += '</div>';

  const images = (rec && rec.images) || [];
  if (images.length) {
    html += '<h2>Docker Images</h2><div class="panel">';
    for (const img of images) {
      html += `<div class="item"><span class="dot"></span><div class="grow">` +
        `<div class="name">${esc(img)}</div><div class="meta">Docker image</div></div></div>`;
    }
    html += '</div>';
  }
  return html;
}

// Lists the selected server's model folders, what serves them and its images.
async function refreshModels() {
  const id = sid();
  if (!id) return;
  await withBusy('discover', async () => {
    try {
      state.discovery[id] = await invoke('discover_models', { serverId: id });
    } catch (e) {
      state.discovery[id] = { folders: [], running: [], images: [], errors: [errText(e)] };
    }
  });
}

// Serves the selected folder, then rediscovers and forgets the container list.
async function startModel() {
  const id = sid();
  const model = id ? state.selectedModel[id] : null;
  if (!model) return;
  await withBusy('start', async () => {
    try {
      toast(String(await invoke('start_model', { serverId: id, model })), false);
    } catch (e) {
      toast(errText(e), true);
    }
  });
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
  await withBusy('removeModel', async () => {
    try {
      toast(String(await invoke('remove_model', { serverId: id, model })), false);
      if (state.selectedModel[id] === model) state.selectedModel[id] = null;
    } catch (e) {
      toast(errText(e), true);
    }
  });
  await refreshModels();
}

// Stops the local MLX server, then rediscovers.
async function stopLocal() {
  try {
    toast(String(await invoke('stop_local_model', {})), false);
  } catch (e) {
    toast(errText(e), true);
  }
  await refreshModels();
}

// ---------------------------------------------------------------------------
// Containers and Logs views
// ---------------------------------------------------------------------------

function viewContainers() {
  const s = server();
  if (!s) return viewDashboard();
  const id = s.id;
  const entry = state.containers[id];
  const listing = isBusy('containers');
  const acting = isBusy('cact');
  const selName = state.selectedContainer[id] || null;
  const list = entry ? entry.list || [] : [];
  const sel = selName === null ? null : list.find(c => c.name === selName) || null;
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
    for (const c of list) {
      const ports = c.hostPorts || [];
      const detail = `${c.image ?? ''} · ${c.status ?? ''}` +
        (ports.length ? ` · http://${host}:${ports[0]}/v1` : '');
      const pill = present(c.servedModelName) ? ` <span class="pill">${esc(c.servedModelName)}</span>` : '';
      html += `<div class="item selectable${sel && c.name === sel.name ? ' selected' : ''}" data-container="${esc(c.name)}">` +
        `<span class="dot${c.running ? ' on' : ''}"></span><div class="grow">` +
        `<div class="name">${esc(c.name)}${pill}</div><div class="meta">${esc(detail)}</div></div></div>`;
    }
  }
  return html + '</div>';
}

// The container the Logs view is about: the selection, else the last loaded log.
function currentLogName(id) {
  const sel = state.selectedContainer[id];
  if (present(sel)) return sel;
  const log = state.logs[id];
  return log && present(log.name) ? log.name : '';
}

function viewLogs() {
  const s = server();
  if (!s) return viewDashboard();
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

// Lists the selected server's containers.
async function refreshContainers() {
  const id = sid();
  if (!id) return;
  await withBusy('containers', async () => {
    try {
      state.containers[id] = { list: await invoke('list_containers', { serverId: id }), error: null };
    } catch (e) {
      state.containers[id] = { list: [], error: errText(e) };
    }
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
  await withBusy('cact', async () => {
    try {
      toast(String(await invoke('container_action', { serverId: id, name, action })), false);
      if (action === 'remove' && state.selectedContainer[id] === name) {
        state.selectedContainer[id] = null;
      }
    } catch (e) {
      toast(errText(e), true);
    }
  });
  state.discovery[id] = null;
  await refreshContainers();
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
  await withBusy('logs', async () => {
    let text;
    try {
      text = await invoke('container_logs', { serverId: id, name, tail: 200 });
    } catch (e) {
      text = errText(e);
    }
    state.logs[id] = { name, text: String(text) };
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

// ---------------------------------------------------------------------------
// Settings view and server form
// ---------------------------------------------------------------------------

// A deep copy of the settings, for edits that only take effect once saved.
function copySettings() {
  return JSON.parse(JSON.stringify(state.settings));
}

// A base-10 integer read from a field, or the fallback when it reads as none.
function readInt(text, fallback) {
  const n = parseInt(String(text).trim(), 10);
  return Number.isNaN(n) ? fallback : n;
}

function newUuid() {
  if (window.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, x => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function viewSettings() {
  const st = state.settings;
  const pf = state.platform || {};
  let html = '<div class="row"><h1>Settings</h1><div class="spacer"></div>' +
    '<button class="btn primary" data-act="add-server">+ Add Server</button></div>' +
    `<p class="sub">Servers are saved in <code>${esc(pf.configPath)}</code>. ` +
    'Only SSH key paths are stored, never keys or passwords.</p>';

  html += '<h2>Servers</h2><div class="panel">';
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
  html += '</div>';

  const v = (st && st.vllm) || {};
  const m = (st && st.mlx) || {};
  html += '<h2>vLLM container</h2><form id="vllmForm" class="panel pad"><div class="grid">' +
    `<label for="f-image">Image</label><input id="f-image" name="image" type="text" value="${esc(v.image)}">` +
    `<label for="f-gpus">GPUs</label><input id="f-gpus" name="gpus" type="text" value="${esc(v.gpus)}">` +
    '<div class="hint">Value for <code>docker create --gpus</code>. Leave empty for none.</div>' +
    `<label for="f-extra">Extra vLLM arguments</label><textarea id="f-extra" name="extraArgs">${esc(v.extraArgs)}</textarea>` +
    '<div class="hint">Added after <code>--model /model</code>; <code>--served-model-name</code> is set to the folder name.</div>' +
    '<label for="f-prs">Host port range</label><div class="input-row">' +
    `<input id="f-prs" name="portRangeStart" type="number" min="1" max="65535" value="${esc(v.portRangeStart)}">` +
    `<input name="portRangeEnd" type="number" min="1" max="65535" value="${esc(v.portRangeEnd)}"></div>`;
  if (pf.localUsesMlx) {
    html += `<label for="f-mlxpy">MLX Python (local)</label><input id="f-mlxpy" name="mlxPython" type="text" value="${esc(m.pythonPath)}">` +
      '<div class="hint">Python of an environment with <code>mlx-lm</code>, used for "This Computer" on macOS.</div>' +
      `<label for="f-mlxport">MLX port</label><input id="f-mlxport" name="mlxPort" type="number" value="${esc(m.port)}">`;
  }
  html += '<div></div><div><button class="btn primary" type="submit">Save</button></div></div></form>';
  return html;
}

// Saves the vLLM form (and the MLX rows when shown) as a new settings copy.
async function saveVllmForm(form) {
  const f = form.elements;
  const next = copySettings();
  next.vllm = {
    image: f.image.value.trim(),
    gpus: f.gpus.value.trim(),
    extraArgs: f.extraArgs.value.trim(),
    portRangeStart: readInt(f.portRangeStart.value, 0),
    portRangeEnd: readInt(f.portRangeEnd.value, 0),
  };
  if (f.mlxPython && f.mlxPort) {
    next.mlx = { pythonPath: f.mlxPython.value.trim(), port: readInt(f.mlxPort.value, 0) || 8080 };
  }
  if (await persist(next, false)) render();
}

// Drops every cached result of one server, so each view reloads it.
function forgetServer(id) {
  for (const cache of [state.dash, state.discovery, state.containers, state.gpu, state.logs]) {
    delete cache[id];
  }
}

// Removes a server from the list after the user confirms.
async function removeServer(id) {
  const s = ((state.settings && state.settings.servers) || []).find(x => x.id === id);
  if (!s) return;
  const ok = await confirmBox(`Remove ${s.name}?`,
    'The server is removed from Lumivex. Nothing on the machine is changed.', 'Remove', true);
  if (!ok) return;
  const next = copySettings();
  next.servers = next.servers.filter(x => x.id !== id);
  if (await persist(next, false)) render();
}

function kindHint() {
  const pf = state.platform || {};
  if (pf.localUsesWsl) return 'Commands run inside WSL 2 (needs Docker with GPU support in WSL).';
  if (pf.localUsesMlx) return 'Models are served with MLX on this Mac.';
  return 'Commands run in a local shell.';
}

// Opens the server form for the server `id`, or for a new server when `id` is
// null; resolves when the dialog closes.
async function serverForm(id) {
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
  form.innerHTML =
    `<label for="s-name">Name</label><input id="s-name" name="name" type="text" value="${esc(srv.name)}">` +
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

  const f = form.elements;
  const errorBox = $('#serverFormError', form);
  const showError = text => {
    errorBox.textContent = text;
    errorBox.classList.remove('hidden');
  };
  const showKind = () => {
    const kind = f.kind.value;
    form.querySelectorAll('[data-kind]').forEach(el => {
      el.classList.toggle('hidden', el.getAttribute('data-kind') !== kind);
    });
  };
  showKind();
  f.kind.addEventListener('change', showKind);
  form.addEventListener('submit', e => e.preventDefault());
  // Enter in a field would submit the form; the form never submits.
  form.addEventListener('keydown', e => {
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
    const rec = {
      ...srv,
      name: f.name.value.trim(),
      kind: f.kind.value,
      hostname: f.hostname.value.trim(),
      port: readInt(f.port.value, 0),
      username: f.username.value.trim(),
      sshKeyPath: f.sshKeyPath.value.trim(),
      modelsDirectory: f.modelsDirectory.value.trim(),
    };
    if (rec.kind === 'remote' && (rec.port < 1 || rec.port > 65535)) {
      showError('SSH port must be between 1 and 65535.');
      return false;
    }
    const next = copySettings();
    const at = next.servers.findIndex(x => x.id === rec.id);
    if (at >= 0) next.servers[at] = rec; else next.servers.push(rec);
    if (!next.selectedServerId) next.selectedServerId = rec.id;
    const ok = await persist(next, true, showError);
    if (!ok) return false;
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
