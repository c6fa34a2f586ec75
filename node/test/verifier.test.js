'use strict';
// Verifier: freshness, replays (in memory and through a real redis-server shared by two
// Verifiers), busy, an unreachable store, and close().
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { describe, it, before, after } = require('node:test');
const stamp = require('stamp-pow');
const { startRedis } = require('./helpers');

const zeros = '0'.repeat(64);
const nonce = 'ab'.repeat(16);
// Well formed and claiming difficulty 0 with a digest that cannot be right: refused on its clock
// before any derivation.
const withClock = (clock) => `0:${clock}:${nonce}:${zeros}`;
const now = () => Math.floor(Date.now() / 1000);
const code = (c) => (err) => err instanceof Error && err.code === c;

describe('Verifier', () => {
  it('accepts a stamp once and refuses what is stale, from the future, weak or forged', async () => {
    const verifier = new stamp.Verifier({ difficulty: 1, maxAge: 600, maxSkew: 60 });
    const minted = await stamp.mint('test', 1);
    assert.equal(await verifier.check(minted, 'test'), Number(minted.split(':')[1]));
    const cases = [
      [minted, 'test', 'replayed'],
      [`1:${now() - 3600}:${nonce}:${zeros}`, 'test', 'stale'],
      [`1:${now() + 3600}:${nonce}:${zeros}`, 'test', 'from_future'],
      [await stamp.mint('test', 0), 'test', 'below_required'],
      [`1:${now()}:${nonce}:${zeros}`, 'test', 'digest_mismatch'],
      ['junk', 'test', 'malformed'],
    ];
    for (const [text, resource, want] of cases) {
      await assert.rejects(verifier.check(text, resource), code(want), `${text} ${want}`);
    }
    await verifier.close();
  });

  it('refuses as busy what finds no slot within maxWait', async () => {
    const verifier = new stamp.Verifier({ difficulty: 0, concurrency: 1, maxWait: 0 });
    const stamps = await Promise.all(Array.from({ length: 6 }, () => stamp.mint('test', 0)));
    const outcomes = await Promise.allSettled(stamps.map((s) => verifier.check(s, 'test')));
    const codes = outcomes.map((o) => (o.status === 'fulfilled' ? 'ok' : o.reason.code));
    assert.ok(codes.includes('ok') && codes.includes('busy'), codes.join(' '));
    assert.deepEqual(
      codes.filter((c) => c !== 'ok' && c !== 'busy'),
      [],
    );
    await verifier.close();
  });

  it('under a flood, junk is still malformed, checks wait on a fixed set of threads', async () => {
    // Forgeries that pass the cheap refusals: each costs a derivation on the one slot, so they
    // pile up past the in-flight cap (the rest are told busy).
    const verifier = new stamp.Verifier({ difficulty: 0, concurrency: 1, maxWait: 300 });
    const threads = () =>
      Number(
        require('node:fs')
          .readFileSync('/proc/self/status', 'utf8')
          .match(/^Threads:\s+(\d+)/m)[1],
      );
    const before = threads();
    const clock = now();
    const flood = Array.from({ length: 1100 }, (_, i) =>
      verifier
        .check(`0:${clock}:${i.toString(16).padStart(32, '0')}:${'1'.repeat(64)}`, 'test')
        .catch((e) => e.code),
    );
    const during = threads();
    const cheap = await Promise.allSettled(
      ['junk', `1:${clock}:${nonce}:${'f'.repeat(64)}`, 'x'.repeat(1e7)].map((s) =>
        verifier.check(s, 'test'),
      ),
    );
    assert.deepEqual(
      cheap.map((o) => o.reason?.code),
      ['malformed', 'prefix_missing', 'malformed'],
    );
    const codes = await Promise.all(flood);
    assert.deepEqual([...new Set(codes)].sort(), ['busy', 'digest_mismatch']);
    assert.ok(during - before <= 64, `${during - before} threads more for 1100 checks`);
    await verifier.close();
  });

  it('serves a client that sent a forgery from spare capacity, refusing the rest when there is none', async () => {
    // The genuine stamps are minted first: the penalty (a second) runs from the forgery.
    const verifier = new stamp.Verifier({ difficulty: 0, concurrency: 1, maxWait: 0 });
    const minted = await Promise.all([0, 1, 2, 3].map(() => stamp.mint('test', 0)));
    const forged = `0:${now()}:${nonce}:${'1'.repeat(64)}`;
    await assert.rejects(
      verifier.check(forged, 'test', { client: '192.0.2.1' }),
      code('digest_mismatch'),
    );
    // Alone, it takes the free slot: a genuine user behind the same address is served.
    assert.equal(
      await verifier.check(minted[0], 'test', { client: '192.0.2.1' }),
      Number(minted[0].split(':')[1]),
    );
    // Its checks at once: while one holds the only slot, the others are refused.
    const codes = await Promise.all(
      minted.slice(1).map((m) =>
        verifier.check(m, 'test', { client: '192.0.2.1' }).then(
          () => 'ok',
          (err) => err.code,
        ),
      ),
    );
    for (const c of codes) assert.ok(['ok', 'busy', 'rate_limited'].includes(c), c);
    assert.ok(codes.includes('ok') && !codes.every((c) => c === 'ok'), codes.join());
    assert.throws(
      () => verifier.check(minted[0], 'test', { client: 1 }),
      code('ERR_INVALID_ARG_TYPE'),
    );
    await verifier.close();
    await assert.rejects(verifier.status(), code('ERR_INVALID_STATE'));
  });

  it('takes the penalty settings in milliseconds, as the library does', () => {
    for (const options of [{ penalty: 0 }, { penalty: 5000, maxPenalty: 60000 }])
      new stamp.Verifier(options).close();
    for (const options of [{ penalty: -1 }, { maxPenalty: 1.5 }, { penalty: 2 ** 31 }])
      assert.throws(
        () => new stamp.Verifier(options),
        code('ERR_OUT_OF_RANGE'),
        JSON.stringify(options),
      );
  });

  it('close() lets checks under way finish and refuses new ones', async () => {
    const verifier = new stamp.Verifier({ difficulty: 0 });
    const minted = await stamp.mint('test', 0);
    const under = verifier.check(minted, 'test');
    const closed = verifier.close();
    await assert.rejects(verifier.check(minted, 'test'), code('ERR_INVALID_STATE'));
    assert.equal(await under, Number(minted.split(':')[1]));
    await closed;
    assert.equal(verifier.close(), closed);
  });

  it('finishes checks whose Verifier was collected as garbage meanwhile', async () => {
    // In a child with --expose-gc: the Verifier becomes unreachable while its checks run.
    const script = `
      const stamp = require('stamp-pow');
      (async () => {
        const stamps = await Promise.all([0, 1, 2].map(() => stamp.mint('test', 0)));
        let verifier = new stamp.Verifier({ difficulty: 0, concurrency: 1 });
        const checks = stamps.map((s) => verifier.check(s, 'test'));
        verifier = null;
        for (let i = 0; i < 5; ++i) { globalThis.gc(); await new Promise((r) => setImmediate(r)); }
        const clocks = await Promise.all(checks);
        globalThis.gc();
        process.stdout.write(clocks.every((c, i) => c === Number(stamps[i].split(':')[1])) ? 'ok' : 'wrong');
      })();`;
    const out = execFileSync(process.execPath, ['--expose-gc', '-e', script], {
      cwd: __dirname,
      encoding: 'utf8',
    });
    assert.equal(out, 'ok');
  });
});

describe('Verifier with Redis', () => {
  let redis;
  before(async () => {
    redis = await startRedis();
  });
  after(async () => {
    await redis?.stop();
  });

  it('refuses a replay made through a second Verifier, then refuses when the store is gone', async (t) => {
    const url = `unix:${redis.socket}`;
    let first;
    try {
      first = new stamp.Verifier({ difficulty: 0, redis: url });
    } catch (err) {
      // The WebAssembly backend has no Redis store of its own (packaging.test.js).
      if (err.code === 'ENOTSUP' && stamp.backend === 'wasm')
        return t.skip('the WebAssembly backend');
      // Built without hiredis: only outside CI, which builds with STAMP_REDIS=1.
      if (err.code === 'ENOTSUP' && process.env.CI !== 'true')
        return t.skip('built without hiredis');
      throw err;
    }
    const second = new stamp.Verifier({ difficulty: 0, redis: url });
    const minted = await stamp.mint('test', 0);
    // Both at once: the store lets exactly one through.
    const both = await Promise.allSettled([
      first.check(minted, 'test'),
      second.check(minted, 'test'),
    ]);
    assert.deepEqual(both.map((o) => (o.status === 'fulfilled' ? 'ok' : o.reason.code)).sort(), [
      'ok',
      'replayed',
    ]);
    await assert.rejects(second.check(minted, 'test'), code('replayed'));
    const other = await stamp.mint('test', 0);
    assert.equal(await second.check(other, 'test'), Number(other.split(':')[1]));
    await assert.rejects(first.check(other, 'test'), code('replayed'));

    await redis.stop();
    await assert.rejects(
      first.check(await stamp.mint('test', 0), 'test'),
      code('store_unavailable'),
    );
    // With Redis down, a new Verifier is made at once all the same; its checks are refused as
    // store_unavailable, and status() says why.
    const started = Date.now();
    const late = new stamp.Verifier({ difficulty: 0, redis: url });
    assert.ok(Date.now() - started < 50, `the constructor took ${Date.now() - started} ms`);
    await assert.rejects(
      late.check(await stamp.mint('test', 0), 'test'),
      code('store_unavailable'),
    );
    const status = await late.status();
    assert.equal(status.ok, false);
    assert.equal(status.code, 'store_unavailable');
    assert.ok(status.detail.includes(redis.socket), status.detail);
    await late.close();
    assert.deepEqual(await new stamp.Verifier().status(), { ok: true, code: null, detail: '' });
    await Promise.all([first.close(), second.close()]);
  });
});
