// The page's pure helpers, loaded by node straight from ui/js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto) globalThis.crypto = webcrypto;
const util = await import('../../ui/js/util.js');

test('esc makes every value safe inside markup and attributes', () => {
  const cases = [
    [null, ''], [undefined, ''], [0, '0'], [false, 'false'],
    ['a&b<c>d"e\'f', 'a&amp;b&lt;c&gt;d&quot;e&#39;f'],
    ['&amp;', '&amp;amp;'],
    ['<img src=x onerror="x()">', '&lt;img src=x onerror=&quot;x()&quot;&gt;'],
    ['ünï ✓', 'ünï ✓'],
  ];
  for (const [value, want] of cases) assert.equal(util.esc(value), want, String(value));
});

test('errText turns any rejection into one line of text', () => {
  const circular = { name: 'loop' };
  circular.self = circular;
  const cases = [
    ['plain', 'plain'], [{ message: 'from message' }, 'from message'], [{ message: '' }, '{"message":""}'],
    [{ message: null, code: 1 }, '{"message":null,"code":1}'], [{ code: 7 }, '{"code":7}'],
    [new Error('boom'), 'boom'], [null, 'null'], [undefined, 'undefined'], [42, '42'],
    [circular, '[object Object]'], [() => 1, '() => 1'],
  ];
  for (const [error, want] of cases) assert.equal(util.errText(error), want, want);
});

test('readInt reads a leading base-10 integer, else the fallback', () => {
  const cases = [['8000', 8000], [' 22 ', 22], ['', -1], ['abc', -1], ['0x10', 0], ['-5', -5]];
  for (const [text, want] of cases) assert.equal(util.readInt(text, -1), want, JSON.stringify(text));
});

test('readWholeNumber takes plain decimal digits in range and nothing else', () => {
  const cases = [
    ['22', 22], [' 8000 ', 8000], ['0080', 80], ['1', 1], ['65535', 65535],
    ['0', null], ['65536', null], ['', null], ['   ', null], ['1e3', null], ['8e3', null], ['22.5', null],
    ['22.0', null], ['+5', null], ['-5', null], ['0x10', null], ['٣', null], ['99999999999999999999', null],
    [null, null], [undefined, null],
  ];
  for (const [text, want] of cases) assert.equal(util.readWholeNumber(text, 1, 65535), want, JSON.stringify(text));
  assert.equal(util.wholeNumberError('SSH port', 1, 65535), 'SSH port must be a whole number from 1 to 65535.');
});

test('serverPlace names local servers and shows user, host and port of remote ones', () => {
  assert.equal(util.serverPlace({ kind: 'local', hostname: 'x', port: 22 }), 'This computer');
  assert.equal(util.serverPlace({ kind: 'remote', hostname: 'gpu', port: 2222, username: '' }), 'gpu:2222');
  assert.equal(util.serverPlace({ kind: 'remote', hostname: 'gpu', port: 22, username: 'me' }), 'me@gpu:22');
});

test('an alias shows where ssh resolves it in the place line', () => {
  const alias = { kind: 'remote', hostname: 'gpubox', port: 22, username: '' };
  const resolved = { hostname: '10.0.0.5', user: 'alice', port: 22 };
  assert.equal(util.serverPlace(alias, resolved), 'gpubox:22 → alice@10.0.0.5:22');
  assert.equal(util.serverPlace(alias, { hostname: 'gpubox', user: 'root', port: 22 }), 'gpubox:22', 'not an alias');
  assert.equal(util.serverPlace(alias, null), 'gpubox:22');
  assert.equal(util.serverPlace({ kind: 'local' }, resolved), 'This computer');
});

test('spin escapes its caption and puts a spinner before it while busy', () => {
  assert.equal(util.spin('Go <now>', false), 'Go &lt;now&gt;');
  assert.equal(util.spin('Go <now>', true), '<span class="spinner" aria-hidden="true"></span>Go &lt;now&gt;');
  assert.equal(util.emptyRow('<none>'), '<div class="empty">&lt;none&gt;</div>');
});

test('newUuid makes distinct version 4 UUIDs, also without randomUUID', () => {
  const form = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  const seen = new Set();
  for (let i = 0; i < 100; i++) seen.add(util.newUuid());
  assert.equal(seen.size, 100);
  for (const id of seen) assert.match(id, form);
  const real = globalThis.crypto;
  Object.defineProperty(globalThis, 'crypto', { value: { getRandomValues: (b) => real.getRandomValues(b) },
    configurable: true, writable: true });
  try {
    for (let i = 0; i < 20; i++) assert.match(util.newUuid(), form);
  } finally {
    Object.defineProperty(globalThis, 'crypto', { value: real, configurable: true, writable: true });
  }
});

test('copyRecord makes a copy that edits do not reach back through', () => {
  const settings = { servers: [{ id: 'a', port: 22 }], vllm: { image: 'x' } };
  const copy = util.copyRecord(settings);
  copy.servers[0].port = 2222;
  copy.vllm.image = 'y';
  assert.deepEqual(settings, { servers: [{ id: 'a', port: 22 }], vllm: { image: 'x' } });
});
