'use strict';
// Challenges through the package: issue and check (good, altered, another key, expired, rotated
// within and after its grace), the argument errors, and a Verifier that takes them, replays
// refused.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');
const stamp = require('stamp-pow');

const secret = 'a secret of at least thirty-two bytes';
const other = Buffer.alloc(32, 7);
const code = (c) => (err) => err instanceof Error && err.code === c;
const alter = (s, at) => s.slice(0, at) + (s[at] === 'A' ? 'B' : 'A') + s.slice(at + 1);

describe('Challenges', () => {
  it('refuses bad options with Node-style argument errors', () => {
    const cases = [
      [undefined, TypeError, 'ERR_INVALID_ARG_TYPE'],
      [{ secret: 42, ttl: 60 }, TypeError, 'ERR_INVALID_ARG_TYPE'],
      [{ secret: 'short', ttl: 60 }, RangeError, 'ERR_OUT_OF_RANGE'],
      [{ secret: new Uint8Array(31), ttl: 60 }, RangeError, 'ERR_OUT_OF_RANGE'],
      [{ secret, ttl: '60' }, TypeError, 'ERR_INVALID_ARG_TYPE'],
      [{ secret, ttl: 0 }, RangeError, 'ERR_OUT_OF_RANGE'],
      [{ secret, ttl: 1.5 }, RangeError, 'ERR_OUT_OF_RANGE'],
      [{ secret, ttl: 60, previousSecret: 'short' }, RangeError, 'ERR_OUT_OF_RANGE'],
      [{ secret, key: secret, ttl: 60 }, TypeError, 'ERR_INVALID_ARG_VALUE'],
      [{ key: secret, lifetime: 60, ttl: 60 }, TypeError, 'ERR_INVALID_ARG_VALUE'],
      [{ key: secret, lifetime: 60, rotationWindow: -1 }, RangeError, 'ERR_OUT_OF_RANGE'],
    ];
    for (const [options, Type, want] of cases) {
      assert.throws(
        () => new stamp.Challenges(options),
        (err) => err instanceof Type && err.code === want,
        JSON.stringify(options),
      );
    }
    assert.throws(
      () => new stamp.Verifier({ challenges: { issue() {}, check() {} } }),
      code('ERR_INVALID_ARG_TYPE'),
    );
  });

  it('checks what it issued and refuses the rest', () => {
    const challenges = new stamp.Challenges({ secret, ttl: 60 });
    const good = challenges.issue();
    assert.match(good, /^[A-Za-z0-9_-]{76}$/);
    assert.notEqual(challenges.issue(), good);
    assert.equal(challenges.check(good), 0);
    // Secrets as a string and as its bytes are the same key, by either name.
    assert.equal(new stamp.Challenges({ key: Buffer.from(secret), lifetime: 60 }).check(good), 0);
    assert.throws(() => challenges.issue(65), code('ERR_OUT_OF_RANGE'));
    const refused = [
      ['altered expiry', alter(good, 5)],
      ['altered random part', alter(good, 20)],
      ['altered MAC', alter(good, 60)],
      ['another key', new stamp.Challenges({ secret: other, ttl: 60 }).issue()],
      ['longer, starting with a good one', `${good}x`],
      ['truncated', good.slice(0, -1)],
      ['not ASCII', `${good.slice(0, -1)}é`],
      // Not taken for the character its low byte would be: U+0100 more than the one it replaces.
      [
        'beyond Latin-1',
        good.slice(0, 10) + String.fromCharCode(0x100 + good.charCodeAt(10)) + good.slice(11),
      ],
      ['not a string', 42],
    ];
    for (const [name, text] of refused) {
      assert.throws(() => challenges.check(text), code('challenge_invalid'), name);
    }
  });

  it('lets them expire, and accepts the previous secret for one ttl after a rotation', async () => {
    const before = new stamp.Challenges({ secret: other, ttl: 1 });
    const old = before.issue();
    const rotated = new stamp.Challenges({ secret, ttl: 1, previousSecret: other });
    const unrotated = new stamp.Challenges({ secret, ttl: 1 });
    const fresh = rotated.issue();
    rotated.check(old);
    rotated.check(fresh);
    assert.throws(() => unrotated.check(old), code('challenge_invalid'));
    await sleep(2100);
    // Past the grace, the old secret's signature no longer counts: invalid, not expired.
    assert.throws(() => rotated.check(old), code('challenge_invalid'));
    assert.throws(() => rotated.check(fresh), code('challenge_expired'));
    assert.throws(() => before.check(old), code('challenge_expired'));
  });

  it('makes a Verifier check the challenge first and spend a solved one once', async () => {
    const challenges = new stamp.Challenges({ secret, ttl: 60 });
    const verifier = new stamp.Verifier({ difficulty: 0, challenges });
    const alone = challenges.issue();
    const bound = `${challenges.issue()}:["signup","Ada"]`;
    const forAlone = await stamp.mint(alone, 0);
    const forBound = await stamp.mint(bound, 0);
    assert.equal(typeof (await verifier.check(forAlone, alone)), 'number');
    assert.equal(typeof (await verifier.check(forBound, bound)), 'number');
    await assert.rejects(verifier.check(forAlone, alone), code('replayed'));
    await assert.rejects(verifier.check('junk', alter(alone, 60)), code('challenge_invalid'));
    await assert.rejects(verifier.check('junk', 'no challenge'), code('challenge_invalid'));
    await assert.rejects(verifier.check('junk', challenges.issue()), code('malformed'));
    await verifier.close();
  });

  it("makes a Verifier demand the challenge's signed difficulty above its own", async () => {
    const challenges = new stamp.Challenges({ key: secret, lifetime: 60 });
    const verifier = new stamp.Verifier({ difficulty: 0, challenges });
    const harder = challenges.issue(1);
    assert.equal(challenges.check(harder), 1);
    // A stamp claims its difficulty in its text: one claiming 0 is refused before any derivation.
    const weak = await stamp.mint(harder, 0);
    await assert.rejects(verifier.check(weak, harder), code('below_required'));
    assert.equal(typeof (await verifier.check(await stamp.mint(harder, 1), harder)), 'number');
    await verifier.close();
  });
});
