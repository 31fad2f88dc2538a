// Checks of the server form, field by field, with messages that say what to
// do. Pure functions: node's test runner loads this module as it is. The
// native side checks the saved record again (validate_settings); these checks
// catch more, earlier, and at the field concerned.

import { readWholeNumber, wholeNumberError } from './util.js';

// Unicode White_Space, as the native check counts it.
const WHITE_SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/;

// The fields in the order they show, so the first invalid one gets focus.
export const SERVER_FIELDS = ['name', 'hostname', 'port', 'username', 'sshKeyPath', 'modelsDirectory'];

// What is wrong with a hostname as typed (trimmed), or null.
function hostnameProblem(host) {
  if (host === '') return 'Enter the hostname, IP address or SSH alias of the server.';
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(host)) return 'Enter the hostname alone, without “' + host.split('://')[0] + '://”.';
  const at = host.indexOf('@');
  if (at > 0 && at === host.lastIndexOf('@') && at < host.length - 1) return 'Put the user name in Username.';
  if (at >= 0) return 'A hostname cannot contain “@”.';
  // host:port, or [v6 address]:port; a bare IPv6 address has several colons.
  if (/^\[[^\]]*\]:[0-9]*$/.test(host) || /^[^:]+:[0-9]*$/.test(host)) return 'Put the port in SSH port.';
  if (host.startsWith('-')) return 'A hostname cannot begin with “-”.';
  if (WHITE_SPACE.test(host)) return 'A hostname cannot contain spaces.';
  return null;
}

// What is wrong with a user name as typed (trimmed), or null. Empty is fine:
// ssh then uses the configured or the local user.
function usernameProblem(user) {
  if (user.includes('@')) return 'A user name cannot contain “@”; put the host in Hostname.';
  if (WHITE_SPACE.test(user)) return 'A user name cannot contain spaces.';
  if (user.startsWith('-')) return 'A user name cannot begin with “-”.';
  return null;
}

// The problems of a server form's values, as { field: message } for each
// invalid field (an empty object when all is well). `values` holds the texts
// of the fields as typed: name, kind, hostname, port, username.
export function checkServerFields(values) {
  const text = (key) => String(values[key] ?? '').trim();
  const problems = {};
  if (text('name') === '') problems.name = 'Enter a name for this server.';
  if (values.kind === 'local') return problems;
  const host = hostnameProblem(text('hostname'));
  if (host) problems.hostname = host;
  if (readWholeNumber(values.port, 1, 65535) === null) problems.port = wholeNumberError('SSH port', 1, 65535);
  const user = usernameProblem(text('username'));
  if (user) problems.username = user;
  return problems;
}

// The public Hugging Face Hub, which an empty Hub address means.
export const PUBLIC_HUB = 'https://huggingface.co';

// What is wrong with a Hub address as typed (trimmed), or null. Empty means
// the public Hub. The rules are the native reader's (settings_json.cpp):
// http or https, a host name or [IPv6] address, an optional port, a path of
// plain characters; no user, query or fragment.
export function hubAddressProblem(text) {
  const t = String(text ?? '').trim();
  if (t === '') return null;
  const scheme = /^(https?):\/\//i.exec(t);
  if (!scheme) return 'Enter an address that starts with https:// (or http://), such as ' + PUBLIC_HUB + '.';
  const rest = t.slice(scheme[0].length);
  const slash = rest.indexOf('/');
  const authority = slash < 0 ? rest : rest.slice(0, slash);
  const path = slash < 0 ? '' : rest.slice(slash);
  if (authority.includes('@')) return 'Leave the user name out of the Hub address.';
  const m = /^(?:\[([0-9a-fA-F:.]+)\]|([A-Za-z0-9_][A-Za-z0-9._-]*))(?::([0-9]{1,5}))?$/.exec(authority);
  if (!m) return authority === '' ? 'Enter the host name after ' + scheme[0] + '.' : 'The host name “' + authority + '” is not valid.';
  if (m[3] !== undefined && (Number(m[3]) < 1 || Number(m[3]) > 65535)) return 'The port must be between 1 and 65535.';
  if (!/^[A-Za-z0-9/._~%-]*$/.test(path)) return 'The address may not hold a query, a fragment or spaces.';
  return null;
}
