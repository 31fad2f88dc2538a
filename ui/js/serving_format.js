// Pure helpers of a served model's live figures: the figures as short texts
// and the rolling window of samples behind its charts. Figures the server
// does not publish (and rates before a second reading) arrive as null and
// read "n/a". No document access, so node's test runner loads this module.

import { HISTORY_SECONDS } from './gpu_format.js';

const known = (v) => typeof v === 'number' && Number.isFinite(v);

// The series a history keeps, in the units the charts show.
const SERIES = {
  running: (f) => f.requestsRunning,
  waiting: (f) => f.requestsWaiting,
  kv: (f) => (known(f.kvCacheUsage) ? f.kvCacheUsage * 100 : null),
  prompt: (f) => f.promptTokensPerSecond,
  generation: (f) => f.generationTokensPerSecond,
  p50: (f) => (known(f.ttftP50) ? f.ttftP50 * 1000 : null),
  p95: (f) => (known(f.ttftP95) ? f.ttftP95 * 1000 : null),
};

// An empty history: {times, running, waiting, kv (%), prompt, generation
// (tokens/s), p50, p95 (ms)}.
export function newServingHistory() {
  const history = { times: [] };
  for (const key of Object.keys(SERIES)) history[key] = [];
  return history;
}

// Adds the figures read at `t` (seconds; null figures for a failed reading)
// and drops what is older than the charts' ten minutes.
export function addFigures(history, t, figures) {
  history.times.push(t);
  for (const [key, pick] of Object.entries(SERIES)) {
    const v = figures ? pick(figures) : null;
    history[key].push(known(v) ? v : null);
  }
  let drop = 0;
  while (drop < history.times.length && history.times[drop] < t - HISTORY_SECONDS) drop++;
  if (drop > 0) for (const key of ['times', ...Object.keys(SERIES)]) history[key].splice(0, drop);
  return history;
}

// "1,234.5 tokens/s", "n/a".
export function rateText(v) {
  if (!known(v)) return 'n/a';
  return (v >= 100 ? Math.round(v).toLocaleString('en-US') : v.toFixed(1)) + ' tokens/s';
}

// Seconds as "35 ms" or "1.25 s"; "n/a".
export function secondsText(v) {
  if (!known(v)) return 'n/a';
  return v < 1 ? Math.round(v * 1000) + ' ms' : v.toFixed(2) + ' s';
}

// A share 0..1 as "12 %"; "n/a".
export function shareText(v) {
  return known(v) ? Math.round(v * 100) + ' %' : 'n/a';
}

// A count as "3"; "n/a".
export function countText(v) {
  return known(v) ? String(Math.round(v)) : 'n/a';
}

// The generation rate of several models together (the servers overview): the
// sum of those known, null when none is.
export function totalRate(list) {
  const rates = list.map((f) => f && f.generationTokensPerSecond).filter(known);
  return rates.length ? rates.reduce((a, b) => a + b, 0) : null;
}
