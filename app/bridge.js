// Defines window.lumivex for the page. Runs inside a function scope together
// with QWebChannel's client, so neither leaks into the page's globals.

let nativeBridge = null;
let nextCallId = 1;
const pendingCalls = new Map();
// Event name -> the page's listeners (window.lumivex.on).
const listeners = new Map();

// A rejection as every call gives it: {code, message, field?} (the codes are
// those of the native side's base/error.h).
function rejection(code, message) {
  return Object.freeze({ code, message });
}

// The native side's rejection, as it sent it; anything else it could send
// becomes a general failure with its text.
function nativeRejection(payload) {
  try {
    const error = JSON.parse(payload);
    if (error && typeof error.code === 'string' && typeof error.message === 'string') {
      const out = { code: error.code, message: error.message };
      if (typeof error.field === 'string') out.field = error.field;
      return Object.freeze(out);
    }
  } catch (_) {
    // not JSON: the text itself
  }
  return rejection('failed', String(payload));
}

// Connects to the native Bridge once; the first call waits for it.
function connectBridge() {
  if (!nativeBridge) {
    nativeBridge = new Promise((resolve, reject) => {
      if (typeof qt === 'undefined' || !qt.webChannelTransport) {
        reject(rejection('failed', 'The command bridge is not available.'));
        return;
      }
      new QWebChannel(qt.webChannelTransport, (channel) => {
        const bridge = channel.objects.lumivexBridge;
        bridge.answered.connect((id, ok, payload) => {
          const call = pendingCalls.get(id);
          if (!call) return;
          pendingCalls.delete(id);
          if (!ok) {
            call.reject(nativeRejection(payload));
            return;
          }
          let value;
          try {
            value = JSON.parse(payload);
          } catch (_) {
            call.reject(rejection('failed', 'The answer of the backend is not valid JSON.'));
            return;
          }
          call.resolve(value);
        });
        // Events the native side sends while a command runs (a streamed
        // answer): each listener gets the payload, parsed.
        bridge.pushed.connect((name, payload) => {
          const wanted = listeners.get(name);
          if (!wanted || !wanted.size) return;
          let value;
          try {
            value = JSON.parse(payload);
          } catch (_) {
            return;
          }
          for (const listener of [...wanted]) {
            try {
              listener(value);
            } catch (error) {
              console.error(error);
            }
          }
        });
        resolve(bridge);
      });
    });
  }
  return nativeBridge;
}

// Sends one call and returns a promise of its answer.
function call(send) {
  return connectBridge().then((bridge) => new Promise((resolve, reject) => {
    const id = nextCallId++;
    pendingCalls.set(id, { resolve, reject });
    send(bridge, id);
  }));
}

const lumivex = {
  invoke(command, args) {
    const name = String(command);
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(rejection('invalid_arguments',
        'Invalid arguments for command ' + name + ': ' + String(error && error.message)));
    }
    return call((bridge, id) => bridge.invoke(id, name, text === undefined ? 'null' : text));
  },
  // Calls `listener` with the payload of every event `name` the native side
  // sends; returns the function that stops it.
  on(name, listener) {
    const key = String(name);
    if (typeof listener !== 'function') throw new TypeError('listener must be a function');
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(listener);
    connectBridge().catch(() => {});
    return () => {
      const set = listeners.get(key);
      if (set) set.delete(listener);
    };
  },
  dialog: Object.freeze({
    open(options) {
      const text = (key) => (options && options[key] !== undefined && options[key] !== null ? String(options[key]) : '');
      const title = text('title');
      const folder = text('folder');
      return call((bridge, id) => bridge.openFile(id, title, folder));
    },
    save(options) {
      const text = (key) => (options && options[key] !== undefined && options[key] !== null ? String(options[key]) : '');
      return call((bridge, id) => bridge.saveFile(id, text('title'), text('name'), text('text')));
    },
  }),
};

// The page's start-up questions go out as soon as the channel is up, while the
// page's modules still load and before the window draws its first frames,
// which hold up every message to the native side while they are drawn.
// startupAnswer(name) hands each answer over once; later it asks anew.
const STARTUP_CALLS = ['platform_info', 'get_settings', 'settings_load_problem'];
const startupAnswers = new Map();
lumivex.startupAnswer = (command) => {
  const name = String(command);
  const early = startupAnswers.get(name);
  if (!early) return lumivex.invoke(name);
  startupAnswers.delete(name);
  return early;
};

Object.defineProperty(window, 'lumivex', { value: Object.freeze(lumivex), enumerable: true });

// The channel's handshake starts with the document, so that it runs while the
// page's modules load rather than after them.
connectBridge().catch(() => {});
for (const name of STARTUP_CALLS) {
  const answer = lumivex.invoke(name);
  answer.catch(() => {});  // the page hears a failure when it takes the answer
  startupAnswers.set(name, answer);
}
