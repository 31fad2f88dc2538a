// The page's whole state and the questions asked of it. Caches are keyed by
// server id so that every server keeps its own results, selections and
// spinners. Nothing here is stored.

export const state = {
  view: 'dashboard',
  viewsLoaded: false,    // whether the views other than the Dashboard have loaded
  settings: null,
  platform: null,
  settingsProblem: null, // {file, reason, backup} while its notice shows
  vllmFormError: null,   // why the vLLM form was not saved, shown in the form
  dash: {},              // id -> { connection|docker|model: {ok, message} }
  discovery: {},         // id -> {folders, running, images, errors} or null
  containers: {},        // id -> {list, error} or null
  gpu: {},               // id -> {name, memory, raw}
  gpuLive: {},           // id -> {gpus, processes, error, history, rawOpen} of the GPU monitor
  logs: {},              // id -> {name, text}
  busy: new Set(),       // "{server id}:{operation key}"
  selectedModel: {},     // id -> folder name or null
  selectedContainer: {}, // id -> container name or null
  lastCheck: {},         // id -> time (ms) the last Check All started
  notes: [],             // messages shown, newest first: {time, server, text, error}
  unseenErrors: 0,       // error messages since the notifications were last opened
  addresses: {},         // id -> {hostname, user, port} as ssh resolves the host, for remote servers
  overview: {},          // id -> {gpus: [{index, memoryUsed, memoryTotal}] or null}
  launchPlan: {},        // id -> {model, plan} or {model, error}: what a start would run
  gpuList: {},           // id -> {gpus: [{index, name, memoryTotal}]} or {error}
  fitEstimate: {},       // id -> {model, estimate} or {model, error} or {model, busy}: estimate_fit's answer
  pulls: {},             // id -> image pulls in progress, while a start runs
  access: {},            // id -> {model, answer: {access, endpoint, keyStored}} or {model, error}
};

// The selected server, or null.
export function server() {
  const settings = state.settings;
  if (!settings || !Array.isArray(settings.servers)) return null;
  return settings.servers.find((s) => s.id === settings.selectedServerId) || null;
}

// The selected server's id, or undefined.
export function sid() {
  const s = server();
  return s ? s.id : undefined;
}

// Whether the operation `key` runs for the server `id` (by default the selected one).
export function isBusy(key, id = sid()) {
  return id !== undefined && state.busy.has(id + ':' + key);
}

// Whether the selected server is served by the local MLX server.
export function mlxMode() {
  const s = server();
  return !!(s && s.kind === 'local' && state.platform && state.platform.localUsesMlx);
}

// Drops every cached result of one server, so each view reloads it.
export function forgetServer(id) {
  for (const cache of [state.dash, state.discovery, state.containers, state.gpu, state.gpuLive, state.logs,
    state.launchPlan, state.gpuList, state.pulls, state.fitEstimate, state.access]) {
    delete cache[id];
  }
}
