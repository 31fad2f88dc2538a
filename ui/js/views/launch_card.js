// The launch card of the selected model folder: its launch settings (the
// arguments, the GPUs, custom code and access), whether it fits on its GPUs,
// the plan of its start and the progress of an image pull.

import { runAction, persist } from '../actions.js';
import { invoke } from '../bridge.js';
import { toast } from '../dialogs.js';
import { fitLine, fitDetails } from '../fit.js';
import { launchValues, modelEntry, gpuSelection, gpusText, withModelSettings, pullLine } from '../launch.js';
import { ACCESS_CHOICES, accessFor, accessLabel } from '../access.js';
import { accessCard, loadAccess } from './access_card.js';
import { defineActions, render } from '../render.js';
import { state, server, sid, isBusy, mlxMode } from '../state.js';
import { esc, dis, spin, errText } from '../util.js';

// The GPU check boxes of the launch form, or a text field when the server's
// GPUs are not known or the value is not a plain choice of GPUs.
function gpuChoiceHtml(id, gpus) {
  const list = state.gpuList[id];
  const chosen = gpuSelection(gpus);
  if (!list || !Array.isArray(list.gpus) || chosen.other !== undefined) {
    const why = !list ? 'Reading the GPUs…' : list.error ? 'GPU list unavailable: ' + list.error
      : 'Value for docker create --gpus.';
    return `<input id="l-gpus" name="launchGpus" type="text" value="${esc(gpus)}">` +
      `<div class="hint">${esc(why)} A list such as 0,1 chooses GPUs by index; all, or empty for none.</div>`;
  }
  let html = '<div class="gpu-choice">' +
    `<label><input type="checkbox" name="gpuAll"${chosen.all ? ' checked' : ''}> all GPUs</label>`;
  for (const g of list.gpus) {
    const memory = typeof g.memoryTotal === 'number' ? ' · ' + (g.memoryTotal / 1024).toFixed(0) + ' GiB' : '';
    html += `<label><input type="checkbox" name="gpu-${esc(g.index)}" value="${esc(g.index)}"` +
      `${chosen.indices.includes(g.index) ? ' checked' : ''}> GPU ${esc(g.index)} · ${esc(g.name)}${esc(memory)}</label>`;
  }
  return html + '</div><div class="hint">None checked: no GPU option. More than one GPU also sets ' +
    '<code>--ipc=host</code> and the tensor parallel size.</div>';
}

// Whether the folder fits on its GPUs: one line, the numbers behind it on
// demand.
function fitHtml(id, model) {
  const saved = state.fitEstimate[id];
  const f = saved && saved.model === model ? saved : null;
  if (!f) return '';
  if (f.busy) return '<div class="note fit" id="fitLine">Estimating the GPU memory it needs…</div>';
  if (f.error) return `<div class="note fit" id="fitLine">No memory estimate: ${esc(f.error)}</div>`;
  const d = fitDetails(f.estimate);
  const rows = d.rows.map(([k, v]) => `<tr><th>${esc(k)}</th><td>${esc(v)}</td></tr>`).join('');
  const notes = d.notes.map((n) => `<li>${esc(n)}</li>`).join('');
  return `<details class="fit panel pad" id="fitLine" data-fits="${f.estimate.fits ? 'yes' : 'no'}">` +
    `<summary>${esc(fitLine(f.estimate))}</summary><table class="fit-numbers">${rows}</table>` +
    (notes ? `<ul class="fit-notes">${notes}</ul>` : '') + '</details>';
}

// The custom code choice, offered when config.json names code of the folder
// or the folder already allows it.
function trustHtml(id, model, plan) {
  const entry = modelEntry(state.settings, id, model);
  const trusted = !!(entry && entry.trustRemoteCode);
  const custom = !!(plan && plan.plan && plan.plan.customCode);
  if (!custom && !trusted) return '';
  return '<label>Custom code</label><div><div class="trust-choice"><label><input type="checkbox" name="trustRemoteCode"' +
    `${trusted ? ' checked' : ''}> Run Python code from the model folder (<code>--trust-remote-code</code>)</label></div>` +
    '<div class="hint warning">config.json names code in the folder (auto_map), which vLLM needs to load this ' +
    'model. It runs inside the container with its rights: allow it only if you trust where the folder came from.' +
    '</div></div>';
}

// The access choice of a new container of the folder.
function accessHtml(s, model) {
  const chosen = accessFor(state.settings, s, model);
  let html = '<label for="l-access">Access</label><div><select id="l-access" name="modelAccess">';
  for (const [value, label] of ACCESS_CHOICES) {
    html += `<option value="${value}"${value === chosen ? ' selected' : ''}>${esc(label)}</option>`;
  }
  return html + '</select><div class="hint">Who may use a new container of this folder: an API key kept in ' +
    'this computer\'s keychain, only this computer (the server\'s 127.0.0.1), or anyone who reaches the server. ' +
    'A container that exists keeps its access.</div></div>';
}

// The launch settings of the selected folder, the plan of its start and the
// progress of an image pull.
export function launchHtml(s, model) {
  const id = s.id;
  const values = launchValues(state.settings, id, model);
  const planning = isBusy('plan');
  const saved = state.launchPlan[id];
  const plan = saved && saved.model === model ? saved : null;
  // The wrapper's id names the folder, so another folder's form starts from
  // fresh fields rather than keeping what was typed for this one.
  let html = `<div class="launch" id="launch:${esc(encodeURIComponent(model))}">` +
    `<h2>Launch settings · ${esc(model)}</h2>${fitHtml(id, model)}<form id="launchForm" class="panel pad"><div class="grid">` +
    `<label for="l-args">Arguments</label><textarea id="l-args" name="launchArgs">${esc(values.extraArgs)}</textarea>` +
    `<div class="hint">${values.ownArgs ? 'This folder\'s own arguments.' : 'The global Extra vLLM arguments.'} ` +
    'Read as words: quotes keep blanks, nothing is run as shell.</div>' +
    `<label>GPUs</label><div>${gpuChoiceHtml(id, values.gpus)}</div>` +
    trustHtml(id, model, plan) +
    accessHtml(s, model) +
    '<div></div><div class="row">' +
    '<button class="btn primary" type="submit">Save</button>' +
    `<button class="btn" type="button" data-act="launch-reset"${dis(!values.ownArgs && !values.ownGpus)}>Reset to global</button>` +
    `<button class="btn" type="button" data-act="plan-model"${dis(planning)}>${spin('Show plan', planning)}</button>` +
    '</div></div></form>';
  for (const p of state.pulls[id] || []) html += `<div class="note" data-pull>${esc(pullLine(p))}</div>`;
  if (plan && plan.error) {
    html += `<div class="error-box">${esc(plan.error)}</div>`;
  } else if (plan) {
    html += `<div class="row"><span class="note">A start runs container ${esc(plan.plan.container)} on port ` +
      `${esc(plan.plan.port)} with:</span><div class="spacer"></div>` +
      '<button class="btn" type="button" data-act="copy-plan">Copy</button></div>' +
      `<pre class="console" id="planCommand">${esc(plan.plan.command)}</pre>`;
    if (plan.plan.contextNote) html += `<div class="note" id="planContext">Context: ${esc(plan.plan.contextNote)}</div>`;
    if (plan.plan.access) html += `<div class="note" id="planAccess">Access: ${esc(accessLabel(plan.plan.access))}</div>`;
    for (const w of plan.plan.warnings || []) html += `<div class="error-box warning">${esc(w)}</div>`;
  }
  return html + accessCard(id, model) + '</div>';
}

// Reads the selected server's GPUs for the launch form, once per server.
async function loadGpuList(id) {
  if (state.gpuList[id]) return;
  state.gpuList[id] = null;
  try {
    const metrics = await invoke('gpu_metrics', { serverId: id });
    const gpus = Array.isArray(metrics && metrics.gpus) ? metrics.gpus : [];
    state.gpuList[id] = gpus.length ? { gpus } : { error: 'no GPU found' };
  } catch (error) {
    state.gpuList[id] = { error: errText(error) };
  }
  render();
}

// Asks for the plan of the selected folder's start.
async function planModel() {
  const id = sid();
  const model = id ? state.selectedModel[id] : null;
  if (!model || mlxMode()) return;
  await runAction({
    command: 'plan_model',
    args: { serverId: id, model },
    busy: 'plan',
    done: (plan) => { state.launchPlan[id] = { model, plan }; },
    failed: (text) => { state.launchPlan[id] = { model, error: text }; },
  });
}

// Asks whether the selected folder fits on its GPUs; an estimate only
// advises, so a failure is shown in its place, not as an error.
async function estimateFit() {
  const id = sid();
  const model = id ? state.selectedModel[id] : null;
  if (!model || mlxMode()) return;
  state.fitEstimate[id] = { model, busy: true };
  render();
  let next;
  try {
    next = { model, estimate: await invoke('estimate_fit', { serverId: id, model }) };
  } catch (error) {
    next = { model, error: errText(error) };
  }
  const now = state.fitEstimate[id];
  if (now && now.model === model) state.fitEstimate[id] = next;
  render();
}

// Stores the form's arguments and GPUs as the selected folder's own (values
// equal to the global ones follow the global ones), then plans again.
async function saveLaunch(form) {
  const id = sid();
  const model = id ? state.selectedModel[id] : null;
  if (!model) return;
  const f = form.elements;
  let gpus;
  if (f.launchGpus) {
    gpus = f.launchGpus.value;
  } else {
    const indices = [...form.querySelectorAll('input[type=checkbox][value]')]
      .filter((box) => box.checked).map((box) => Number(box.value));
    gpus = gpusText({ all: f.gpuAll.checked, indices });
  }
  const trust = f.trustRemoteCode ? (f.trustRemoteCode.checked ? true : null) : undefined;
  // The default access is stored as none, so it follows the server's kind.
  const srv = server();
  const fallback = srv && srv.kind === 'local' ? 'local' : 'key';
  const access = f.modelAccess ? (f.modelAccess.value === fallback ? null : f.modelAccess.value) : undefined;
  const next = withModelSettings(state.settings, id, model, f.launchArgs.value, gpus, trust, access);
  if (await persist(next, false)) {
    if (form.isConnected) form.reset();
    estimateFit();
    loadAccess(id, model);
    await planModel();
  }
}

// Drops the selected folder's own values.
async function resetLaunch() {
  const id = sid();
  const model = id ? state.selectedModel[id] : null;
  if (!model) return;
  if (await persist(withModelSettings(state.settings, id, model, null, null), true)) {
    const form = document.getElementById('launchForm');
    if (form) form.reset();
    toast('Launch settings follow the global values again');
    estimateFit();
    await planModel();
  }
}

// Copies the planned command line.
async function copyPlan() {
  const pre = document.getElementById('planCommand');
  if (!pre) return;
  try {
    await navigator.clipboard.writeText(pre.textContent);
  } catch (_) {
    const range = document.createRange();
    range.selectNodeContents(pre);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    document.execCommand('copy');
  }
  toast('Command copied');
}

// Reads the pulls in progress on the server `id` while its start runs.
export async function pollPulls(id) {
  try {
    state.pulls[id] = await invoke('pull_progress', { serverId: id });
  } catch (_) {
    state.pulls[id] = [];
  }
  render();
}

// Reads what the card of the folder `model` on the server `id` shows.
export function loadLaunchCard(id, model) {
  loadGpuList(id);
  estimateFit();
  planModel();
  loadAccess(id, model);
}

defineActions({
  'plan-model': planModel,
  'launch-reset': resetLaunch,
  'copy-plan': copyPlan,
  'submit:launchForm': saveLaunch,
});
