'use strict';
// verify: the refusals by code, stamps from the stamp command, and arguments refused at once.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { describe, it, before } = require('node:test');
const stamp = require('stamp-pow');
const { stampCommand } = require('./helpers');

describe('verify', () => {
  let made; // a stamp for "test" at difficulty 2, from the stamp command
  const command = stampCommand();
  // Outside CI, without a built command, these are skipped; CI always has it.
  const skip = !command && process.env.CI !== 'true' && 'no stamp command (set STAMP_COMMAND)';

  before(() => {
    if (!skip) made = execFileSync(command, { encoding: 'utf8' }).trimEnd();
  });

  it('accepts stamps from the stamp command and resolves to their clock', { skip }, async () => {
    const clock = Number(made.split(':')[1]);
    assert.equal(await stamp.verify(made, 'test', 2), clock);
    assert.equal(await stamp.verify(made, Buffer.from('test'), 1), clock);
    assert.equal(await stamp.verify(made, new Uint8Array([0x74, 0x65, 0x73, 0x74]), 0), clock);
  });

  it("refuses with the C++ library's error names", { skip }, async () => {
    const [d, clock, nonce, digest] = made.split(':');
    const flipped = digest.slice(0, -1) + (digest.endsWith('0') ? '1' : '0');
    const cases = [
      ['', 'test', 2, 'malformed'],
      [`${made}\n`, 'test', 2, 'malformed'],
      [made.toUpperCase(), 'test', 2, 'malformed'],
      [`0${made}`, 'test', 2, 'malformed'],
      [`65:${clock}:${nonce}:${'0'.repeat(64)}`, 'test', 2, 'malformed'],
      [made, 'test', 3, 'below_required'],
      [`${d}:${clock}:${nonce}:ff${digest.slice(2)}`, 'test', 2, 'prefix_missing'],
      [`${d}:${clock}:${nonce}:${flipped}`, 'test', 2, 'digest_mismatch'],
      [`${d}:${Number(clock) + 1}:${nonce}:${digest}`, 'test', 2, 'digest_mismatch'],
      [made, 'tesT', 2, 'digest_mismatch'],
      [made, 'test\0', 2, 'digest_mismatch'],
    ];
    for (const [text, resource, difficulty, code] of cases) {
      await assert.rejects(
        stamp.verify(text, resource, difficulty),
        (err) => err instanceof Error && err.code === code,
        `${JSON.stringify(text)} ${code}`,
      );
    }
  });
});

describe('text longer than any stamp', () => {
  // The longest stamp there is: difficulty 64 and the lowest clock.
  const longest = `64:-9223372036854775808:${'ab'.repeat(16)}:${'0'.repeat(64)}`;

  it('is malformed from one character past the longest stamp, which the library judges', async () => {
    assert.equal(longest.length, 121);
    await assert.rejects(stamp.verify(longest, 'test', 0), { code: 'digest_mismatch' });
    await assert.rejects(stamp.verify(`${longest}0`, 'test', 0), { code: 'malformed' });
  });

  it('is refused without flattening a joined-up string of 100 MB', async () => {
    const verifier = new stamp.Verifier({ difficulty: 0 });
    // A rope, as chunks joined with + are: flattening it would take its 100 MB again.
    const rope = `${longest}${'x'.repeat(50e6)}`.concat('y'.repeat(50e6));
    const before = process.memoryUsage().heapUsed;
    await assert.rejects(stamp.verify(rope, 'test', 0), { code: 'malformed' });
    await assert.rejects(verifier.check(rope, 'test'), { code: 'malformed' });
    const grown = process.memoryUsage().heapUsed - before;
    assert.ok(grown < 20e6, `the heap grew by ${grown} bytes`);
    assert.equal(rope.length, 100e6 + 121);
    await verifier.close();
  });
});

describe('arguments are refused at once, before any work', () => {
  let verifier;
  const cases = [
    // [call, error class, code]
    [() => stamp.verify(1, 'test', 2), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => stamp.verify('x', 5, 2), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => stamp.verify('x', new Uint16Array(2), 2), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => stamp.verify('x', 'test'), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => stamp.verify('x', 'test', '2'), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => stamp.verify('x', 'test', 2n), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => stamp.verify('x', 'test', -1), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => stamp.verify('x', 'test', 65), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => stamp.verify('x', 'test', 1.5), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => stamp.verify('x', 'test', NaN), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => stamp.mint(null, 1), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => stamp.mint('test', 65), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => stamp.mint('test', 1, 'fast'), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => stamp.mint('test', 1, { threads: -1 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => stamp.mint('test', 1, { threads: 2 ** 32 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => stamp.mint('test', 1, null), TypeError, 'ERR_INVALID_ARG_TYPE'],
    // A lone surrogate would be written as U+FFFD: another string's stamp.
    [() => stamp.mint('\uD800', 1), TypeError, 'ERR_INVALID_ARG_VALUE'],
    [() => stamp.verify('x', 'a\uDC00b', 1), TypeError, 'ERR_INVALID_ARG_VALUE'],
    [() => verifier.check('x', '\uD83D'), TypeError, 'ERR_INVALID_ARG_VALUE'],
    [() => stamp.mint('test', 1, { signal: {} }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => stamp.mint('test', 1, { onProgress: 'yes' }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => stamp.mint('test', 1, { timeout: '1s' }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => stamp.mint('test', 1, { timeout: -5 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => stamp.mint('test', 1, { timeout: Infinity }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => stamp.measureRate({ sample: 0 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => new stamp.Verifier({ difficulty: 65 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => new stamp.Verifier({ maxAge: -1 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => new stamp.Verifier({ maxWait: 0.5 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => new stamp.Verifier({ concurrency: 4097 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => new stamp.Verifier({ redis: 6379 }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [
      () => new stamp.Verifier({ redis: 'http://localhost:6379' }),
      TypeError,
      'ERR_INVALID_ARG_VALUE',
    ],
    [() => verifier.check(null, 'test'), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => verifier.check('x', {}), TypeError, 'ERR_INVALID_ARG_TYPE'],
  ];
  it("throws TypeError / RangeError with Node's codes", () => {
    verifier = new stamp.Verifier({ difficulty: 0 });
    for (const [call, type, code] of cases) {
      assert.throws(call, (err) => err instanceof type && err.code === code, call.toString());
    }
  });
});
