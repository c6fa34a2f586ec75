// Derivations per second at the stamp's parameters: ours with one worker and with every worker,
// and hash-wasm's Argon2id in this same page and run. One hash-wasm call is one derivation on the
// page's thread; ours are counted from mint()'s progress reports, leaving out the first one so
// that compiling the module and making the instances are not timed.
import { mint } from '/stamp.js';
import { browserMaxMemory, searchShape } from '/search.js';

async function hashWasmRate(seconds) {
    const salt = new Uint8Array(12);
    const options = (i) => ({
        password: new Uint8Array(16).fill(i),
        salt,
        parallelism: 4,
        iterations: 1,
        memorySize: 65536,
        hashLength: 32,
        outputType: 'binary',
    });
    await hashwasm.argon2id(options(0)); // warm: compile and allocate
    let n = 0;
    const start = performance.now();
    while (performance.now() - start < seconds * 1000) await hashwasm.argon2id(options(++n));
    return n / ((performance.now() - start) / 1000);
}

async function ourRate(workers, seconds) {
    const controller = new AbortController();
    let first = null;
    let rate = 0;
    const search = mint('benchmark', 64, {
        workers,
        signal: controller.signal,
        onProgress: ({ attempts }) => {
            const now = performance.now();
            if (!first) first = { attempts, now };
            else if (now - first.now >= seconds * 1000) {
                rate = (attempts - first.attempts) / ((now - first.now) / 1000);
                controller.abort();
            }
        },
    });
    await search.catch((err) => {
        if (err.code !== 'ABORT_ERR') throw err;
    });
    return rate;
}

// Milliseconds of a mint at difficulty 0 (one attempt) on one worker, called a second after the
// previous one: the second stamp on a page, with the workers kept warm (the default) or let go
// at once (`idleTimeout: 0`, each mint starting its worker and instance). The median of `rounds`.
async function secondStamp(rounds, idleTimeout) {
    const times = [];
    await mint('warm', 0, { threads: 1, idleTimeout });
    for (let i = 0; i < rounds; ++i) {
        await new Promise((r) => setTimeout(r, 1000));
        const start = performance.now();
        await mint('warm', 0, { threads: 1, idleTimeout });
        times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
}

export async function run({ seconds = 3 } = {}) {
    // Every worker a mint runs here: Mint's rule on the processors and memory the browser reports.
    const all = searchShape(
        0,
        browserMaxMemory(navigator.deviceMemory),
        navigator.hardwareConcurrency || 1,
    ).searches;
    const hashWasm = await hashWasmRate(seconds);
    const one = await ourRate(1, seconds);
    const every = await ourRate(all, seconds);
    const cold = await secondStamp(5, 0);
    const second = await secondStamp(5, 1500);
    return { hashWasm, one, every, workers: all, second, cold };
}

window.runBench = run;
document.getElementById('run').onclick = async () => {
    const r = await run();
    document.getElementById('out').textContent = JSON.stringify(r, null, 2);
};
