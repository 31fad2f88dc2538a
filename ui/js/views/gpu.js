// The GPU view: a live monitor of the selected server's GPUs. One card per
// GPU (memory bar, utilisation, temperature, power), charts of utilisation
// and memory over the last ten minutes, the processes with their containers,
// and the raw nvidia-smi report folded below. The view reads the GPUs about
// every two seconds through the page's one poll per server (watch.js) while
// it is open and the window is visible, and not at all otherwise. The
// readings and the GPU check live in checks.js.

import { newHistory, percentText, temperatureText, powerText, mib, memoryShare, memoryText } from '../gpu_format.js';
import { defineView, defineActions, render } from '../render.js';
import { state, server, sid, isBusy } from '../state.js';
import { esc, dis, spin } from '../util.js';
import { memoryBar, fillShift, viewNoServer } from './shared.js';
import { checkGpu, checkGpuReport, gpuLive, recordGpuMetrics } from './checks.js';
import { want, unwant } from '../watch.js';
import { drawChart } from './gpu_chart.js';
import { patch } from '../dom.js';

function gpuCard(g) {
  const stat = (label, value) => `<div><dt>${label}</dt><dd>${esc(value)}</dd></div>`;
  return `<div class="gpu-card"><div class="gpu-head"><span class="gpu-index">GPU ${esc(g.index)}</span>` +
    `<span class="gpu-name">${esc(g.name)}</span></div>` + memoryBar(g) +
    '<dl class="gpu-stats">' + stat('Utilisation', percentText(g.utilization)) +
    stat('Temperature', temperatureText(g.temperature)) + stat('Power', powerText(g.powerDraw, g.powerLimit)) +
    '</dl></div>';
}

function processTable(processes) {
  if (processes.length === 0) return '<div class="empty">No process is using a GPU.</div>';
  const rows = processes.map((p) => '<tr>' +
    `<td>${p.gpuIndex === null || p.gpuIndex === undefined ? '?' : esc(p.gpuIndex)}</td><td>${esc(p.pid)}</td>` +
    `<td class="wrap">${esc(p.name)}</td><td>${esc(mib(p.memory))}</td>` +
    `<td class="wrap">${p.container ? esc(p.container) : '<span class="muted">none</span>'}</td></tr>`).join('');
  return '<div class="table-wrap"><table class="gpu-processes"><thead><tr><th>GPU</th><th>PID</th>' +
    '<th>Process</th><th>Memory</th><th>Container</th></tr></thead>' + `<tbody>${rows}</tbody></table></div>`;
}

// The cards of the GPUs, or why there are none.
function readingsHtml(entry) {
  if (!entry || (!entry.gpus && !entry.error)) return '<div class="empty">Reading the GPUs…</div>';
  return (entry.error ? `<div class="error-box" id="gpuError">${esc(entry.error)}</div>` : '') +
    (entry.gpus && entry.gpus.length ? `<div class="gpu-grid">${entry.gpus.map(gpuCard).join('')}</div>`
      : entry.gpus ? '<div class="empty">No GPU found.</div>' : '');
}

// What the cards' markup holds apart from their figures: while it stays the
// same from one reading to the next, only the figures are written.
function readingsShape(entry) {
  if (!entry || (!entry.gpus && !entry.error)) return 'reading';
  return JSON.stringify([entry.error, entry.gpus && entry.gpus.map((g) =>
    [g.index, g.name, memoryShare(g.memoryUsed, g.memoryTotal) === null])]);
}

// Sets the text of `node` (an element holding one text node) to `text`,
// touching it only when it differs.
function setText(node, text) {
  const only = node.firstChild;
  if (only && only.nodeType === Node.TEXT_NODE && !only.nextSibling) {
    if (only.nodeValue !== text) only.nodeValue = text;
  } else if (node.textContent !== text) {
    node.textContent = text;
  }
}

// Writes a reading's figures into the cards gpuCard made: the memory text and
// bar, then utilisation, temperature and power. Each changed figure changes
// one text node (or the bar's shift), so that a reading costs the browser a
// small repaint of those boxes rather than markup parsed and compared.
function writeFigures(element, gpus) {
  const cards = element.querySelectorAll('.gpu-card');
  gpus.forEach((g, i) => {
    const c = cards[i];
    setText(c.querySelector('.bar-text'), memoryText(g.memoryUsed, g.memoryTotal));
    const fill = c.querySelector('.bar .fill');
    const share = memoryShare(g.memoryUsed, g.memoryTotal);
    if (fill && share !== null && fill.style.transform !== fillShift(share)) fill.style.transform = fillShift(share);
    const stats = c.querySelectorAll('.gpu-stats dd');
    setText(stats[0], percentText(g.utilization));
    setText(stats[1], temperatureText(g.temperature));
    setText(stats[2], powerText(g.powerDraw, g.powerLimit));
  });
}

// Shows the readings of `entry` in #gpuReadings: the cards anew when their
// shape (kept in its data-shape, which the view's markup also sets) changed,
// else only their figures; false when the element is missing.
function showReadings(entry) {
  const element = document.getElementById('gpuReadings');
  if (!element) return false;
  const shape = readingsShape(entry);
  if (element.dataset.shape === shape) {
    writeFigures(element, entry.gpus || []);
  } else {
    patch(element, readingsHtml(entry));
    element.dataset.shape = shape;
  }
  return true;
}

// Puts `html` into the element `id` when it differs from what it shows,
// changing only the nodes that differ; false when the element is missing.
function show(id, html) {
  const element = document.getElementById(id);
  if (!element) return false;
  if (element.lastShown !== html) {
    patch(element, html);
    element.lastShown = html;
  }
  return true;
}

function viewGpu() {
  const s = server();
  if (!s) return viewNoServer();
  const rep = state.gpu[s.id];
  const busy = isBusy('gpu');
  const entry = state.gpuLive[s.id];
  const points = entry ? entry.history.times.length : 0;
  const raw = rep ? rep.raw : busy ? 'Querying…' : 'Press Refresh';
  // Draw the charts once the markup is in place.
  queueMicrotask(() => drawCharts(s.id));
  return `<div class="row"><h1>GPU</h1><div class="spacer"></div>` +
    `<button class="btn" data-act="diag-gpu"${dis(busy)}>${spin('Refresh', busy)}</button></div>` +
    `<p class="sub">${esc(s.name)}</p>` + `<div id="gpuReadings" data-shape="${esc(readingsShape(entry))}">${readingsHtml(entry)}</div>` +
    '<h2>Last ten minutes</h2><div class="gpu-charts">' +
    `<div class="gpu-chart"><div class="chart-title">Utilisation</div>` +
    `<div id="gpuUtilChart" class="chart" data-own-children data-points="${points}"></div></div>` +
    `<div class="gpu-chart"><div class="chart-title">Memory used</div>` +
    `<div id="gpuMemChart" class="chart" data-own-children data-points="${points}"></div></div></div>` +
    `<h2>Processes</h2><div id="gpuProcessList">${processTable(entry?.processes || [])}</div>` +
    `<details class="raw-report" id="gpuRaw"${entry?.rawOpen ? ' open' : ''}><summary>nvidia-smi output</summary>` +
    `<pre class="console">${esc(raw)}</pre></details>`;
}

function drawCharts(id) {
  if (state.view !== 'gpu' || sid() !== id) return;
  const entry = state.gpuLive[id];
  const gpus = entry?.gpus || [];
  const history = entry ? entry.history : newHistory();
  const keys = Object.keys(history.byIndex).sort((a, b) => Number(a) - Number(b));
  const totalGiB = Math.max(0, ...gpus.map((g) => (typeof g.memoryTotal === 'number' ? g.memoryTotal / 1024 : 0)));
  for (const chart of ['gpuUtilChart', 'gpuMemChart']) {
    const element = document.getElementById(chart);
    if (element) element.dataset.points = String(history.times.length);
  }
  drawChart('gpuUtilChart', { times: history.times, unit: '%', max: 100,
    series: keys.map((k) => ({ label: 'GPU ' + k, values: history.byIndex[k].util })) });
  drawChart('gpuMemChart', { times: history.times, unit: 'GiB', max: totalGiB,
    series: keys.map((k) => ({ label: 'GPU ' + k, values: history.byIndex[k].mem })) });
}

// The readings come through the page's one poll per server (watch.js),
// every two seconds while the GPU view of that server is open and the window
// visible; leaving the view ends it. A round updates the cards and charts.
const WATCH_KEY = 'gpu-view';

function startPolling() {
  const id = sid();
  if (id === undefined) return;
  want(WATCH_KEY, id, {
    gpu: true,
    still: () => state.view === 'gpu' && sid() === id,
    take: (answer, error) => {
      const gpu = answer ? answer.gpu : null;
      if (error !== undefined) recordGpuMetrics(id, null, error);
      else if (!gpu || gpu.error) recordGpuMetrics(id, null, gpu ? gpu.error.message : 'No GPU readings.');
      else recordGpuMetrics(id, gpu);
      if (state.view !== 'gpu' || sid() !== id) return;
      // Only what changed is written into the page (a repaint of that
      // part); the charts take the new point.
      const entry = gpuLive(id);
      if (!showReadings(entry) || !show('gpuProcessList', processTable(entry.processes || []))) {
        render();
      }
      drawCharts(id);
    },
  });
}

// The charts take the colours of a changed light or dark appearance.
window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
  if (state.view === 'gpu') render();
});

// The raw report's fold stays as the person left it across renders.
document.addEventListener('toggle', (event) => {
  if (event.target.id !== 'gpuRaw') return;
  const id = sid();
  if (id !== undefined) gpuLive(id).rawOpen = event.target.open;
}, true);

defineView('gpu', {
  html: viewGpu,
  enter: (id) => {
    if (!state.gpu[id] && !isBusy('gpu', id)) checkGpuReport(id);
    startPolling();
  },
  leave: () => {
    unwant(WATCH_KEY);
  },
});
defineActions({ 'diag-gpu': () => checkGpu() });
