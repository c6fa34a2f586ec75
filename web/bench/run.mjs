#!/usr/bin/env node
// Runs the benchmark page in headless Chromium and prints derivations per second of our module
// (one worker, every worker) and of hash-wasm's Argon2id, measured in the same page and run.
//   node web/bench/run.mjs [seconds per measurement, default 3]
import { join } from 'node:path';
import { launch, startServer, webDir } from '../test/harness.mjs';

const seconds = Number(process.argv[2] || 3);
const server = await startServer({
    '/': join(webDir, 'dist'),
    '/bench/': join(webDir, 'bench'),
    '/vendor/hash-wasm/': join(webDir, 'node_modules', 'hash-wasm', 'dist'),
});
const chromium = await launch();
try {
    const page = await chromium.browser.newPage();
    await page.goto(`${server.url}/bench/index.html`);
    await page.waitForFunction(() => window.runBench);
    const r = await page.evaluate((seconds) => window.runBench({ seconds }), seconds);
    const ms = (rate) => (1000 / rate).toFixed(1);
    console.log(
        `hash-wasm argon2id, page thread   ${r.hashWasm.toFixed(2)}/s  ${ms(r.hashWasm)} ms each`,
    );
    console.log(`stamp.js, 1 worker                ${r.one.toFixed(2)}/s  ${ms(r.one)} ms each`);
    console.log(
        `stamp.js, ${String(r.workers).padEnd(2)} workers              ${r.every.toFixed(2)}/s`,
    );
    console.log(
        `time per derivation, ours / hash-wasm (1 worker): ${(r.hashWasm / r.one).toFixed(3)}`,
    );
    console.log(`all workers / one: ${(r.every / r.one).toFixed(2)}x`);
    const attempt = 1000 / r.one;
    console.log(
        `difficulty 0 on 1 worker, 1 s after the previous mint: ${r.second.toFixed(1)} ms, ` +
            `${(r.second / attempt).toFixed(2)}x one steady attempt ` +
            `(workers let go at once: ${r.cold.toFixed(1)} ms, ${(r.cold / attempt).toFixed(2)}x)`,
    );
} finally {
    await chromium.close();
    await server.close();
}
