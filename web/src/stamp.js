// stamp: mint memory-hard proof-of-work stamps in a web page.
//
//   import { mint } from './stamp.js';
//   const stamp = await mint('user@example.org', 2, { signal, onProgress });
//
// Attempts run side by side in Web Workers, each holding one 64 MiB WebAssembly instance, so the
// page stays responsive and every core works. Nothing needs special headers: the workers share
// no memory. A stamp minted here is the text the C++ library's PoW makes, accepted by every
// verifier of it. The contract is the Node package's: the same options, the same argument errors
// thrown at once, the same codes. The rules of a search (how many workers, the first stamp wins,
// progress, when to stop) are Mint's, in search.js; this file is the workers and the Promise.
import { Search, browserMaxMemory, kMaxDifficulty, kProgressEvery, searchShape } from './search.js';
import {
    AbortError,
    MAX_THREADS,
    checkInteger,
    checkMilliseconds,
    checkOptions,
    checkProgress,
    checkResource,
    checkSignal,
    coded,
} from './args.js';

const wasmUrl = new URL('./stamp.wasm', import.meta.url);
const workerUrl = new URL('./stamp-worker.js', import.meta.url);

// The argument checks are the Node package's own (node/lib/args.js, which web/build writes out
// here as args.js), so the two throw the same errors for the same mistakes.
export { MAX_DIFFICULTY, AbortError } from './args.js';
// An Argon2 salt holds 2^32 - 1 bytes, eight of them the clock.
const MAX_RESOURCE_BYTES = 2 ** 32 - 1 - 8;
// How long the workers and their instances are kept after a search, so that the next one on the
// page starts at once.
const IDLE_TIMEOUT = 1500;

// A resource's bytes, a copy of its own: the caller may reuse its array while the workers search.
function resourceBytes(value) {
    const checked = checkResource(value);
    return typeof checked === 'string' ? new TextEncoder().encode(checked) : checked.slice();
}

// threads (0: every processor), with workers as its older name; maxMemory; idleTimeout.
function checkShapeOptions(o) {
    if (o.threads !== undefined && o.workers !== undefined) {
        throw coded(
            new TypeError('The options "threads" and "workers" are one: give one of them'),
            'ERR_INVALID_ARG_VALUE',
        );
    }
    const threads =
        o.threads !== undefined
            ? checkInteger(o.threads, 'options.threads', 0, MAX_THREADS)
            : o.workers !== undefined
              ? checkInteger(o.workers, 'options.workers', 0, MAX_THREADS)
              : 0;
    const maxMemory =
        o.maxMemory === undefined
            ? null
            : checkInteger(o.maxMemory, 'options.maxMemory', 0, Number.MAX_SAFE_INTEGER);
    const idle =
        o.idleTimeout === undefined
            ? idleTimeout
            : checkMilliseconds(o.idleTimeout, 'options.idleTimeout');
    return { threads, maxMemory, idle };
}

const abortError = (signal) => new AbortError(undefined, { cause: signal && signal.reason });

// ---- The module and the workers, kept warm between searches ------------------------------------

let compiled = null; // one compilation serves every worker of every search

function loadModule() {
    if (!compiled) {
        compiled = (async () => {
            const response = await fetch(wasmUrl);
            if (!response.ok) throw new Error(`${wasmUrl}: HTTP ${response.status}`);
            return WebAssembly.compile(await response.arrayBuffer());
        })().catch((err) => {
            compiled = null; // let a later call try again
            throw coded(
                new Error(`stamp.wasm could not be loaded: ${err.message}`),
                'ERR_WASM_LOAD',
            );
        });
    }
    return compiled;
}

// How many workers a search gets, by Mint's rule: the processors the browser reports, and the
// memory: the caller's maxMemory (0: no cap), or by default the device's (one instance per
// 512 MiB of it).
function workerCount(threads, maxMemory, difficulty = kMaxDifficulty) {
    const processors = globalThis.navigator && navigator.hardwareConcurrency;
    const usable = Number.isInteger(processors) && processors > 0 ? processors : 1;
    const cap =
        maxMemory !== null
            ? maxMemory
            : browserMaxMemory(globalThis.navigator && navigator.deviceMemory);
    return searchShape(threads, cap, usable, difficulty).searches;
}

// Each worker: { worker, ready (a Promise of null or the error it could not start with), owner
// (the message handler of the search using it, or null) }.
const pool = [];
let idleTimer = null;
let idleTimeout = IDLE_TIMEOUT;

// Ends a worker; one let go before it was ready settles its `ready` all the same, so nothing
// waits on it for ever.
function drop(entry) {
    const at = pool.indexOf(entry);
    if (at >= 0) pool.splice(at, 1);
    if (entry.worker) entry.worker.terminate();
    entry.settle(coded(new Error('the worker was let go'), 'ERR_WORKER'));
}

function startWorker(module) {
    const entry = { worker: null, ready: null, owner: null };
    pool.push(entry);
    entry.ready = new Promise((settle) => {
        entry.settle = settle;
        try {
            entry.worker = new Worker(workerUrl);
        } catch (err) {
            settle(coded(new Error(`a worker could not start: ${err.message}`), 'ERR_WORKER'));
            drop(entry);
            return;
        }
        entry.worker.onmessage = ({ data }) => {
            if (data.type === 'ready') settle(null);
            else if (data.type === 'error' && data.id === null) {
                settle(coded(new Error(data.message), data.code));
                drop(entry);
            } else if (entry.owner) entry.owner(data);
        };
        entry.worker.onerror = (event) => {
            event.preventDefault();
            const message = `a worker failed: ${event.message || 'could not load'}`;
            settle(coded(new Error(message), 'ERR_WORKER'));
            drop(entry);
            if (entry.owner)
                entry.owner({ type: 'error', id: entry.id, code: 'ERR_WORKER', message });
        };
        entry.worker.postMessage({ type: 'open', module });
    });
    return entry;
}

// Up to `count` workers that no search is using, started where there are too few, but never more
// on the page than one search may have: mints at once share them, as Node's share one memory
// budget. None when every worker is in use; the caller then waits for waitForWorkers.
function takeWorkers(count, module) {
    clearTimeout(idleTimer);
    const team = pool.filter((e) => !e.owner).slice(0, count);
    let room = Math.max(count, workerCount(0, null)) - pool.length;
    while (team.length < count && room-- > 0) team.push(startWorker(module));
    return team;
}

// Searches waiting for a worker, in call order.
const waitingSearches = [];
const waitForWorkers = (begin) => waitingSearches.push(begin);

// Once no search uses them, the workers are kept for idleTimeout, then let go with their memory.
function releaseWorkers(team) {
    for (const entry of team) {
        entry.owner = null;
        if (entry.worker) entry.worker.postMessage({ type: 'stop' });
    }
    while (waitingSearches.length && pool.some((e) => !e.owner)) waitingSearches.shift()();
    if (pool.some((e) => e.owner)) return;
    clearTimeout(idleTimer);
    const retire = () => {
        for (const e of pool.filter((p) => !p.owner)) drop(e);
    };
    if (idleTimeout === 0) retire();
    else idleTimer = setTimeout(retire, idleTimeout);
}

/**
 * Starts the workers a mint with these options would use, and their instances, so that the next
 * mint starts at once. Resolves when they are ready (or could not start: mint then says why).
 * They are kept for `idleTimeout` (default 1500 ms) unless a mint uses them meanwhile.
 */
export function prepare(options) {
    const o = checkOptions(options);
    const { threads, maxMemory, idle } = checkShapeOptions(o);
    idleTimeout = idle;
    const count = workerCount(threads, maxMemory);
    return loadModule().then(
        async (module) => {
            const team = takeWorkers(count, module);
            releaseWorkers(team);
            await Promise.all(team.map((e) => e.ready));
            releaseWorkers([]); // the idle time counts from when they are ready
        },
        () => {},
    );
}

// ---- mint -------------------------------------------------------------------------------------

let searches = 0;

/**
 * Mints a stamp for `resource` whose digest's hexadecimal text begins with `difficulty` zeros.
 * The options and the errors are the Node package's; see stamp.d.ts.
 */
export function mint(resource, difficulty, options) {
    const bytes = resourceBytes(resource);
    checkInteger(difficulty, 'difficulty', 0, kMaxDifficulty);
    const o = checkOptions(options);
    const { threads, maxMemory, idle } = checkShapeOptions(o);
    const signal = checkSignal(o.signal);
    const onProgress = checkProgress(o.onProgress);
    const timeout =
        o.timeout === undefined ? null : checkMilliseconds(o.timeout, 'options.timeout');
    idleTimeout = idle;
    if (signal && signal.aborted) return Promise.reject(abortError(signal));
    if (bytes.length > MAX_RESOURCE_BYTES) {
        return Promise.reject(coded(new Error('resource too long'), 'EOVERFLOW'));
    }
    const count = workerCount(threads, maxMemory, difficulty);

    return new Promise((resolve, reject) => {
        const id = ++searches;
        const search = new Search(difficulty, performance.now());
        const deadline = timeout === null ? null : search.start + timeout;
        let team = [];
        let alive = count;

        const finish = (err, stamp) => {
            if (!search.decide(stamp, err)) return;
            clearInterval(progressTimer);
            clearTimeout(deadlineTimer);
            if (signal) signal.removeEventListener('abort', stopIfDue);
            releaseWorkers(team);
            if (err) reject(err);
            else resolve(stamp);
        };
        // Mint's order: a requested stop, then the deadline.
        function stopIfDue() {
            const reason = search.stopReason(
                performance.now(),
                Boolean(signal && signal.aborted),
                deadline,
            );
            if (reason === 'operation_canceled') finish(abortError(signal));
            else if (reason === 'timed_out') {
                finish(
                    coded(
                        new Error(`no stamp found within the timeout (${timeout} ms)`),
                        'ETIMEDOUT',
                    ),
                );
            }
        }
        // A worker short of memory leaves the others to search; with none left, that is the error.
        const lost = (entry, err) => {
            drop(entry);
            team = team.filter((e) => e !== entry);
            if (err.code !== 'ENOMEM' || --alive === 0) finish(err);
        };

        if (signal) signal.addEventListener('abort', stopIfDue);
        const deadlineTimer = deadline === null ? null : setTimeout(stopIfDue, timeout);
        const progressTimer =
            onProgress &&
            setInterval(() => {
                if (search.decided) return;
                try {
                    onProgress(search.progress(performance.now()));
                } catch (err) {
                    finish(err); // a throwing progress callback ends the search with its error
                }
            }, kProgressEvery);

        const begin = (module) => {
            if (search.decided) return;
            team = takeWorkers(count, module);
            if (team.length === 0) return waitForWorkers(() => begin(module));
            alive = team.length;
            for (const entry of team) {
                entry.id = id;
                entry.owner = (data) => {
                    if (data.id !== id || search.decided) return;
                    if (data.type === 'attempt') search.attempts += 1;
                    else if (data.type === 'found') finish(null, data.stamp);
                    else if (data.type === 'error')
                        lost(entry, coded(new Error(data.message), data.code));
                };
                entry.ready.then((err) => {
                    if (search.decided || !team.includes(entry)) return;
                    if (err) lost(entry, err);
                    else
                        entry.worker.postMessage({
                            type: 'search',
                            id,
                            resource: bytes,
                            difficulty,
                        });
                });
            }
        };
        loadModule().then(begin, finish);
    });
}
