// Measures Lumivex beside a floor for each figure and prints one table.
//
//   node bench/bench.js --build DIR [--quick] [--only WORD]
//
// Every figure is the median of repeated runs, shown with the median of its
// floor measured in the same run and the ratio of the two (the machines are
// noisy, so only ratios compare across runs). The table goes to standard
// output and to DIR/bench/last-table.md. Exits 1 only when a figure could not
// be measured; the table then says which and why.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { ROOT, BUILD, ONLY, RUNS, SERVERS, median, log, loadHarness } = require('./common');
const { measureStartup } = require('./startup');
const { measureRelayed } = require('./relayed');
const { measureDownload } = require('./download');
const { measureServing, measureLoading, SERVING_WATCH_MS } = require('./serving');
const { measureFirstToken, TOKENS, LONG_TOKENS, TOKENS_PER_SECOND } = require('./first_token');
const { measureOverhead, measureWatching, WATCH_MS, measureInFlight, IN_FLIGHT, measureGpuMonitor, measureParsing }
  = require('./app_figures');

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

function machine() {
  const cpus = os.cpus();
  const load = os.loadavg().map((l) => l.toFixed(1)).join(' ');
  return `${cpus.length} × ${cpus[0] ? cpus[0].model.trim() : 'unknown CPU'}, ` +
    `${(os.totalmem() / 2 ** 30).toFixed(1)} GiB RAM, Linux ${os.release()}, load average ${load} at start`;
}

// The value below which 95 % of `xs` lie (nearest rank).
const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.max(0, Math.ceil(s.length * 0.95) - 1)];
};

const fmt = (x, digits) => (x >= 100 ? x.toFixed(0) : x.toFixed(digits === undefined ? 1 : digits));

function row(measure, unit, value, floorValue, floorName, runs) {
  // A floor that measured nothing (an idle window's CPU within one clock
  // tick) gives no ratio to compare.
  const ratio = floorValue > 0 ? `${(value / floorValue).toFixed(2)} ×` : 'no ratio: the floor measured 0';
  return `| ${measure} | ${fmt(value)} ${unit} | ${fmt(floorValue)} ${unit} | ${floorName} | ${ratio} | ${runs} |`;
}


// Starts test hosts with tests/hosts/`upScript`, runs `measure` with their
// state folder and stops them with `downScript`, also when the run is
// interrupted.
async function withHosts(upScript, downScript, message, measure) {
  const stateDir = path.join(BUILD, 'bench-hosts');
  const script = (name) => path.join(ROOT, 'tests', 'hosts', name);
  log(message);
  const stop = () => execFileSync(script(downScript), [stateDir], { stdio: ['ignore', 'ignore', 'inherit'] });
  const onSignal = () => { try { stop(); } finally { process.exit(130); } };
  process.once('SIGINT', onSignal);
  process.once('SIGTERM', onSignal);
  try {
    execFileSync(script(upScript), [stateDir], { stdio: ['ignore', 'ignore', 'inherit'] });
    return await measure(stateDir);
  } finally {
    process.removeListener('SIGINT', onSignal);
    process.removeListener('SIGTERM', onSignal);
    stop();
  }
}
async function main() {
  const started = Date.now();
  const header = `Measured ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC on ${machine()}.`;
  const rows = [];
  const failures = [];
  const attempt = async (what, task) => {
    if (ONLY && !what.includes(ONLY)) return;
    log('measuring ' + what);
    try {
      await task();
    } catch (error) {
      failures.push(what);
      rows.push(`| ${what} | not measured: ${String(error.message || JSON.stringify(error)).split('\n')[0].replace(/\|/g, '/')} | | | | |`);
    }
  };

  let ctx = null;
  let memoryRow = null;
  await attempt('start-up and memory', async () => {
    ctx = loadHarness();
    const runs = await measureStartup(ctx);
    const n = runs.app.length;
    rows.push(row('start-up: process start to booted page', 'ms', median(runs.app.map((r) => r.bootMs)),
      median(runs.floor.map((r) => r.bootMs)), 'minimal WebEngine window, one bridge call, the same renderer', n));
    rows.push(row('start-up: the same', 'ms', median(runs.app.map((r) => r.bootMs)),
      median(runs.defaultFloor.map((r) => r.bootMs)), 'the same window on Qt Quick\'s default renderer (OpenGL)', n));
    const appPss = median(runs.app.map((r) => r.pssKb)) / 1024;
    const floorPss = median(runs.floor.map((r) => r.pssKb)) / 1024;
    const procs = `${median(runs.app.map((r) => r.processes))} vs ${median(runs.floor.map((r) => r.processes))} processes`;
    memoryRow = (row(`memory at rest: PSS of all processes (${procs})`, 'MiB', appPss, floorPss,
      'minimal WebEngine window', n));
  });
  await attempt('command overhead', async () => {
    ctx = ctx || loadHarness();
    const r = await measureOverhead(ctx);
    rows.push(row('`test_connection` on the local server through `invoke`', 'ms', median(r.app), median(r.floor),
      '`/bin/sh -c "printf CONNECTION_OK"` started directly', `${r.app.length} / ${r.floor.length}`));
  });
  await attempt('a quick command among 1,000 in flight', async () => {
    ctx = ctx || loadHarness();
    const f = await measureInFlight(ctx);
    rows.push(row(`\`platform_info\` while ${IN_FLIGHT} \`test_connection\` calls are in flight`, 'ms', median(f.during),
      median(f.rest), '`platform_info` at rest', `${f.during.length} / ${f.rest.length}`));
    rows.push(row(`\`platform_info\` sent right behind a burst of ${IN_FLIGHT} \`test_connection\` calls`, 'ms',
      median(f.behindTasks), median(f.behindRefused), `the same, behind ${IN_FLIGHT} calls refused at once`,
      f.behindTasks.length));
  });
  await attempt('SSH operations and the test hosts', async () => {
    ctx = ctx || loadHarness();
    await withHosts('up.sh', 'down.sh', 'starting the test hosts', async (stateDir) => {
      log('measuring SSH operations at a 50 ms round trip');
      const r = await measureRelayed(ctx, stateDir);
      const n = r.connection.length;
      const raw = 'the same scripts through raw `ssh`, a new connection each';
      const warm = '`ssh … true` over a warm control master';
      rows.push(row('`test_connection` at a 50 ms round trip (goal ≤ 1.3 ×)', 'ms', median(r.connection),
        median(r.warm), warm, `${n} / ${r.warm.length}`));
      rows.push(row('`test_connection` at a 50 ms round trip', 'ms', median(r.connection), median(r.connectionRaw),
        raw, n));
      rows.push(row(`"Check All" on one server at a 50 ms round trip (4 calls, ${r.runs.checks.join(' + ')} runs)`, 'ms',
        median(r.checkAll), median(r.checkAllRaw), raw + ', the four at once', n));
      rows.push(row(`opening the Models view (\`discover_models\`, ${r.runs.discover} run${r.runs.discover === 1 ? '' : 's'}) at a 50 ms round trip (goal ≤ 1.5 ×)`,
        'ms', median(r.discover), median(r.warm), warm, n));
      rows.push(row('opening the Models view the first time (its containers not yet known) at a 50 ms round trip',
        'ms', median(r.discoverCold), median(r.warm), warm, r.discoverCold.length));
      rows.push(row('opening the Models view at a 50 ms round trip', 'ms', median(r.discover), median(r.discoverRaw),
        raw, n));
      rows.push(row(`start, stop and removal of a container (${r.runs.cycle} runs) at a 50 ms round trip (goal ≤ 0.5 ×)`,
        'ms', median(r.cycle), median(r.cycleWithout), 'the same cycle in Lumivex with "Reuse SSH connections" off', n));
      rows.push(row('start, stop and removal of a container at a 50 ms round trip', 'ms', median(r.cycle),
        median(r.cycleRaw), raw, n));
      rows.push(row(`"Check All" on ${SERVERS} servers at once (${SERVERS * 4} calls, ${SERVERS} relays; goal ≤ 1 ×)`, 'ms',
        median(r.all8), median(r.all8Raw), `${SERVERS * 4} raw \`ssh\` runs of the same scripts at once`, n));
      log('measuring the watch of one loading model');
      const w = await measureWatching(ctx, stateDir);
      const perMinute = (w.watching.asked * 60000) / WATCH_MS;
      rows.push(row(`watching one loading model on the Models view (${perMinute.toFixed(1)} state readings a minute)`,
        'ms CPU a minute', (w.watching.cpuMs * 60000) / WATCH_MS, (w.idle.cpuMs * 60000) / WATCH_MS,
        'the same window with nothing loading', 1));
    });
  });
  await attempt('serving figures', async () => {
    ctx = ctx || loadHarness();
    await withHosts('up.sh', 'down.sh', 'starting the test hosts', async (stateDir) => {
      log('measuring a served model\'s figures');
      const v = await measureServing(ctx, stateDir);
      rows.push(row('one `model_metrics` poll over SSH through `invoke` (goal ≤ 1.2 ×)', 'ms', median(v.poll),
        median(v.curl), '`curl` of the same `/metrics` page over a warm control master', `${v.poll.length} / ${v.curl.length}`));
      rows.push(row(`watching one model with its figures: its card open on the Models view, the CPU of the application, ` +
        `its SSH masters and the server's side (${median(v.readings)} chart points in ${SERVING_WATCH_MS / 1000} s; goal ≤ 1.5 ×)`,
        'ms CPU a minute',
        (median(v.watchCpuMs) * 60000) / SERVING_WATCH_MS, (median(v.idleCpuMs) * 60000) / SERVING_WATCH_MS,
        'the same window with a card without figures open', v.watchCpuMs.length));
      log('measuring the Dashboard while one model loads');
      const l = await measureLoading(ctx, stateDir);
      rows.push(row(`watching one loading model on the Dashboard after its model check, the CPU of the application, ` +
        `its SSH masters and the server's side (${median(l.asked)} state questions in ${SERVING_WATCH_MS / 1000} s; goal ≤ 1.5 ×)`,
        'ms CPU a minute',
        (median(l.loadingCpuMs) * 60000) / SERVING_WATCH_MS, (median(l.idleCpuMs) * 60000) / SERVING_WATCH_MS,
        'the same Dashboard with nothing loading', l.loadingCpuMs.length));
    });
  });
  await attempt('the GPU monitor', async () => {
    ctx = ctx || loadHarness();
    await withHosts('ssh_up.sh', 'ssh_down.sh', 'starting the SSH test host', async (stateDir) => {
      const g = await measureGpuMonitor(ctx, stateDir);
      rows.push(row('GPU monitor: one `gpu_metrics` poll over SSH through `invoke`', 'ms', median(g.poll), median(g.ssh),
        '`ssh … true` on the same host', `${g.poll.length} / ${g.ssh.length}`));
      const cpuPerMinute = (cpu) => (cpu * 60000) / RUNS.monitorSeconds;
      rows.push(row(`GPU monitor: CPU of all processes per minute with the GPU view open, every reading new ` +
        `(${median(g.pollsDone)} readings in ${RUNS.monitorSeconds} s, from the view's second reading on; opening it ` +
        `until then took ${Math.round(median(g.openCpu) * 1000)} ms; goal ≤ 500 ms)`, 'ms CPU a minute',
        cpuPerMinute(median(g.monitorCpu)), cpuPerMinute(median(g.restCpu)), 'the same application at rest on the Dashboard',
        g.monitorCpu.length));
      const less = (all, pool) => all.map((v, i) => v - pool[i]);
      rows.push(row('the same spans without the main process\'s Chromium thread pool and network service threads ' +
        `(there: ${Math.round(cpuPerMinute(median(g.monitorPool)))} ms a minute with the view open, ` +
        `${Math.round(cpuPerMinute(median(g.restPool)))} at rest; Chromium lists the network interfaces again ` +
        'whenever one comes or goes)', 'ms CPU a minute', cpuPerMinute(median(less(g.monitorCpu, g.monitorPool))),
        cpuPerMinute(median(less(g.restCpu, g.restPool))), 'the same application at rest on the Dashboard, the same way',
        g.monitorCpu.length));
    });
  });
  await attempt('first token of a streamed answer', async () => {
    ctx = ctx || loadHarness();
    fs.mkdirSync(path.join(BUILD, 'bench-hosts'), { recursive: true });
    await withHosts('docker_up.sh', 'docker_down.sh', 'starting the Docker test host', async (stateDir) => {
      const t = await measureFirstToken(ctx, stateDir);
      const floorName = 'the bridge\'s round trip: `platform_info` from the page and its answer';
      const answers = `${t.first.length} answers of ${TOKENS} tokens at ${TOKENS_PER_SECOND} a second`;
      rows.push(row(`a streamed answer's first token, from its arrival at the native side to its text in the page ` +
        `(${answers}; p95 ${fmt(p95(t.first), 2)} ms; goal ≤ 50 ms)`, 'ms', median(t.first), median(t.floor),
        floorName, `${t.first.length} / ${t.floor.length}`));
      rows.push(row(`its later tokens, the same way (p95 ${fmt(p95(t.later), 2)} ms)`, 'ms', median(t.later),
        median(t.floor), floorName, `${t.later.length} / ${t.floor.length}`));
      rows.push(row(`the last quarter of a ${LONG_TOKENS}-token answer's tokens, the same way (p95 ${fmt(p95(t.longEnd), 2)} ms)`,
        'ms', median(t.longEnd), median(t.floor), floorName, `${t.longEnd.length} / ${t.floor.length}`));
    });
  });
  await attempt('model download', async () => {
    ctx = ctx || loadHarness();
    await withHosts('ssh_up.sh', 'ssh_down.sh', 'starting the SSH test host', async (stateDir) => {
      const d = await measureDownload(ctx, stateDir);
      // A throughput: the higher the better, so the ratio is Lumivex over curl.
      for (const m of d.shapes) {
        const mbps = (ms) => m.bytes / 1e6 / (ms / 1000);
        const files = m.sizes.length > 1 ? `${m.sizes.length} × ${m.sizes[0]} MiB + config.json` : `one ${m.sizes[0]} MiB file + config.json`;
        const route = m.route === 'relayed' ? 'through the 50 ms relay' : "over the SSH host's own port";
        rows.push(row(`downloading a model (${files}) from the stand-in Hub on the SSH host, ${route}, MB/s (goal ≥ 0.95 ×)`,
          'MB/s', mbps(median(m.app)), mbps(median(m.floor)),
          'plain `curl` of the same files on the same host, over one `ssh` on the same route', m.app.length));
        if (m.appCpu.every(Number.isFinite)) {
          rows.push(row(`the same download's processor time on the server (the job with its curls and hashers), s per GiB`, 's/GiB',
            median(m.appCpu) / (m.bytes / 2 ** 30), median(m.floorCpu) / (m.bytes / 2 ** 30),
            'the plain `curl`s\' processor time', m.appCpu.length));
        }
      }
      rows.push(row(`\`list_downloads\` with ${d.endedJobs} ended jobs on the server at a 50 ms round trip`, 'ms',
        median(d.list), median(d.listFloor), '`ssh … true` over a warm control master', d.list.length));
    });
  });
  await attempt('parsing', async () => {
    const p = measureParsing();
    rows.push(row('`parse_inventory`, 1,000 containers', 'µs', p.inventory, p.inventoryFloor,
      'splitting the same text into lines', RUNS.parse));
    rows.push(row('`parse_nvidia_report`, 8 GPUs', 'µs', p.nvidia, p.nvidiaFloor,
      'splitting the same text into lines', RUNS.parse));
  });

  if (memoryRow) rows.push(memoryRow);
  const table = [
    header,
    '',
    '| measure | Lumivex (median) | floor (median) | floor | ratio | runs |',
    '|---|---|---|---|---|---|',
    ...rows,
    '',
    `Whole benchmark: ${((Date.now() - started) / 1000).toFixed(0)} s.`,
  ].join('\n');
  console.log(table);
  fs.mkdirSync(path.join(BUILD, 'bench'), { recursive: true });
  fs.writeFileSync(path.join(BUILD, 'bench', 'last-table.md'), table + '\n');
  process.exitCode = failures.length ? 1 : 0;
}

main().catch((error) => {
  console.error('bench: ' + (error.stack || error));
  process.exitCode = 1;
});
