// The rules of a browser search, the same as the C++ library's Mint (mint/mint.cpp), named the
// same: how many searches for the processors and the memory there are, the first outcome wins,
// the progress figures, and when to stop. stamp.js does only what JavaScript must: the workers,
// their messages and the Promise. Nothing here touches a browser API, so the tests run these
// rules and Mint's side by side on one table of inputs.

// Beyond eight searches the arrays' memory traffic, not the processors, is what runs out; each
// search holds a 64 MiB array (Mint's measurements are in mint/mint.cpp).
export const kMaxSearches = 8;
export const kArrayBytes = 64 * 1024 * 1024;
export const kLanes = 4;
// A stamp's difficulty: leading "0" hex digits of the digest, 64 of them at most.
export const kMaxDifficulty = 64;
// How often progress is reported, as MintOptions::progressEvery.
export const kProgressEvery = 250;

// Mint's plan (PlanMint): `threads` (0: every processor there is) and `maxMemory` (bytes of 64 MiB
// arrays; 0: no cap) on `usable` processors, for a stamp of `difficulty`, give how many searches
// run, each with how many lane workers, and the processors that was made for. One search always
// runs; no more than a quarter of the attempts a stamp needs on average (one for difficulty 0,
// whose first attempt always succeeds, four for 1), since one not needed only adds its start.
export function searchShape(threads, maxMemory, usable, difficulty = kMaxDifficulty) {
    const processors = threads === 0 ? usable : Math.min(threads, usable);
    const enough = difficulty === 0 ? 1 : difficulty === 1 ? 4 : kMaxSearches;
    let searches = Math.min(processors, kMaxSearches, enough);
    if (maxMemory !== 0) {
        searches = Math.min(searches, Math.max(1, Math.floor(maxMemory / kArrayBytes)));
    }
    // Every processor gets work, and no search has more workers than lanes.
    const workers = Math.min(kLanes, Math.max(1, Math.ceil(processors / searches)));
    return { searches, workers, processors };
}

// A browser's memory budget for a search: one 64 MiB array per 512 MiB of the device's memory
// (navigator.deviceMemory, in GiB), so a phone is not asked for more than it can give; 0 (no
// cap) when the browser does not say.
export function browserMaxMemory(deviceMemory) {
    if (!(typeof deviceMemory === 'number' && deviceMemory > 0)) return 0;
    return Math.floor((deviceMemory * 1024 * 1024 * 1024) / 8);
}

// What the searches and the coordinator share for one call, as Mint's Search: the attempts so
// far and the first outcome, which wins; later ones are dropped.
export class Search {
    constructor(difficulty, start) {
        this.difficulty = difficulty;
        this.start = start;
        this.attempts = 0;
        this.decided = false;
        this.stamp = '';
        this.error = null;
    }

    // True when this outcome decided the call.
    decide(stamp, error) {
        if (this.decided) return false;
        this.decided = true;
        this.stamp = stamp;
        this.error = error;
        return true;
    }

    // The progress figures at `now` (milliseconds, as `start`).
    progress(now) {
        const elapsed = now - this.start;
        return {
            attempts: this.attempts,
            elapsed,
            attemptsPerSecond: elapsed > 0 ? this.attempts / (elapsed / 1000) : 0,
            expectedAttempts: 16 ** this.difficulty,
        };
    }

    // Why the search must stop at `now`, in Mint's order: a requested stop first, then the
    // deadline (null: none); null when it goes on.
    stopReason(now, stopRequested, deadline) {
        if (stopRequested) return 'operation_canceled';
        if (deadline !== null && now >= deadline) return 'timed_out';
        return null;
    }
}
