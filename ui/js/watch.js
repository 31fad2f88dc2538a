// The page's one poll of its servers' live state: every two seconds, while
// something wants it and the window is visible, one watch_server call per
// server reads in one run on that server the container states, the serving
// figures and the GPU readings that the open views want. A view wants
// something with want(key, ...) and stops with unwant(key); a want whose
// `still()` no longer holds is dropped before the next round, so a view
// that was left, or a card that was closed, costs nothing more.

import { invoke } from './bridge.js';
import { errText } from './util.js';

const POLL_MS = 2000;
// The shortest pause between two rounds, when a round itself takes long.
const MIN_PAUSE_MS = 500;

// key -> {id, status: [names], metrics: [names], gpu, still(), take(answer | null, error)}
const wants = new Map();
let timer = null;
let running = false;

// Asks for `spec` ({status, metrics, gpu}) of the server `id` every round
// while `still()` is true; `take(answer, error)` gets each round's answer
// (or its error text). A key wanted again replaces its want. The first round
// starts at once when none is under way.
export function want(key, id, spec) {
  wants.set(key, { status: [], metrics: [], gpu: false, still: () => true, ...spec, id });
  if (!running && !timer) round();
}

export function unwant(key) {
  wants.delete(key);
  if (!wants.size) stop();
}

// Whether `key` is wanted now.
export function wanted(key) {
  return wants.has(key);
}

function stop() {
  clearTimeout(timer);
  timer = null;
}

function unionOf(list) {
  return [...new Set(list.flat())];
}

async function round() {
  timer = null;
  for (const [key, w] of wants) if (!w.still()) wants.delete(key);
  if (!wants.size || document.visibilityState !== 'visible') return;
  running = true;
  const started = Date.now();
  const byServer = new Map();
  for (const w of wants.values()) {
    if (!byServer.has(w.id)) byServer.set(w.id, []);
    byServer.get(w.id).push(w);
  }
  try {
    await Promise.all([...byServer].map(async ([id, list]) => {
      const args = { serverId: id, status: unionOf(list.map((w) => w.status)),
        metrics: unionOf(list.map((w) => w.metrics)), gpu: list.some((w) => w.gpu) };
      let answer = null;
      let error;
      try {
        answer = await invoke('watch_server', args);
      } catch (e) {
        error = errText(e);
      }
      for (const w of list) {
        try {
          w.take(answer, error);
        } catch (e) {
          console.error(e);
        }
      }
    }));
  } finally {
    running = false;
  }
  for (const [key, w] of wants) if (!w.still()) wants.delete(key);
  if (wants.size && document.visibilityState === 'visible' && !timer) {
    timer = setTimeout(round, Math.max(MIN_PAUSE_MS, POLL_MS - (Date.now() - started)));
  }
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'visible') stop();
  else if (wants.size && !running && !timer) round();
});
