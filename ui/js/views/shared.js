// Pieces shared by several views.

import { memoryShare, memoryText } from '../gpu_format.js';
import { esc } from '../util.js';

// One status card; status true marks it ok (green value), false err (red).
export function card(title, value, glyph, tint, status) {
  const cls = status === true ? ' ok' : status === false ? ' err' : '';
  return `<div class="card ${tint}${cls}"><div class="icon">${glyph}</div>` +
    `<div class="title">${esc(title)}</div><div class="value">${esc(value)}</div></div>`;
}

// What every server view shows when no server is selected.
export function viewNoServer() {
  return '<h1>No Server Selected</h1><p class="sub">Add a server in Settings to get started.</p>';
}

// Where a memory bar's fill stands for `share` percent: a full-width fill
// moved left, so that a new figure moves it without a layout of the page.
export function fillShift(share) {
  return `translateX(-${(100 - share).toFixed(1)}%)`;
}

// A GPU's memory bar with its text.
export function memoryBar(gpu) {
  const share = memoryShare(gpu.memoryUsed, gpu.memoryTotal);
  const fill = share === null ? '' : `<div class="fill shifted" style="transform:${fillShift(share)}"></div>`;
  return `<div class="bar${share === null ? ' unknown' : ''}">${fill}</div>` +
    `<div class="bar-text">${esc(memoryText(gpu.memoryUsed, gpu.memoryTotal))}</div>`;
}
