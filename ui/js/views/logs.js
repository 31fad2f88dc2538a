// The Logs view: a container's output, with a choice of how many lines, a
// filter, colours from the log's ANSI codes, error lines that stand out,
// follow mode (new lines are asked for every 2 s while the view is open and
// appended, without reading the whole tail again) and saving what is shown.

import { runAction } from '../actions.js';
import { invoke, saveFileDialog } from '../bridge.js';
import { toast } from '../dialogs.js';
import { logLinesHtml, isErrorLine } from '../ansi.js';
import { $ } from '../dom.js';
import { defineView, defineActions, go, render } from '../render.js';
import { state, server, sid, isBusy } from '../state.js';
import { esc, dis, spin, present, errText } from '../util.js';
import { enterContainers } from './containers.js';
import { viewNoServer } from './shared.js';

const LINE_CHOICES = [100, 200, 500, 1000, 5000];
const FOLLOW_MS = 2000;
// The most lines kept while following; older ones drop off the top.
const MOST_KEPT_LINES = 10000;

// Page-wide choices of the view (not per server).
const options = { tail: 200, filter: '', follow: false };
// id -> number of the newest log request; an answer to an older one is dropped.
const requests = {};
const FOLLOW = 'follow';

// The container the Logs view is about: the selection, else the last loaded log.
function currentLogName(id) {
  const sel = state.selectedContainer[id];
  if (present(sel)) return sel;
  const log = state.logs[id];
  return log && present(log.name) ? log.name : '';
}

// The console's markup: the shown lines, filtered, error lines marked.
function consoleHtml(log) {
  if (!log) return esc('No container selected');
  if (!present(log.text)) return esc(log.cursor === undefined ? '' : 'No logs yet.');
  const needle = options.filter.toLowerCase();
  let html = '';
  let shown = 0;
  for (const line of logLinesHtml(log.text)) {
    if (needle && !line.plain.toLowerCase().includes(needle)) continue;
    html += `<span class="log-line${isErrorLine(line.plain) ? ' log-error' : ''}">${line.html}\n</span>`;
    shown++;
  }
  if (!shown && needle) return `<span class="log-none">${esc('No line holds “' + options.filter + '”.')}</span>`;
  return html;
}

function viewLogs() {
  const s = server();
  if (!s) return viewNoServer();
  const id = s.id;
  const entry = state.containers[id];
  const list = entry ? entry.list || [] : [];
  const current = currentLogName(id);
  const loading = isBusy('logs');
  const log = state.logs[id];

  let names = '';
  for (const c of list) {
    names += `<option value="${esc(c.name)}"${c.name === current ? ' selected' : ''}>` +
      `${esc(c.name)}${c.running ? '' : ' (stopped)'}</option>`;
  }
  if (!list.length) names = '<option value="">No containers loaded</option>';
  const counts = LINE_CHOICES.map((n) =>
    `<option value="${n}"${n === options.tail ? ' selected' : ''}>${n} lines</option>`).join('');

  return `<div class="row"><h1>Logs</h1><div class="spacer"></div>` +
    `<select id="logSelect">${names}</select>` +
    `<button class="btn" data-act="load-logs"${dis(loading || !current)}>${spin('Load Logs', loading)}</button>` +
    '<button class="btn" data-act="refresh-containers" title="Reload the container list">↻</button></div>' +
    '<div class="row log-tools">' +
    `<select id="logTail" title="How many of the last lines to load">${counts}</select>` +
    `<label class="check"><input type="checkbox" id="logFollow"${options.follow ? ' checked' : ''}> Follow</label>` +
    `<input type="search" id="logFilter" placeholder="Filter lines" value="${esc(options.filter)}">` +
    `<button class="btn" data-act="save-log"${dis(!log || !present(log.text))}>Save…</button></div>` +
    `<p class="sub">Last ${options.tail} lines of <code>docker logs</code>` +
    `${options.follow ? ', followed as they are written' : ''}.</p>` +
    `<pre id="logPre" class="console">${consoleHtml(log)}</pre>`;
}

// Whether the console shows its last line, so that new lines keep it there.
function atEnd(pre) {
  return !pre || pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
}

function toEnd() {
  const pre = $('#logPre');
  if (pre) pre.scrollTop = pre.scrollHeight;
}

// Loads the last lines of a container's log (by default the one chosen in
// the log select) and scrolls the console to the newest line. An answer that
// comes after the user has moved on to another container, or asked again, is
// dropped.
async function loadLogs(name) {
  const id = sid();
  if (name === undefined) {
    const select = $('#logSelect');
    name = select ? select.value : '';
  }
  if (!id || !present(name)) return;
  const ticket = (requests[id] || 0) + 1;
  requests[id] = ticket;
  const current = () => requests[id] === ticket && currentLogName(id) === name;
  await runAction({
    command: 'follow_logs',
    args: { serverId: id, name, since: '', tail: options.tail },
    busy: 'logs',
    done: (answer) => {
      if (current()) state.logs[id] = { name, text: String(answer.text), cursor: String(answer.cursor) };
    },
    failed: (text) => {
      if (current()) state.logs[id] = { name, text: String(text) };
    },
  });
  if (current()) toEnd();
  scheduleFollow();
}

// Keeps at most MOST_KEPT_LINES lines of `text`.
function keepTail(text) {
  let cut = text.length;
  for (let n = 0; n <= MOST_KEPT_LINES && cut > 0; n++) cut = text.lastIndexOf('\n', cut - 1);
  return cut > 0 ? text.slice(cut + 1) : text;
}

// One follow round: the lines written since the cursor, appended.
async function followRound() {
  const id = sid();
  const log = id === undefined ? null : state.logs[id];
  if (!followWanted() || !log || !present(log.cursor)) return;
  const ticket = requests[id] || 0;
  const name = log.name;
  try {
    const answer = await invoke('follow_logs', { serverId: id, name, since: log.cursor });
    const now = state.logs[id];
    // Another load, container or server since the question: drop the answer.
    if (requests[id] === ticket && now === log && currentLogName(id) === name) {
      const pre = $('#logPre');
      const follow = atEnd(pre);
      state.logs[id] = { name, text: keepTail(log.text + String(answer.text)), cursor: String(answer.cursor) };
      if (present(answer.text)) {
        render();
        if (follow) toEnd();
      }
    }
  } catch (error) {
    toast(errText(error), true);
    options.follow = false;
    render();
  }
  scheduleFollow();
}

function followWanted() {
  return options.follow && state.view === 'logs' && sid() !== undefined;
}

// Starts the next follow round, or stops following when follow mode is off.
// The round is the view's timer: leaving the view clears it.
function scheduleFollow() {
  if (!followWanted()) {
    timers.clear(FOLLOW);
    return;
  }
  if (!timers.has(FOLLOW)) timers.set(FOLLOW, FOLLOW_MS, followRound);
}

// Switches to the Logs view and loads the selected container's log.
async function viewLogsOfSelected() {
  const id = sid();
  const name = id === undefined ? null : state.selectedContainer[id];
  go('logs');
  // Entering the view loads a log that is not shown yet; otherwise load it again.
  if (present(name) && !isBusy('logs')) await loadLogs(name);
}

// A container chosen in the log select becomes the selection and its log loads.
function onLogPicked(name) {
  const id = sid();
  if (id !== undefined) state.selectedContainer[id] = name;
  loadLogs();
}

function onTailPicked(value) {
  const n = Number(value);
  if (LINE_CHOICES.includes(n)) options.tail = n;
  loadLogs();
}

function onFollowToggled() {
  const box = $('#logFollow');
  options.follow = !!(box && box.checked);
  render();
  const id = sid();
  const log = id === undefined ? null : state.logs[id];
  // A log read without a cursor (or none yet) is read again with one.
  if (options.follow && (!log || !present(log.cursor) || log.name !== currentLogName(id))) loadLogs();
  else scheduleFollow();
}

function onFilterTyped() {
  const box = $('#logFilter');
  options.filter = box ? box.value : '';
  render();
}

// Writes the shown lines (filtered as shown, without colour codes) to a file
// the user picks in the native dialog.
async function saveLog() {
  const id = sid();
  const log = id === undefined ? null : state.logs[id];
  if (!log || !present(log.text)) return;
  const needle = options.filter.toLowerCase();
  const lines = logLinesHtml(log.text).map((l) => l.plain)
    .filter((plain) => !needle || plain.toLowerCase().includes(needle));
  const name = String(log.name).replace(/[^A-Za-z0-9_.-]/g, '_') + '.log';
  try {
    const path = await saveFileDialog('Save Log', name, lines.join('\n') + '\n');
    if (path) toast('Saved ' + path);
  } catch (error) {
    toast(errText(error), true);
  }
}

// Entering the view: the container list, the selected container's log when
// another one is shown, and following again when it is on.
function enterLogs(id) {
  enterContainers(id);
  const log = state.logs[id];
  const name = currentLogName(id);
  if (present(name) && (!log || log.name !== name) && !isBusy('logs', id)) loadLogs(name);
  else scheduleFollow();
}

const timers = defineView('logs', { html: viewLogs, enter: enterLogs });
defineActions({
  'load-logs': () => loadLogs(),
  'view-logs': viewLogsOfSelected,
  'save-log': saveLog,
  'change:logSelect': onLogPicked,
  'change:logTail': onTailPicked,
  'change:logFollow': onFollowToggled,
  'input:logFilter': onFilterTyped,
});
