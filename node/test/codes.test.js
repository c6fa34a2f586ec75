'use strict';
// One error vocabulary: the codes the declarations and the browser module name are the library's
// own, as the addon reports them.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const stamp = require('stamp-pow');

// Codes the library reserves for refusals it will give; declared ahead so that user code can
// match on them.
const reserved = ['rate_limited', 'spend_unknown', 'challenge_invalid', 'challenge_expired'];

// The quoted names of a `type NAME = | 'a' | 'b';` union in a declaration file.
function union(source, name) {
  const match = source.match(new RegExp(`type ${name} =([^;]*);`));
  assert.ok(match, `type ${name} not found`);
  return [...match[1].replace(/\/\/.*$/gm, '').matchAll(/'([^']+)'/g)].map((m) => m[1]);
}

// The browser module's sources: beside the package in the repository.
const webSource = [
  process.env.STAMP_SOURCE_DIR && path.join(process.env.STAMP_SOURCE_DIR, 'web', 'src'),
  path.resolve(__dirname, '..', '..', 'web', 'src'),
].find((dir) => dir && fs.existsSync(dir));

const refusals = Object.entries(stamp.codes)
  .filter(([key, code]) => key === code)
  .map(([key]) => key);
const system = Object.fromEntries(
  Object.entries(stamp.codes).filter(([key, code]) => key !== code),
);

describe('error codes', () => {
  it("are the library's: every refusal by its name, system errors by their POSIX symbols", () => {
    assert.deepEqual(refusals.slice(0, 9), [
      'malformed',
      'below_required',
      'prefix_missing',
      'digest_mismatch',
      'stale',
      'from_future',
      'replayed',
      'busy',
      'store_unavailable',
    ]);
    assert.deepEqual(system, {
      invalid_argument: 'EINVAL',
      value_too_large: 'EOVERFLOW',
      not_enough_memory: 'ENOMEM',
      resource_unavailable_try_again: 'EAGAIN',
      operation_canceled: 'ECANCELED',
      timed_out: 'ETIMEDOUT',
      not_supported: 'ENOTSUP',
    });
  });

  it("index.d.ts declares exactly the library's refusals, plus the reserved ones, and its system codes", () => {
    const dts = fs.readFileSync(
      path.join(path.dirname(require.resolve('stamp-pow')), 'index.d.ts'),
      'utf8',
    );
    const declared = union(dts, 'RefusalCode');
    assert.deepEqual(
      declared.filter((c) => !reserved.includes(c)),
      refusals.filter((c) => !reserved.includes(c)),
    );
    for (const c of refusals) assert.ok(declared.includes(c), `${c} missing from RefusalCode`);
    for (const c of reserved)
      assert.ok(declared.includes(c), `reserved ${c} missing from RefusalCode`);
    assert.deepEqual(union(dts, 'SystemCode').sort(), Object.values(system).sort());
  });

  it(
    'the browser module names each library error as the addon does',
    { skip: !webSource && 'no web/src here' },
    () => {
      const worker = fs.readFileSync(path.join(webSource, 'stamp-worker.js'), 'utf8');
      const table = worker.match(/const codes = (\{[^}]*\});/);
      assert.ok(table, "the worker's codes table");
      const codes = Function(`return ${table[1]}`)();
      for (const [key, code] of Object.entries(codes)) assert.equal(code, system[key], key);
      const dts = fs.readFileSync(path.join(webSource, 'stamp.d.ts'), 'utf8');
      for (const code of union(dts, 'SystemCode'))
        assert.ok(Object.values(system).includes(code), code);
    },
  );
});
