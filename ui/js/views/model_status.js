// Model container states (loading, ready, failed, stopped) for the Models,
// Containers and Dashboard views: badges, how long a model has been loading,
// the announcement when a model a person started turns ready or fails, what
// a failure means with its one-click remedy, and copying an API address in
// one click.
//
// While any model of the selected server loads and one of those views is
// open, its state comes with every reading of the page's one poll of that
// server (watch.js); nothing is asked when nothing loads or another view is
// open. While the Dashboard's model check finds a model loading, the same
// poll brings that check anew from the states of the containers it found;
// leaving the view, or a check with nothing loading, ends that.

import { invoke } from '../bridge.js';
import { toast } from '../dialogs.js';
import { render, defineActions, go } from '../render.js';
import { state, sid } from '../state.js';
import { esc, present } from '../util.js';
import { whenChecked } from './checks.js';
import { want, unwant } from '../watch.js';

const WATCHING_VIEWS = new Set(['models', 'containers', 'dashboard']);

// id -> name -> {state, detail, hint, endpoint, seconds, at}; `at` is when
// the answer came (ms), so the loading time can count on between answers.
state.modelStatus = state.modelStatus || {};
// id -> [{name, state, endpoint, hint}]: announcements not yet dismissed.
state.announce = state.announce || {};

// Containers started from this page whose first final state is announced.
const announceWanted = new Set();
const WATCH_KEY = 'model-states';
const CHECK_KEY = 'model-check';

function statuses(id) {
  if (!state.modelStatus[id]) state.modelStatus[id] = {};
  return state.modelStatus[id];
}

// The last known status of the container `name` of the server `id`, or null.
export function statusOf(id, name) {
  const known = state.modelStatus[id];
  return known && known[name] ? known[name] : null;
}

// "42 s", "3 min 5 s", "1 h 2 min".
export function durationText(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
  return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
}

// How long the container has been loading, counted on from the last answer.
function loadingFor(st) {
  if (typeof st.seconds !== 'number') return '';
  return durationText(st.seconds + (Date.now() - st.at) / 1000);
}

const BADGES = {
  loading: ['amber', 'Loading'],
  ready: ['green', 'Ready'],
  failed: ['red', 'Failed'],
  stopped: ['', 'Stopped'],
};

// The badge of a container's state, with the loading time; '' when unknown.
export function stateBadge(id, name) {
  const st = statusOf(id, name);
  if (!st || !BADGES[st.state]) return '';
  const [tint, label] = BADGES[st.state];
  const time = st.state === 'loading' && loadingFor(st) ? ' ' + loadingFor(st) : '';
  return `<span class="pill state-badge ${tint}" data-state="${esc(st.state)}" title="${esc(st.detail)}">` +
    `${esc(label + time)}</span>`;
}

// A copy button for `text`.
export function copyButton(text) {
  return `<button class="btn small" data-copy="${esc(text)}" title="Copy the address">Copy</button>`;
}

// The address of a ready container as text with its copy button; '' otherwise.
export function endpointLine(id, name) {
  const st = statusOf(id, name);
  if (!st || st.state !== 'ready' || !present(st.endpoint)) return '';
  return `<span class="endpoint"><code>${esc(st.endpoint)}</code> ${copyButton(st.endpoint)}</span>`;
}

// The remedy of a failed start that is one option: the change shown and the
// button that writes it into the folder's settings and starts again (a
// Docker option is applied by making the container anew), with the warning
// the change carries. '' when there is none.
export function fixHtml(model, fix) {
  if (!fix || !present(fix.change) || !present(model)) return '';
  let html = `<div class="row fix" data-fix="${esc(model)}"><span>Change: <code>${esc(fix.change)}</code></span>` +
    `<button class="btn primary small" data-apply-fix="${esc(model)}">Apply and start again</button></div>`;
  if (present(fix.warning)) html += `<div class="note warning">${esc(fix.warning)}</div>`;
  return html;
}

// The failure of the container `container` serving the folder `model`: the
// line that names its cause, what to change, and the remedy's button. ''
// unless its last known state is failed.
export function failureCard(id, model, container) {
  const st = present(container) ? statusOf(id, container) : null;
  if (!st || st.state !== 'failed') return '';
  return `<div class="error-box failure" data-failure="${esc(model)}"><div><b>${esc(model)} failed.</b> ` +
    `${esc(st.detail)}</div>${present(st.hint) ? `<div class="hint">${esc(st.hint)}</div>` : ''}` +
    `${fixHtml(model, st.fix)}</div>`;
}

// The announcements of the selected server: ready with the address and a
// copy button, failed with the hint, the remedy's button and a link to the
// log.
export function announcements(id) {
  let html = '';
  for (const a of state.announce[id] || []) {
    if (a.state === 'ready') {
      html += `<div class="announce ok" data-announce="${esc(a.name)}"><b>${esc(a.name)}</b> is ready at ` +
        `<code>${esc(a.endpoint)}</code> ${copyButton(a.endpoint)}` +
        `<button class="btn small" data-dismiss="${esc(a.name)}">Dismiss</button></div>`;
    } else {
      html += `<div class="announce err" data-announce="${esc(a.name)}"><b>${esc(a.name)}</b> failed. ` +
        `${esc(a.hint || a.detail)} <a class="link" data-logs-of="${esc(a.name)}">View its log</a> ` +
        `<button class="btn small" data-dismiss="${esc(a.name)}">Dismiss</button>${fixHtml(a.model, a.fix)}</div>`;
    }
  }
  return html;
}

// The model folder a container was started for, when this page started it.
const folderOf = new Map();

function announce(id, name, st) {
  const list = (state.announce[id] || []).filter((a) => a.name !== name);
  list.push({ name, state: st.state, endpoint: st.endpoint, hint: st.hint, detail: st.detail, fix: st.fix,
    model: folderOf.get(id + '\n' + name) });
  state.announce[id] = list;
}

function store(id, name, answer) {
  const before = statusOf(id, name);
  statuses(id)[name] = { ...answer, at: Date.now() };
  const key = id + '\n' + name;
  if (answer.state !== 'loading' && announceWanted.has(key)) {
    announceWanted.delete(key);
    if (answer.state === 'ready' || answer.state === 'failed') announce(id, name, answer);
  }
  return !before || before.state !== answer.state;
}

// Asks the state of each container in `names` of the server `id` now.
export async function refreshStatuses(id, names) {
  const asked = [...new Set(names.filter(present))];
  await Promise.all(asked.map(async (name) => {
    try {
      store(id, name, await invoke('model_status', { serverId: id, name }));
    } catch (_) {
      // A container that is gone has no state to show.
      delete statuses(id)[name];
    }
  }));
  render();
  schedule();
}

// After a start of the container `name` (serving the folder `model`): its
// state is followed until it is ready or failed, and that is announced.
export function followStart(id, name, model) {
  if (!present(name)) return Promise.resolve();
  if (present(model)) folderOf.set(id + '\n' + name, model);
  state.announce[id] = (state.announce[id] || []).filter((a) => a.name !== name);
  // The views ask every model container's state right after a start; a
  // state asked that way is used as it is.
  const known = statusOf(id, name);
  if (!known) {
    announceWanted.add(id + '\n' + name);
    return refreshStatuses(id, [name]);
  }
  if (known.state === 'loading') announceWanted.add(id + '\n' + name);
  else if (known.state === 'ready' || known.state === 'failed') announce(id, name, known);
  render();
  schedule();
  return Promise.resolve();
}

function loadingNames(id) {
  return Object.entries(state.modelStatus[id] || {})
    .filter(([, st]) => st.state === 'loading').map(([name]) => name);
}

// The server whose loading containers are followed in the view now open, or
// undefined.
function following() {
  const id = sid();
  if (id === undefined || !WATCHING_VIEWS.has(state.view) || loadingNames(id).length === 0) return undefined;
  return id;
}

// Takes the states of one reading of the server `id`.
function takeStates(id, answer, error) {
  if (error !== undefined || !answer) return;
  for (const [name, st] of Object.entries(answer.status || {})) {
    // A container that is gone has no state to show.
    if (st.error) delete statuses(id)[name];
    else store(id, name, st);
  }
  render();
  schedule();
}

// The server whose Dashboard model check is followed now (the Dashboard is
// open and its model check names the containers to follow: a model loads),
// or undefined.
function checkFollowed() {
  const id = sid();
  if (id === undefined || state.view !== 'dashboard') return undefined;
  const model = state.dash[id] && state.dash[id].model;
  return model && Array.isArray(model.containers) && model.containers.length ? id : undefined;
}

// Takes the model check of one reading of the server `id`.
function takeCheck(id, answer, error) {
  if (error !== undefined) {
    state.dash[id] = { ...(state.dash[id] || {}), model: { ok: false, message: error } };
  } else if (answer && answer.check) {
    state.dash[id] = { ...(state.dash[id] || {}), model: answer.check };
  } else {
    return;
  }
  render();
  schedule();
}

// Follows the loading containers of the selected server, and the
// Dashboard's model check while it says a model loads, through the page's
// poll, or stops following either when nothing is to be followed.
export function schedule() {
  const id = following();
  if (id === undefined) {
    unwant(WATCH_KEY);
  } else {
    const names = loadingNames(id);
    want(WATCH_KEY, id, { status: names, still: () => following() === id,
      take: (answer, error) => takeStates(id, answer, error) });
  }
  const checked = checkFollowed();
  if (checked === undefined) {
    unwant(CHECK_KEY);
  } else {
    want(CHECK_KEY, checked, { check: state.dash[checked].model.containers, still: () => checkFollowed() === checked,
      take: (answer, error) => takeCheck(checked, answer, error) });
  }
}

// Copies `text` to the clipboard; says so in a toast.
export async function copyText(text) {
  let done = false;
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      done = true;
    }
  } catch (_) {
    done = false;
  }
  if (!done) {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    done = document.execCommand('copy');
    area.remove();
  }
  toast(done ? 'Copied ' + text : 'Could not copy the address', !done);
}

// Removes the announcement of the container `name`.
export function dismiss(name) {
  const id = sid();
  if (id === undefined) return;
  state.announce[id] = (state.announce[id] || []).filter((a) => a.name !== name);
  render();
}

// Opens the Logs view on the container `name`.
function showLogsOf(name) {
  const id = sid();
  if (id === undefined) return;
  state.selectedContainer[id] = name;
  go('logs');
}

// A model check that finds a model loading starts following it.
whenChecked((id, key) => {
  if (key === 'model') schedule();
});

defineActions({
  'data-copy': copyText,
  'data-dismiss': dismiss,
  'data-logs-of': showLogsOf,
});
