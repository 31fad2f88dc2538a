// Pure helpers of the GPU monitor: readings as short texts, memory as a bar
// fill, and the rolling window of samples behind the charts. Readings the
// driver does not give arrive as null and read "n/a". No document access, so
// node's test runner loads this module as it is.

// How far back the charts reach, in seconds.
export const HISTORY_SECONDS = 600;

const known = (v) => typeof v === 'number' && Number.isFinite(v);

// MiB as "512 MiB" or "80.0 GiB".
export function mib(v) {
  if (!known(v)) return 'n/a';
  return v >= 1024 ? (v / 1024).toFixed(1) + ' GiB' : Math.round(v) + ' MiB';
}

// Used and total memory as one text: "1.0 / 80.0 GiB", "80.0 GiB total", "n/a".
export function memoryText(used, total) {
  if (known(used) && known(total)) {
    if (total >= 1024) return (used / 1024).toFixed(1) + ' / ' + (total / 1024).toFixed(1) + ' GiB';
    return Math.round(used) + ' / ' + Math.round(total) + ' MiB';
  }
  if (known(total)) return mib(total) + ' total';
  if (known(used)) return mib(used) + ' used';
  return 'n/a';
}

// The bar's filled share in percent (0 to 100), or null when unknown.
export function memoryShare(used, total) {
  if (!known(used) || !known(total) || total <= 0) return null;
  return Math.min(100, Math.max(0, (used / total) * 100));
}

export function percentText(v) {
  return known(v) ? Math.round(v) + ' %' : 'n/a';
}

export function temperatureText(v) {
  return known(v) ? Math.round(v) + ' °C' : 'n/a';
}

// Power draw and limit: "64 / 400 W", "64 W", "n/a".
export function powerText(draw, limit) {
  if (known(draw) && known(limit)) return Math.round(draw) + ' / ' + Math.round(limit) + ' W';
  if (known(draw)) return Math.round(draw) + ' W';
  return 'n/a';
}

// Adds one answer of gpu_metrics taken at `t` (seconds) to `history`
// ({times, byIndex: {index: {util, mem}}}) and drops what is older than
// HISTORY_SECONDS. A GPU seen for the first time gets nulls for the past.
export function addSample(history, t, gpus) {
  const at = history.times.length;
  history.times.push(t);
  const seen = new Set();
  for (const gpu of gpus) {
    const key = String(gpu.index);
    seen.add(key);
    if (!history.byIndex[key]) history.byIndex[key] = { util: new Array(at).fill(null), mem: new Array(at).fill(null) };
    history.byIndex[key].util.push(known(gpu.utilization) ? gpu.utilization : null);
    history.byIndex[key].mem.push(known(gpu.memoryUsed) ? gpu.memoryUsed / 1024 : null);
  }
  for (const [key, series] of Object.entries(history.byIndex)) {
    if (!seen.has(key)) {
      series.util.push(null);
      series.mem.push(null);
    }
  }
  let drop = 0;
  while (drop < history.times.length && history.times[drop] < t - HISTORY_SECONDS) drop++;
  if (drop > 0) {
    history.times.splice(0, drop);
    for (const series of Object.values(history.byIndex)) {
      series.util.splice(0, drop);
      series.mem.splice(0, drop);
    }
  }
  return history;
}

// An empty history.
export function newHistory() {
  return { times: [], byIndex: {} };
}
