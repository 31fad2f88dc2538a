// The Dashboard: the selected server's status cards and its diagnostics, the
// first-run guidance, and the checks that run on their own when a server is
// selected.

import { runAction, whenServerSelected } from '../actions.js';
import { defineView, defineActions } from '../render.js';
import { state, server, sid, isBusy } from '../state.js';
import { esc, dis, spin, serverPlace } from '../util.js';
import { card, viewNoServer } from './shared.js';
import { gpuCards, checkGpu } from './gpu.js';
import { schedule } from './model_status.js';
import { serverForm } from './server_form.js';

// The four checks of Check All, by busy key.
export const CHECK_KEYS = ['connection', 'docker', 'model', 'gpu'];

// A server checked this recently is not checked again on its own.
export const RECHECK_AFTER_MS = 5 * 60 * 1000;

// Whether any check of the server `id` runs.
export function checking(id = sid()) {
  return CHECK_KEYS.some((key) => isBusy(key, id));
}

// First run: only the default server (this computer) and nothing checked
// yet. The Dashboard then says what to do instead of showing Unknown cards.
export function firstRun() {
  const servers = (state.settings && state.settings.servers) || [];
  if (servers.length !== 1 || servers[0].kind !== 'local') return false;
  const id = servers[0].id;
  return !state.lastCheck[id] && !state.dash[id] && !state.gpu[id] && !checking(id);
}

function firstRunGuide() {
  return '<section class="guide panel pad" aria-label="Getting started">' +
    '<p>Nothing is checked yet: add the GPU server you reach over SSH, or check this computer if it serves the models itself.</p>' +
    '<div class="row"><button class="btn primary" data-act="first-add">Add a remote server</button>' +
    '<button class="btn" data-act="first-check">Check this computer</button></div></section>';
}

function viewDashboard() {
  const s = server();
  if (!s) return viewNoServer();
  const dash = state.dash[s.id] || {};
  const diagCard = (key, title, glyph, tint, fallback) => {
    const r = dash[key];
    const value = isBusy(key) ? 'Checking…' : (r?.message ?? fallback);
    // A model still loading is neither good nor bad.
    const status = r?.state === 'loading' ? undefined : typeof r?.ok === 'boolean' ? r.ok : undefined;
    return card(title, value, glyph, tint, status);
  };
  const diagButton = (key, caption, tint) =>
    `<button class="btn tint ${tint}" data-act="diag-${key}"${dis(isBusy(key))}>${spin(caption, isBusy(key))}</button>`;
  const all = checking(s.id);
  const first = firstRun();
  return `<h1>${esc(s.name)}</h1><p class="sub">${esc(serverPlace(s, state.addresses[s.id]))}</p>` +
    (first ? firstRunGuide() : '') +
    '<div class="cards">' +
    diagCard('connection', 'Connection', '⇄', 'blue', 'Not connected') +
    diagCard('docker', 'Docker', '▤', 'orange', 'Unknown') +
    diagCard('model', 'Model', '▣', 'purple', 'Unknown') +
    gpuCards(s.id) +
    '</div>' +
    '<h2>Diagnostics</h2><div class="row">' +
    `<button class="btn primary" data-act="diag-all"${dis(all)}>${spin('Check All', all)}</button>` +
    diagButton('connection', 'Test Connection', 'blue') +
    diagButton('docker', 'Check Docker', 'orange') +
    diagButton('model', 'Check Model', 'purple') +
    diagButton('gpu', 'Check GPU', 'green') + '</div>' +
    '<h2>Model Control</h2><p class="sub">Load, stop and restart models from the ' +
    '<a class="link" href="#" data-goto="models">Models</a> and ' +
    '<a class="link" href="#" data-goto="containers">Containers</a> pages.</p>';
}

// Runs one diagnostic (`key` with `command`) on the server `id` (by default
// the selected one) and stores its check result; a failed call is stored as
// a failed result.
export async function runDiag(key, command, id = sid()) {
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
  if (key === 'model') schedule(true);
}

// Starts the three diagnostics and the GPU check of the server `id` together;
// resolves when all end. Does nothing while they run already.
export async function checkAll(id = sid()) {
  if (!id || checking(id)) return;
  state.lastCheck[id] = Date.now();
  await Promise.all([
    runDiag('connection', 'test_connection', id),
    runDiag('docker', 'check_docker', id),
    runDiag('model', 'check_model', id),
    checkGpu(id),
  ]);
}

// Checks the server `id` unless a check started within the last minutes.
export function ensureChecked(id) {
  if (!id) return;
  const last = state.lastCheck[id];
  if (last && Date.now() - last < RECHECK_AFTER_MS) return;
  checkAll(id);
}

whenServerSelected(ensureChecked);

defineView('dashboard', { html: viewDashboard, enter: () => schedule(true) });
defineActions({
  'diag-connection': () => runDiag('connection', 'test_connection'),
  'diag-docker': () => runDiag('docker', 'check_docker'),
  'diag-model': () => runDiag('model', 'check_model'),
  'diag-all': () => checkAll(),
  'first-add': () => serverForm(null),
  'first-check': () => checkAll(),
});
