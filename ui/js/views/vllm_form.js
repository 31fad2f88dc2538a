// The vLLM container form of the Settings view (with the MLX rows on a Mac).

import { persist } from '../actions.js';
import { state } from '../state.js';
import { render } from '../render.js';
import { esc, copyRecord, readWholeNumber, wholeNumberError } from '../util.js';

// The form's markup for the settings `st` on the platform `pf`.
export function vllmFormHtml(st, pf) {
  const v = (st && st.vllm) || {};
  const m = (st && st.mlx) || {};
  let html = '<h2>vLLM container</h2><form id="vllmForm" class="panel pad" novalidate><div class="grid">' +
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
  if (state.vllmFormError) html += `<div class="error-box" id="vllmFormError">${esc(state.vllmFormError)}</div>`;
  return html + '<div></div><div><button class="btn primary" type="submit">Save</button></div></div></form>';
}

// The number fields of the form: name, caption in messages, range.
const NUMBER_FIELDS = [
  ['portRangeStart', 'Host port range start', 1, 65535],
  ['portRangeEnd', 'Host port range end', 1, 65535],
  ['mlxPort', 'MLX port', 1, 65535],
];

// The numbers of the form's number fields by name, or null after showing
// the form's error about the first field that holds no number in range.
function readNumbers(form) {
  const numbers = {};
  for (const [name, label, min, max] of NUMBER_FIELDS) {
    const field = form.elements[name];
    if (!field) continue;
    numbers[name] = readWholeNumber(field.value, min, max);
    if (numbers[name] === null) {
      state.vllmFormError = wholeNumberError(label, min, max);
      render();
      field.focus();
      return null;
    }
  }
  return numbers;
}

// Saves the form (and the MLX rows when shown) as a new settings record; once
// stored, the form shows the stored values.
export async function saveVllmForm(form) {
  const f = form.elements;
  const numbers = readNumbers(form);
  if (!numbers) return;
  const next = copyRecord(state.settings);
  next.vllm = {
    image: f.image.value.trim(),
    gpus: f.gpus.value.trim(),
    extraArgs: f.extraArgs.value.trim(),
    portRangeStart: numbers.portRangeStart,
    portRangeEnd: numbers.portRangeEnd,
  };
  if (f.mlxPython && f.mlxPort) {
    next.mlx = { pythonPath: f.mlxPython.value.trim(), port: numbers.mlxPort };
  }
  state.vllmFormError = null;
  const saved = await persist(next, false, (text) => { state.vllmFormError = text; });
  if (saved && form.isConnected) form.reset();
}
