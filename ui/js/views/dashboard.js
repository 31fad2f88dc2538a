// The Dashboard: the selected server's status cards and its diagnostics
// (run by checks.js), and the first-run guidance.

import { defineView, defineActions } from '../render.js';
import { state, server, isBusy } from '../state.js';
import { esc, dis, spin, serverPlace } from '../util.js';
import { card, memoryBar, viewNoServer } from './shared.js';
import { checking, runDiag, checkAll } from './checks.js';
import { schedule } from './model_status.js';
import { serverForm } from './server_form.js';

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

// The GPU and GPU Memory cards of the server `id`: the names of the report,
// and one memory bar per GPU once the GPU check has read them (else the
// report's one line).
function gpuCards(id) {
  const rep = state.gpu[id];
  const gpus = state.gpuLive[id]?.gpus;
  const busy = isBusy('gpu', id);
  const title = card('GPU', busy ? 'Checking…' : (rep?.name ?? 'Unknown'), '▦', 'green');
  if (busy || !gpus || gpus.length === 0) {
    return title + card('GPU Memory', busy ? 'Checking…' : (rep?.memory ?? 'Unknown'), '◫', 'green');
  }
  const bars = gpus.map((g) => `<div class="gpu-bar"><span class="gpu-bar-name">GPU ${esc(g.index)}</span>` +
    memoryBar(g) + '</div>').join('');
  return title + '<div class="card green gpu-memory-card"><div class="icon">◫</div>' +
    `<div class="title">GPU Memory</div><div class="value">${bars}</div></div>`;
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

defineView('dashboard', { html: viewDashboard, enter: () => schedule() });
defineActions({
  'diag-connection': () => runDiag('connection'),
  'diag-docker': () => runDiag('docker'),
  'diag-model': () => runDiag('model'),
  'diag-all': () => checkAll(),
  'first-add': () => serverForm(null),
  'first-check': () => checkAll(),
});
