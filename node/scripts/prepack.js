'use strict';
// Run by `npm pack` (and `npm publish`): makes what the tarball holds besides the package's own
// files, none of which is committed:
//   native/       the library's sources for an install-time compile, with every header they
//                 include, and sources.json: CMake's list of them and of each kernel's flags for
//                 every processor below (so that compile needs no CMake)
//   prebuilds/    the addon for linux-x64 and linux-arm64 (glibc), see build.js --prebuild
//   browser/      the browser module (web/build): stamp.js, its worker, stamp.wasm, also the
//                 WebAssembly backend's module under Node
//   wasm/stamp-server.wasm  the WebAssembly backend's server side (web/build), which only Node
//                 loads
//   LICENSE       the project's
// `--clean` (after packing) removes them again. STAMP_PREBUILDS="x64" (a space-separated list)
// builds fewer prebuilds, for a quicker local pack.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { cmakeList, processors, repo } = require('./cmake-list');

const pkg = path.resolve(__dirname, '..');
const native = path.join(pkg, 'native');
const browser = path.join(pkg, 'browser');
const prebuilds = path.join(pkg, 'prebuilds');
// The server side's module, which web/build puts in web/dist too.
const SERVER_WASM = 'stamp-server.wasm';
const serverWasm = path.join(pkg, 'wasm', SERVER_WASM);
// Every other file web/build puts there: the module, its worker, stamp.wasm, their declarations.
const browserFiles = () =>
  fs
    .readdirSync(path.join(repo, 'web', 'dist'))
    .filter((f) => /\.(js|wasm|d\.ts)$/.test(f) && f !== SERVER_WASM);

for (const dir of [native, browser, prebuilds]) fs.rmSync(dir, { recursive: true, force: true });
fs.rmSync(serverWasm, { force: true });
if (process.argv.includes('--clean')) {
  fs.rmSync(path.join(pkg, 'LICENSE'), { force: true });
  process.exit(0);
}

// Follows `#include "..."` lines; the library names its headers from the repository's root, so
// each is looked for there, then beside the including file.
const copied = new Set();
function copy(file) {
  if (copied.has(file)) return;
  copied.add(file);
  const text = fs.readFileSync(path.join(repo, file), 'utf8');
  fs.mkdirSync(path.dirname(path.join(native, file)), { recursive: true });
  fs.writeFileSync(path.join(native, file), text);
  for (const [, name] of text.matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
    const fromRoot = path.normalize(name);
    const beside = path.normalize(path.join(path.dirname(file), name));
    if (fs.existsSync(path.join(repo, fromRoot))) copy(fromRoot);
    else if (fs.existsSync(path.join(repo, beside))) copy(beside);
    else throw new Error(`${file}: included "${name}" not found`);
  }
}

const cmakeBuild = path.join(pkg, 'build');
const lists = {};
for (const arch of Object.keys(processors)) {
  lists[arch] = cmakeList(arch, cmakeBuild);
  for (const s of lists[arch].sources) copy(s.file);
}
copy('stamp.h');
fs.writeFileSync(path.join(native, 'sources.json'), `${JSON.stringify(lists, null, 2)}\n`);
fs.copyFileSync(path.join(repo, 'LICENSE'), path.join(pkg, 'LICENSE'));

// Their progress goes to stderr: npm pack's standard output names the tarball.
const run = (file, args) => execFileSync(file, args, { stdio: ['ignore', 2, 2] });

run(path.join(repo, 'web', 'build'), []);
fs.mkdirSync(browser);
// An ES module, whatever the package around it is.
fs.writeFileSync(path.join(browser, 'package.json'), `${JSON.stringify({ type: 'module' })}\n`);
for (const f of browserFiles())
  fs.copyFileSync(path.join(repo, 'web', 'dist', f), path.join(browser, f));
fs.copyFileSync(path.join(repo, 'web', 'dist', SERVER_WASM), serverWasm);

const wanted = (process.env.STAMP_PREBUILDS || Object.keys(processors).join(' '))
  .split(/\s+/)
  .filter(Boolean);
for (const arch of wanted)
  run(process.execPath, [path.join(__dirname, 'build.js'), '--prebuild', arch]);
