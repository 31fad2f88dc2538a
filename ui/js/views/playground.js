// The chat panel of a ready model: a system prompt, the conversation,
// temperature and max tokens. The request goes from the native side
// (chat_send), whose answer arrives as "chat" events while it is generated
// and is written straight into the answer's element, so that a token shows
// as soon as it arrives rather than with the next render of the view. Stop
// (the button or Escape) ends it; under it stand the time to first token,
// the tokens per second and the token counts. "Copy as curl" has the native
// side put the same request on the clipboard, reading the key from
// $LUMIVEX_API_KEY, as the access card's snippets do.

import { invoke, onEvent } from '../bridge.js';
import { toast } from '../dialogs.js';
import { $ } from '../dom.js';
import { defineActions, render } from '../render.js';
import { state, sid } from '../state.js';
import { esc, dis, errText, present } from '../util.js';
import { statusOf } from './model_status.js';

// "{server id}\n{folder}" -> {messages: [{role, content, reasoning}], stream, stats, problem}
state.playground = state.playground || {};

const MOST_SHOWN_CHARS = 4 << 20;  // an answer's text kept in the page
let nextStream = 1;
let activeStream = null;  // {streamId, key, message}: the request running, at most one

function chatOf(id, model) {
  const key = id + '\n' + model;
  if (!state.playground[key]) state.playground[key] = { messages: [], stats: null, problem: null };
  return state.playground[key];
}

// The selected folder of the Models view.
function readyModel() {
  const id = sid();
  const model = id ? state.selectedModel[id] : null;
  return id && model ? { id, model, chat: chatOf(id, model) } : null;
}

// The headline of a failed request, by what happened (the server's own
// message follows it).
const OUTCOME_TITLES = {
  unreachable: 'The model cannot be reached',
  broken: 'The answer could not be read',
  cut: 'The answer was cut off',
  error: 'The server stopped with an error',
};

function refusalTitle(status) {
  if (status === 400) return 'The server refused the request (400)';
  if (status === 401) return 'The API key was refused (401)';
  if (status === 503) return 'The model is not ready yet (503)';
  if (status === 404) return 'Not found (404)';
  return 'The server answered ' + status;
}

function problemHtml(problem) {
  if (!problem) return '';
  const title = problem.outcome === 'refused' ? refusalTitle(problem.status) : OUTCOME_TITLES[problem.outcome] || 'Failed';
  const hint = problem.outcome === 'refused' && problem.status === 401
    ? '<div class="hint">The key Lumivex holds for this model does not match the container\'s. Rotate the key ' +
      'in the access card to make them agree.</div>'
    : problem.outcome === 'refused' && problem.status === 400 && /context length/.test(problem.message || '')
      ? '<div class="hint">Shorten the conversation (Clear starts a new one) or lower Max tokens.</div>'
      : '';
  return `<div class="error-box" id="chatProblem" data-outcome="${esc(problem.outcome)}"` +
    `${problem.status ? ` data-status="${esc(problem.status)}"` : ''}><b>${esc(title)}.</b> ` +
    `${esc(problem.message || '')}${hint}</div>`;
}

function number(value, digits) {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(digits) : null;
}

function statsHtml(stats) {
  if (!stats) return '<div class="note chat-stats" id="chatStats"></div>';
  const parts = [];
  const ttft = number(stats.ttftMs, 0);
  if (ttft !== null) parts.push(`first token <b data-stat="ttft">${ttft} ms</b>`);
  const rate = number(stats.tokensPerSecond, 1);
  if (rate !== null) parts.push(`<b data-stat="rate">${rate}</b> tokens/s`);
  if (typeof stats.promptTokens === 'number') parts.push(`prompt <b data-stat="prompt">${stats.promptTokens}</b> tokens`);
  if (typeof stats.completionTokens === 'number') {
    parts.push(`answer <b data-stat="completion">${stats.completionTokens}</b> tokens`);
  }
  if (present(stats.finishReason)) parts.push(`finished: ${esc(stats.finishReason)}`);
  if (stats.stopped) parts.push('stopped');
  return `<div class="note chat-stats" id="chatStats">${parts.join(' · ')}</div>`;
}

// Whether the folder's model answers: its container is ready, or (`mlx`)
// the local MLX server serves it, whose start waited until it answered.
function folderReady(id, folder, mlx) {
  if (mlx) return !!folder.running;
  const st = present(folder.container) ? statusOf(id, folder.container) : null;
  return !!st && st.state === 'ready';
}

// The panel for the model folder `folder` ({name, container, running}) of
// the server `id`, served by a container or (`mlx`) by the local MLX
// server; '' unless its model answers.
export function playground(id, folder, mlx) {
  if (!folder || !folderReady(id, folder, mlx)) return '';
  const model = folder.name;
  const chat = chatOf(id, model);
  const running = activeStream !== null;
  queueMicrotask(drawLog);
  return `<div class="panel pad playground" id="playground"><h3>Try ${esc(model)}</h3>` +
    '<form id="chatForm" class="chat-form">' +
    '<label for="chatSystem">System prompt</label>' +
    '<textarea id="chatSystem" name="chatSystem" rows="2" placeholder="You are a helpful assistant."></textarea>' +
    '<div class="chat-log" id="chatLog" data-own-children aria-live="polite"></div>' +
    '<textarea id="chatInput" name="chatInput" rows="3" placeholder="Message (Enter sends, Shift+Enter: new line)"></textarea>' +
    '<div class="row chat-controls">' +
    '<label for="chatTemperature">Temperature</label>' +
    '<input id="chatTemperature" name="chatTemperature" type="number" min="0" max="2" step="0.1" value="0.7">' +
    '<label for="chatMaxTokens">Max tokens</label>' +
    '<input id="chatMaxTokens" name="chatMaxTokens" type="number" min="1" max="1000000" step="1" value="512">' +
    '<div class="spacer"></div>' +
    (running
      ? '<button class="btn danger" type="button" data-act="chat-stop" id="chatStop">Stop</button>'
      : '<button class="btn primary" type="button" data-act="chat-send" id="chatSend">Send</button>') +
    `<button class="btn" type="button" data-act="chat-curl">Copy as curl</button>` +
    `<button class="btn" type="button" data-act="chat-clear"${dis(running || !chat.messages.length)}>Clear</button>` +
    '</div></form>' + problemHtml(chat.problem) + statsHtml(chat.stats) + '</div>';
}

// What was drawn into the log: the conversation and how many of its
// messages, so that a render draws it again only when it changed.
const drawn = new WeakMap();

function messageElement(message) {
  const item = document.createElement('div');
  item.className = 'chat-message ' + message.role;
  item.dataset.role = message.role;
  if (message.reasoning) {
    const thought = document.createElement('div');
    thought.className = 'chat-reasoning';
    thought.textContent = message.reasoning;
    item.appendChild(thought);
  }
  const text = document.createElement('div');
  text.className = 'chat-text';
  text.textContent = message.content;
  item.appendChild(text);
  return item;
}

// Draws the selected folder's conversation into the log, when it shows.
function drawLog() {
  const log = $('#chatLog');
  const ready = readyModel();
  if (!log || !ready) return;
  const { chat } = ready;
  const seen = drawn.get(log);
  if (seen && seen.chat === chat && seen.count === chat.messages.length) return;
  log.replaceChildren(...chat.messages.map(messageElement));
  drawn.set(log, { chat, count: chat.messages.length });
  log.scrollTop = log.scrollHeight;
}

// The live answer's elements: its text and reasoning, made when first needed.
function liveParts(message) {
  const log = $('#chatLog');
  const last = log && log.lastElementChild;
  if (!last || last.dataset.role !== 'assistant' || activeStream === null || activeStream.message !== message) {
    return null;
  }
  let thought = last.querySelector('.chat-reasoning');
  if (!thought && message.reasoning) {
    thought = document.createElement('div');
    thought.className = 'chat-reasoning';
    last.insertBefore(thought, last.firstChild);
  }
  return { log, text: last.querySelector('.chat-text'), thought };
}

// Shows `whole` in `el`, whose text so far is `whole` less its end: the end
// is appended to the element's one text node, so that the text already
// shown is not laid out anew with each piece of a long answer.
function showText(el, whole) {
  const node = el.firstChild;
  const shown = node && node === el.lastChild && node.nodeType === Node.TEXT_NODE ? node.data : null;
  if (shown !== null && whole.length > shown.length && whole.startsWith(shown)) node.appendData(whole.slice(shown.length));
  else if (shown !== whole) el.textContent = whole;
}

// Whether the log is kept scrolled to its end until the next frame: decided
// once a frame (reading the log's size makes the page lay itself out), and
// the scroll done once, in that frame.
let followScheduled = false;

function followToEnd(log) {
  if (followScheduled) return;
  if (log.scrollTop + log.clientHeight < log.scrollHeight - 24) return;
  followScheduled = true;
  requestAnimationFrame(() => {
    followScheduled = false;
    log.scrollTop = log.scrollHeight;
  });
}

// A piece of the answer: added to the message and written into its element
// at once.
function onChat(event) {
  if (!activeStream || !event || event.streamId !== activeStream.streamId) return;
  const message = activeStream.message;
  if (typeof event.content === 'string' && message.content.length < MOST_SHOWN_CHARS) message.content += event.content;
  if (typeof event.reasoning === 'string' && message.reasoning.length < MOST_SHOWN_CHARS) {
    message.reasoning += event.reasoning;
  }
  const parts = liveParts(message);
  if (!parts) return;
  followToEnd(parts.log);
  if (parts.text) showText(parts.text, message.content);
  if (parts.thought) showText(parts.thought, message.reasoning);
}
onEvent('chat', onChat);

function fieldValue(id) {
  const el = $('#' + id);
  return el ? el.value : '';
}

// The request of the conversation so far, or the reason it cannot be sent.
function requestOf(chat) {
  const request = { messages: chat.messages.map((m) => ({ role: m.role, content: m.content })) };
  const system = fieldValue('chatSystem');
  if (system.trim()) request.system = system;
  const temperature = fieldValue('chatTemperature').trim();
  if (temperature !== '') {
    const t = Number(temperature);
    if (!Number.isFinite(t) || t < 0 || t > 2) return { error: 'Temperature must be a number from 0 to 2.' };
    request.temperature = t;
  }
  const most = fieldValue('chatMaxTokens').trim();
  if (most !== '') {
    const n = Number(most);
    if (!Number.isInteger(n) || n < 1 || n > 1000000) return { error: 'Max tokens must be a whole number from 1 to 1,000,000.' };
    request.maxTokens = n;
  }
  return { request };
}

async function send() {
  const ready = readyModel();
  if (!ready || activeStream) return;
  const { id, model, chat } = ready;
  const input = $('#chatInput');
  const text = input ? input.value : '';
  if (!text.trim()) return;
  chat.messages.push({ role: 'user', content: text, reasoning: '' });
  const asked = requestOf(chat);
  if (asked.error) {
    chat.messages.pop();
    chat.problem = { outcome: 'broken', message: asked.error };
    render();
    return;
  }
  input.value = '';
  const message = { role: 'assistant', content: '', reasoning: '' };
  chat.messages.push(message);
  chat.problem = null;
  chat.stats = null;
  const streamId = 'chat-' + Date.now().toString(36) + '-' + nextStream++;
  activeStream = { streamId, message };
  render();
  let answer = null;
  let failure = null;
  try {
    answer = await invoke('chat_send', { serverId: id, model, streamId, request: asked.request });
  } catch (error) {
    failure = errText(error);
  }
  activeStream = null;
  if (answer) {
    // The final text is the native side's, which saw every piece.
    if (typeof answer.text === 'string' && answer.text.length >= message.content.length) message.content = answer.text;
    if (typeof answer.reasoning === 'string' && answer.reasoning.length >= message.reasoning.length) {
      message.reasoning = answer.reasoning;
    }
    chat.stats = { ...answer, stopped: answer.outcome === 'stopped' };
    if (answer.outcome !== 'done' && answer.outcome !== 'stopped') {
      chat.problem = { outcome: answer.outcome, status: answer.status, message: answer.message };
    }
  } else {
    chat.problem = { outcome: 'broken', message: failure };
  }
  // A request that brought nothing leaves no empty answer behind; the
  // question stays in the box to send again.
  if (!message.content && !message.reasoning) {
    chat.messages.splice(chat.messages.indexOf(message), 1);
    if (chat.problem) {
      const asked2 = chat.messages.pop();
      const box = $('#chatInput');
      if (asked2 && box && !box.value) box.value = asked2.content;
    }
  }
  drawn.delete($('#chatLog') || {});
  render();
}

function stop() {
  if (!activeStream) return;
  invoke('chat_stop', { streamId: activeStream.streamId }).catch(() => {});
}

async function copyCurl() {
  const ready = readyModel();
  if (!ready) return;
  const { id, model, chat } = ready;
  const pending = fieldValue('chatInput');
  const messages = chat.messages.filter((m) => m !== (activeStream && activeStream.message));
  const draft = { messages: pending.trim() ? [...messages, { role: 'user', content: pending }] : messages };
  if (!draft.messages.length || draft.messages[draft.messages.length - 1].role !== 'user') {
    draft.messages = [...draft.messages, { role: 'user', content: 'Hello!' }];
  }
  const asked = requestOf(draft);
  if (asked.error) {
    toast(asked.error, true, id);
    return;
  }
  try {
    const answer = await invoke('copy_chat_curl', { serverId: id, model, request: asked.request });
    toast('The curl command is on the clipboard' + (answer.keyVariable ? '; it reads the key from $' + answer.keyVariable : ''),
      false, id);
  } catch (error) {
    toast(errText(error), true, id);
  }
}

function clear() {
  const ready = readyModel();
  if (!ready || activeStream) return;
  ready.chat.messages = [];
  ready.chat.stats = null;
  ready.chat.problem = null;
  render();
}

defineActions({
  'chat-send': send,
  'chat-stop': stop,
  'chat-curl': copyCurl,
  'chat-clear': clear,
});

// Enter sends, Shift+Enter makes a new line; Escape stops the answer.
document.addEventListener('keydown', (event) => {
  if (event.defaultPrevented || event.isComposing) return;
  if (event.key === 'Enter' && !event.shiftKey && event.target && event.target.id === 'chatInput') {
    event.preventDefault();
    send();
  } else if (event.key === 'Escape' && activeStream && $('#playground')) {
    event.preventDefault();
    stop();
  }
});
