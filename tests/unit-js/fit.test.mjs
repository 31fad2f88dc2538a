// The fit estimate's line and details in the Models view, loaded by node from ui/js.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const fit = await import('../../ui/js/fit.js');

const GiB = 1073741824;
const gpu = (index, extra = {}) => ({
  index, totalBytes: 24 * GiB, freeBytes: 23 * GiB, needBytes: 20 * GiB, budgetBytes: 21.6 * GiB, ...extra,
});

test('a model that fits reads weights, KV cache and budget per GPU', () => {
  const e = {
    weightsBytes: 15 * GiB, kvBytesPerToken: 131072, modelContext: 131072, contextThatFits: 32768,
    perGpu: [gpu(0)], fits: true, suggestion: { maxModelLen: 32768, tensorParallelSize: 1, gpuMemoryUtilization: 0.9 },
    notes: ['Weights from the headers of 4 safetensors files: 15.0 GiB.'],
  };
  assert.equal(fit.fitLine(e), 'Fits on GPU 0: weights 15.0 GiB + 4.0 GiB for 32,768 tokens of 21.6 GiB');
  assert.equal(fit.fitLine({ ...e, perGpu: [gpu(0), gpu(1)] }),
    'Fits on GPUs 0, 1: weights 7.5 GiB + 4.0 GiB for 32,768 tokens of 21.6 GiB');
  const d = fit.fitDetails(e);
  assert.deepEqual(d.rows[0], ['Weights', '15.0 GiB']);
  assert.deepEqual(d.rows[4], ['GPU 0', 'needs 20.0 GiB of 21.6 GiB (24.0 GiB total, 23.0 GiB free)']);
  assert.deepEqual(d.rows[5], ['Suggested', '--max-model-len 32768 --tensor-parallel-size 1 --gpu-memory-utilization 0.9']);
  assert.deepEqual(d.notes, e.notes);
});

test('a model that does not fit says what would', () => {
  const base = { weightsBytes: 131 * GiB, kvBytesPerToken: 163840, modelContext: 131072, contextThatFits: 0, notes: [] };
  assert.equal(fit.fitLine({ ...base, perGpu: [gpu(0)], fits: false,
    suggestion: { maxModelLen: 29680, tensorParallelSize: 2, gpuMemoryUtilization: 0.9 } }), 'Needs 2 GPUs');
  assert.equal(fit.fitLine({ ...base, perGpu: [gpu(0, { freeBytes: 4 * GiB })], fits: false,
    suggestion: { maxModelLen: 4096, tensorParallelSize: 1, gpuMemoryUtilization: 0.15 } }),
  'Does not fit in the free memory of GPU 0: --gpu-memory-utilization 0.15 would');
  assert.equal(fit.fitLine({ ...base, perGpu: [gpu(3)], fits: false,
    suggestion: { maxModelLen: 12000, tensorParallelSize: 1, gpuMemoryUtilization: 0.9 } }),
  'Does not fit: at most 12,000 tokens of context fit on GPU 3');
  assert.equal(fit.fitLine({ ...base, perGpu: [gpu(0)], fits: false, suggestion: null }), 'Does not fit on GPU 0');
  assert.equal(fit.fitLine({ ...base, perGpu: [], fits: false, suggestion: null }), 'No GPU to estimate on');
  assert.equal(fit.fitLine(null), '');
  assert.equal(fit.fitDetails({ ...base, modelContext: null, perGpu: [gpu(0, { freeBytes: null })] }).rows[4][1],
    'needs 20.0 GiB of 21.6 GiB (24.0 GiB total, free unknown)');
});

test('numbers read as people write them', () => {
  assert.equal(fit.tokens(1234567), '1,234,567');
  assert.equal(fit.tokens(999), '999');
  assert.equal(fit.gib(1.5 * GiB), '1.5 GiB');
});
