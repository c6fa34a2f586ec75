'use strict';
// Writes a CommonJS file of the package's that the browser module shares (lib/args.js) as an ES
// module, on standard output: its `module.exports = { a, b };` becomes `export { a, b };`. The
// file holds nothing else of CommonJS's; anything that would not carry over is an error here
// rather than in a page.
//   node node/scripts/to-esm.js node/lib/args.js > web/dist/args.js
const fs = require('node:fs');

const file = process.argv[2];
const text = fs.readFileSync(file, 'utf8');
const exported = /^module\.exports = (\{[^}]*\});\n$/m;
if (/\brequire\(|\bexports\.|__dirname|__filename/.test(text.replace(exported, ''))) {
  throw new Error(`${file}: uses CommonJS beyond its one module.exports`);
}
if (!exported.test(text)) throw new Error(`${file}: no "module.exports = { ... };" line block`);
process.stdout.write(
  `// Written by web/build from ${file.replace(/^.*?(node\/)/, '$1')}: edit that file.\n` +
    text.replace(/^'use strict';\n/, '').replace(exported, 'export $1;\n'),
);
