// Pure helpers of the download views: sizes, speeds, time left and the
// line that tells a download's progress.

// Bytes in decimal units, as the Hub shows them: "1.5 GB".
export function bytesText(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '?';
  const units = ['B', 'kB', 'MB', 'GB', 'TB', 'PB'];
  let value = n;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${n} B` : `${value.toFixed(1)} ${units[unit]}`;
}

// "1 h 5 min", "3 min 20 s", "45 s"; null when it cannot be told.
export function durationText(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return null;
  const s = Math.ceil(seconds);
  if (s >= 3600) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  if (s >= 60) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${s} s`;
}

// The share done, 0..100, or null when the total is not known.
export function downloadShare(job) {
  const total = Number(job && job.bytesTotal);
  const done = Number(job && job.bytesDone);
  if (!Number.isFinite(total) || total <= 0 || !Number.isFinite(done)) return null;
  return Math.max(0, Math.min(100, (done / total) * 100));
}

// Seconds left at the current speed, or null.
export function secondsLeft(job) {
  const speed = Number(job && job.bytesPerSecond);
  const left = Number(job && job.bytesTotal) - Number(job && job.bytesDone);
  if (!Number.isFinite(speed) || speed <= 0 || !Number.isFinite(left) || left < 0) return null;
  return left / speed;
}

const STATE_WORDS = { running: 'Downloading', done: 'Done', failed: 'Failed', cancelled: 'Cancelled' };

// The progress line of a download: bytes done of total, speed, time left and
// the current file while it runs; its end otherwise.
export function downloadLine(job) {
  const parts = [`${bytesText(job.bytesDone)} of ${bytesText(job.bytesTotal)}`];
  if (job.state === 'running') {
    if (Number(job.bytesPerSecond) > 0) parts.push(`${bytesText(job.bytesPerSecond)}/s`);
    const left = durationText(secondsLeft(job));
    if (left) parts.push(`${left} left`);
    if (job.file) parts.push(String(job.file));
  } else {
    parts.unshift(STATE_WORDS[job.state] || String(job.state));
  }
  return parts.join(' · ');
}
