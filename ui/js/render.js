// Views, rendering and the page's actions by name.
//
// Each view module calls defineView() with a function that describes the
// view as markup, and defineActions() with the handlers of its buttons
// (elements with data-act="name"). render() updates the main area in place
// (see dom.js), so a background answer never clears what a person is typing.

import { $, patch, replace } from './dom.js';
import { state, sid } from './state.js';
import { esc } from './util.js';

const views = {};
const actions = {};
const banners = [];

// A view's timers, by name: setting a name again replaces its timer, and
// leaving the view clears them all, so nothing of a view runs on a timer
// while another view (or another server) is open.
function viewTimers() {
  const running = new Map();
  return {
    set(name, ms, task) {
      clearTimeout(running.get(name));
      running.set(name, setTimeout(() => {
        running.delete(name);
        task();
      }, ms));
    },
    has: (name) => running.has(name),
    clear(name) {
      clearTimeout(running.get(name));
      running.delete(name);
    },
    clearAll() {
      for (const timer of running.values()) clearTimeout(timer);
      running.clear();
    },
  };
}

// Registers the view `name`: html() describes it, enter(id) loads what it
// needs for the server `id` when the view is opened or the server changes,
// and leave(id) stops what it started when another view or server opens.
// Returns the view's timers (see viewTimers).
export function defineView(name, { html, enter, leave }) {
  views[name] = { html, enter: enter || (() => {}), leave: leave || (() => {}), timers: viewTimers() };
  return views[name].timers;
}

// Registers handlers by action name.
export function defineActions(handlers) {
  for (const [name, handler] of Object.entries(handlers)) {
    if (actions[name]) throw new Error('action defined twice: ' + name);
    actions[name] = handler;
  }
}

// The handler of the action `name`, or undefined.
export function actionNamed(name) {
  return actions[name];
}

// Registers a banner: html() describes what shows above every view ("" for nothing).
export function defineBanner(html) {
  banners.push(html);
}

// The markup of the view `name` (the dashboard when unknown) under the banners.
export function viewHtml(name) {
  return banners.map((html) => html()).join('') + (views[name] || views.dashboard).html();
}

// Brings the main area up to date with `state`. A new view starts from fresh
// elements; the same view is updated in place.
export function render() {
  const main = $('#main');
  const html = viewHtml(state.view);
  if (main.dataset.view === state.view) {
    patch(main, html);
  } else {
    main.dataset.view = state.view;
    replace(main, html);
  }
}

// The view entered last and its server: {name, id}, or null.
let entered = null;

// Leaves the view entered last when another view or server is open now, then
// loads what the current view needs and has not cached for the selected server.
export function enterView() {
  const id = sid();
  if (entered && (entered.name !== state.view || entered.id !== id)) {
    const left = views[entered.name];
    left.timers.clearAll();
    left.leave(entered.id);
    entered = null;
  }
  const view = views[state.view];
  if (id === undefined || !view) return;
  entered = { name: state.view, id };
  view.enter(id);
}

// The timers of the view entered last, or null.
export function enteredViewTimers() {
  return entered ? views[entered.name].timers : null;
}

// Refills the server picker from the settings.
export function renderServerSelect() {
  const select = $('#serverSelect');
  const settings = state.settings;
  const servers = settings && Array.isArray(settings.servers) ? settings.servers : [];
  select.innerHTML = servers.map((s) =>
    '<option value="' + esc(s.id) + '"' + (s.id === settings.selectedServerId ? ' selected' : '') + '>' +
    esc(s.name) + '</option>').join('');
}

// Clicks the nav button of `view`, so every way of switching views is the same.
export function go(view) {
  for (const button of document.querySelectorAll('#nav button[data-view]')) {
    if (button.dataset.view === view) {
      button.click();
      return;
    }
  }
}
