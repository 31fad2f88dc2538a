// The words and figures of a download's progress.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const f = await import('../../ui/js/download_format.js');

test('sizes and durations', () => {
  const sizes = [[0, '0 B'], [999, '999 B'], [1000, '1.0 kB'], [1_500_000_000, '1.5 GB'], [-1, '?'], ['x', '?']];
  for (const [bytes, text] of sizes) assert.equal(f.bytesText(bytes), text, String(bytes));
  const times = [[0, '0 s'], [44.2, '45 s'], [200, '3 min 20 s'], [3900, '1 h 5 min'], [-1, null], [Infinity, null]];
  for (const [seconds, text] of times) assert.equal(f.durationText(seconds), text, String(seconds));
});

test('progress of running and ended downloads', () => {
  const running = { state: 'running', bytesDone: 500_000_000, bytesTotal: 2_000_000_000, bytesPerSecond: 50_000_000,
    file: 'model-00001.safetensors' };
  assert.equal(f.downloadShare(running), 25);
  assert.equal(f.secondsLeft(running), 30);
  assert.equal(f.downloadLine(running), '500.0 MB of 2.0 GB · 50.0 MB/s · 30 s left · model-00001.safetensors');
  assert.equal(f.downloadLine({ ...running, bytesPerSecond: 0, file: null }), '500.0 MB of 2.0 GB');
  assert.equal(f.downloadLine({ state: 'done', bytesDone: 7, bytesTotal: 7 }), 'Done · 7 B of 7 B');
  assert.equal(f.downloadShare({ bytesDone: 5, bytesTotal: 0 }), null);
  assert.equal(f.downloadShare({ bytesDone: 9, bytesTotal: 5 }), 100);
});
