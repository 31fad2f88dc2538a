// Pure helpers of the launch settings of one model folder: what applies to
// it (its own values, else the global ones), the GPU choice as check boxes,
// the settings record with a folder's values changed, and the image pull's
// progress as one line. Nothing here touches the document, so node's test
// runner loads this module as it is.

import { copyRecord } from './util.js';

// The per-model entry of `model` on the server `serverId`, or null.
export function modelEntry(settings, serverId, model) {
  const list = (settings && Array.isArray(settings.modelSettings)) ? settings.modelSettings : [];
  return list.find((e) => e.serverId === serverId && e.model === model) || null;
}

// The arguments and GPUs that apply to the folder, and which are its own.
export function launchValues(settings, serverId, model) {
  const v = (settings && settings.vllm) || {};
  const e = modelEntry(settings, serverId, model);
  const ownArgs = !!e && e.extraArgs !== null && e.extraArgs !== undefined;
  const ownGpus = !!e && e.gpus !== null && e.gpus !== undefined;
  return {
    extraArgs: ownArgs ? e.extraArgs : (v.extraArgs ?? ''),
    gpus: ownGpus ? e.gpus : (v.gpus ?? ''),
    ownArgs,
    ownGpus,
  };
}

// A GPU text read as check boxes: {all, indices} for "all", "", or a list of
// indices ("0,1", "device=0,1"); {other: text} for anything else.
export function gpuSelection(text) {
  let t = String(text ?? '').trim();
  if (t === '') return { all: false, indices: [] };
  if (t.toLowerCase() === 'all') return { all: true, indices: [] };
  if (t.length >= 2 && t.startsWith('"') && t.endsWith('"')) t = t.slice(1, -1);
  if (t.startsWith('device=')) t = t.slice(7);
  const items = t.split(',').map((s) => s.trim());
  if (items.every((s) => /^[0-9]+$/.test(s))) {
    return { all: false, indices: [...new Set(items.map(Number))] };
  }
  return { other: String(text) };
}

// The GPU text of a check box choice: "all", the chosen indices in order, or
// "" for none.
export function gpusText({ all, indices }) {
  if (all) return 'all';
  return [...indices].map(Number).sort((a, b) => a - b).join(',');
}

// A copy of `settings` where the folder has the given arguments and GPUs:
// a value equal to the global one is stored as null (it follows the global
// value), and an entry with nothing of its own is dropped. Null or undefined
// arguments mean the global values (a reset). `trust` is the folder's
// --trust-remote-code choice: true to pass it, null to drop it, undefined to
// keep what the folder had.
export function withModelSettings(settings, serverId, model, extraArgs, gpus, trust) {
  const next = copyRecord(settings);
  const v = next.vllm || {};
  const args = extraArgs === null || extraArgs === undefined || extraArgs.trim() === String(v.extraArgs ?? '').trim()
    ? null : extraArgs.trim();
  const g = gpus === null || gpus === undefined || gpus.trim() === String(v.gpus ?? '').trim() ? null : gpus.trim();
  const old = modelEntry(next, serverId, model);
  const trusted = trust === undefined ? !!(old && old.trustRemoteCode) : trust === true;
  const list = (Array.isArray(next.modelSettings) ? next.modelSettings : [])
    .filter((e) => !(e.serverId === serverId && e.model === model));
  if (args !== null || g !== null || trusted) {
    const entry = { serverId, model, extraArgs: args, gpus: g };
    if (trusted) entry.trustRemoteCode = true;
    list.push(entry);
  }
  if (list.length) next.modelSettings = list;
  else delete next.modelSettings;
  return next;
}

// A byte count as people read it: "512 B", "1.5 MB", "12.3 GB".
export function formatBytes(n) {
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let value = Number(n) || 0;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return (unit === 0 ? String(value) : value.toFixed(value < 10 ? 2 : 1)) + ' ' + units[unit];
}

// One line about a pull in progress.
export function pullLine(p) {
  let line = 'Pulling image ' + p.image;
  const parts = [];
  if (p.layersTotal > 0) parts.push(p.layersDone + ' of ' + p.layersTotal + ' layers');
  if (p.bytesTotal > 0) parts.push(formatBytes(p.bytesDone) + ' of ' + formatBytes(p.bytesTotal));
  if (parts.length) line += ': ' + parts.join(', ');
  return line;
}
