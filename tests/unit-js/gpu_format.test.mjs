// The GPU monitor's pure helpers, loaded by node straight from ui/js.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const f = await import('../../ui/js/gpu_format.js');

test('readings read as short texts, missing ones as n/a', () => {
  const cases = [
    [f.memoryText(1000, 81920), '1.0 / 80.0 GiB'], [f.memoryText(512, 1000), '512 / 1000 MiB'],
    [f.memoryText(null, 65536), '64.0 GiB total'], [f.memoryText(2048, null), '2.0 GiB used'],
    [f.memoryText(null, null), 'n/a'], [f.mib(998), '998 MiB'], [f.mib(2998), '2.9 GiB'], [f.mib(null), 'n/a'],
    [f.percentText(37), '37 %'], [f.percentText(null), 'n/a'], [f.temperatureText(34), '34 °C'],
    [f.temperatureText(undefined), 'n/a'], [f.powerText(64.12, 400), '64 / 400 W'], [f.powerText(64.12, null), '64 W'],
    [f.powerText(null, 400), 'n/a'], [f.percentText(NaN), 'n/a'], [f.percentText('37'), 'n/a'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
  assert.equal(f.memoryShare(1000, 81920).toFixed(2), '1.22');
  assert.equal(f.memoryShare(9, 8), 100);
  for (const [used, total] of [[null, 8], [1, 0], [1, null]]) assert.equal(f.memoryShare(used, total), null);
});

test('the history keeps ten minutes, aligned per GPU, with nulls for GPUs not seen', () => {
  const h = f.newHistory();
  f.addSample(h, 1000, [{ index: 0, utilization: 10, memoryUsed: 1024 }]);
  f.addSample(h, 1002, [{ index: 0, utilization: 20, memoryUsed: null }, { index: 1, utilization: 30, memoryUsed: 2048 }]);
  f.addSample(h, 1004, [{ index: 1, utilization: 40, memoryUsed: 0 }]);
  assert.deepEqual(h, {
    times: [1000, 1002, 1004],
    byIndex: { 0: { util: [10, 20, null], mem: [1, null, null] }, 1: { util: [null, 30, 40], mem: [null, 2, 0] } },
  });
  f.addSample(h, 1002 + f.HISTORY_SECONDS + 1, [{ index: 0, utilization: 5, memoryUsed: 0 }]);
  assert.deepEqual(h.times, [1004, 1603]);
  assert.deepEqual(h.byIndex[0].util, [null, 5]);
  assert.deepEqual(h.byIndex[1].util, [40, null]);
});
