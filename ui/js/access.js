// Pure helpers of a model's access: the names of the choices, the default
// for a server, and the client snippets, which read the key from an
// environment variable instead of holding it.

export const ACCESS_CHOICES = [
  ['key', 'API key'],
  ['local', 'This computer only'],
  ['open', 'Open to the network'],
];

// The name people read for an access value.
export function accessLabel(access) {
  const found = ACCESS_CHOICES.find(([value]) => value === access);
  return found ? found[1] : 'Open to the network';
}

// The access a new container of `model` on `server` gets: the folder's own
// choice, else "local" for this computer and "key" elsewhere.
export function accessFor(settings, server, model) {
  const list = settings && Array.isArray(settings.modelSettings) ? settings.modelSettings : [];
  const entry = list.find((e) => e.serverId === (server && server.id) && e.model === model);
  if (entry && ACCESS_CHOICES.some(([value]) => value === entry.access)) return entry.access;
  return server && server.kind === 'local' ? 'local' : 'key';
}

// The environment variable the snippets read the key from.
export const KEY_VARIABLE = 'LUMIVEX_API_KEY';

// A shell word in single quotes.
function shellWord(text) {
  return "'" + String(text).replace(/'/g, "'\\''") + "'";
}

// A curl call and an OpenAI Python client for `endpoint` ("http://…/v1")
// serving `model`; with a key, both read it from KEY_VARIABLE.
export function clientSnippets(endpoint, model, withKey) {
  const body = JSON.stringify({ model, messages: [{ role: 'user', content: 'Hello' }] });
  const curl = [`curl ${shellWord(endpoint + '/chat/completions')}`,
    ...(withKey ? [`-H "Authorization: Bearer $${KEY_VARIABLE}"`] : []),
    "-H 'Content-Type: application/json'",
    `-d ${shellWord(body)}`].join(' \\\n  ');
  const python = [
    'import os',
    'from openai import OpenAI',
    '',
    `client = OpenAI(base_url=${JSON.stringify(endpoint)}, ` +
      `api_key=${withKey ? `os.environ[${JSON.stringify(KEY_VARIABLE)}]` : '"none"'})`,
    `reply = client.chat.completions.create(model=${JSON.stringify(model)}, ` +
      'messages=[{"role": "user", "content": "Hello"}])',
    'print(reply.choices[0].message.content)',
  ].join('\n');
  return { curl, python };
}
