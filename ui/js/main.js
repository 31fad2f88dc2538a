// Boot of the page: loads the views, routes the main area's clicks, changes
// and submits to the actions the views defined, and reads the platform and
// settings once.

import { selectServer } from './actions.js';
import { refreshAddresses } from './addresses.js';
import { $ } from './dom.js';
import { actionNamed, render, renderServerSelect, enterView, go } from './render.js';
import { platformAnswer, settingsAnswer, loadProblemAnswer } from './startup.js';
import { state, sid } from './state.js';
import { esc, errText } from './util.js';
import { keyboardLists } from './keylist.js';
import { ensureChecked } from './views/checks.js';
import { firstRun } from './views/dashboard.js';
import './views/notifications.js';
import './views/notice.js';

// The views the Dashboard does not show load once the window has settled
// after its first render (see whenSettled), so that the window is ready
// sooner; a view picked before they are there opens once they are.
// Each is an import() of its own, so that the build finds them.
const LATER_VIEWS = [() => import('./views/models.js'), () => import('./views/containers.js'),
  () => import('./views/gpu.js'), () => import('./views/logs.js'), () => import('./views/settings.js'),
  () => import('./views/servers.js')];
let laterViews = null;
function loadLaterViews() {
  laterViews = laterViews || Promise.all(LATER_VIEWS.map((load) => load())).then(() => {
    state.viewsLoaded = true;
  });
  return laterViews;
}

// Runs `task` once the window has settled: the document has loaded, half a
// second has passed for its first frames and answers, and the page is idle.
// Modules fetched sooner would hold back the window's load, or compete with
// its first frames for the threads that draw them and serve the page's
// files. The pointer or the keyboard reaching `soon` runs it at once, so that
// a view picked early rarely waits. `task` may run more than once.
const SETTLE_MS = 500;
function whenSettled(task, soon) {
  for (const type of ['pointerover', 'focusin']) soon.addEventListener(type, () => task(), { once: true });
  const settle = () => setTimeout(() => requestIdleCallback(() => task(), { timeout: 1000 }), SETTLE_MS);
  if (document.readyState === 'complete') settle();
  else window.addEventListener('load', settle, { once: true });
}

const OS_NAMES = { windows: 'Windows', linux: 'Linux', macos: 'macOS' };

// Attributes that make an element in the main area clickable. data-act names
// an action; every other attribute is itself the action's name and its value
// the action's argument.
const CLICK_ATTRIBUTES = ['data-act', 'data-cact', 'data-model', 'data-container', 'data-goto',
  'data-srv-select', 'data-srv-edit', 'data-srv-remove', 'data-copy', 'data-dismiss', 'data-logs-of',
  'data-open-server', 'data-download-cancel', 'data-apply-fix'];
const CLICK_SELECTOR = CLICK_ATTRIBUTES.map((a) => '[' + a + ']').join(',');

function onMainClick(event) {
  const main = $('#main');
  const el = event.target.closest(CLICK_SELECTOR);
  if (!el || !main.contains(el)) return;
  if (el.tagName === 'A') event.preventDefault();  // links here switch views, never navigate
  const attribute = CLICK_ATTRIBUTES.find((a) => el.hasAttribute(a));
  const value = el.getAttribute(attribute);
  if (attribute === 'data-goto') {
    go(value);
  } else if (attribute === 'data-act') {
    const action = actionNamed(value);
    if (action) action();
  } else {
    const action = actionNamed(attribute);
    if (action) action(value);
  }
}

function onMainChange(event) {
  const action = event.target.id && actionNamed('change:' + event.target.id);
  if (action) action(event.target.value);
}

function onMainInput(event) {
  const action = event.target.id && actionNamed('input:' + event.target.id);
  if (action) action(event.target.value);
}

function onMainSubmit(event) {
  event.preventDefault();
  const action = event.target.id && actionNamed('submit:' + event.target.id);
  if (action) action(event.target);
}

// Opens the view of the nav button `button`; the last one picked opens when
// the views arrive.
async function showView(button) {
  state.view = button.dataset.view;
  for (const b of document.querySelectorAll('#nav button[data-view]')) {
    b.classList.toggle('active', b === button);
  }
  if (!state.viewsLoaded) await loadLaterViews();
  if (state.view !== button.dataset.view) return;
  render();
  enterView();
}

// Nav clicks handled so far: a click handled while the page boots opens its
// own view, which a button pressed before it must not override.
let navClicks = 0;

function onNavClick(event) {
  const button = event.target.closest('button[data-view]');
  if (!button) return;
  navClicks++;
  showView(button);
}

async function boot() {
  let platform;
  let settings;
  try {
    [platform, settings] = await Promise.all([platformAnswer, settingsAnswer]);
  } catch (error) {
    $('#main').innerHTML = '<div class="error-box">Failed to start: ' + esc(errText(error)) + '</div>';
    return;
  }
  state.platform = platform;
  state.settings = settings;
  state.settingsProblem = await loadProblemAnswer;
  // A nav button pressed before this module ran got no click handler but
  // holds the focus: its view opens now, so it waits for the later views.
  const pressed = document.activeElement && document.activeElement.closest('#nav button[data-view]');
  const clicks = navClicks;
  if ((pressed && pressed.dataset.view !== 'dashboard') || state.view !== 'dashboard') await loadLaterViews();
  // The version comes from the build (the project's one version number),
  // shown as major.minor.
  const version = String(platform.version ?? '').split('.').slice(0, 2).join('.');
  $('#platformNote').textContent = (version ? 'v' + version + ' \u00b7 ' : '') + (OS_NAMES[platform.os] || String(platform.os));
  renderServerSelect();
  render();
  // The pressed button's view opens now. Otherwise the view open now (the
  // Dashboard, or one picked while the answers above were on their way)
  // loads what it needs. A click handled since the focus was read has opened
  // its own view.
  if (navClicks === clicks) {
    if (pressed && pressed.dataset.view !== state.view) showView(pressed);
    else enterView();
  }
  whenSettled(loadLaterViews, $('#nav'));
  refreshAddresses();
  // The selected server is checked at start, unless nothing is set up yet:
  // the Dashboard then says what to do first.
  if (!firstRun()) ensureChecked(sid());
}

$('#main').addEventListener('click', onMainClick);
$('#main').addEventListener('change', onMainChange);
$('#main').addEventListener('input', onMainInput);
$('#main').addEventListener('submit', onMainSubmit);
$('#nav').addEventListener('click', onNavClick);
keyboardLists($('#main'));
$('#serverSelect').addEventListener('change', (event) => selectServer(event.target.value));
boot();
