// stamp: mint memory-hard proof-of-work stamps in a web page.
//
//   import { mint } from './stamp.js';
//   const stamp = await mint('user@example.org', 2, { signal, onProgress });
//
// Attempts run side by side in Web Workers, each holding one 64 MiB WebAssembly instance, so the
// page stays responsive and every core works. Nothing needs special headers: the workers share
// no memory. A stamp minted here is the text the C++ library's PoW makes, accepted by every
// verifier of it.

const wasmUrl = new URL('./stamp.wasm', import.meta.url);
const workerUrl = new URL('./stamp-worker.js', import.meta.url);
const maxDifficulty = 64;

let compiled = null; // one compilation serves every worker of every search

function codedError(message, code) {
    const err = new Error(message);
    err.code = code;
    return err;
}

function typeError(message) {
    const err = new TypeError(message);
    err.code = 'ERR_INVALID_ARG_TYPE';
    return err;
}

function rangeError(message) {
    const err = new RangeError(message);
    err.code = 'ERR_OUT_OF_RANGE';
    return err;
}

export class AbortError extends Error {
    constructor(message = 'the search was aborted', options = undefined) {
        super(message, options);
        this.name = 'AbortError';
        this.code = 'ABORT_ERR';
    }
}

const abortError = (signal) => new AbortError(undefined, { cause: signal.reason });

function loadModule() {
    if (!compiled) {
        compiled = (async () => {
            const response = await fetch(wasmUrl);
            if (!response.ok) throw new Error(`${wasmUrl}: HTTP ${response.status}`);
            return WebAssembly.compile(await response.arrayBuffer());
        })().catch((err) => {
            compiled = null; // let a later call try again
            throw codedError(`stamp.wasm could not be loaded: ${err.message}`, 'ERR_WASM_LOAD');
        });
    }
    return compiled;
}

/**
 * The workers a search runs when not told: one per processor, but at most 8 (memory bandwidth,
 * not processors, runs out past that, and each holds 64 MiB) and at most one per 512 MiB of
 * navigator.deviceMemory (4 on a 2 GiB device); at least 1.
 */
export function defaultWorkers() {
    const nav = globalThis.navigator;
    const n = nav && nav.hardwareConcurrency;
    let count = Math.min(Number.isInteger(n) && n > 0 ? n : 1, 8);
    const gib = nav && nav.deviceMemory;
    if (typeof gib === 'number' && gib > 0) count = Math.min(count, Math.floor(gib * 2));
    return Math.max(1, count);
}

/**
 * Mints a stamp for `resource` whose digest's hexadecimal text begins with `difficulty` zeros.
 *
 * @param {string|Uint8Array} resource  what the stamp is for (a string is taken as UTF-8)
 * @param {number} difficulty           0 to 64; 16^difficulty attempts are needed on average
 * @param {object} [options]
 * @param {number} [options.workers]    Web Workers to run, one 64 MiB instance each
 *                                      (default defaultWorkers(): hardwareConcurrency, but
 *                                      at most 8 and one per 512 MiB of deviceMemory)
 * @param {AbortSignal} [options.signal] stops every worker; the Promise rejects with an
 *                                      AbortError (code 'ABORT_ERR')
 * @param {function} [options.onProgress] called after every attempt with { attempts, elapsed
 *                                      (ms), attemptsPerSecond, expectedAttempts (16^difficulty) };
 *                                      if it throws, the search stops and rejects with that
 * @returns {Promise<string>} the stamp "difficulty:clock:nonce:digest". Rejects with an Error
 *   whose code is, as in the Node package, 'ERR_INVALID_ARG_TYPE' (a TypeError) or
 *   'ERR_OUT_OF_RANGE' (a RangeError) for bad arguments; 'ENOMEM' when no worker could get its
 *   64 MiB (when some could, the search goes on with those); 'ABORT_ERR' (an AbortError whose
 *   cause is the signal's reason); 'ERR_WASM_LOAD' or 'ERR_WORKER' when the module or a worker
 *   could not start or failed.
 */
export function mint(resource, difficulty, { workers, signal, onProgress } = {}) {
    return new Promise((resolve, reject) => {
        let bytes;
        if (typeof resource === 'string') bytes = new TextEncoder().encode(resource);
        else if (resource instanceof Uint8Array) bytes = resource.slice();
        else throw typeError('resource must be a string or a Uint8Array');
        if (typeof difficulty !== 'number') throw typeError('difficulty must be a number');
        if (!Number.isInteger(difficulty) || difficulty < 0 || difficulty > maxDifficulty)
            throw rangeError(`difficulty must be an integer from 0 to ${maxDifficulty}`);
        const count = workers === undefined ? defaultWorkers() : workers;
        if (typeof count !== 'number') throw typeError('workers must be a number');
        if (!Number.isInteger(count) || count < 1)
            throw rangeError('workers must be a positive integer');
        if (onProgress !== undefined && typeof onProgress !== 'function')
            throw typeError('onProgress must be a function');
        if (signal && signal.aborted) throw abortError(signal);

        const team = [];
        let settled = false;
        let attempts = 0;
        const start = performance.now();
        const expectedAttempts = 16 ** difficulty;

        const finish = (err, stamp) => {
            if (settled) return;
            settled = true;
            // Every worker is between two attempts or in one that is thrown away: terminate
            // ends it at once, and no worker is left computing after the Promise settles.
            for (const w of team) w.terminate();
            if (signal) signal.removeEventListener('abort', onAbort);
            if (err) reject(err);
            else resolve(stamp);
        };
        const onAbort = () => finish(abortError(signal));
        if (signal) signal.addEventListener('abort', onAbort);

        let alive = count;
        loadModule().then((module) => {
            if (settled) return;
            for (let i = 0; i < count; ++i) {
                let w;
                try {
                    w = new Worker(workerUrl);
                } catch (err) {
                    finish(codedError(`a worker could not start: ${err.message}`, 'ERR_WORKER'));
                    return;
                }
                team.push(w);
                w.onmessage = ({ data }) => {
                    if (data.type === 'attempts') {
                        attempts += data.attempts;
                        if (onProgress && !settled) {
                            const elapsed = performance.now() - start;
                            try {
                                onProgress({ attempts, elapsed,
                                             attemptsPerSecond: attempts / (elapsed / 1000),
                                             expectedAttempts });
                            } catch (err) {
                                finish(err);
                            }
                        }
                    } else if (data.type === 'found') {
                        finish(null, data.stamp);
                    } else if (data.type === 'error' && data.code === 'ENOMEM' && --alive > 0) {
                        // A device short of memory gives fewer instances: search with the rest.
                        w.terminate();
                    } else if (data.type === 'error') {
                        finish(codedError(data.message, data.code));
                    }
                };
                w.onerror = (event) => {
                    event.preventDefault();
                    finish(codedError(`a worker failed: ${event.message || 'could not load'}`,
                                      'ERR_WORKER'));
                };
                w.postMessage({ module, resource: bytes, difficulty });
            }
        }, finish);
    });
}
