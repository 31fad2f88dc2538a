// Builds the page that the executable serves, from the sources in ui/:
//
//   node build_page.mjs UI_DIR OUT_DIR
//
// - OUT_DIR/js/: the modules bundled by esbuild as ES modules with code
//   splitting. The entry points are main.js, each view it loads later with
//   import() (found by esbuild) and page_modules.js; every source module lands
//   in exactly one output file, so each keeps one instance (one state, one
//   bridge) whoever imports it. Entry points keep their paths (js/main.js,
//   js/views/models.js); the code they share is in js/chunks/, at the same
//   depth as js/views/, so that an address a module keeps as written
//   (the chart library's '../../vendor/...') means the same from every file.
// - OUT_DIR/index.html: the start document, with its style sheets inlined as
//   <style> elements in their places, its own images as data: addresses, and a
//   modulepreload link for every file main.js imports statically, directly or
//   not (main.js first), so that the engine asks for all of them at once.
//   Files only the later views import are not preloaded: they would compete
//   with the first render.
// - OUT_DIR/page.qrc: the Qt resource list of these files, below /ui.
//
// Files from an earlier build are removed first, so the list names only what
// this build made.
import { build } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';

const [uiDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
if (!uiDir || !outDir) {
  process.stderr.write('usage: node build_page.mjs UI_DIR OUT_DIR\n');
  process.exit(2);
}

const jsOut = path.join(outDir, 'js');
fs.rmSync(jsOut, { recursive: true, force: true });

const result = await build({
  absWorkingDir: uiDir,
  entryPoints: ['js/main.js', 'js/page_modules.js'],
  outbase: 'js',
  outdir: jsOut,
  chunkNames: 'chunks/[name]-[hash]',
  bundle: true,
  splitting: true,
  format: 'esm',
  // The page's libraries are served on their own (ui/vendor) and load when
  // first needed.
  external: ['../../vendor/*'],
  metafile: true,
  logLevel: 'warning',
});

// Output paths as the page names them: "js/main.js".
const pagePath = (output) => path.relative(outDir, path.resolve(uiDir, output)).split(path.sep).join('/');
const outputs = new Map(Object.entries(result.metafile.outputs).map(([file, info]) => [pagePath(file), info]));

// main.js and every output it imports statically, main.js first.
const preloaded = ['js/main.js'];
for (let i = 0; i < preloaded.length; ++i) {
  for (const imported of outputs.get(preloaded[i]).imports) {
    if (imported.kind !== 'import-statement' || imported.external) continue;
    const file = pagePath(imported.path);
    if (!preloaded.includes(file)) preloaded.push(file);
  }
}
preloaded.splice(1, preloaded.length, ...preloaded.slice(1).sort());

// The start document: each style sheet link becomes the sheet's text, each
// image of the page's own a data: address, and the preload links go before
// </head>. A file it names that is missing fails the build.
const read = (file) => fs.readFileSync(path.join(uiDir, file));
let html = read('index.html').toString('utf8');
html = html.replace(/<link rel="stylesheet" href="(css\/[a-z0-9_]+\.css)">/g,
  (_, sheet) => '<style>\n' + read(sheet).toString('utf8') + '</style>');
html = html.replace(/src="([a-z0-9_]+\.png)"/g,
  (_, image) => 'src="data:image/png;base64,' + read(image).toString('base64') + '"');
const headEnd = html.indexOf('</head>');
if (headEnd < 0) throw new Error('index.html has no </head>');
const links = preloaded.map((file) => `<link rel="modulepreload" href="${file}">\n`).join('');
html = html.slice(0, headEnd) + links + html.slice(headEnd);
fs.writeFileSync(path.join(outDir, 'index.html'), html);

const files = ['index.html', ...[...outputs.keys()].sort()];
const qrc = '<!DOCTYPE RCC>\n<RCC version="1.0">\n<qresource prefix="/ui">\n' +
  files.map((file) => `  <file>${file}</file>\n`).join('') + '</qresource>\n</RCC>\n';
fs.writeFileSync(path.join(outDir, 'page.qrc'), qrc);
