// The Dashboard: the selected server's status cards and its diagnostics.

import { runAction } from '../actions.js';
import { defineView, defineActions } from '../render.js';
import { state, server, sid, isBusy } from '../state.js';
import { esc, dis, spin, serverPlace } from '../util.js';
import { card, viewNoServer } from './shared.js';
import { gpuCards, checkGpu } from './gpu.js';

function viewDashboard() {
  const s = server();
  if (!s) return viewNoServer();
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

// Runs one diagnostic (`key` with `command`) on the selected server and
// stores its check result; a failed call is stored as a failed result.
export async function runDiag(key, command) {
  const id = sid();
  if (!id) return;
  const store = (result) => {
    state.dash[id] = { ...(state.dash[id] || {}), [key]: result };
  };
  await runAction({
    command,
    args: { serverId: id },
    busy: key,
    done: store,
    failed: (text) => store({ ok: false, message: text }),
  });
}

// Starts the three diagnostics and the GPU check together; resolves when all end.
export async function checkAll() {
  await Promise.all([
    runDiag('connection', 'test_connection'),
    runDiag('docker', 'check_docker'),
    runDiag('model', 'check_model'),
    checkGpu(),
  ]);
}

defineView('dashboard', { html: viewDashboard });
defineActions({
  'diag-connection': () => runDiag('connection', 'test_connection'),
  'diag-docker': () => runDiag('docker', 'check_docker'),
  'diag-model': () => runDiag('model', 'check_model'),
  'diag-all': checkAll,
});
