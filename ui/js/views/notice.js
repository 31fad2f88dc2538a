// The notice above every view about a settings file that could not be read
// at start. It stays until the person dismisses it.

import { defineBanner, defineActions, render } from '../render.js';
import { state } from '../state.js';
import { esc } from '../util.js';

function noticeHtml() {
  const problem = state.settingsProblem;
  if (!problem) return '';
  return '<div id="settingsNotice" class="error-box notice" role="alert">' +
    `<p>The settings file <code>${esc(problem.file)}</code> could not be read: ${esc(problem.reason)}</p>` +
    '<p>Lumivex started with the default settings. The file is left as it is, and is kept as ' +
    `<code>${esc(problem.backup)}</code> when settings are next saved.</p>` +
    '<button class="btn small" data-act="dismiss-settings-notice">Dismiss</button></div>';
}

defineBanner(noticeHtml);
defineActions({
  'dismiss-settings-notice': () => {
    state.settingsProblem = null;
    render();
  },
});
