// The page's notifications and dialogs: the toast line at the bottom, the
// list of every message shown (see views/notifications.js), and the modal
// dialog with its keyboard handling.

import { $ } from './dom.js';
import { state } from './state.js';
import { esc, errText } from './util.js';

let toastTimer = null;

// How many messages the notifications list keeps.
export const NOTES_KEPT = 50;

// Called after a message was recorded (the notifications view re-renders).
let noteListener = () => {};
export function onNote(listener) {
  noteListener = listener;
}

// The name of the server `id`, or '' when it has none.
function serverName(id) {
  const servers = (state.settings && state.settings.servers) || [];
  const s = id === undefined || id === null ? null : servers.find((x) => x.id === id);
  return s ? String(s.name) : '';
}

// Shows one line at the bottom of the window; a new toast replaces the old
// one. Every message is also kept in the notifications list, with its time
// and the server it is about (`serverId`, by default the selected one).
export function toast(message, isError, serverId = state.settings ? state.settings.selectedServerId : undefined) {
  const el = $('#toast');
  const text = message === null || message === undefined ? '' : String(message);
  el.textContent = text;
  el.className = isError ? 'toast err' : 'toast';
  el.setAttribute('role', isError ? 'alert' : 'status');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add('hidden'), isError ? 8000 : 4500);
  state.notes.unshift({ time: Date.now(), server: serverName(serverId), text, error: !!isError });
  state.notes.length = Math.min(state.notes.length, NOTES_KEPT);
  if (isError) state.unseenErrors += 1;
  noteListener();
}

// The elements inside `root` that take focus with Tab, in order.
function focusables(root) {
  return [...root.querySelectorAll('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])')]
    .filter((el) => !el.disabled && el.offsetParent !== null);
}

// The values of a form's fields, to tell whether the user changed any.
function fieldValues(root) {
  return [...root.querySelectorAll('input, select, textarea')].map((el) => el.value).join('\u0000');
}

// Shows the dialog; resolves with the value of the action whose button closed
// it. An action's onClick returning exactly false keeps the dialog open.
//
// Keyboard and pointer: focus moves into the dialog (the first field, else
// the action marked `cancel`) and stays there (Tab cycles), and returns to
// where it was when the dialog closes. Escape closes the dialog as its
// `cancel` action does, and so does a click on the backdrop unless fields
// were edited; a dialog without a `cancel` action only closes through its
// buttons. Enter in a field runs the action marked `submit`.
export function modal(title, body, actions) {
  const root = $('#modal');
  const card = $('.modal-card', root);
  $('#modalTitle').textContent = title === null || title === undefined ? '' : String(title);
  const bodyEl = $('#modalBody');
  bodyEl.innerHTML = '';
  if (typeof body === 'string') bodyEl.innerHTML = body;
  else if (body) bodyEl.appendChild(body);
  const bar = $('#modalActions');
  bar.innerHTML = '';
  const opener = document.activeElement;
  const behind = [document.querySelector('aside.sidebar'), $('#main')];

  return new Promise((resolve) => {
    let running = false;
    const buttons = new Map();
    let cancelAction = null;
    let submitAction = null;

    const close = (value) => {
      root.classList.add('hidden');
      root.removeEventListener('keydown', onKey);
      root.removeEventListener('mousedown', onBackdrop);
      for (const el of behind) if (el) el.inert = false;
      if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
      resolve(value);
    };
    const run = async (action) => {
      if (running) return;  // one handler at a time, no double submits
      if (action.onClick) {
        running = true;
        let outcome;
        try {
          outcome = await action.onClick();
        } catch (error) {
          toast(errText(error), true);
          outcome = false;
        } finally {
          running = false;
        }
        if (outcome === false) return;
      }
      close(action.value);
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        if (cancelAction && !running) run(cancelAction);
      } else if (event.key === 'Enter' && submitAction && event.target.matches('input, select')) {
        event.preventDefault();
        run(submitAction);
      } else if (event.key === 'Tab') {
        const list = focusables(card);
        if (!list.length) return;
        const at = list.indexOf(document.activeElement);
        const next = event.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at === list.length - 1 ? 0 : at + 1);
        event.preventDefault();
        list[next].focus();
      }
    };
    const pristine = fieldValues(bodyEl);
    const onBackdrop = (event) => {
      if (event.target !== root) return;
      // A press on the backdrop never moves the focus out of the dialog.
      event.preventDefault();
      if (!cancelAction || running) return;
      if (fieldValues(bodyEl) !== pristine) return;  // typed input is not thrown away by a stray click
      run(cancelAction);
    };

    for (const action of actions || []) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = action.cls ? 'btn ' + action.cls : 'btn';
      button.textContent = action.label;
      button.addEventListener('click', () => run(action));
      bar.appendChild(button);
      buttons.set(action, button);
      if (action.cancel) cancelAction = action;
      if (action.submit) submitAction = action;
    }
    root.addEventListener('keydown', onKey);
    root.addEventListener('mousedown', onBackdrop);
    for (const el of behind) if (el) el.inert = true;
    root.classList.remove('hidden');
    const first = focusables(bodyEl)[0] || (cancelAction && buttons.get(cancelAction)) || focusables(card)[0];
    if (first) first.focus();
  });
}

// A two-button confirmation; resolves true only for the confirm button.
// Escape, a backdrop click and Cancel answer false; Cancel has the focus.
export function confirmBox(title, message, confirmLabel, danger = true) {
  return modal(title, '<p>' + esc(message) + '</p>', [
    { label: 'Cancel', value: false, cancel: true },
    { label: confirmLabel, value: true, cls: danger ? 'danger' : 'primary' },
  ]).then((value) => value === true);
}
