// The Notifications view: every message the page showed (the last 50),
// newest first, with its time and server; errors stand out and are counted
// on the navigation button until the list is opened.

import { onNote } from '../dialogs.js';
import { defineView, defineActions, render } from '../render.js';
import { state } from '../state.js';
import { esc, emptyRow } from '../util.js';
import { runningDownloadsHtml } from './downloads.js';

function timeText(ms) {
  return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function viewNotifications() {
  state.unseenErrors = 0;
  queueMicrotask(updateBadge);
  let html = '<div class="row"><h1>Notifications</h1><div class="spacer"></div>' +
    `<button class="btn" data-act="clear-notes"${state.notes.length ? '' : ' disabled'}>Clear</button></div>` +
    '<p class="sub">The last 50 messages, newest first.</p>' + runningDownloadsHtml() +
    '<div class="panel" role="log" aria-label="Notifications">';
  if (!state.notes.length) html += emptyRow('No messages yet');
  for (const note of state.notes) {
    html += `<div class="item note-row${note.error ? ' err' : ''}">` +
      `<span class="dot${note.error ? ' err' : ' on'}" aria-hidden="true"></span><div class="grow">` +
      `<div class="name">${note.error ? '<span class="sr">Error: </span>' : ''}${esc(note.text)}</div>` +
      `<div class="meta">${esc(note.server || 'No server')}</div></div>` +
      `<span class="time">${esc(timeText(note.time))}</span></div>`;
  }
  return html + '</div>';
}

// The navigation button shows how many errors came since the list was opened.
function updateBadge() {
  const button = document.querySelector('#nav button[data-view="notifications"]');
  if (!button) return;
  let badge = button.querySelector('.badge');
  const count = state.view === 'notifications' ? 0 : state.unseenErrors;
  if (!count) {
    if (badge) badge.remove();
    button.setAttribute('aria-label', 'Notifications');
    return;
  }
  if (!badge) {
    badge = document.createElement('span');
    badge.className = 'badge';
    button.appendChild(badge);
  }
  badge.textContent = String(count);
  button.setAttribute('aria-label', `Notifications, ${count} new error${count === 1 ? '' : 's'}`);
}

onNote(() => {
  if (state.view === 'notifications') render();
  updateBadge();
});

defineView('notifications', { html: viewNotifications });
defineActions({
  'clear-notes': () => {
    state.notes.length = 0;
    render();
  },
});
export { updateBadge };
