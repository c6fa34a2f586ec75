// stamp (browser module): memory-hard proof-of-work stamps (Argon2id, t=1, m=64 MiB, p=4) minted
// in Web Workers. The contract is the Node package's `mint`: the same options, the same argument
// errors thrown at once (TypeError 'ERR_INVALID_ARG_TYPE', RangeError 'ERR_OUT_OF_RANGE',
// TypeError 'ERR_INVALID_ARG_VALUE'), the same codes for what a Promise rejects with.

import type { Resource, SearchControl } from './shared';
export type { Progress, Resource, SearchControl } from './shared';
export { AbortError, MAX_DIFFICULTY } from './shared';

/** A system error's code: its POSIX symbol, as the Node package has it. */
export type SystemCode = 'EINVAL' | 'EOVERFLOW' | 'ENOMEM' | 'ETIMEDOUT';

/**
 * What a mint rejects with: `code` is a SystemCode ('ENOMEM' when no worker could get its 64 MiB,
 * 'EOVERFLOW' for a resource longer than 2^32 - 9 bytes, 'ETIMEDOUT' when `timeout` ran out),
 * 'ABORT_ERR' (an AbortError), or 'ERR_WASM_LOAD' / 'ERR_WORKER' when the module or a worker could
 * not start or failed.
 */
export interface StampError extends Error {
    code: SystemCode | 'ABORT_ERR' | 'ERR_WASM_LOAD' | 'ERR_WORKER';
}

export interface WorkerOptions {
    /** Processors to keep busy, one Web Worker and one 64 MiB instance each; 0 (the default) means
     *  every processor the browser reports. Whatever is asked, at most 8 run, and by default at
     *  most one per 512 MiB of navigator.deviceMemory (at least one; see maxMemory). */
    threads?: number;
    /** The older name of `threads`; give one of them. */
    workers?: number;
    /** Bytes of 64 MiB instances held at once, in place of the device's default (an eighth of
     *  navigator.deviceMemory); 0 means no cap. */
    maxMemory?: number;
    /** Milliseconds the workers and their instances are kept after a search, so the next one
     *  starts at once (default 1500; 0 lets them go at once). Applies from this call on. */
    idleTimeout?: number;
}

export interface MintOptions extends WorkerOptions, SearchControl {}

/**
 * Mints a stamp for `resource` whose digest starts with `difficulty` (0 to 64) "0" hex digits,
 * 16^difficulty attempts on average, each a 64 MiB derivation, in Web Workers.
 */
export function mint(
    resource: Resource,
    difficulty: number,
    options?: MintOptions,
): Promise<string>;

/**
 * Starts the workers a mint with these options would use, and their instances, so that the next
 * mint starts at once; resolves when they are ready. They are kept for `idleTimeout`.
 */
export function prepare(options?: WorkerOptions): Promise<void>;
