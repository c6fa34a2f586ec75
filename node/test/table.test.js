'use strict';
// The library's table of codes, messages and limits is the one both backends answer from: the
// addon reads it from the library, the WebAssembly backend from its module, and what the package
// states (its constants, its declarations, its rejections) is held to it here.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const stamp = require('stamp-pow');

const dir = path.dirname(require.resolve('stamp-pow'));
const { native } = require(path.join(dir, 'lib', 'backend.js'));
const wasm = require(path.join(dir, 'wasm', 'backend.js'));
const table = native.table();
const message = Object.fromEntries(table.codes.map((c) => [c.name, c.message]));

describe("the library's table", () => {
  it('is the same from the addon and from the WebAssembly module', () => {
    assert.deepEqual(wasm.table(), table);
    assert.deepEqual(wasm.errorNames(), native.errorNames());
    assert.deepEqual(
      table.codes.map((c) => c.value),
      table.codes.map((_, i) => i + 1),
    );
  });

  it(
    "the addon's library has the package's version",
    { skip: !native.version && 'no addon' },
    () => {
      const { version } = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
      assert.equal(native.version, version);
    },
  );

  it('gives the package its codes and constants', () => {
    for (const c of table.codes) assert.equal(stamp.codes[c.name], c.name);
    for (const s of table.system) assert.equal(stamp.codes[s.errc], s.code);
    assert.equal(stamp.MAX_DIFFICULTY, table.limits.maxDifficulty);
    // Declared with the arguments shared by Node and the browser, or in index.d.ts itself.
    const declared = ['lib/shared.d.ts', 'index.d.ts'].map((f) => path.join(dir, f));
    const dts = fs.readFileSync(
      declared.find((f) => fs.existsSync(f)),
      'utf8',
    );
    assert.match(dts, new RegExp(`MAX_DIFFICULTY: ${table.limits.maxDifficulty};`));
  });

  it("rejects with the table's messages on this backend", async () => {
    const resource = 'res';
    const good = await stamp.mint(resource, 0);
    const fields = good.split(':');
    const forged = [...fields.slice(0, 3), fields[3].replace(/.$/, (c) => (c === '0' ? '1' : '0'))];
    const cases = [
      ['junk', 0, 'malformed'],
      [good, 1, 'below_required'],
      [forged.join(':'), 0, 'digest_mismatch'],
    ];
    for (const [text, difficulty, code] of cases) {
      await assert.rejects(stamp.verify(text, resource, difficulty), (err) => {
        assert.equal(err.code, code);
        assert.equal(err.message, message[code]);
        return true;
      });
    }
    // A wrong resource says what may be wrong.
    assert.match(message.digest_mismatch, /another resource/);
  });
});
