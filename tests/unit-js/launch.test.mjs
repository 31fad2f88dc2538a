// The launch settings helpers of the Models view, loaded by node from ui/js.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const launch = await import('../../ui/js/launch.js');

const A = 'aaaaaaaa-0000-4000-8000-000000000001';
const B = 'bbbbbbbb-0000-4000-8000-000000000002';
const base = () => ({
  servers: [], selectedServerId: null,
  vllm: { image: 'i', extraArgs: '--global 1', portRangeStart: 1, portRangeEnd: 2, gpus: 'all' },
  mlx: { pythonPath: 'p', port: 8080 },
});

test('a folder gets its own values where set, the global ones elsewhere', () => {
  const s = base();
  s.modelSettings = [{ serverId: A, model: 'Qwen', extraArgs: '--mine', gpus: null },
    { serverId: B, model: 'Qwen', extraArgs: null, gpus: '1' }];
  assert.deepEqual(launch.launchValues(s, A, 'Qwen'), { extraArgs: '--mine', gpus: 'all', ownArgs: true, ownGpus: false });
  assert.deepEqual(launch.launchValues(s, B, 'Qwen'), { extraArgs: '--global 1', gpus: '1', ownArgs: false, ownGpus: true });
  assert.deepEqual(launch.launchValues(s, A, 'qwen'), { extraArgs: '--global 1', gpus: 'all', ownArgs: false, ownGpus: false });
  assert.deepEqual(launch.launchValues(base(), A, 'Qwen').extraArgs, '--global 1');
});

test('GPU texts read as check boxes and back', () => {
  const cases = [
    ['', { all: false, indices: [] }, ''], ['all', { all: true, indices: [] }, 'all'],
    [' ALL ', { all: true, indices: [] }, 'all'], ['0,1', { all: false, indices: [0, 1] }, '0,1'],
    ['"device=2, 0"', { all: false, indices: [2, 0] }, '0,2'], ['1,1', { all: false, indices: [1] }, '1'],
  ];
  for (const [text, selection, back] of cases) {
    assert.deepEqual(launch.gpuSelection(text), selection, text);
    assert.equal(launch.gpusText(selection), back, text);
  }
  assert.deepEqual(launch.gpuSelection('count=2'), { other: 'count=2' });
});

test('saving a folder stores only what differs from the global values', () => {
  let s = launch.withModelSettings(base(), A, 'Qwen', '--mine\n', 'all');
  assert.deepEqual(s.modelSettings, [{ serverId: A, model: 'Qwen', extraArgs: '--mine', gpus: null }]);
  s = launch.withModelSettings(s, B, 'Qwen', ' --global 1 ', '0,1');
  assert.equal(s.modelSettings.length, 2);
  assert.deepEqual(s.modelSettings[1], { serverId: B, model: 'Qwen', extraArgs: null, gpus: '0,1' });
  s = launch.withModelSettings(s, A, 'Qwen', null, null);
  assert.deepEqual(s.modelSettings, [{ serverId: B, model: 'Qwen', extraArgs: null, gpus: '0,1' }]);
  s = launch.withModelSettings(s, B, 'Qwen', '--global 1', 'all');
  assert.equal('modelSettings' in s, false, 'an empty list is not kept');
  assert.equal(base().modelSettings, undefined, 'the record given is not changed');
});

test('the custom code choice is kept with the folder until it is dropped', () => {
  let s = launch.withModelSettings(base(), A, 'Kimi', '--global 1', 'all', true);
  assert.deepEqual(s.modelSettings, [{ serverId: A, model: 'Kimi', extraArgs: null, gpus: null, trustRemoteCode: true }]);
  s = launch.withModelSettings(s, A, 'Kimi', '--mine', 'all');
  assert.equal(s.modelSettings[0].trustRemoteCode, true, 'saving other values keeps it');
  s = launch.withModelSettings(s, A, 'Kimi', '--global 1', 'all', null);
  assert.equal('modelSettings' in s, false, 'dropping it leaves nothing of the folder');
});

test('pull progress reads as one line', () => {
  assert.equal(launch.pullLine({ image: 'v:1', layersDone: 3, layersTotal: 12, bytesDone: 1234567890, bytesTotal: 4500000000 }),
    'Pulling image v:1: 3 of 12 layers, 1.23 GB of 4.50 GB');
  assert.equal(launch.pullLine({ image: 'v:1', layersDone: 0, layersTotal: 0, bytesDone: 0, bytesTotal: 0 }), 'Pulling image v:1');
  assert.equal(launch.formatBytes(512), '512 B');
  assert.equal(launch.formatBytes(25600000), '25.6 MB');
});
