// The live figures of a served model on its card in the Models view:
// requests running and waiting, KV-cache use, prompt and generation tokens
// per second and the time to first token, with small charts of the last ten
// minutes. While the card of a running model is open (and the window
// visible) its figures are read every two seconds through the page's one
// poll per server (watch.js); closing the card, selecting another folder or
// leaving the view stops it. A reading that fails asks the container's
// state once, so the card's badge tells why.

import { render } from '../render.js';
import { state, sid } from '../state.js';
import { esc, present } from '../util.js';
import { want, unwant } from '../watch.js';
import { drawChart } from './gpu_chart.js';
import { patch } from '../dom.js';
import { statusOf, refreshStatuses } from './model_status.js';
import { newServingHistory, addFigures, rateText, secondsText, shareText, countText } from '../serving_format.js';

const KEY = 'model-card';

// id -> container -> {figures, error, history, taken (answers so far), ...}
state.serving = state.serving || {};

function entry(id, name) {
  if (!state.serving[id]) state.serving[id] = {};
  if (!state.serving[id][name]) state.serving[id][name] = { figures: null, error: null, history: newServingHistory() };
  return state.serving[id][name];
}

// The last figures of the container `name` of the server `id`, or null.
export function figuresOf(id, name) {
  const known = state.serving[id] && state.serving[id][name];
  return known ? known.figures : null;
}

function figuresHtml(e) {
  const f = e.figures || {};
  const stat = (label, value) => `<div><dt>${label}</dt><dd>${esc(value)}</dd></div>`;
  return (e.error ? `<div class="note warning" id="watchError">${esc(e.error)}</div>` : '') +
    '<dl class="watch-stats">' +
    stat('Running', countText(f.requestsRunning)) + stat('Waiting', countText(f.requestsWaiting)) +
    stat('KV cache', shareText(f.kvCacheUsage)) + stat('Generation', rateText(f.generationTokensPerSecond)) +
    stat('Prompt', rateText(f.promptTokensPerSecond)) +
    stat('First token p50 / p95', secondsText(f.ttftP50) + ' / ' + secondsText(f.ttftP95)) + '</dl>';
}

const CHARTS = [
  ['watchRequestsChart', 'Requests'], ['watchKvChart', 'KV cache'],
  ['watchTokensChart', 'Tokens per second'], ['watchTtftChart', 'Time to first token'],
];

// While the figures stay the same, the charts take a point at most this
// often (a redraw of four charts costs far more than reading the figures);
// a change is drawn at once, after a point that closes the flat stretch.
const HOLD_SECONDS = 60;

function drawCharts(e) {
  const h = e.history;
  // Drawn already with these points into these elements: nothing to do.
  const element = document.getElementById(CHARTS[0][0]);
  const stamp = h.times.length + ':' + h.times[h.times.length - 1];
  if (!element || (e.drawnInto === element && e.drawnStamp === stamp)) return;
  e.drawnInto = element;
  e.drawnStamp = stamp;
  drawChart('watchRequestsChart', { times: h.times, unit: 'req', max: 1,
    series: [{ label: 'Running', values: h.running }, { label: 'Waiting', values: h.waiting }] });
  drawChart('watchKvChart', { times: h.times, unit: '%', max: 100, series: [{ label: 'Used', values: h.kv }] });
  drawChart('watchTokensChart', { times: h.times, unit: 'tok/s', max: 1,
    series: [{ label: 'Generation', values: h.generation }, { label: 'Prompt', values: h.prompt }] });
  drawChart('watchTtftChart', { times: h.times, unit: 'ms', max: 1,
    series: [{ label: 'p50', values: h.p50 }, { label: 'p95', values: h.p95 }] });
}

// Shows the latest figures without rendering the whole view again.
function show(id, name) {
  const e = entry(id, name);
  const box = document.getElementById('watchFigures');
  // Unchanged figures touch nothing: no repaint.
  const html = figuresHtml(e);
  if (box && box.dataset.container === name && box.lastShown !== html) {
    patch(box, html);
    box.lastShown = html;
  }
  drawCharts(e);
}

function take(id, folder, name, answer, error) {
  const e = entry(id, name);
  e.taken = (e.taken || 0) + 1;
  const figures = answer && answer.metrics ? answer.metrics[name] : null;
  const failed = error !== undefined ? error : !figures ? 'No figures.' : figures.error ? figures.error.message : null;
  e.error = failed;
  e.figures = failed ? null : figures;
  if (failed && !e.asked) {
    // Once per failing streak: the card's badge learns why.
    e.asked = true;
    refreshStatuses(id, [name]);
  } else if (!failed) {
    e.asked = false;
  }
  const t = Date.now() / 1000;
  const said = JSON.stringify([e.error, e.figures]);
  if (said === e.said && t - e.pointAt < HOLD_SECONDS) {
    e.heldAt = t;
    return;
  }
  if (said !== e.said && e.heldAt) addFigures(e.history, e.heldAt, e.pointFigures);
  addFigures(e.history, t, e.figures);
  Object.assign(e, { said, pointAt: t, pointFigures: e.figures, heldAt: 0 });
  show(id, name);
}

// Reads the figures of the container `name` serving `folder` every round
// while its card is open.
function watchModel(id, folder, name) {
  const open = () => state.view === 'models' && sid() === id && state.selectedModel[id] === folder &&
    !!document.getElementById('modelWatch');
  if (!open()) return;
  want(KEY, id, { metrics: [name], still: open, take: (answer, error) => take(id, folder, name, answer, error) });
}

// Stops reading figures (the view is left).
export function stopWatching() {
  unwant(KEY);
}

// The figures card of the folder `folder` ({name, running, container}) of
// the server `id`: shown while its container runs and its state is ready;
// '' otherwise (and the reading stops).
export function watchCard(id, folder) {
  const name = folder && folder.running ? folder.container : null;
  const st = present(name) ? statusOf(id, name) : null;
  if (!st || st.state !== 'ready') {
    queueMicrotask(stopWatching);
    return '';
  }
  const e = entry(id, name);
  queueMicrotask(() => {
    watchModel(id, folder.name, name);
    drawCharts(e);
  });
  return `<div class="panel watch-card" id="modelWatch" data-container="${esc(name)}"><h2>Serving now</h2>` +
    `<div id="watchFigures" data-container="${esc(name)}">${figuresHtml(e)}</div>` +
    '<div class="gpu-charts">' + CHARTS.map(([chart, title]) => `<div class="gpu-chart"><div class="chart-title">` +
      `${title}</div><div id="${chart}" class="chart" data-own-children data-points="${e.history.times.length}">` +
      '</div></div>').join('') + '</div></div>';
}

// The charts take the colours of a changed light or dark appearance.
window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
  if (state.view === 'models') render();
});
