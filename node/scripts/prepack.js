'use strict';
// Run by `npm pack`: copies into native/ the library's sources the addon is built from (the list
// in sources.js) with every header they include, and the project's LICENSE, so that the tarball
// builds on its own. `--clean` (after packing) removes the copies again.
const fs = require('node:fs');
const path = require('node:path');
const sources = require('./sources');

const pkg = path.resolve(__dirname, '..');
const repo = path.resolve(pkg, '..');
const native = path.join(pkg, 'native');

fs.rmSync(native, { recursive: true, force: true });
if (process.argv.includes('--clean')) {
  if (fs.existsSync(path.join(repo, 'LICENSE'))) fs.rmSync(path.join(pkg, 'LICENSE'), { force: true });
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
for (const s of sources) copy(s.file);
copy('stamp.h');

if (fs.existsSync(path.join(repo, 'LICENSE'))) {
  fs.copyFileSync(path.join(repo, 'LICENSE'), path.join(pkg, 'LICENSE'));
}
