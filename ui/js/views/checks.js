// The checks of a server that several views start and show: the three
// diagnostics and the GPU check of Check All, their results in the state, and
// the GPU readings the GPU check keeps for the memory bars. The Dashboard, the
// Servers view, the GPU view and start-up call these; no view runs another
// view's checks.

import { runAction, withBusy, whenServerSelected } from '../actions.js';
import { invoke } from '../bridge.js';
import { addSample, newHistory } from '../gpu_format.js';
import { state, sid, isBusy } from '../state.js';
import { errText } from '../util.js';

// The four checks of Check All, by busy key.
export const CHECK_KEYS = ['connection', 'docker', 'model', 'gpu'];

// A server checked this recently is not checked again on its own.
export const RECHECK_AFTER_MS = 5 * 60 * 1000;

// The command of each diagnostic, by busy key.
const DIAGNOSTICS = { connection: 'test_connection', docker: 'check_docker', model: 'check_model' };

// Called with (server id, key) after a diagnostic's result is stored.
const checkedListeners = [];
export function whenChecked(listener) {
  checkedListeners.push(listener);
}

// Whether any check of the server `id` runs.
export function checking(id = sid()) {
  return CHECK_KEYS.some((key) => isBusy(key, id));
}

// Stores the result of the diagnostic `key` of the server `id`.
function storeResult(id, key, result) {
  state.dash[id] = { ...(state.dash[id] || {}), [key]: result };
}

// Runs the diagnostic `key` on the server `id` (by default the selected one),
// marked busy, and stores its result; a failed call is stored as a failed
// result.
export async function runDiag(key, id = sid()) {
  if (!id) return;
  await runAction({
    command: DIAGNOSTICS[key],
    args: { serverId: id },
    busy: key,
    done: (result) => storeResult(id, key, result),
    failed: (text) => storeResult(id, key, { ok: false, message: text }),
  });
  for (const listener of checkedListeners) listener(id, key);
}

// The GPU monitor's entry of the server `id`: the last readings and their history.
export function gpuLive(id) {
  if (!state.gpuLive[id]) state.gpuLive[id] = { gpus: null, processes: [], error: null, history: newHistory() };
  return state.gpuLive[id];
}

// Keeps one answer (or error) of gpu_metrics for the server `id`.
export function recordGpuMetrics(id, answer, error) {
  const entry = gpuLive(id);
  if (error !== undefined) {
    entry.error = error;
    return;
  }
  entry.error = null;
  entry.gpus = Array.isArray(answer.gpus) ? answer.gpus : [];
  entry.processes = Array.isArray(answer.processes) ? answer.processes : [];
  addSample(entry.history, Date.now() / 1000, entry.gpus);
}

// Reads the GPU readings of the server `id` once and keeps them.
export async function readGpuMetrics(id) {
  try {
    recordGpuMetrics(id, await invoke('gpu_metrics', { serverId: id }));
  } catch (error) {
    recordGpuMetrics(id, null, errText(error));
  }
}

// Reads the nvidia-smi report of the server `id` and stores it, marked busy
// unless the caller passes null (and marks it itself).
export function checkGpuReport(id, busy = 'gpu') {
  return runAction({
    command: 'check_gpu',
    args: { serverId: id },
    busy,
    done: (report) => { state.gpu[id] = report; },
    failed: (text) => { state.gpu[id] = { name: 'Unknown', memory: text, raw: text }; },
  });
}

// Queries the GPU report of the server `id` (by default the selected one),
// and its GPUs' readings once for the memory bars, and stores both; busy
// until both answered.
export async function checkGpu(id = sid()) {
  if (!id) return;
  await withBusy('gpu', () => Promise.all([checkGpuReport(id, null), readGpuMetrics(id)]), id);
}

// Starts the three diagnostics and the GPU check of the server `id` together;
// resolves when all end. Does nothing while they run already.
export async function checkAll(id = sid()) {
  if (!id || checking(id)) return;
  state.lastCheck[id] = Date.now();
  await Promise.all([runDiag('connection', id), runDiag('docker', id), runDiag('model', id), checkGpu(id)]);
}

// Checks the server `id` unless a check started within the last minutes.
export function ensureChecked(id) {
  if (!id) return;
  const last = state.lastCheck[id];
  if (last && Date.now() - last < RECHECK_AFTER_MS) return;
  checkAll(id);
}

// A server is checked when it becomes the selection.
whenServerSelected(ensureChecked);
