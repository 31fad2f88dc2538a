// Log text as markup: ANSI colour codes (SGR) become coloured spans, every
// other escape or control sequence is dropped, and all text is escaped, so a
// log can never inject markup ("<b>" shows as the four characters). Pure;
// node's test runner loads it as it is.

import { esc } from './util.js';

// The text without any escape sequence or control character (tab and line
// feed kept).
export function stripAnsi(text) {
  return String(text ?? '').replace(
    // eslint-disable-next-line no-control-regex
    /\x1b\[[0-?]*[ -/]*[@-~]?|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\?)?|\x1b[@-_]?|[\x00-\x08\x0b-\x1f\x7f]/g, '');
}

// Parses one SGR parameter list into `style` ({fg, bg, bold}); unknown codes
// are ignored.
function applySgr(style, params) {
  const codes = params === '' ? [0] : params.split(/[;:]/).map((p) => (p === '' ? 0 : Number(p)));
  for (let i = 0; i < codes.length; i++) {
    const c = codes[i];
    if (c === 0) { style.fg = null; style.bg = null; style.bold = false; }
    else if (c === 1) style.bold = true;
    else if (c === 22) style.bold = false;
    else if (c >= 30 && c <= 37) style.fg = c - 30;
    else if (c >= 90 && c <= 97) style.fg = c - 90 + 8;
    else if (c === 39) style.fg = null;
    else if (c >= 40 && c <= 47) style.bg = c - 40;
    else if (c >= 100 && c <= 107) style.bg = c - 100 + 8;
    else if (c === 49) style.bg = null;
    else if ((c === 38 || c === 48) && codes[i + 1] === 5) {
      const n = codes[i + 2];
      if (Number.isInteger(n) && n >= 0 && n < 16) style[c === 38 ? 'fg' : 'bg'] = n;
      i += 2;
    } else if ((c === 38 || c === 48) && codes[i + 1] === 2) {
      i += 4;  // 24-bit colour: not shown
    }
  }
}

function openSpan(style) {
  const classes = [];
  if (style.fg !== null) classes.push('ansi-fg' + style.fg);
  if (style.bg !== null) classes.push('ansi-bg' + style.bg);
  if (style.bold) classes.push('ansi-bold');
  return classes.length ? `<span class="${classes.join(' ')}">` : '';
}

// The lines of `text` as markup, one entry per line: {html, plain}. Colours
// carry over from one line to the next, as in a terminal.
export function logLinesHtml(text) {
  const style = { fg: null, bg: null, bold: false };
  const out = [];
  const lines = String(text ?? '').split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  // SGR sequences, other escape sequences, then control characters.
  // eslint-disable-next-line no-control-regex
  const token = /\x1b\[([0-9;:]*)m|\x1b\[[0-?]*[ -/]*[@-~]?|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\?)?|\x1b[@-_]?|[\x00-\x08\x0b-\x1f\x7f]/g;
  for (const line of lines) {
    let html = openSpan(style);
    let plain = '';
    let last = 0;
    let open = html !== '';
    for (const m of line.matchAll(token)) {
      const piece = line.slice(last, m.index);
      html += esc(piece);
      plain += piece;
      last = m.index + m[0].length;
      if (m[1] === undefined) continue;
      applySgr(style, m[1]);
      if (open) html += '</span>';
      const next = openSpan(style);
      html += next;
      open = next !== '';
    }
    const rest = line.slice(last);
    html += esc(rest);
    plain += rest;
    if (open) html += '</span>';
    out.push({ html, plain });
  }
  return out;
}

// Whether a log line should stand out as an error.
export function isErrorLine(plain) {
  return /ERROR|Traceback|Exception/.test(plain);
}
