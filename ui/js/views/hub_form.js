// The Hugging Face Hub panel of the Settings view: the address downloads ask
// (a mirror, or the public Hub when empty), checked before it is saved.

import { persist } from '../actions.js';
import { hubAddressProblem, PUBLIC_HUB } from '../form_checks.js';
import { render } from '../render.js';
import { state } from '../state.js';
import { esc, copyRecord } from '../util.js';

export function hubFormHtml(st) {
  const value = (st && st.hubEndpoint) || '';
  let html = '<h2>Hugging Face Hub</h2><form id="hubForm" class="panel pad" novalidate><div class="grid">' +
    `<label for="f-hub">Hub address</label><input id="f-hub" name="hubEndpoint" type="url" value="${esc(value)}" ` +
    `placeholder="${esc(PUBLIC_HUB)}" autocomplete="off" spellcheck="false">` +
    '<div class="hint">Where downloads ask for models: leave empty for the public Hub, or enter a mirror. ' +
    'The servers reach this address themselves.</div>';
  if (state.hubFormError) html += `<div class="error-box" id="hubFormError">${esc(state.hubFormError)}</div>`;
  return html + '<div></div><div><button class="btn primary" type="submit">Save</button></div></div></form>';
}

export async function saveHubForm(form) {
  const field = form.elements.hubEndpoint;
  const text = field.value.trim();
  const problem = hubAddressProblem(text);
  if (problem) {
    state.hubFormError = problem;
    render();
    const again = document.getElementById('f-hub');
    if (again) again.focus();
    return;
  }
  const next = copyRecord(state.settings);
  // The public Hub is the default: it is not written to the settings.
  const plain = text.replace(/\/+$/, '');
  if (plain === '' || plain.toLowerCase() === PUBLIC_HUB) delete next.hubEndpoint;
  else next.hubEndpoint = plain;
  state.hubFormError = null;
  const saved = await persist(next, false, (message) => { state.hubFormError = message; });
  if (saved && form.isConnected) form.reset();
}
