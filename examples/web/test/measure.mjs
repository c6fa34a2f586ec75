// What a user of the widget waits, and what the browser holds, in headless Chromium:
//   1. page load to "Verified" with start="load" (the work done while the user types); from
//      pressing submit to the thanks page (the server's 303 followed) once it is "Verified", and
//      in the form-bound mode (the work can only start then), at DIFFICULTY (default 2), ROUNDS
//      rounds each (default 5), alternating;
//   2. the browser's processor time after a working widget (8 workers) is removed from its page:
//      in the first second and between 1 s and 3 s after;
//   3. the browser's peak memory (sum of the proportional set size of Chromium's processes) while
//      one widget works, against a page that asks mint for navigator.hardwareConcurrency workers,
//      as the sign-up demo before the widget did (the module now caps that too, at 8: the
//      figure for the demo as it was needs the module of that time in web/dist).
//   node examples/web/test/measure.mjs
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { launch, processorSeconds, startServer } from '../../../web/test/harness.mjs';

const require = createRequire(import.meta.url);
const stamp = require('stamp-pow');
const here = fileURLToPath(new URL('.', import.meta.url));
const difficulty = Number(process.env.DIFFICULTY ?? 2);
const rounds = Number(process.env.ROUNDS ?? 5);

const challenges = new stamp.Challenges({
    secret: 'measure: a secret of thirty-two bytes',
    ttl: 600,
});
const verifier = new stamp.Verifier({ difficulty, challenges });
const bound = (req, c) => `${c}:${JSON.stringify([req.body.name ?? '', req.body.email ?? ''])}`;
const routes = {
    '/challenge': stamp.challengeHandler({ verifier }),
    '/hard': (req, res) =>
        res
            .writeHead(200, { 'content-type': 'application/json' })
            .end(
                JSON.stringify({ challenge: challenges.issue(12), difficulty: 12, expiresIn: 600 }),
            ),
};
const guards = {
    '/submit': stamp.guard({ verifier }),
    '/bound': stamp.guard({ verifier, resource: bound }),
};
const form = (
    widget,
    action,
) => `<!doctype html><html lang="en"><meta charset="utf-8"><title>m</title>
<script type="module" src="/stamp/widget.js"></script>
<form method="post" action="${action}"><input id="name" name="name"><input id="email" name="email">
${widget}<button id="send">Send</button></form></html>`;
const pages = {
    '/thanks': '<!doctype html><html lang="en"><meta charset="utf-8"><title>t</title>Thanks</html>',
    '/load.html': form(
        '<stamp-widget challenge="/challenge" start="load"></stamp-widget>',
        '/submit',
    ),
    '/bound.html': form(
        '<stamp-widget challenge="/challenge" bind="name email"></stamp-widget>',
        '/bound',
    ),
    '/one-widget.html': form(
        '<stamp-widget challenge="/hard" start="load"></stamp-widget>',
        '/submit',
    ),
    // The demo before the widget: mint on every processor the browser reports.
    '/before.html': `<!doctype html><meta charset="utf-8"><title>b</title><script type="module">
        import { mint } from '/stamp/stamp.js';
        mint('never', 12, { workers: navigator.hardwareConcurrency });</script>`,
};

const dist = await startServer({ '/stamp/': join(here, '..', '..', '..', 'web', 'dist') });
const http = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (routes[path]) return routes[path](req, res);
    if (guards[path]) {
        if (await guards[path](req, res)) res.writeHead(303, { location: '/thanks' }).end();
        return;
    }
    if (pages[path]) return res.writeHead(200, { 'content-type': 'text/html' }).end(pages[path]);
    if (path.startsWith('/stamp/')) {
        const r = await fetch(`${dist.url}${path}`);
        res.writeHead(r.status, { 'content-type': r.headers.get('content-type') });
        return res.end(Buffer.from(await r.arrayBuffer()));
    }
    res.writeHead(404).end();
});
await new Promise((ok) => http.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${http.address().port}`;
const chromium = await launch();

// Kilobytes of proportional set size of the browser and every process under it.
function browserPss(rootPid) {
    const parent = new Map();
    for (const name of readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        try {
            const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
            parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
        } catch {
            /* gone */
        }
    }
    let total = 0;
    for (const pid of parent.keys()) {
        let p = pid;
        while (p > 1 && p !== rootPid) p = parent.get(p);
        if (p !== rootPid) continue;
        try {
            const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
            if (m) total += Number(m[1]);
        } catch {
            /* gone */
        }
    }
    return total;
}

const median = (v) => {
    const s = [...v].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;

// Presses submit and resolves to the seconds until the thanks page has loaded.
async function submitToThanks(p) {
    const pressed = performance.now();
    await Promise.all([
        p.waitForNavigation({ timeout: 600000 }),
        p.evaluate(() => document.getElementById('send').click()),
    ]);
    return (performance.now() - pressed) / 1000;
}

const loadToVerified = [];
const verifiedToThanks = [];
const boundToThanks = [];
for (let r = 0; r < rounds; ++r) {
    let p = await chromium.browser.newPage();
    await p.goto(`${base}/load.html`);
    await p.waitForFunction(
        () => document.querySelector('stamp-widget')?.getAttribute('state') === 'done',
        { timeout: 600000, polling: 50 },
    );
    loadToVerified.push((await p.evaluate(() => performance.now())) / 1000);
    verifiedToThanks.push(await submitToThanks(p));
    await p.close();

    p = await chromium.browser.newPage();
    await p.goto(`${base}/bound.html`);
    await p.type('#name', 'Ada');
    await p.type('#email', 'ada@example.org');
    boundToThanks.push(await submitToThanks(p));
    await p.close();
}
const workers = await (async () => {
    const p = await chromium.browser.newPage();
    await p.goto(`${base}/load.html`);
    const n = await p.evaluate(() => [
        navigator.hardwareConcurrency,
        navigator.deviceMemory,
        Math.min(8, navigator.hardwareConcurrency),
    ]);
    await p.close();
    return n;
})();
const fmt = (v) =>
    `median ${median(v).toFixed(1)} s, mean ${mean(v).toFixed(1)} s (${v.map((x) => x.toFixed(1)).join(', ')})`;
console.log(
    `navigator: hardwareConcurrency ${workers[0]}, deviceMemory ${workers[1]}; the widget runs ${workers[2]} workers`,
);
console.log(`difficulty ${difficulty}, ${rounds} rounds`);
console.log(`  start="load": page load to Verified      ${fmt(loadToVerified)}`);
console.log(`  start="load", once Verified: submit to the thanks page ${fmt(verifiedToThanks)}`);
console.log(`  form-bound: submit to the thanks page      ${fmt(boundToThanks)}`);
for (const typing of [5, 10]) {
    console.log(
        `  start="load", submit pressed ${typing} s after load: to the thanks page ` +
            fmt(loadToVerified.map((t, i) => Math.max(0, t - typing) + verifiedToThanks[i])),
    );
}

const pid = chromium.browser.process().pid;
for (let r = 0; r < 2; ++r) {
    const p = await chromium.browser.newPage();
    await p.goto(`${base}/one-widget.html`);
    await sleep(2000);
    const searching = processorSeconds(pid);
    await sleep(1000);
    const busy = processorSeconds(pid) - searching;
    await p.$eval('stamp-widget', (w) => w.remove());
    const removed = processorSeconds(pid);
    await sleep(1000);
    const first = processorSeconds(pid);
    await sleep(2000);
    const later = processorSeconds(pid);
    console.log(
        `  removed mid-search, round ${r + 1}: ${busy.toFixed(2)} CPU-s in the second before, ` +
            `${(first - removed).toFixed(2)} in the first second after, ` +
            `${(later - first).toFixed(2)} from 1 s to 3 s after`,
    );
    await p.close();
}
async function peak(path) {
    const p = await chromium.browser.newPage();
    await p.goto(`${base}/load.html`.replace('/load.html', '/blank'));
    await sleep(500);
    const idle = browserPss(pid);
    await p.goto(`${base}${path}`);
    let top = idle;
    for (let i = 0; i < 40; ++i) {
        await sleep(100);
        top = Math.max(top, browserPss(pid));
    }
    await p.close();
    await sleep(1000);
    return (top - idle) / 1024;
}
for (let r = 0; r < 2; ++r) {
    const one = await peak('/one-widget.html');
    const before = await peak('/before.html');
    console.log(
        `  browser memory growth, round ${r + 1}: one widget ${one.toFixed(0)} MiB, ` +
            `hardwareConcurrency workers asked for ${before.toFixed(0)} MiB (${(before / one).toFixed(2)}x)`,
    );
}

await chromium.close();
http.close();
await dist.close();
await verifier.close();
