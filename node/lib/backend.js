'use strict';
// Which engine serves index.js, decided once, when the package is first loaded (never at
// install, whose scripts may not have run): the prebuilt addon for this platform if it loads,
// else the addon compiled at install, else the WebAssembly backend (wasm/backend.js), which
// gives the same functions in the same shape. STAMP_POW_BACKEND=native or =wasm in the
// environment forces one; forcing the native one where none loads is an error that says why.
const path = require('node:path');

const pkg = path.resolve(__dirname, '..');
const candidates = [
  path.join(pkg, 'prebuilds', `${process.platform}-${process.arch}`, 'stamp.node'),
  path.join(pkg, 'build', 'stamp.node'),
];

function loadNative() {
  const failures = [];
  for (const file of candidates) {
    try {
      return { addon: require(file) };
    } catch (err) {
      failures.push(
        `${path.relative(pkg, file)}: ${err.code === 'MODULE_NOT_FOUND' ? 'not there' : err.message}`,
      );
    }
  }
  return { failures };
}

function choose() {
  const forced = process.env.STAMP_POW_BACKEND;
  if (forced !== undefined && forced !== '' && forced !== 'native' && forced !== 'wasm') {
    throw new Error(`stamp-pow: STAMP_POW_BACKEND is '${forced}'; it may be 'native' or 'wasm'`);
  }
  if (forced !== 'wasm') {
    const { addon, failures } = loadNative();
    if (addon) return { native: addon, backend: 'native' };
    if (forced === 'native') {
      throw new Error(
        `stamp-pow: STAMP_POW_BACKEND=native, but no native addon loads here (${failures.join('; ')})`,
      );
    }
  }
  return { native: require('../wasm/backend'), backend: 'wasm' };
}

module.exports = choose();
