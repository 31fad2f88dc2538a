// The page's way to the native side: commands and the file dialog of
// window.lumivex, which the application defines before the page loads.

const native = () => window.lumivex || null;
const UNAVAILABLE = Object.freeze({ code: 'failed', message: 'The command bridge is not available.' });

// Where commands go. Page tests replace `send` to watch which commands the
// page sends; the page itself always calls invoke() below.
export const channel = {
  send(command, args) {
    const bridge = native();
    if (!bridge) return Promise.reject(UNAVAILABLE);
    return bridge.invoke(command, args || {});
  },
};

// Calls a backend command; resolves with its JSON answer, rejects with its
// error {code, message, field?}. The page decides on `code` and `field`
// (the codes are listed in base/error.h) and only shows `message`.
export function invoke(command, args) {
  return channel.send(command, args);
}

// The answer to one of the start-up questions the application asked while the
// page loaded (platform_info, get_settings, settings_load_problem); another
// command, or the same one asked again, is sent now.
export function startupAnswer(command) {
  const bridge = native();
  if (bridge && typeof bridge.startupAnswer === 'function') return bridge.startupAnswer(command);
  return invoke(command);
}

// Listens to the native side's events `name` (what a running command
// sends, such as a streamed answer's text); returns the function that stops
// listening. Without the bridge nothing arrives.
export function onEvent(name, listener) {
  const bridge = native();
  if (!bridge || typeof bridge.on !== 'function') return () => {};
  return bridge.on(name, listener);
}

// Asks the native dialog for one existing file, starting in `folder` (a
// leading "~" is the home folder) with hidden files shown; resolves with its
// path or null.
export function openFileDialog(title, folder) {
  const bridge = native();
  if (!bridge) return Promise.reject(UNAVAILABLE);
  return bridge.dialog.open(folder === undefined ? { title } : { title, folder });
}

// Asks the native dialog where to save `text` (suggesting the file name
// `name`) and writes it there; resolves with the path, or null when cancelled.
export function saveFileDialog(title, name, text) {
  const bridge = native();
  if (!bridge) return Promise.reject(UNAVAILABLE);
  return bridge.dialog.save({ title, name, text });
}
