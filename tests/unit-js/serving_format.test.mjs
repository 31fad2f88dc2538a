// A served model's live figures: texts and the charts' rolling window.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const f = await import('../../ui/js/serving_format.js');

test('figures read as short texts, missing ones as n/a', () => {
  const cases = [
    [f.rateText(35.25), '35.3 tokens/s'], [f.rateText(1234.4), '1,234 tokens/s'], [f.rateText(null), 'n/a'],
    [f.rateText(NaN), 'n/a'], [f.secondsText(0.0349), '35 ms'], [f.secondsText(1.254), '1.25 s'],
    [f.secondsText(undefined), 'n/a'], [f.shareText(0.124), '12 %'], [f.shareText(null), 'n/a'],
    [f.countText(3), '3'], [f.countText('3'), 'n/a'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
  assert.equal(f.totalRate([{ generationTokensPerSecond: 10 }, null, { generationTokensPerSecond: null },
    { generationTokensPerSecond: 2.5 }]), 12.5);
  assert.equal(f.totalRate([{ generationTokensPerSecond: null }]), null);
});

test('the history keeps ten minutes of aligned series, a failed reading as nulls', () => {
  const h = f.newServingHistory();
  f.addFigures(h, 1000, { requestsRunning: 1, requestsWaiting: 0, kvCacheUsage: 0.5, promptTokensPerSecond: null,
    generationTokensPerSecond: null, ttftP50: 0.02, ttftP95: null });
  f.addFigures(h, 1002, null);
  f.addFigures(h, 1601, { requestsRunning: 2, kvCacheUsage: 'x', generationTokensPerSecond: 40 });
  assert.deepEqual(h, {
    times: [1002, 1601], running: [null, 2], waiting: [null, null], kv: [null, null], prompt: [null, null],
    generation: [null, 40], p50: [null, null], p95: [null, null],
  });
});
