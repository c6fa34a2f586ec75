// The demo end to end: its server as a child process (in-memory store, and a real redis-server
// on a private socket when one is installed), the page in headless Chromium. Filling in the form
// and submitting it is accepted; the same stamp again is refused as replayed; a stamp sent with
// an altered field is refused.
//   SCREENSHOT=path  also saves the page mid-search (at difficulty 3) to that file
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { launch } from '../../../web/test/harness.mjs';

const demoDir = fileURLToPath(new URL('..', import.meta.url));

// Starts the server on a free port and resolves to its URL once it says it is listening.
function startDemo(env) {
    const child = spawn(process.execPath, [join(demoDir, 'server.mjs')], {
        env: { ...process.env, PORT: '0', ...env },
        stdio: ['ignore', 'pipe', 'inherit'],
    });
    const url = new Promise((resolve, reject) => {
        let out = '';
        child.stdout.on('data', (d) => {
            out += d;
            const m = out.match(/http:\/\/[\d.]+:\d+\//);
            if (m) resolve(m[0]);
        });
        child.on('exit', (code) => reject(new Error(`demo server exited (${code}): ${out}`)));
    });
    return {
        url,
        stop: () => {
            child.kill('SIGTERM');
        },
    };
}

function startRedis() {
    if (spawnSync('redis-server', ['--version']).status !== 0) return null;
    const dir = mkdtempSync(join(tmpdir(), 'stamp-demo-redis-'));
    const socket = join(dir, 'redis.sock');
    const child = spawn(
        'redis-server',
        ['--port', '0', '--unixsocket', socket, '--save', '', '--appendonly', 'no', '--dir', dir],
        { stdio: 'ignore' },
    );
    return {
        url: `unix://${socket}`,
        ready: async () => {
            for (let i = 0; i < 100; ++i) {
                if (
                    spawnSync('redis-cli', ['-s', socket, 'ping']).stdout?.toString().trim() ===
                    'PONG'
                )
                    return;
                await sleep(50);
            }
            throw new Error('redis-server did not start');
        },
        stop: () => {
            child.kill('SIGTERM');
            rmSync(dir, { recursive: true, force: true });
        },
    };
}

let chromium;
before(async () => {
    chromium = await launch();
});
after(() => chromium.close());

const stores = [
    ['in-memory store', null],
    ['Redis store', startRedis()],
];
for (const [label, redis] of stores) {
    describe(
        `sign-up with the ${label}`,
        { skip: label !== 'in-memory store' && !redis && 'no redis-server' },
        () => {
            let demo, page, base;
            before(async () => {
                if (redis) await redis.ready();
                demo = startDemo({ DIFFICULTY: '1', ...(redis ? { REDIS_URL: redis.url } : {}) });
                base = await demo.url;
                page = await chromium.browser.newPage();
                await page.goto(base);
            });
            after(async () => {
                await page.close();
                demo.stop();
                if (redis) redis.stop();
            });

            test('a stamp sent with an altered field is refused, and is still good for its own', async () => {
                const result = await page.evaluate(async () => {
                    const values = { name: 'Mallory', email: 'm@example.org', message: 'hi' };
                    const stamp = await window.demo.stampFor(values);
                    const tampered = await window.demo.post(
                        { ...values, email: 'eve@example.org' },
                        stamp,
                    );
                    const honest = await window.demo.post(values, stamp);
                    return { tampered, honest };
                });
                assert.deepEqual(result.tampered, { ok: false, code: 'digest_mismatch' });
                assert.equal(result.honest.ok, true);
            });

            test('the form is accepted once; the same stamp again is refused as replayed', async () => {
                await page.type('#name', 'Ada Lovelace');
                await page.type('#email', 'ada@example.org');
                await page.type('#message', 'Analytical engines, "quoted", and ✓');
                await page.click('#submit');
                await page.waitForFunction(
                    () =>
                        /^(Accepted|Refused|Could not)/.test(
                            document.getElementById('status').textContent,
                        ),
                    { timeout: 60000 },
                );
                const status = await page.$eval('#status', (e) => e.textContent);
                assert.match(status, /^Accepted: welcome, Ada Lovelace/);
                const { seconds } = await page.evaluate(() => window.lastSubmission);
                console.log(`# ${label}: difficulty-1 stamp found in ${seconds} s`);

                const again = await page.evaluate(
                    ({ values, stamp }) => window.demo.post(values, stamp),
                    await page.evaluate(() => window.lastSubmission),
                );
                assert.deepEqual(again, { ok: false, code: 'replayed' });
            });

            test(
                'a second server on the same Redis refuses the spent stamp too',
                { skip: !redis && 'in memory' },
                async () => {
                    const other = startDemo({ DIFFICULTY: '1', REDIS_URL: redis.url });
                    try {
                        const otherBase = await other.url;
                        const { values, stamp } = await page.evaluate(() => window.lastSubmission);
                        const response = await fetch(`${otherBase}signup`, {
                            method: 'POST',
                            headers: { 'content-type': 'application/json' },
                            body: JSON.stringify({ ...values, stamp }),
                        });
                        assert.deepEqual(await response.json(), { ok: false, code: 'replayed' });
                        assert.equal(response.status, 409);
                    } finally {
                        other.stop();
                    }
                },
            );
        },
    );
}

test(
    'screenshot mid-search',
    { skip: !process.env.SCREENSHOT && 'set SCREENSHOT=path' },
    async () => {
        const demo = startDemo({ DIFFICULTY: '3' });
        try {
            const page = await chromium.browser.newPage();
            await page.setViewport({ width: 720, height: 640 });
            await page.goto(await demo.url);
            await page.type('#name', 'Ada Lovelace');
            await page.type('#email', 'ada@example.org');
            await page.type('#message', 'Here for the analytical engines.');
            await page.click('#submit');
            await page.waitForFunction(() => document.getElementById('progress').value > 0.1, {
                timeout: 60000,
            });
            await page.screenshot({ path: process.env.SCREENSHOT });
            await page.close();
        } finally {
            demo.stop();
        }
    },
);
