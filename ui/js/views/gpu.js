// The GPU view: the selected server's GPU cards and the raw report.

import { runAction } from '../actions.js';
import { defineView, defineActions } from '../render.js';
import { state, server, sid, isBusy } from '../state.js';
import { esc, dis, spin } from '../util.js';
import { card, viewNoServer } from './shared.js';

// The GPU and GPU Memory cards of the server `id`.
export function gpuCards(id) {
  const rep = state.gpu[id];
  const busy = isBusy('gpu', id);
  return card('GPU', busy ? 'Checking…' : (rep?.name ?? 'Unknown'), '▦', 'green') +
    card('GPU Memory', busy ? 'Checking…' : (rep?.memory ?? 'Unknown'), '◫', 'green');
}

function viewGpu() {
  const s = server();
  if (!s) return viewNoServer();
  const rep = state.gpu[s.id];
  const busy = isBusy('gpu');
  const text = rep ? rep.raw : busy ? 'Querying…' : 'Press Refresh';
  return `<div class="row"><h1>GPU</h1><div class="spacer"></div>` +
    `<button class="btn" data-act="diag-gpu"${dis(busy)}>${spin('Refresh', busy)}</button></div>` +
    `<p class="sub">${esc(s.name)}</p>` +
    `<div class="cards spaced">${gpuCards(s.id)}</div>` +
    `<pre class="console">${esc(text)}</pre>`;
}

// Queries the selected server's GPU and stores the report.
export async function checkGpu() {
  const id = sid();
  if (!id) return;
  await runAction({
    command: 'check_gpu',
    args: { serverId: id },
    busy: 'gpu',
    done: (report) => { state.gpu[id] = report; },
    failed: (text) => { state.gpu[id] = { name: 'Unknown', memory: text, raw: text }; },
  });
}

defineView('gpu', {
  html: viewGpu,
  enter: (id) => {
    if (!state.gpu[id] && !isBusy('gpu', id)) checkGpu();
  },
});
defineActions({ 'diag-gpu': checkGpu });
