// The browser module in headless Chromium, on a page served with no special headers: stamps the
// native Verify accepts, a page that keeps running during a search, an abort after which no
// worker computes, and a page that cannot get its 64 MiB.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { join } from 'node:path';

import { launch, nativeCheck, processorSeconds, startServer, webDir } from './harness.mjs';

const server = await startServer({
    '/': join(webDir, 'dist'),
    '/test/': join(webDir, 'test', 'pages'),
});
after(() => server.close());

async function openPage(browser) {
    const page = await browser.newPage();
    page.on('pageerror', (err) => console.error('page error:', err.message));
    await page.goto(`${server.url}/test/blank.html`);
    return page;
}

describe('in a page', () => {
    let chromium, page;
    before(async () => {
        chromium = await launch();
        page = await openPage(chromium.browser);
    });
    after(() => chromium.close());

    test('stamps at difficulties 0 to 2 are accepted by the native Verify', async () => {
        const resource = 'héllo ✓ user@example.org';
        for (const difficulty of [0, 1, 2]) {
            const stamp = await page.evaluate(
                async (resource, difficulty) => {
                    const { mint } = await import('/stamp.js');
                    return mint(resource, difficulty);
                },
                resource,
                difficulty,
            );
            assert.match(
                stamp,
                new RegExp(
                    `^${difficulty}:\\d+:[0-9a-f]{32}:${'0'.repeat(difficulty)}[0-9a-f]{${64 - difficulty}}$`,
                ),
            );
            const clock = Number(stamp.split(':')[1]);
            assert.ok(Math.abs(clock - Date.now() / 1000) < 120, `clock ${clock}`);
            assert.deepEqual(nativeCheck([stamp], resource, difficulty), {
                lines: [`ok ${clock}`],
                status: 0,
            });
            // Bound to its resource: the same stamp for another one is refused.
            assert.equal(nativeCheck([stamp], `${resource}.`, difficulty).status, 1);
        }
    });

    test('a Uint8Array resource is taken byte for byte', async () => {
        const stamp = await page.evaluate(async () => {
            const { mint } = await import('/stamp.js');
            return mint(new Uint8Array([0x74, 0x65, 0x73, 0x74]), 1, { workers: 2 });
        });
        assert.equal(nativeCheck([stamp], 'test', 1).status, 0);
    });

    test('timers keep firing while every core searches, and progress comes four times a second', async () => {
        const { outcome, gaps, progress } = await page.evaluate(async () => {
            const { mint } = await import('/stamp.js');
            const gaps = [];
            let last = performance.now();
            const timer = setInterval(() => {
                const now = performance.now();
                gaps.push(now - last);
                last = now;
            }, 10);
            const progress = [];
            const outcome = await mint('responsive', 64, {
                timeout: 1500,
                onProgress: (p) => progress.push(p),
            }).catch((e) => e.code);
            clearInterval(timer);
            return { outcome, gaps, progress };
        });
        assert.equal(outcome, 'ETIMEDOUT');
        assert.ok(gaps.length >= 5, `${gaps.length} timer ticks`);
        assert.ok(Math.max(...gaps) < 250, `longest gap between ticks ${Math.max(...gaps)} ms`);
        assert.ok(
            progress.length >= 4 && progress.length <= 6,
            `${progress.length} reports in 1.5 s`,
        );
        // A few times a second, as in Node: a quarter of a second apart, counts that only grow.
        const lastReport = progress.at(-1);
        assert.equal(lastReport.expectedAttempts, 16 ** 64);
        assert.ok(
            lastReport.attempts >= 1 && lastReport.attemptsPerSecond > 0 && lastReport.elapsed > 0,
        );
        progress.slice(1).forEach((p, i) => {
            assert.ok(p.attempts >= progress[i].attempts, 'attempts never go down');
            assert.ok(
                p.elapsed - progress[i].elapsed > 150,
                `reports ${p.elapsed - progress[i].elapsed} ms apart`,
            );
        });
        assert.ok(progress[0].elapsed >= 200, `first report at ${progress[0].elapsed} ms`);
    });

    test('abort stops every worker: the Promise rejects and the browser goes idle', async () => {
        const pid = chromium.browser.process().pid;
        await page.evaluate(() => {
            window.search = { attempts: 0 };
            window.controller = new AbortController();
            window.outcome = import('/stamp.js')
                .then(({ mint }) =>
                    mint('never', 64, {
                        workers: 4,
                        signal: window.controller.signal,
                        onProgress: (p) => {
                            window.search.attempts = p.attempts;
                        },
                    }),
                )
                .then(
                    () => ({ resolved: true }),
                    (err) => ({
                        name: err.name,
                        code: err.code,
                        cause: err.cause?.message,
                        at: performance.now(),
                    }),
                );
        });
        await page.waitForFunction(() => window.search.attempts >= 8, { timeout: 30000 });
        const busyStart = processorSeconds(pid);
        await sleep(500);
        const busy = processorSeconds(pid) - busyStart;

        const abortedAt = await page.evaluate(() => {
            window.controller.abort(new Error('the user left'));
            return performance.now();
        });
        const outcome = await page.evaluate(() => window.outcome);
        assert.equal(outcome.name, 'AbortError');
        assert.equal(outcome.code, 'ABORT_ERR');
        assert.equal(outcome.cause, 'the user left');
        assert.ok(
            outcome.at - abortedAt < 1000,
            `rejected ${outcome.at - abortedAt} ms after abort`,
        );

        // The workers are ended at once: let their teardown pass, then past the idle time a
        // kept worker would have been torn down in (1.5 s), nothing is left to do.
        await sleep(500);
        const idleStart = processorSeconds(pid);
        await sleep(1500);
        const idle = processorSeconds(pid) - idleStart;
        // Searching, the browser used at least a processor's worth; afterwards, a trickle.
        assert.ok(busy > 0.4, `busy: ${busy} s of processor time in 0.5 s`);
        assert.ok(idle < 0.25, `0.5 s to 2 s after the abort: ${idle} s of processor time`);

        const already = await page.evaluate(async () => {
            const { mint } = await import('/stamp.js');
            const c = new AbortController();
            c.abort();
            return mint('x', 1, { signal: c.signal }).catch((err) => err.code);
        });
        assert.equal(already, 'ABORT_ERR');
    });

    test("bad arguments are thrown at once with the Node package's codes", async () => {
        const refusals = await page.evaluate(async () => {
            const { mint, prepare } = await import('/stamp.js');
            const cases = [
                [42, 1, {}],
                ['r', '1', {}],
                ['r', 1, { onProgress: 1 }],
                ['r', 1, null],
                ['r', 1, 'x'],
                ['r', 1, { signal: {} }],
                ['r', 1, { threads: '2' }],
                ['r', -1, {}],
                ['r', 65, {}],
                ['r', 1.5, {}],
                ['r', 1, { workers: -1 }],
                ['r', 1, { threads: 2 ** 32 }],
                ['r', 1, { timeout: -1 }],
                ['r', 1, { idleTimeout: Infinity }],
                ['\uD800', 1, {}],
                ['r', 1, { threads: 1, workers: 1 }],
            ];
            const outcome = (call) => {
                try {
                    const p = call();
                    p.catch(() => {});
                    return 'returned';
                } catch (e) {
                    return `${e.constructor.name} ${e.code}`;
                }
            };
            return [
                ...cases.map(([r, d, o]) => outcome(() => mint(r, d, o))),
                outcome(() => prepare(null)),
                outcome(() => prepare({ workers: 0.5 })),
            ];
        });
        assert.deepEqual(refusals, [
            ...Array(7).fill('TypeError ERR_INVALID_ARG_TYPE'),
            ...Array(7).fill('RangeError ERR_OUT_OF_RANGE'),
            ...Array(2).fill('TypeError ERR_INVALID_ARG_VALUE'),
            'TypeError ERR_INVALID_ARG_TYPE',
            'RangeError ERR_OUT_OF_RANGE',
        ]);
    });

    test('threads past the processors and the memory are capped; a timeout is ETIMEDOUT', async () => {
        const { stamps, workers, timedOut, took } = await page.evaluate(async () => {
            const { mint, prepare } = await import('/stamp.js');
            await prepare({ threads: 1, idleTimeout: 0 }); // lets go of the earlier tests' workers
            const made = [];
            const Real = window.Worker;
            window.Worker = class extends Real {
                constructor(...a) {
                    super(...a);
                    made.push(this);
                }
            };
            try {
                // idleTimeout 0: the pool starts empty for the next test too.
                // Three at once share the page's workers: never more than one search may have.
                const stamps = await Promise.all(
                    [1, 2, 3].map(() => mint('capped', 1, { threads: 1e9, idleTimeout: 0 })),
                );
                const start = performance.now();
                const timedOut = await mint('never', 64, {
                    threads: 1,
                    timeout: 300,
                    idleTimeout: 0,
                }).then(
                    () => 'resolved',
                    (e) => `${e.code} ${e.message}`,
                );
                return { stamps, workers: made.length, timedOut, took: performance.now() - start };
            } finally {
                window.Worker = Real;
            }
        });
        assert.equal(nativeCheck(stamps, 'capped', 1).status, 0);
        const cap = Math.min(8, await page.evaluate(() => navigator.hardwareConcurrency));
        // The timed-out mint's one worker comes after the three searches' were let go.
        assert.ok(
            workers >= 2 && workers <= cap + 1,
            `${workers} workers for threads: 1e9, three at once`,
        );
        assert.equal(timedOut, 'ETIMEDOUT no stamp found within the timeout (300 ms)');
        assert.ok(took >= 290 && took < 3000, `${took} ms`);
    });

    test('a device with 2 GiB and 15 processors gets 4 workers, unless maxMemory says otherwise', async () => {
        const counts = await page.evaluate(async () => {
            const { prepare } = await import('/stamp.js');
            await prepare({ threads: 1, idleTimeout: 0 }); // no workers left from earlier tests
            const real = {
                Worker: window.Worker,
                processors: Object.getOwnPropertyDescriptor(
                    Navigator.prototype,
                    'hardwareConcurrency',
                ),
                memory: Object.getOwnPropertyDescriptor(Navigator.prototype, 'deviceMemory'),
            };
            let made = 0;
            window.Worker = class extends real.Worker {
                constructor(...a) {
                    super(...a);
                    ++made;
                }
            };
            Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', {
                get: () => 15,
                configurable: true,
            });
            Object.defineProperty(Navigator.prototype, 'deviceMemory', {
                get: () => 2,
                configurable: true,
            });
            try {
                const counts = [];
                for (const options of [{}, { maxMemory: 6 * 64 * 1024 * 1024 }, { maxMemory: 0 }]) {
                    made = 0;
                    await prepare({ ...options, idleTimeout: 0 });
                    counts.push(made);
                }
                return counts;
            } finally {
                window.Worker = real.Worker;
                Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', real.processors);
                if (real.memory)
                    Object.defineProperty(Navigator.prototype, 'deviceMemory', real.memory);
                else delete Navigator.prototype.deviceMemory;
            }
        });
        assert.deepEqual(counts, [4, 6, 8]);
    });

    test('a second mint soon after the first reuses its workers; prepare() starts them early', async () => {
        const { created, stamps } = await page.evaluate(async () => {
            const { mint, prepare } = await import('/stamp.js');
            const created = [];
            const Real = window.Worker;
            let made = 0;
            window.Worker = class extends Real {
                constructor(...a) {
                    super(...a);
                    ++made;
                }
            };
            try {
                const stamps = [];
                await prepare({ threads: 2, idleTimeout: 1500 });
                created.push(made);
                stamps.push(await mint('warm', 0, { threads: 2 }));
                created.push(made);
                await new Promise((r) => setTimeout(r, 500));
                stamps.push(await mint('warm', 0, { threads: 2 }));
                created.push(made);
                // Past the idle time they are gone: the next mint starts new ones.
                await new Promise((r) => setTimeout(r, 2000));
                stamps.push(await mint('warm', 0, { threads: 2, idleTimeout: 0 }));
                created.push(made);
                return { created, stamps };
            } finally {
                window.Worker = Real;
            }
        });
        // A stamp of difficulty 0 takes one attempt: one worker, however many are asked for.
        assert.deepEqual(created, [2, 2, 2, 3]);
        assert.deepEqual(nativeCheck(stamps, 'warm', 0).status, 0);
    });
});

test('a browser that cannot give 64 MiB to an instance gets ENOMEM, not a hang', async () => {
    const chromium = await launch(['--js-flags=--wasm-max-mem-pages=1000']);
    try {
        const page = await openPage(chromium.browser);
        const result = await page.evaluate(async () => {
            const { mint } = await import('/stamp.js');
            return mint('x', 1, { workers: 2 }).then(
                (s) => s,
                (e) => ({ code: e.code, message: e.message }),
            );
        });
        assert.equal(result.code, 'ENOMEM', JSON.stringify(result));
    } finally {
        await chromium.close();
    }
});
