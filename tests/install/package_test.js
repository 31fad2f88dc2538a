// The Debian package as a user gets it: CPack builds it from the build folder,
// it is unpacked into an empty root, its files and desktop entry are checked,
// the unpacked executable boots its page under Xvfb, and its dependencies are
// compared with the libraries it links and the files it used while running.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The harness starts whatever LUMIVEX_APP names, read when it is loaded, so
// the unpacked root's place is fixed before it is required.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivex-package-'));
const root = path.join(work, 'root');
const installedApp = path.join(root, 'usr/bin/lumivex');
process.env.LUMIVEX_APP = installedApp;
const { startApp } = require('../page/harness');

const BUILD_DIR = process.env.LUMIVEX_BUILD_DIR || path.resolve(__dirname, '../../build');
const APP_ID = 'org.lumivex.desktop';

// Programs the application runs; each is needed at run time from the package named.
const TOOLS = { 'openssh-client': '/usr/bin/ssh', curl: '/usr/bin/curl' };
// What the keychain needs at run time: the library QtKeychain loads when it
// first stores a key, the session bus and a Secret Service on it.
const KEYCHAIN = { 'libsecret-1-0': 'libsecret-1.so.0', dbus: '/usr/bin/dbus-daemon', 'gnome-keyring': '/usr/bin/gnome-keyring-daemon' };
// Libraries that Xlib and Qt's xcb plugin load when present and do without
// otherwise (cursor themes), so the package need not bring them.
const OPTIONAL = new Set(['libxcursor1']);

const run = (cmd, args, options = {}) =>
  execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });

let deb;
// Names of the packages that own a file the running application mapped or executed.
let usedPackages = null;

before(() => {
  const out = path.join(work, 'cpack');
  run('cpack', ['--config', path.join(BUILD_DIR, 'CPackConfig.cmake'), '-G', 'DEB', '-B', out],
    { timeout: 300000 });
  const debs = fs.readdirSync(out).filter((f) => /^lumivex_.*\.deb$/.test(f));
  assert.equal(debs.length, 1, 'cpack made ' + debs.join(', '));
  deb = path.join(out, debs[0]);
  run('dpkg-deb', ['-x', deb, root]);
});

after(() => fs.rmSync(work, { recursive: true, force: true }));

// Every regular file under `dir`, relative to it.
function filesUnder(dir) {
  return fs.readdirSync(dir, { recursive: true })
    .filter((f) => fs.lstatSync(path.join(dir, f)).isFile()).sort();
}

// The [width, height] of a PNG file.
function pngSize(file) {
  const head = fs.readFileSync(file).subarray(0, 24);
  assert.equal(head.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', file + ' is not a PNG');
  return [head.readUInt32BE(16), head.readUInt32BE(20)];
}

// The key=value lines of a desktop entry's main group.
function desktopEntry(file) {
  const entry = {};
  let inMain = false;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line.startsWith('[')) inMain = line === '[Desktop Entry]';
    else if (inMain && line.includes('=')) entry[line.slice(0, line.indexOf('='))] = line.slice(line.indexOf('=') + 1);
  }
  return entry;
}

// Checks the installed tree under `prefix`: exactly the executable, a valid
// desktop entry that starts it, and the icon it names in the icon theme.
function checkInstalledTree(prefix) {
  const files = filesUnder(prefix);
  const icon = files.find((f) => f.startsWith('share/icons/hicolor/'));
  assert.deepEqual(files, ['bin/lumivex', `share/applications/${APP_ID}.desktop`, icon].sort());
  fs.accessSync(path.join(prefix, 'bin/lumivex'), fs.constants.X_OK);

  const entryFile = path.join(prefix, 'share/applications', APP_ID + '.desktop');
  const validation = spawnSync('desktop-file-validate', [entryFile], { encoding: 'utf8' });
  assert.equal(validation.status, 0, validation.stdout + validation.stderr);
  assert.equal(validation.stdout + validation.stderr, '', 'hints or warnings from desktop-file-validate');
  const entry = desktopEntry(entryFile);
  assert.equal(entry.Type, 'Application');
  assert.equal(entry.Name, 'Lumivex');
  assert.equal(entry.Comment, 'Manage vLLM model servers on local or remote GPU machines');
  assert.equal(entry.Exec, 'lumivex');
  assert.match(entry.Categories, /^(Development|Utility);/);

  const [width, height] = pngSize(path.join(prefix, icon));
  assert.equal(icon, `share/icons/hicolor/${width}x${height}/apps/${entry.Icon}.png`);
}

test('the package holds the executable, its desktop entry and its icon under /usr', () => {
  assert.equal(run('dpkg-deb', ['-f', deb, 'Package']).trim(), 'lumivex');
  assert.equal(run('dpkg-deb', ['-f', deb, 'Architecture']).trim(), run('dpkg', ['--print-architecture']).trim());
  assert.deepEqual(fs.readdirSync(root), ['usr']);
  checkInstalledTree(path.join(root, 'usr'));
});

test('cmake --install puts the same files under another prefix', () => {
  const prefix = path.join(work, 'prefix');
  run('cmake', ['--install', BUILD_DIR, '--prefix', prefix]);
  checkInstalledTree(prefix);
});

// The processes of the tree that starts at `pid`.
function processTree(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(entry), ppid);
    } catch (_) { /* the process ended meanwhile */ }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

// The files a process runs and has mapped.
function filesOfProcess(pid) {
  const files = new Set();
  try {
    files.add(fs.readlinkSync(`/proc/${pid}/exe`));
    for (const line of fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
      const m = line.match(/^\S+ \S+ \S+ \S+ \S+\s+(\/.*)$/);
      if (m && !m[1].endsWith(' (deleted)')) files.add(m[1]);
    }
  } catch (_) { /* the process ended meanwhile */ }
  return files;
}

// The same path in the other half of a merged /usr (/lib and /usr/lib...), or null.
function otherUsrPath(file) {
  const m = file.match(/^\/usr(\/(?:lib|lib32|lib64|libx32|bin|sbin)\/.*)$/);
  if (m) return m[1];
  return /^\/(?:lib|lib32|lib64|libx32|bin|sbin)\//.test(file) ? '/usr' + file : null;
}

// Maps each file to the names of the packages that own it; files no package owns are left out.
function owners(files) {
  const found = new Map();
  const query = (list) => {
    if (list.length === 0) return;
    const result = spawnSync('dpkg-query', ['-S', ...list], { encoding: 'utf8', maxBuffer: 64 << 20 });
    for (const line of result.stdout.split('\n')) {
      const at = line.indexOf(': /');
      if (at < 0 || line.startsWith('diversion by')) continue;
      const file = line.slice(at + 2);
      const names = line.slice(0, at).split(', ').map((p) => p.replace(/:.*$/, ''));
      found.set(file, [...(found.get(file) || []), ...names]);
    }
  };
  query(files);
  const others = new Map();
  for (const f of files) {
    const other = !found.has(f) && otherUsrPath(f);
    if (other) others.set(other, f);
  }
  query([...others.keys()]);
  for (const [other, f] of others) if (found.has(other)) found.set(f, found.get(other));
  return new Map([...found].filter(([f]) => files.includes(f)));
}

test('the unpacked executable boots its page under Xvfb', async () => {
  const app = await startApp();
  try {
    assert.equal(fs.readlinkSync(`/proc/${app.child.pid}/exe`), fs.realpathSync(installedApp));
    const info = await app.invoke('platform_info', {});
    assert.equal(info.ok, true, info.error);
    assert.equal(info.value.os, 'linux');
    assert.equal(await app.evaluate(() => document.title), 'Lumivex');

    const files = new Set();
    for (const pid of processTree(app.child.pid)) for (const f of filesOfProcess(pid)) files.add(f);
    assert.ok([...files].some((f) => f.endsWith('/QtWebEngineProcess')), 'no web engine process ran');
    const system = [...files].filter((f) => !f.startsWith(root + '/') && !f.startsWith(app.home + '/'));
    usedPackages = new Set([...owners(system).values()].flat());
  } finally {
    await app.stop();
  }
});

// The installed packages: name -> {essential, required, depends: [[alternative names]]};
// virtual names map to the packages that provide them.
function installedPackages() {
  const text = run('dpkg-query', ['-W', '-f',
    '${db:Status-Abbrev}\t${Package}\t${Essential}\t${Priority}\t${Provides}\t${Pre-Depends}, ${Depends}\n'],
  { maxBuffer: 64 << 20 });
  const packages = new Map();
  const providers = new Map();
  const names = (list) => list.split('|').map((a) => a.trim().replace(/[\s(:].*$/, '')).filter(Boolean);
  for (const line of text.split('\n')) {
    const [status, name, essential, priority, provides, depends] = line.split('\t');
    if (!status || !status.startsWith('ii')) continue;
    packages.set(name, {
      essential: essential === 'yes',
      required: priority === 'required',
      depends: depends.split(',').map(names).filter((a) => a.length > 0),
    });
    for (const virtual of provides.split(',').map((p) => names(p)[0]).filter(Boolean)) {
      providers.set(virtual, [...(providers.get(virtual) || []), name]);
    }
  }
  return { packages, providers };
}

// Every package that installing `roots` brings along (any installed alternative counts),
// together with what every Debian system has (essential and required packages).
function dependencyClosure(roots) {
  const { packages, providers } = installedPackages();
  const resolve = (name) => [...(packages.has(name) ? [name] : []), ...(providers.get(name) || [])];
  const closure = new Set();
  const queue = [...roots.flatMap(resolve)];
  for (const [name, p] of packages) if (p.essential || p.required) queue.push(name);
  while (queue.length > 0) {
    const name = queue.pop();
    if (closure.has(name)) continue;
    closure.add(name);
    for (const alternatives of packages.get(name).depends) queue.push(...alternatives.flatMap(resolve));
  }
  return closure;
}

test('the package depends on what the executable links and runs, and on nothing else', () => {
  assert.ok(usedPackages, 'the application did not run');
  const depends = run('dpkg-deb', ['-f', deb, 'Depends']).trim().split(',')
    .map((d) => d.trim().replace(/[\s(:].*$/, ''));

  // The libraries the executable links directly, and the packages that hold them.
  const needed = run('objdump', ['-p', installedApp]).split('\n')
    .map((l) => l.match(/^\s*NEEDED\s+(\S+)$/)).filter(Boolean).map((m) => m[1]);
  assert.ok(needed.includes('libQt6WebEngineWidgets.so.6'), needed.join(' '));
  const resolved = new Map(run('ldd', [installedApp]).split('\n')
    .map((l) => l.match(/^\s*(\S+) => (\/\S+)/)).filter(Boolean).map((m) => [m[1], m[2]]));
  const libraryFiles = needed.map((soname) => {
    assert.ok(resolved.has(soname), soname + ' is not found');
    return resolved.get(soname);
  });
  const libraryOwners = owners(libraryFiles);
  const linkedPackages = new Set();
  for (const [i, soname] of needed.entries()) {
    const packages = libraryOwners.get(libraryFiles[i]);
    assert.ok(packages, soname + ' belongs to no package');
    assert.ok(packages.some((p) => depends.includes(p)), `${soname} (${packages}) is not a dependency`);
    packages.forEach((p) => linkedPackages.add(p));
  }

  // The programs the application runs come from the packages named for them.
  for (const [pkg, program] of Object.entries(TOOLS)) {
    assert.ok(depends.includes(pkg), pkg + ' is not a dependency');
    assert.deepEqual(owners([program]).get(program), [pkg]);
  }

  // Nothing the running application used is missing from what the package brings along.
  const closure = dependencyClosure(depends);
  const missing = [...usedPackages].filter((p) => !closure.has(p) && !OPTIONAL.has(p));
  assert.deepEqual(missing, [], 'used at run time but not brought along by the dependencies');

  // Every dependency is linked, run, or was used at run time; no build tools.
  for (const pkg of Object.keys(KEYCHAIN)) assert.ok(depends.includes(pkg), pkg + ' is not a dependency');
  const unneeded = depends.filter((d) => !linkedPackages.has(d) && !(d in TOOLS) && !(d in KEYCHAIN) &&
    !usedPackages.has(d));
  assert.deepEqual(unneeded, [], 'dependencies the application does not need');
});
