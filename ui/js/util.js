// Pure helpers of the page: escaping, error texts, number reading and small
// pieces of markup. Nothing here touches the document, so node's test runner
// loads this module as it is.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// A value as text that is safe to insert into markup.
export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// An error as text: texts unchanged, else a non-empty message, else its JSON form.
export function errText(error) {
  if (typeof error === 'string') return error;
  if (error !== null && error !== undefined && error.message !== undefined &&
      error.message !== null && error.message !== '') {
    return String(error.message);
  }
  try {
    const json = JSON.stringify(error);
    return json === undefined ? String(error) : json;
  } catch (_) {
    return String(error);
  }
}

// Text that counts as absent when null, undefined or empty.
export function present(text) {
  return text !== null && text !== undefined && text !== '';
}

// A base-10 integer read from a field, or the fallback when it reads as none.
export function readInt(text, fallback) {
  const n = parseInt(String(text).trim(), 10);
  return Number.isNaN(n) ? fallback : n;
}

// The whole number `text` states when it lies from `min` to `max`, else null.
// Only plain decimal digits count: "1e3", "22.5", "+5" and "" are no numbers
// here, though a number field accepts them.
export function readWholeNumber(text, min, max) {
  const digits = String(text ?? '').trim();
  if (!/^[0-9]+$/.test(digits)) return null;
  const n = Number(digits);
  return n >= min && n <= max ? n : null;
}

// The message that refuses the number field `label`.
export function wholeNumberError(label, min, max) {
  return `${label} must be a whole number from ${min} to ${max}.`;
}

// The server's place as one line: "This computer", or [user@]host:port. With
// `address` (where ssh resolves the host) naming another host, as for an alias
// of the ssh configuration, the line goes on: " → user@address:port".
export function serverPlace(s, address) {
  if (s.kind === 'local') return 'This computer';
  const written = (s.username ? s.username + '@' : '') + s.hostname + ':' + s.port;
  if (!address || !address.hostname || address.hostname === String(s.hostname).trim()) return written;
  return written + ' → ' + (address.user ? address.user + '@' : '') + address.hostname + ':' + address.port;
}

// A list panel row holding only a placeholder text.
export function emptyRow(text) {
  return `<div class="empty">${esc(text)}</div>`;
}

// The disabled attribute when the flag holds.
export function dis(flag) {
  return flag ? ' disabled' : '';
}

// A button caption: the escaped label, after a spinner while busy.
export function spin(label, busy) {
  return (busy ? '<span class="spinner" aria-hidden="true"></span>' : '') + esc(label);
}

// A random version 4 UUID in its usual text form.
export function newUuid() {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// A deep copy of a JSON record, for edits that only take effect once saved.
export function copyRecord(record) {
  return JSON.parse(JSON.stringify(record));
}
