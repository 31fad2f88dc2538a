// Model downloads from the Hugging Face Hub: the "Download model" dialog
// (repository, revision, folder name, server; a preview of the files, the
// room and the gate before anything is written), the downloads of each server
// with their progress bars (in the Models view and in the notifications),
// cancel, and the Hub token. The downloads run on the servers, whether this
// window is open or not; the page reads a server's downloads when its Models
// view opens (so downloads started before are shown again), and every 2 s
// while one of them runs.

import { runAction } from '../actions.js';
import { invoke } from '../bridge.js';
import { modal, confirmBox, toast } from '../dialogs.js';
import { bytesText, downloadLine, downloadShare } from '../download_format.js';
import { defineActions, render } from '../render.js';
import { state, sid } from '../state.js';
import { esc, errText, emptyRow, present } from '../util.js';

const POLL_MS = 2000;
// id -> {list, error} of the last reading of each server's downloads.
const jobs = {};
// "serverId/jobId" -> the state last seen, to tell when a download ends.
const lastState = new Map();
const reading = new Set();
let timer = null;

function servers() {
  return (state.settings && Array.isArray(state.settings.servers)) ? state.settings.servers : [];
}

function serverName(id) {
  const s = servers().find((x) => x.id === id);
  return s ? s.name : '';
}

// One download with its bar; `cancel` adds the Cancel button.
function jobHtml(serverId, job, cancel) {
  const share = downloadShare(job);
  const fill = share === null ? '' : `<div class="fill" style="width:${share.toFixed(1)}%"></div>`;
  const bar = `<div class="bar${share === null ? ' unknown' : ''}" role="progressbar" aria-label="${esc(job.name)}" ` +
    `aria-valuemin="0" aria-valuemax="100"${share === null ? '' : ` aria-valuenow="${Math.round(share)}"`}>${fill}</div>`;
  const dot = job.state === 'running' ? ' on' : job.state === 'failed' ? ' err' : '';
  const button = cancel && job.state === 'running'
    ? `<button class="btn" data-download-cancel="${esc(serverId + '/' + job.id)}">Cancel</button>` : '';
  const error = present(job.error)
    ? `<div class="${job.state === 'running' ? 'note' : 'error-box'}">${esc(job.error)}</div>` : '';
  return `<div class="item download" data-download-id="${esc(job.id)}"><span class="dot${dot}"></span><div class="grow">` +
    `<div class="name">${esc(job.name)} <span class="meta">${esc(job.repo)}` +
    `${present(job.revision) && job.revision !== 'main' ? ' @ ' + esc(job.revision) : ''}</span></div>` +
    `${bar}<div class="bar-text">${esc(downloadLine(job))}</div>${error}</div>${button}</div>`;
}

// The downloads of the server `id` for the Models view.
export function downloadsPanel(id) {
  const entry = jobs[id];
  if (!entry) return '';
  let html = '<h2>Downloads</h2><div class="panel" aria-label="Downloads">';
  if (entry.error) html += `<div class="error-box">${esc(entry.error)}</div>`;
  const list = entry.list || [];
  if (!list.length && !entry.error) return '';
  for (const job of list) html += jobHtml(id, job, true);
  return html + '</div>';
}

// The downloads still running on every server, for the notifications.
export function runningDownloadsHtml() {
  let html = '';
  for (const [id, entry] of Object.entries(jobs)) {
    for (const job of (entry.list || []).filter((j) => j.state === 'running')) {
      html += jobHtml(id, { ...job, name: `${job.name} · ${serverName(id)}` }, false);
    }
  }
  return html ? `<h2>Downloads</h2><div class="panel" aria-label="Running downloads">${html}</div>` : '';
}

function anyRunning() {
  return Object.values(jobs).some((e) => (e.list || []).some((j) => j.state === 'running'));
}

// Reads the downloads of the server `id`; tells when one ends.
export async function readDownloads(id) {
  if (!id || reading.has(id)) return;
  reading.add(id);
  try {
    const list = await invoke('list_downloads', { serverId: id });
    jobs[id] = { list: Array.isArray(list) ? list : [], error: null };
    for (const job of jobs[id].list) {
      const key = id + '/' + job.id;
      const before = lastState.get(key);
      lastState.set(key, job.state);
      if (before !== 'running' || job.state === 'running') continue;
      if (job.state === 'done') {
        toast(`Download of ${job.name} finished: it is in the model folders now.`, false, id);
        if (state.view === 'models' && sid() === id) document.querySelector('[data-act="refresh-models"]')?.click();
      } else if (job.state === 'failed') {
        toast(`Download of ${job.name} failed: ${job.error || 'no reason given'}`, true, id);
      }
    }
  } catch (error) {
    jobs[id] = { list: (jobs[id] && jobs[id].list) || [], error: errText(error) };
  } finally {
    reading.delete(id);
  }
  render();
  schedulePolling();
}

// Polls the servers with a running download, every POLL_MS, until none runs.
function schedulePolling() {
  if (!anyRunning() || timer) return;
  timer = setInterval(() => {
    const ids = Object.keys(jobs).filter((id) => (jobs[id].list || []).some((j) => j.state === 'running'));
    if (!ids.length) {
      clearInterval(timer);
      timer = null;
      return;
    }
    for (const id of ids) readDownloads(id);
  }, POLL_MS);
}

// Called when the Models view opens for the server `id`.
export function enterDownloads(id) {
  readDownloads(id);
}

function field(id, label, value, hint, type = 'text') {
  return `<label for="${id}">${esc(label)}</label><div><input id="${id}" name="${id}" type="${type}" ` +
    `value="${esc(value)}" autocomplete="off" spellcheck="false">${hint ? `<div class="hint">${esc(hint)}</div>` : ''}</div>`;
}

function previewHtml(p, name) {
  const files = Array.isArray(p.files) ? p.files : [];
  const fits = typeof p.freeBytes !== 'number' || p.freeBytes >= p.totalBytes;
  let html = `<div class="panel pad preview"><div><b>${esc(p.repo)}</b> at ${esc(String(p.sha).slice(0, 12))} → folder ` +
    `<b>${esc(name)}</b></div>` +
    `<div>${files.length} file${files.length === 1 ? '' : 's'}, ${esc(bytesText(p.totalBytes))} in all; ` +
    `${typeof p.freeBytes === 'number' ? esc(bytesText(p.freeBytes)) + ' free in the model directory' : 'free room unknown'}</div>`;
  if (!fits) {
    html += `<div class="error-box">Not enough space: the download needs ${esc(bytesText(p.totalBytes))}, ` +
      `the model directory has ${esc(bytesText(p.freeBytes))} free.</div>`;
  }
  if (p.gated) html += '<div class="note">This repository is gated: the download needs a token of an account that accepted its terms.</div>';
  if (p.fit && typeof p.fit === 'object') {
    html += `<div class="note">Fit: ${esc(p.fit.summary || p.fit.verdict || JSON.stringify(p.fit))}</div>`;
  }
  html += '<ul class="files">';
  for (const f of files.slice(0, 12)) html += `<li>${esc(f.path)} <span class="meta">${esc(bytesText(f.size))}</span></li>`;
  if (files.length > 12) html += `<li class="meta">and ${files.length - 12} more</li>`;
  return html + '</ul></div>';
}

// The token part of the dialog, after asking where the token lives.
async function tokenHtml() {
  let status = { stored: false, keychainAvailable: false };
  try {
    status = await invoke('hub_token_status', {});
  } catch (_) {
    // shown as no keychain below
  }
  if (status.keychainAvailable) {
    return field('dl-token', 'Hugging Face token',
      '', status.stored ? 'A token is stored in the keychain; type a new one to replace it.'
        : 'For gated and private repositories; kept in the keychain.', 'password');
  }
  return field('dl-token', 'Hugging Face token', '',
    'This computer has no keychain: the token is asked for each download and kept only until it starts.', 'password');
}

// The "Download model" dialog: preview first, then start.
async function openDownloadDialog() {
  const current = sid();
  const options = servers().map((s) =>
    `<option value="${esc(s.id)}"${s.id === current ? ' selected' : ''}>${esc(s.name)}</option>`).join('');
  const body = document.createElement('div');
  body.innerHTML = '<form id="downloadForm" class="grid">' +
    field('dl-repo', 'Repository', '', 'A Hugging Face model, as owner/name.') +
    field('dl-revision', 'Revision', '', 'Branch, tag or commit; empty for main.') +
    field('dl-name', 'Folder name', '', 'Empty for the repository\'s name.') +
    `<label for="dl-server">Server</label><div><select id="dl-server" name="dl-server">${options}</select></div>` +
    (await tokenHtml()) + '</form><div id="downloadPreview"></div>';
  let previewed = null;

  const values = () => {
    const f = body.querySelector('#downloadForm').elements;
    return {
      serverId: f['dl-server'].value,
      repo: f['dl-repo'].value.trim(),
      revision: f['dl-revision'].value.trim() || null,
      name: f['dl-name'].value.trim() || null,
      token: f['dl-token'].value.trim(),
    };
  };
  const sameAs = (a, b) => a && b && ['serverId', 'repo', 'revision', 'name'].every((k) => a[k] === b[k]);
  const giveToken = async (v) => {
    if (v.token) await invoke('set_hub_token', { token: v.token });
  };
  const preview = async () => {
    const v = values();
    const out = body.querySelector('#downloadPreview');
    out.innerHTML = '<div class="note">Asking the Hub…</div>';
    try {
      await giveToken(v);
      const p = await invoke('hub_preview', { serverId: v.serverId, repo: v.repo, revision: v.revision });
      const name = v.name || v.repo.split('/').pop();
      out.innerHTML = previewHtml(p, name);
      previewed = { ...v, fits: typeof p.freeBytes !== 'number' || p.freeBytes >= p.totalBytes };
    } catch (error) {
      out.innerHTML = `<div class="error-box">${esc(errText(error))}</div>`;
      previewed = null;
    }
    return false;
  };
  const start = async () => {
    const v = values();
    if (!sameAs(previewed, v)) return preview();
    if (!previewed.fits) return false;
    try {
      await giveToken(v);
      const answer = await invoke('start_download', { serverId: v.serverId, repo: v.repo, revision: v.revision, name: v.name });
      toast(`Download of ${v.name || v.repo.split('/').pop()} started on ${serverName(v.serverId)}.`, false, v.serverId);
      lastState.set(v.serverId + '/' + answer.id, 'running');
      readDownloads(v.serverId);
      return true;
    } catch (error) {
      body.querySelector('#downloadPreview').innerHTML = `<div class="error-box">${esc(errText(error))}</div>`;
      return false;
    }
  };
  await modal('Download model', body, [
    { label: 'Close', value: false, cancel: true },
    { label: 'Preview', onClick: preview },
    { label: 'Download', cls: 'primary', submit: true, onClick: start },
  ]);
}

// Cancels the download "serverId/jobId" after the user confirms.
async function cancelDownload(target) {
  const [serverId, id] = String(target || '').split('/');
  if (!serverId || !id) return;
  const job = ((jobs[serverId] && jobs[serverId].list) || []).find((j) => j.id === id);
  const ok = await confirmBox(`Cancel the download of ${job ? job.name : 'this model'}?`,
    'The download stops and its partial files are removed.', 'Cancel Download', true);
  if (!ok) return;
  await runAction({ command: 'cancel_download', args: { serverId, id }, report: true });
  await readDownloads(serverId);
}

defineActions({
  'download-model': openDownloadDialog,
  'data-download-cancel': cancelDownload,
});
