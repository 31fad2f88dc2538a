// The page's whole state and the questions asked of it. Caches are keyed by
// server id so that every server keeps its own results, selections and
// spinners. Nothing here is stored.

export const state = {
  view: 'dashboard',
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
  for (const cache of [state.dash, state.discovery, state.containers, state.gpu, state.gpuLive, state.logs]) {
    delete cache[id];
  }
}
