// The server form's field checks, loaded by node straight from ui/js.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { checkServerFields } = await import('../../ui/js/form_checks.js');

const remote = (fields) => ({ name: 'GPU', kind: 'remote', hostname: 'gpu-box', port: '22', username: '', ...fields });

test('hostnames: each mistake gets a message that says what to do', () => {
  const cases = [
    ['gpu-box', null], ['10.0.0.5', null], ['gpu.example.org', null], ['::1', null], ['fe80::1%eth0', null],
    [' gpu-box ', null],
    ['root@gpu-box', 'Put the user name in Username.'],
    ['gpu-box:2222', 'Put the port in SSH port.'],
    ['10.0.0.5:22', 'Put the port in SSH port.'],
    ['[::1]:2222', 'Put the port in SSH port.'],
    ['gpu-box:', 'Put the port in SSH port.'],
    ['ssh://root@gpu-box:22', 'Enter the hostname alone, without “ssh://”.'],
    ['', 'Enter the hostname, IP address or SSH alias of the server.'],
    ['   ', 'Enter the hostname, IP address or SSH alias of the server.'],
    ['@gpu-box', 'A hostname cannot contain “@”.'],
    ['a@b@c', 'A hostname cannot contain “@”.'],
    ['gpu box', 'A hostname cannot contain spaces.'],
    ['gpu\u00a0box', 'A hostname cannot contain spaces.'],
    ['gpu\u0085box', 'A hostname cannot contain spaces.'],
    ['-oProxyCommand=x', 'A hostname cannot begin with “-”.'],
    ['-oProxyCommand=touch /tmp/x', 'A hostname cannot begin with “-”.'],
  ];
  for (const [hostname, want] of cases) {
    assert.equal(checkServerFields(remote({ hostname })).hostname ?? null, want, JSON.stringify(hostname));
  }
});

test('ports, user names and names', () => {
  for (const [port, refused] of [['22', false], [' 2222 ', false], ['1', false], ['65535', false], [22, false],
    ['0', true], ['65536', true], ['', true], ['2.5', true], ['-1', true], ['1e3', true], [null, true]]) {
    assert.equal(checkServerFields(remote({ port })).port ?? null,
      refused ? 'SSH port must be a whole number from 1 to 65535.' : null, String(port));
  }
  for (const [username, want] of [['', null], ['alice', null], ['ali ce', 'A user name cannot contain spaces.'],
    ['alice@gpu', 'A user name cannot contain “@”; put the host in Hostname.'],
    ['-l', 'A user name cannot begin with “-”.']]) {
    assert.equal(checkServerFields(remote({ username })).username ?? null, want, username);
  }
  assert.equal(checkServerFields(remote({ name: '  ' })).name, 'Enter a name for this server.');
});

test('every invalid field is reported at once; a local server needs only a name', () => {
  assert.deepEqual(Object.keys(checkServerFields({ name: '', kind: 'remote', hostname: 'root@h', port: '0', username: 'a b' })),
    ['name', 'hostname', 'port', 'username']);
  assert.deepEqual(checkServerFields(remote({})), {});
  assert.deepEqual(checkServerFields({ name: 'Here', kind: 'local', hostname: 'root@x', port: '', username: '@' }), {});
  assert.deepEqual(checkServerFields({ name: '', kind: 'local' }), { name: 'Enter a name for this server.' });
});

test('Hub addresses: what the settings reader takes passes, the rest says what to change', async () => {
  const { hubAddressProblem } = await import('../../ui/js/form_checks.js');
  const cases = [
    ['', null], ['https://huggingface.co', null], ['http://127.0.0.1:8123', null], ['https://mirror.example/hf/', null],
    ['http://[::1]:8080', null], [' https://hf-mirror.com ', null],
    ['huggingface.co', 'Enter an address that starts with https:// (or http://), such as https://huggingface.co.'],
    ['ftp://mirror', 'Enter an address that starts with https:// (or http://), such as https://huggingface.co.'],
    ['https://', 'Enter the host name after https://.'],
    ['https://user@mirror', 'Leave the user name out of the Hub address.'],
    ['https://mirror:0', 'The port must be between 1 and 65535.'],
    ['https://mirror:70000', 'The port must be between 1 and 65535.'],
    ['https://mir ror', 'The host name “mir ror” is not valid.'],
    ['https://-mirror', 'The host name “-mirror” is not valid.'],
    ['https://mirror/?a=1', 'The address may not hold a query, a fragment or spaces.'],
    ['https://mirror/#x', 'The address may not hold a query, a fragment or spaces.'],
  ];
  for (const [text, want] of cases) assert.equal(hubAddressProblem(text), want, text);
});
