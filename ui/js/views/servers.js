// The Servers view: every server at a glance (connection, Docker, models,
// tokens generated per second, GPU memory per GPU, time of the last check),
// checking them all at once, and opening one. While the view is open, the
// serving figures of each server's running model containers (those the page
// knows from its Models view or a start) are read through the page's one poll
// per server (watch.js).

import { runAction } from '../actions.js';
import { defineView, defineActions, go, render } from '../render.js';
import { selectServer } from '../actions.js';
import { state, isBusy } from '../state.js';
import { esc, dis, spin, emptyRow, serverPlace, present } from '../util.js';
import { want, unwant } from '../watch.js';
import { rateText, totalRate } from '../serving_format.js';
import { checkAll, checking } from './checks.js';

// Whether the backend answers per-GPU figures (gpu_metrics); learnt from the
// first answer.
let metricsKnown = true;

// A check result as a short coloured cell.
function resultCell(result, busy) {
  if (busy) return '<div>Checking…</div>';
  if (!result) return '<div class="muted">—</div>';
  return `<div class="${result.ok ? 'ok' : 'err'}">${esc(result.message)}</div>`;
}

// GPU memory: one bar per GPU when the server reports each GPU, else the
// report's one line.
function gpuCell(id, busy) {
  if (busy) return '<div>Checking…</div>';
  const gpus = state.overview[id] && state.overview[id].gpus;
  if (Array.isArray(gpus) && gpus.length) {
    return '<div>' + gpus.map((g) => {
      const used = Number(g.memoryUsed);
      const total = Number(g.memoryTotal);
      if (!Number.isFinite(used) || !Number.isFinite(total) || total <= 0) return `<div>GPU ${esc(g.index)}: n/a</div>`;
      const pct = Math.min(100, Math.round((used / total) * 100));
      return `<div>GPU ${esc(g.index)}: ${(used / 1024).toFixed(1)} / ${(total / 1024).toFixed(1)} GiB` +
        `<div class="gpu-bar" role="img" aria-label="${pct} % used"><span style="width:${pct}%"></span></div></div>`;
    }).join('') + '</div>';
  }
  const rep = state.gpu[id];
  return rep ? `<div>${esc(rep.memory)}</div>` : '<div class="muted">—</div>';
}

// The generation rate of the server's running models, or a dash when none is known.
function tokensCell(id) {
  const tokens = state.overview[id] && state.overview[id].tokens;
  return tokens === undefined || tokens === null ? '<div class="muted">—</div>'
    : `<div data-tokens="${esc(id)}">${esc(rateText(tokens))}</div>`;
}

// The running model containers of the server `id` that the page knows of.
function runningContainers(id) {
  const names = new Set(((state.discovery[id] && state.discovery[id].running) || [])
    .map((r) => r.container).filter(present));
  for (const [name, st] of Object.entries(state.modelStatus[id] || {})) if (st.state === 'ready') names.add(name);
  return [...names];
}

const watchedServers = new Set();

// Reads the figures of every server's running models while the view is open.
function watchServers() {
  for (const s of (state.settings && state.settings.servers) || []) {
    const names = runningContainers(s.id);
    const key = 'servers-' + s.id;
    if (!names.length) {
      unwant(key);
      continue;
    }
    watchedServers.add(key);
    want(key, s.id, {
      metrics: names,
      still: () => state.view === 'servers',
      take: (answer) => {
        const figures = answer ? Object.values(answer.metrics || {}).filter((f) => f && !f.error) : [];
        state.overview[s.id] = { ...(state.overview[s.id] || {}), tokens: totalRate(figures) };
        if (state.view === 'servers') render();
      },
    });
  }
}

function timeText(ms) {
  return ms ? new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' }) : 'never';
}

function viewServers() {
  const servers = (state.settings && state.settings.servers) || [];
  const any = servers.some((s) => checking(s.id) || isBusy('gpuMemory', s.id));
  let html = '<div class="row"><h1>Servers</h1><div class="spacer"></div>' +
    `<button class="btn primary" data-act="check-servers"${dis(any || !servers.length)}>${spin('Check all servers', any)}</button></div>` +
    '<p class="sub">Every server at a glance. Open one with a click or Enter.</p>';
  html += '<div class="panel">' +
    '<div class="srv-cols srv-head" aria-hidden="true"><div>Server</div><div>Connection</div><div>Docker</div>' +
    '<div>Models</div><div>Tokens/s</div><div>GPU memory</div><div>Checked</div></div>' +
    '<div role="listbox" aria-label="Servers" data-keylist="open-server">';
  if (!servers.length) html += emptyRow('No servers yet');
  for (const s of servers) {
    const dash = state.dash[s.id] || {};
    const selected = s.id === state.settings.selectedServerId;
    html += `<div class="item selectable${selected ? ' selected' : ''}" role="option" aria-selected="${selected}" ` +
      `tabindex="${selected ? 0 : -1}" data-open-server="${esc(s.id)}"><div class="srv-cols">` +
      `<div><div class="name">${esc(s.name)}</div><div class="meta">${esc(serverPlace(s, state.addresses[s.id]))}</div></div>` +
      resultCell(dash.connection, isBusy('connection', s.id)) +
      resultCell(dash.docker, isBusy('docker', s.id)) +
      resultCell(dash.model, isBusy('model', s.id)) +
      tokensCell(s.id) +
      gpuCell(s.id, isBusy('gpu', s.id) || isBusy('gpuMemory', s.id)) +
      `<div class="note">${esc(timeText(state.lastCheck[s.id]))}</div></div></div>`;
  }
  return html + '</div></div>';
}

// Per-GPU memory of the server `id`, where its driver reports each GPU.
async function readGpuMemory(id) {
  if (!metricsKnown) return;
  await runAction({
    command: 'gpu_metrics',
    args: { serverId: id },
    busy: 'gpuMemory',
    done: (metrics) => { state.overview[id] = { ...(state.overview[id] || {}), gpus: metrics && metrics.gpus }; },
    failed: (text, error) => {
      if (error && error.code === 'unknown_command') metricsKnown = false;
      state.overview[id] = { ...(state.overview[id] || {}), gpus: null };
    },
  });
}

// Checks every server at once; resolves when all are done.
async function checkServers() {
  const servers = (state.settings && state.settings.servers) || [];
  await Promise.all(servers.map((s) => Promise.all([checkAll(s.id), readGpuMemory(s.id)])));
}

// Opens the server `id`: it becomes the selection and its Dashboard shows.
async function openServer(id) {
  if (id !== state.settings.selectedServerId) await selectServer(id);
  go('dashboard');
}

defineView('servers', {
  html: viewServers,
  enter: watchServers,
  leave: () => {
    for (const key of watchedServers) unwant(key);
    watchedServers.clear();
  },
});
defineActions({
  'check-servers': checkServers,
  'data-open-server': openServer,
});
