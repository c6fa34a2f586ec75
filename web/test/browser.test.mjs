// The browser module in headless Chromium, on a page served with no special headers: stamps the
// native Verify accepts, a page that keeps running during a search, an abort after which no
// worker computes, and a page that cannot get its 64 MiB.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { join } from 'node:path';

import { launch, nativeCheck, processorSeconds, startServer, webDir } from './harness.mjs';

const server = await startServer({ '/': join(webDir, 'dist'), '/test/': join(webDir, 'test', 'pages') });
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
            const stamp = await page.evaluate(async (resource, difficulty) => {
                const { mint } = await import('/stamp.js');
                return mint(resource, difficulty);
            }, resource, difficulty);
            assert.match(stamp, new RegExp(`^${difficulty}:\\d+:[0-9a-f]{32}:${'0'.repeat(difficulty)}[0-9a-f]{${64 - difficulty}}$`));
            const clock = Number(stamp.split(':')[1]);
            assert.ok(Math.abs(clock - Date.now() / 1000) < 120, `clock ${clock}`);
            assert.deepEqual(nativeCheck([stamp], resource, difficulty), { lines: [`ok ${clock}`], status: 0 });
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

    test('timers keep firing while every core searches', async () => {
        const { stamp, gaps, progress } = await page.evaluate(async () => {
            const { mint } = await import('/stamp.js');
            const gaps = [];
            let last = performance.now();
            const timer = setInterval(() => {
                const now = performance.now();
                gaps.push(now - last);
                last = now;
            }, 10);
            const progress = [];
            const stamp = await mint('responsive', 2, { onProgress: (p) => progress.push(p) });
            clearInterval(timer);
            return { stamp, gaps, progress };
        });
        assert.equal(nativeCheck([stamp], 'responsive', 2).status, 0);
        assert.ok(gaps.length >= 5, `${gaps.length} timer ticks`);
        assert.ok(Math.max(...gaps) < 250, `longest gap between ticks ${Math.max(...gaps)} ms`);
        const lastReport = progress.at(-1);
        assert.equal(lastReport.expectedAttempts, 256);
        assert.ok(lastReport.attempts >= 1 && lastReport.attemptsPerSecond > 0 && lastReport.elapsed > 0);
        assert.deepEqual(progress.map((p) => p.attempts), progress.map((_, i) => i + 1));
    });

    test('abort stops every worker: the Promise rejects and the browser goes idle', async () => {
        const pid = chromium.browser.process().pid;
        await page.evaluate(() => {
            window.search = { attempts: 0 };
            window.controller = new AbortController();
            window.outcome = import('/stamp.js')
                .then(({ mint }) => mint('never', 64, {
                    workers: 4, signal: window.controller.signal,
                    onProgress: (p) => { window.search.attempts = p.attempts; },
                }))
                .then(() => ({ resolved: true }),
                      (err) => ({ name: err.name, code: err.code, cause: err.cause?.message,
                                  at: performance.now() }));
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
        assert.ok(outcome.at - abortedAt < 1000, `rejected ${outcome.at - abortedAt} ms after abort`);

        await sleep(300); // workers end within an attempt; let the processes settle
        const idleStart = processorSeconds(pid);
        await sleep(1000);
        const idle = processorSeconds(pid) - idleStart;
        // Searching, the browser used at least a processor's worth; afterwards, a trickle.
        assert.ok(busy > 0.4, `busy: ${busy} s of processor time in 0.5 s`);
        assert.ok(idle < 0.25, `after the abort: ${idle} s of processor time in 1 s`);

        const already = await page.evaluate(async () => {
            const { mint } = await import('/stamp.js');
            const c = new AbortController();
            c.abort();
            return mint('x', 1, { signal: c.signal }).catch((err) => err.code);
        });
        assert.equal(already, 'ABORT_ERR');
    });

    test('bad arguments are refused with the Node package\'s codes', async () => {
        const refusals = await page.evaluate(async () => {
            const { mint } = await import('/stamp.js');
            const cases = [[42, 1, {}], ['r', '1', {}], ['r', 1, { onProgress: 1 }], ['r', -1, {}],
                           ['r', 65, {}], ['r', 1.5, {}], ['r', 1, { workers: 0 }]];
            return Promise.all(cases.map(([r, d, o]) => mint(r, d, o).then(
                () => 'resolved', (e) => `${e.constructor.name} ${e.code}`)));
        });
        assert.deepEqual(refusals, [...Array(3).fill('TypeError ERR_INVALID_ARG_TYPE'),
                                    ...Array(4).fill('RangeError ERR_OUT_OF_RANGE')]);
    });
});

test('a browser that cannot give 64 MiB to an instance gets ENOMEM, not a hang', async () => {
    const chromium = await launch(['--js-flags=--wasm-max-mem-pages=1000']);
    try {
        const page = await openPage(chromium.browser);
        const result = await page.evaluate(async () => {
            const { mint } = await import('/stamp.js');
            return mint('x', 1, { workers: 2 }).then((s) => s, (e) => ({ code: e.code, message: e.message }));
        });
        assert.equal(result.code, 'ENOMEM', JSON.stringify(result));
    } finally {
        await chromium.close();
    }
});
