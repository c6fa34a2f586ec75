// The demo end to end: its server as a child process (in-memory store, and a real redis-server
// on a private socket when one is installed), the page in headless Chromium. The form filled in
// and submitted, in either mode, is accepted; the same stamp again is refused as replayed, by a
// second server on the same Redis too; a form-bound stamp sent with an altered field is refused.
//   SCREENSHOT=path  also saves the form-bound page mid-search (at difficulty 3) to that file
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
                ) {
                    // As a Redis the farm used before: on a new one, the store takes the absent
                    // loss marker for a loss at its first check, refusing stamps minted before.
                    spawnSync('redis-cli', ['-s', socket, 'SET', 'stamp:marker', 'established 0']);
                    return;
                }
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

// The secret every server of the farm shares, so that one's challenges are good on another.
const secret = 'demo test secret: thirty-two bytes or more';

// Fills in the form and submits it; resolves to the status line once the widget has an answer.
async function signUp(page, path, name) {
    await page.goto(path);
    await page.type('#name', name);
    await page.type('#email', 'ada@example.org');
    await page.type('#message', 'Analytical engines, "quoted", and ✓');
    await page.click('#submit');
    await page.waitForFunction(
        () =>
            document.getElementById('status').textContent ||
            document.querySelector('stamp-widget').getAttribute('state') === 'error',
        { timeout: 60000 },
    );
    return page.evaluate(
        () =>
            document.getElementById('status').textContent ||
            `widget: ${document.querySelector('stamp-widget').shadowRoot.querySelector('[part=status]').textContent}`,
    );
}

// What the page posted: its own form, as the widget sends it.
const lastPost = (page) =>
    page.evaluate(() => Object.fromEntries(new FormData(document.getElementById('signup'))));
const post = (base, path, body) =>
    fetch(new URL(path, base), { method: 'POST', body: new URLSearchParams(body) }).then(
        async (r) => ({ status: r.status, body: await r.json() }),
    );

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
            const env = {
                DIFFICULTY: '1',
                STAMP_SECRET: secret,
                ...(redis ? { REDIS_URL: redis.url } : {}),
            };
            before(async () => {
                if (redis) await redis.ready();
                demo = startDemo(env);
                base = await demo.url;
                page = await chromium.browser.newPage();
            });
            after(async () => {
                await page.close();
                demo.stop();
                if (redis) redis.stop();
            });

            test('the form is accepted once; the same stamp again is refused as replayed', async () => {
                assert.match(
                    await signUp(page, base, 'Ada Lovelace'),
                    /^Accepted: welcome, Ada Lovelace/,
                );
                const sent = await lastPost(page);
                assert.match(sent.stamp, /^1:/);
                assert.deepEqual(await post(base, '/signup', sent), {
                    status: 403,
                    body: { error: 'replayed' },
                });
            });

            test(
                'a second server on the same Redis refuses the spent stamp too',
                { skip: !redis && 'in memory' },
                async () => {
                    const other = startDemo(env);
                    try {
                        const otherBase = await other.url;
                        assert.match(await signUp(page, base, 'Ada Again'), /^Accepted/);
                        const sent = await lastPost(page);
                        assert.deepEqual(await post(otherBase, '/signup', sent), {
                            status: 403,
                            body: { error: 'replayed' },
                        });
                    } finally {
                        other.stop();
                    }
                },
            );

            test('form-bound: accepted, and a stamp sent with an altered field is refused', async () => {
                assert.match(
                    await signUp(page, `${base}bound.html`, 'Grace Hopper'),
                    /^Accepted: welcome, Grace Hopper/,
                );
                // A fresh stamp for these fields: sent with another email, the derivation refuses
                // it; with nobody else waiting, this client's genuine stamp is still served (an
                // address may be many users).
                const values = { name: 'Mallory', email: 'm@example.org', message: 'hi' };
                const minted = await page.evaluate(async (values) => {
                    const { mint } = await import('/stamp/stamp.js');
                    const { challenge, difficulty } = await (await fetch('/challenge')).json();
                    const text = JSON.stringify([values.name, values.email, values.message]);
                    return { challenge, stamp: await mint(`${challenge}:${text}`, difficulty) };
                }, values);
                const body = {
                    ...values,
                    stamp: minted.stamp,
                    'stamp-challenge': minted.challenge,
                };
                assert.deepEqual(
                    await post(base, '/signup-bound', { ...body, email: 'eve@example.org' }),
                    { status: 403, body: { error: 'digest_mismatch' } },
                );
                assert.equal((await post(base, '/signup-bound', body)).status, 200);
            });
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
            await page.setViewport({ width: 720, height: 720 });
            await page.goto(`${await demo.url}bound.html`);
            await page.type('#name', 'Ada Lovelace');
            await page.type('#email', 'ada@example.org');
            await page.type('#message', 'Here for the analytical engines.');
            await page.click('#submit');
            await page.waitForFunction(
                () =>
                    /left/.test(
                        document
                            .querySelector('stamp-widget')
                            .shadowRoot.querySelector('[part=status]').textContent,
                    ),
                { timeout: 60000 },
            );
            await page.screenshot({ path: process.env.SCREENSHOT });
            await page.close();
        } finally {
            demo.stop();
        }
    },
);
