// Running backend commands for the page: busy state, errors and
// notifications in one place, and saving the settings.

import { refreshAddresses } from './addresses.js';
import { invoke } from './bridge.js';
import { toast } from './dialogs.js';
import { render, renderServerSelect, enterView } from './render.js';
import { state, sid } from './state.js';
import { errText, copyRecord } from './util.js';

// Runs `task` under the busy key `key` of the server `id` (by default the
// one selected now); the key is removed again whatever the outcome.
export async function withBusy(key, task, id = sid()) {
  const busyKey = id + ':' + key;
  state.busy.add(busyKey);
  render();
  try {
    return await task();
  } finally {
    state.busy.delete(busyKey);
    render();
  }
}

// Runs one backend command and renders the page after it.
//   command, args  what to send;
//   busy           an operation key marked busy for args.serverId (else the
//                  selected server) while the command runs;
//   done(value)    takes the answer;
//   failed(text, error)  takes the error's text and the error itself
//                  ({code, message, field?}: decide on code and field);
//                  without it the text shows as an error toast;
//   report         shows the answer (a text) as a toast.
// Resolves true when the command succeeded.
export function runAction({ command, args = {}, busy, done, failed, report = false }) {
  const attempt = async () => {
    let value;
    try {
      value = await invoke(command, args);
    } catch (error) {
      const text = errText(error);
      if (failed) failed(text, error);
      else toast(text, true, args.serverId);
      return false;
    }
    if (report) toast(String(value), false, args.serverId);
    if (done) done(value);
    return true;
  };
  if (busy) return withBusy(busy, attempt, args.serverId === undefined ? sid() : args.serverId);
  return attempt().finally(render);
}

// Saves `next` as the settings and adopts the record the backend stored;
// resolves true when it was stored. `state.settings` changes only then.
export async function persist(next, quiet, onError) {
  const ok = await runAction({
    command: 'save_settings',
    args: { settings: next },
    done: (saved) => {
      state.settings = saved;
      refreshAddresses();
      if (!quiet) toast('Settings saved');
    },
    failed: onError,
  });
  // The picker shows the stored selection again when a save failed.
  renderServerSelect();
  return ok;
}

// Called with a server's id whenever it becomes the selected server (the
// dashboard checks it then).
const selectedListeners = [];
export function whenServerSelected(listener) {
  selectedListeners.push(listener);
}
export function serverSelected(id) {
  for (const listener of selectedListeners) listener(id);
}

// Makes `id` the selected server and saves that quietly.
export async function selectServer(id) {
  if (!state.settings) return;
  const next = copyRecord(state.settings);
  next.selectedServerId = id;
  if (await persist(next, true)) {
    enterView();
    serverSelected(id);
  }
}
