// The page's notifications: the toast line at the bottom and the modal dialog.

import { $ } from './dom.js';
import { esc, errText } from './util.js';

let toastTimer = null;

// Shows one line at the bottom of the window; a new toast replaces the old one.
export function toast(message, isError) {
  const el = $('#toast');
  el.textContent = message === null || message === undefined ? '' : String(message);
  el.className = isError ? 'toast err' : 'toast';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add('hidden'), isError ? 8000 : 4500);
}

// Shows the dialog; resolves with the value of the action whose button closed
// it. An action's onClick returning exactly false keeps the dialog open. The
// dialog closes only through its buttons.
export function modal(title, body, actions) {
  const root = $('#modal');
  $('#modalTitle').textContent = title === null || title === undefined ? '' : String(title);
  const bodyEl = $('#modalBody');
  bodyEl.innerHTML = '';
  if (typeof body === 'string') bodyEl.innerHTML = body;
  else if (body) bodyEl.appendChild(body);
  const bar = $('#modalActions');
  bar.innerHTML = '';
  return new Promise((resolve) => {
    let running = false;
    for (const action of actions || []) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = action.cls ? 'btn ' + action.cls : 'btn';
      button.textContent = action.label;
      button.addEventListener('click', async () => {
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
        root.classList.add('hidden');
        resolve(action.value);
      });
      bar.appendChild(button);
    }
    root.classList.remove('hidden');
  });
}

// A two-button confirmation; resolves true only for the confirm button.
export function confirmBox(title, message, confirmLabel, danger = true) {
  return modal(title, '<p>' + esc(message) + '</p>', [
    { label: 'Cancel', value: false },
    { label: confirmLabel, value: true, cls: danger ? 'danger' : 'primary' },
  ]).then((value) => value === true);
}
