import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accessFor, accessLabel, clientSnippets, KEY_VARIABLE } from '../../ui/js/access.js';

test('a folder takes its own access, else local here and a key elsewhere', () => {
  const here = { id: 'a', kind: 'local' };
  const remote = { id: 'b', kind: 'remote' };
  const settings = { modelSettings: [{ serverId: 'a', model: 'm', access: 'open' },
    { serverId: 'b', model: 'm', extraArgs: '--x' }, { serverId: 'b', model: 'n', access: 'bogus' }] };
  assert.equal(accessFor(settings, here, 'm'), 'open');
  assert.equal(accessFor(settings, here, 'other'), 'local');
  assert.equal(accessFor(settings, remote, 'm'), 'key');
  assert.equal(accessFor(settings, remote, 'n'), 'key');
  assert.equal(accessFor(null, remote, 'm'), 'key');
  assert.equal(accessLabel('local'), 'This computer only');
  assert.equal(accessLabel(undefined), 'Open to the network');
});

test('snippets read the key from the environment and quote what they hold', () => {
  const { curl, python } = clientSnippets("http://gpu:8001/v1", "it's", true);
  assert.ok(curl.includes(`-H "Authorization: Bearer $${KEY_VARIABLE}"`), curl);
  assert.ok(curl.startsWith("curl 'http://gpu:8001/v1/chat/completions'"), curl);
  assert.ok(curl.includes(`"model":"it'\\''s"`), curl);
  assert.ok(python.includes(`api_key=os.environ["${KEY_VARIABLE}"]`), python);
  assert.ok(python.includes('model="it\'s"'), python);
  const open = clientSnippets('http://127.0.0.1:8001/v1', 'm', false);
  assert.ok(!open.curl.includes('Authorization'));
  assert.ok(!open.python.includes('os.environ'));
});
