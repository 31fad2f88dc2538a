// The page's one poll of its servers' live state: while something wants it
// and the window is visible, one watch_server call per server and round
// takes the next reading of the container states, the Dashboard's model
// check, serving figures and GPU readings that the open views want. The native side reads them every two
// seconds in one long-lived session per server; each call passes the number
// of the reading it had, so it returns with the next one. A view wants
// something with want(key, ...) and stops with unwant(key); a want whose
// `still()` no longer holds is dropped before the next round. When nothing
// is wanted or the window is hidden, watch_stop ends the sessions, so a
// view that was left, or a card that was closed, costs nothing more.

import { invoke } from './bridge.js';
import { errText } from './util.js';

const POLL_MS = 2000;
// The shortest pause between two rounds, when a round itself takes long
// (waiting for the next reading).
const MIN_PAUSE_MS = 50;

// key -> {id, status: [names], metrics: [names], gpu, check: [names], still(), take(answer | null, error)}
const wants = new Map();
let timer = null;
let running = false;
// server id -> the number of the last reading taken.
const lastReading = new Map();
// Grows at each stop, so that an answer to a call made before it is not taken.
let generation = 0;
// Whether a watch_server call was made since the last stop.
let sessions = false;

// Asks for `spec` ({status, metrics, gpu, check}) of the server `id` every round
// while `still()` is true; `take(answer, error)` gets each round's answer
// (or its error text). A key wanted again replaces its want. The first round
// starts at once when none is under way.
export function want(key, id, spec) {
  wants.set(key, { status: [], metrics: [], gpu: false, check: [], still: () => true, ...spec, id });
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
  generation++;
  lastReading.clear();
  if (sessions) invoke('watch_stop', {}).catch(() => {});
  sessions = false;
}

function unionOf(list) {
  return [...new Set(list.flat())];
}

async function round() {
  timer = null;
  for (const [key, w] of wants) if (!w.still()) wants.delete(key);
  if (!wants.size || document.visibilityState !== 'visible') {
    if (!wants.size) stop();
    return;
  }
  running = true;
  sessions = true;
  const started = Date.now();
  const asked = generation;
  const byServer = new Map();
  for (const w of wants.values()) {
    if (!byServer.has(w.id)) byServer.set(w.id, []);
    byServer.get(w.id).push(w);
  }
  try {
    await Promise.all([...byServer].map(async ([id, list]) => {
      const args = { serverId: id, status: unionOf(list.map((w) => w.status)),
        metrics: unionOf(list.map((w) => w.metrics)), gpu: list.some((w) => w.gpu),
        check: unionOf(list.map((w) => w.check)) };
      if (lastReading.has(id)) args.after = lastReading.get(id);
      let answer = null;
      let error;
      try {
        answer = await invoke('watch_server', args);
        if (answer && typeof answer.reading === 'number') lastReading.set(id, answer.reading);
      } catch (e) {
        error = errText(e);
      }
      // Stopped meanwhile (hidden, or nothing wanted): the answer is not shown.
      if (asked !== generation) return;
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
  if (!wants.size) stop();
  if (wants.size && document.visibilityState === 'visible' && !timer) {
    timer = setTimeout(round, Math.max(MIN_PAUSE_MS, POLL_MS - (Date.now() - started)));
  }
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'visible') stop();
  else if (wants.size && !running && !timer) round();
});
