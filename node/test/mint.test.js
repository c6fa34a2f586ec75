'use strict';
// mint and measureRate: stamps checked by libargon2 and by verify, abort, timeout, progress, and
// the event loop left free while a search runs.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const stamp = require('stamp-pow');
const { oracle, oracleDigest } = require('./helpers');

// Difficulty 64 is never met: a search for it runs until it is stopped.
const NEVER = 64;

describe('mint', () => {
  it('mints stamps that libargon2 derives the same digest for and verify accepts', async () => {
    const resources = [
      'test',
      'héllo wörld',
      Buffer.from([0, 0xff, 0x80, 0x0a, 0]),
      new Uint8Array(0),
    ];
    for (const resource of resources) {
      const minted = await stamp.mint(resource, 1);
      const [difficulty, clock, nonce, digest] = minted.split(':');
      assert.equal(difficulty, '1');
      assert.match(nonce, /^[0-9a-f]{32}$/);
      assert.match(digest, /^0[0-9a-f]{63}$/);
      assert.ok(Math.abs(Number(clock) - Date.now() / 1000) < 60);
      if (oracle()) assert.equal(digest, oracleDigest(minted, resource));
      assert.equal(await stamp.verify(minted, resource, 1), Number(clock));
    }
    // A string is its UTF-8 bytes.
    assert.equal(
      typeof (await stamp.verify(await stamp.mint('héllo', 0), Buffer.from('héllo', 'utf8'), 0)),
      'number',
    );
  });

  it(
    'has the libargon2 oracle when the machine has a compiler and libargon2',
    { skip: process.env.CI !== 'true' },
    () => {
      assert.ok(oracle(), 'libargon2 oracle could not be built (c++ -largon2)');
    },
  );

  it('stops on abort with an AbortError, also when aborted before it starts', async () => {
    const controller = new AbortController();
    let progressed = 0;
    const search = stamp.mint('test', NEVER, {
      signal: controller.signal,
      onProgress() {
        if (++progressed === 1) controller.abort(new Error('enough'));
      },
    });
    await assert.rejects(
      search,
      (err) =>
        err.name === 'AbortError' && err.code === 'ABORT_ERR' && err.cause.message === 'enough',
    );
    await assert.rejects(stamp.mint('test', 1, { signal: AbortSignal.abort() }), {
      name: 'AbortError',
    });
  });

  it('gives up after its timeout with ETIMEDOUT', async () => {
    const started = Date.now();
    await assert.rejects(stamp.mint('test', NEVER, { timeout: 300 }), { code: 'ETIMEDOUT' });
    const took = Date.now() - started;
    assert.ok(took >= 290 && took < 5000, `${took} ms`);
  });

  it('reports progress on the event loop and keeps it turning: a timer fires on time', async () => {
    const reports = [];
    let timerLate;
    const armed = Date.now();
    const timer = new Promise((resolve) =>
      setTimeout(() => {
        timerLate = Date.now() - armed - 100;
        resolve();
      }, 100),
    );
    await assert.rejects(
      stamp.mint('test', NEVER, { timeout: 800, onProgress: (p) => reports.push(p) }),
      { code: 'ETIMEDOUT' },
    );
    await timer;
    // Blocked, the timer would fire only when the search ends, some 700 ms late.
    assert.ok(timerLate < 250, `timer fired ${timerLate} ms late`);
    assert.ok(reports.length >= 2, `${reports.length} progress reports`);
    const last = reports.at(-1);
    assert.ok(last.attempts > 0 && last.elapsed > 0 && last.attemptsPerSecond > 0);
    assert.equal(last.expectedAttempts, 16 ** NEVER);
    for (let i = 1; i < reports.length; ++i)
      assert.ok(reports[i].attempts >= reports[i - 1].attempts);
  });

  it('rejects with what a throwing progress callback threw', async () => {
    const thrown = new Error('from onProgress');
    await assert.rejects(
      stamp.mint('test', NEVER, {
        timeout: 5000,
        onProgress() {
          throw thrown;
        },
      }),
      (err) => err === thrown,
    );
  });

  it('stops the searches of a worker thread that is terminated', async () => {
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(
      `
      const { parentPort } = require('node:worker_threads');
      require('stamp-pow').mint('test', ${NEVER}, { threads: 2, onProgress() {} });
      parentPort.postMessage('searching');`,
      { eval: true },
    );
    await new Promise((resolve) => worker.once('message', resolve));
    await new Promise((resolve) => setTimeout(resolve, 100));
    await worker.terminate();
    // A search left running would keep two processors busy: some 600 ms of processor time here.
    const before = process.cpuUsage();
    await new Promise((resolve) => setTimeout(resolve, 300));
    const used = process.cpuUsage(before);
    assert.ok(
      (used.user + used.system) / 1000 < 150,
      `${(used.user + used.system) / 1000} ms of processor time`,
    );
  });
});

describe('the memory mints share', () => {
  it('queues mints past the budget, in order; waiting counts against the timeout and can be aborted', async () => {
    const previous = stamp.setMintMemory(64 * 1024 * 1024); // one 64 MiB array for every mint
    try {
      const started = Date.now();
      const first = stamp
        .mint('test', NEVER, { timeout: 700 })
        .catch((e) => [e.code, Date.now() - started]);
      const queuedTimeout = stamp
        .mint('test', 0, { timeout: 200 })
        .catch((e) => [e.code, Date.now() - started]);
      const controller = new AbortController();
      const queuedAbort = stamp.mint('test', 0, { signal: controller.signal }).catch((e) => e.code);
      const second = stamp.mint('test', 0).then(() => Date.now() - started);
      const rate = stamp.measureRate({ threads: 1, sample: 50 }).then(() => Date.now() - started);
      controller.abort();
      assert.equal(await queuedAbort, 'ABORT_ERR');
      const [timedOut, at] = await queuedTimeout;
      assert.equal(timedOut, 'ETIMEDOUT');
      assert.ok(at < 650, `the queued mint timed out after ${at} ms`);
      const [firstCode, firstEnded] = await first;
      assert.equal(firstCode, 'ETIMEDOUT');
      const secondDone = await second;
      assert.ok(
        secondDone >= firstEnded,
        `the second mint ended at ${secondDone} ms, before the first (${firstEnded} ms)`,
      );
      const rateDone = await rate;
      assert.ok(
        rateDone >= firstEnded + 50,
        `measureRate ended at ${rateDone} ms, within the first mint`,
      );
    } finally {
      stamp.setMintMemory(previous);
    }
    assert.throws(() => stamp.setMintMemory(1), { code: 'ERR_OUT_OF_RANGE' });
  });
});

describe('measureRate', () => {
  it('measures attempts per second', async () => {
    const rate = await stamp.measureRate({ threads: 1, sample: 300 });
    assert.ok(rate > 0 && Number.isFinite(rate), String(rate));
  });
});
