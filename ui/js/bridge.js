// The page's way to the native side: commands and the file dialog of
// window.lumivex, which the application defines before the page loads.

const native = () => window.lumivex || null;
const UNAVAILABLE = 'The command bridge is not available.';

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
// error text.
export function invoke(command, args) {
  return channel.send(command, args);
}

// Asks the native dialog for one existing file; resolves with its path or null.
export function openFileDialog(title) {
  const bridge = native();
  if (!bridge) return Promise.reject(UNAVAILABLE);
  return bridge.dialog.open({ title });
}
