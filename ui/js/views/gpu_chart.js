// The GPU monitor's live charts, drawn by uPlot (built into the page's
// resources) into elements whose markup leaves them empty and marks them
// data-own-children, so that rendering keeps what uPlot drew there.

let uPlot = null;
let loading = null;

// Loads uPlot and its stylesheet with the first chart rather than with the
// page, so that start-up waits for neither.
function loadLibrary() {
  if (!loading) {
    const sheet = new Promise((resolve) => {
      const link = document.createElement('link');
      link.rel = 'stylesheet';
      link.href = 'vendor/uplot/uPlot.min.css';
      link.onload = resolve;
      link.onerror = resolve;
      document.head.appendChild(link);
    });
    loading = Promise.all([import('../../vendor/uplot/uPlot.esm.js'), sheet]).then(([module]) => {
      uPlot = module.default;
    });
  }
  return loading;
}

const HEIGHT = 170;
// New points are drawn at most this often: every redraw of a chart is a
// repaint of its whole canvas, which costs far more than reading the figures
// (on machines that composite in software, most of a live view's CPU), and a
// chart of ten minutes barely moves in a few seconds.
const REDRAW_MS = 10000;
const PALETTE = ['#2f6fed', '#e8890c', '#8b4fd6', '#1f9d55', '#d64545', '#0fa3b1', '#b5651d', '#7a7f8a'];
const charts = new Map();  // element id -> {plot, element, signature, observer}

// The axis and grid colours of the current light or dark theme.
function themeColors() {
  const css = getComputedStyle(document.documentElement);
  return {
    text: css.getPropertyValue('--muted').trim() || '#6b7280',
    grid: css.getPropertyValue('--border').trim() || '#dfe2e8',
  };
}

// Draws the new points of every chart in one task, so that the page is
// repainted once for all of them, at most every REDRAW_MS. New points are
// drawn in the task that brings them when the last drawing is that old (once
// that task's own work is done, so every chart it gave points to takes them),
// so that they share the frame of the figures the same reading changed; a
// timer draws them only when no reading came for a while after that.
const LATE_MS = 3000;
let flushTimer = null;
let flushQueued = false;
let flushedAt = 0;

function flush() {
  clearTimeout(flushTimer);
  flushTimer = null;
  flushQueued = false;
  flushedAt = Date.now();
  for (const chart of charts.values()) {
    if (!chart.pending) continue;
    chart.plot.setData(chart.pending);
    chart.pending = null;
  }
}

function scheduleFlush() {
  const due = flushedAt + REDRAW_MS - Date.now();
  if (due > 0) {
    if (!flushTimer) flushTimer = setTimeout(flush, due + LATE_MS);
  } else if (!flushQueued) {
    flushQueued = true;
    queueMicrotask(flush);
  }
}

function drop(id) {
  const chart = charts.get(id);
  if (!chart) return;
  chart.observer.disconnect();
  chart.plot.destroy();
  charts.delete(id);
}

function format(v, unit) {
  if (v === null || v === undefined) return 'n/a';
  return (unit === '%' ? String(Math.round(v)) : v.toFixed(1)) + ' ' + unit;
}

// Draws `series` ([{label, values}]) over `times` (seconds) in the element
// `id`, with a y axis from 0 to at least `max`. The chart is made anew when
// its element, its series or the theme changed, else only its data is set,
// drawn with the other charts' at most every REDRAW_MS.
export function drawChart(id, spec) {
  if (!uPlot) {
    loadLibrary().then(() => drawChart(id, spec));
    return;
  }
  const { times, series, unit, max } = spec;
  const element = document.getElementById(id);
  if (!element) {
    drop(id);
    return;
  }
  const colors = themeColors();
  const signature = [unit, max, colors.text, colors.grid, ...series.map((s) => s.label)].join('|');
  const data = [times, ...series.map((s) => s.values)];
  let chart = charts.get(id);
  if (chart && (chart.element !== element || chart.signature !== signature || !element.contains(chart.plot.root))) {
    drop(id);
    chart = null;
  }
  if (chart) {
    chart.pending = data;
    scheduleFlush();
    return;
  }
  const axis = { stroke: colors.text, grid: { stroke: colors.grid, width: 1 }, ticks: { stroke: colors.grid, width: 1 } };
  const plot = new uPlot({
    width: Math.max(200, element.clientWidth),
    height: HEIGHT,
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: true }, y: { range: (u, low, high) => [0, Math.max(max || 0, high || 1)] } },
    axes: [axis, { ...axis, size: 64, values: (u, ticks) => ticks.map((v) => v + ' ' + unit) }],
    series: [{}, ...series.map((s, i) => ({
      label: s.label, stroke: PALETTE[i % PALETTE.length], width: 2, spanGaps: false,
      value: (u, v) => format(v, unit),
    }))],
  }, data, element);
  const observer = new ResizeObserver(() => {
    const width = Math.max(200, element.clientWidth);
    if (width !== plot.width) plot.setSize({ width, height: HEIGHT });
  });
  observer.observe(element);
  charts.set(id, { plot, element, signature, observer, pending: null });
}

// Removes every chart (when the view's elements are gone).
export function dropCharts() {
  for (const id of [...charts.keys()]) drop(id);
}
