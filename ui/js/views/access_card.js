// The access card of the selected model folder: who may reach its API, the
// address, the key (never in the page: copying asks the native side to put
// it on the clipboard), rotation, and snippets for clients that read the key
// from an environment variable.

import { runAction } from '../actions.js';
import { accessLabel, clientSnippets, KEY_VARIABLE } from '../access.js';
import { confirmBox, toast } from '../dialogs.js';
import { defineActions } from '../render.js';
import { state, sid, isBusy, server } from '../state.js';
import { esc, dis, spin, present } from '../util.js';
import { copyButton } from './model_status.js';

// Asks who may reach the folder `model` of the server `id`.
export function loadAccess(id, model) {
  return runAction({
    command: 'model_access',
    args: { serverId: id, model },
    busy: 'access',
    done: (answer) => { state.access[id] = { model, answer }; },
    failed: (text) => { state.access[id] = { model, error: text }; },
  });
}

function snippetBlock(label, name, text) {
  return `<div class="row"><span class="note">${esc(label)}</span><div class="spacer"></div>` +
    `<button class="btn small" data-copy="${esc(text)}" title="Copy the snippet">Copy</button></div>` +
    `<pre class="console" data-snippet="${esc(name)}">${esc(text)}</pre>`;
}

// The card, or '' before model_access answered for this folder.
export function accessCard(id, model) {
  const known = state.access[id];
  if (!known || known.model !== model) return '';
  if (known.error) return `<div class="panel pad" id="accessCard"><div class="error-box">${esc(known.error)}</div></div>`;
  const a = known.answer || {};
  const keyed = a.access === 'key';
  let html = `<div class="panel pad" id="accessCard" data-access="${esc(a.access)}"><h3>Access · ${esc(accessLabel(a.access))}</h3>`;
  if (a.access === 'open') {
    html += '<div class="error-box warning" data-access-warning>Open to the network: anyone who can reach this ' +
      'server can use the model and read its answers, with no key. Choose "API key" or "This computer only" in ' +
      'the launch settings, then remove the container and start it again.</div>';
  } else if (a.access === 'local' && (server() || {}).kind === 'local') {
    html += '<div class="note">Published on this computer\'s 127.0.0.1 only.</div>';
  } else if (a.access === 'local') {
    html += '<div class="note" id="accessForward">Published on the server\'s own 127.0.0.1 only. Lumivex forwards ' +
      'the address below, on this computer, to it over SSH while Lumivex runs; the address closes when Lumivex quits.</div>';
  }
  if (present(a.forwardProblem)) html += `<div class="error-box" id="forwardProblem">${esc(a.forwardProblem)}</div>`;
  if (present(a.endpoint)) {
    html += `<div class="row"><span>Endpoint</span> <code id="accessEndpoint">${esc(a.endpoint)}</code> ${copyButton(a.endpoint)}</div>`;
  } else {
    html += '<div class="note">No address yet: the model has no published container.</div>';
  }
  if (keyed) {
    const copying = isBusy('copyKey');
    const rotating = isBusy('rotateKey');
    html += '<div class="row"><span>API key</span> <code id="accessKey">••••••••••••••••</code>' +
      `<button class="btn small" data-act="copy-key"${dis(copying)}>${spin('Copy key', copying)}</button>` +
      `<button class="btn small" data-act="rotate-key"${dis(rotating)}>${spin('Rotate key', rotating)}</button></div>`;
    html += a.keyStored
      ? '<div class="note" id="keyKept">Kept in this computer\'s keychain.</div>'
      : '<div class="error-box warning" id="keyKept">No keychain on this computer: the key is not kept. Copy it ' +
        'now: once Lumivex quits it cannot give it again (the model keeps using it; rotate the key to make a ' +
        'new one).</div>';
  }
  if (present(a.endpoint)) {
    const { curl, python } = clientSnippets(a.endpoint, model, keyed);
    if (keyed) html += `<div class="note">The snippets read the key from <code>${KEY_VARIABLE}</code>.</div>`;
    html += snippetBlock('curl', 'curl', curl) + snippetBlock('Python (openai)', 'python', python);
  }
  return html + '</div>';
}

async function copyKey() {
  const id = sid();
  const model = id ? state.selectedModel[id] : null;
  if (!model) return;
  await runAction({
    command: 'copy_model_key',
    args: { serverId: id, model },
    busy: 'copyKey',
    done: () => toast('The API key of ' + model + ' is on the clipboard', false, id),
  });
}

async function rotateKey() {
  const id = sid();
  const model = id ? state.selectedModel[id] : null;
  if (!model) return;
  const asked = await confirmBox('Rotate the API key?',
    `A new key replaces the key of ${model} and its container is made again; clients using the old key stop working.`,
    'Rotate key');
  if (!asked) return;
  await runAction({ command: 'rotate_model_key', args: { serverId: id, model }, busy: 'rotateKey', report: true });
  await loadAccess(id, model);
}

defineActions({
  'copy-key': copyKey,
  'rotate-key': rotateKey,
});
