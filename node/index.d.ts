// stamp-pow: memory-hard proof-of-work stamps (Argon2id, t=1, m=64 MiB, p=4) for Node.js.
//
// A stamp is one line, "difficulty:clock:nonce:digest". Every function checks its arguments at
// once, throwing a TypeError (code 'ERR_INVALID_ARG_TYPE') or RangeError ('ERR_OUT_OF_RANGE')
// before any work, then works off the event loop and returns a Promise.

import type { Resource, SearchControl } from './lib/shared';
export type { Progress, Resource, SearchControl } from './lib/shared';
export { AbortError, MAX_DIFFICULTY } from './lib/shared';

/** Why a stamp was refused: the names of the C++ library's stamp::errc values. */
export type RefusalCode =
  | 'malformed' // not "difficulty:clock:nonce:digest" in the one form mint writes
  | 'below_required' // its difficulty is below the one required
  | 'prefix_missing' // its digest lacks the "0"s its own difficulty claims
  | 'digest_mismatch' // the derivation gives another digest: forged, altered, other resource
  | 'stale' // (Verifier) its clock is older than now - maxAge
  | 'from_future' // (Verifier) its clock is more than maxSkew ahead of now
  | 'replayed' // (Verifier) the same work was already spent
  | 'busy' // (Verifier) no derivation slot came free within maxWait: try later
  | 'store_unavailable' // (Verifier) the spent store could not answer: not accepted
  // Kept for codes the library reserves, so that code matching on them compiles today:
  | 'rate_limited' // (Verifier) this client sent forgeries and must wait
  | 'spend_unknown' // (Verifier) the store may or may not have recorded it: mint anew
  | 'challenge_invalid' // (Challenges) not a challenge this server issued
  | 'challenge_expired'; // (Challenges) a challenge this server issued, too old

/** A system error's code: its POSIX symbol, as Node's own system errors have it. */
export type SystemCode =
  'EINVAL' | 'EOVERFLOW' | 'ENOMEM' | 'EAGAIN' | 'ECANCELED' | 'ETIMEDOUT' | 'ENOTSUP';

/**
 * What a Promise rejects with. `code` is a RefusalCode, or for a system failure the errno name
 * Node's own system errors use ('ENOMEM', 'EIO', ...; `errno` then holds the number), or
 * 'ETIMEDOUT' when a mint's `timeout` ran out.
 */
export interface StampError extends Error {
  code: RefusalCode | SystemCode | string;
  errno?: number;
}

export interface MintOptions extends SearchControl {
  /** Processors the search may keep busy; 0 (the default) means all this process may use, and
   *  more than that counts as that many (at most 2^32 - 1). */
  threads?: number;
  /** Bytes of 64 MiB working arrays this search may hold; 0 (the default) means as many as the
   *  process's budget (see setMintMemory) lets it have. */
  maxMemory?: number;
}

/**
 * The code a rejection carries for each of the library's errors, keyed by its C++ name
 * (stamp::errc, std::errc): `codes.replayed === 'replayed'`, `codes.value_too_large ===
 * 'EOVERFLOW'`.
 */
export const codes: Readonly<Record<string, RefusalCode | SystemCode>>;

/**
 * Sets the memory budget the mints of this process share (bytes, at least 64 MiB; default
 * 512 MiB, what one mint on eight or more processors takes) and returns the one it replaces.
 * Each mint takes its searches' arrays from it; one that finds too little free waits, in call
 * order, for earlier ones to end (the wait counts against its timeout; its signal can abort it).
 */
export function setMintMemory(bytes: number): number;

/**
 * The engine serving this process, chosen when the package is first loaded: 'native' (the
 * prebuilt addon, or one compiled at install) or 'wasm' (WebAssembly in worker threads, where no
 * addon loads; a Verifier's `redis` is then refused with ENOTSUP). STAMP_POW_BACKEND=native|wasm
 * in the environment forces one.
 */
export const backend: 'native' | 'wasm';

/**
 * Mints a stamp for `resource` whose digest starts with `difficulty` (0 to 64) "0" hex digits,
 * 16^difficulty attempts on average, each a 64 MiB derivation, on threads of its own.
 */
export function mint(
  resource: Resource,
  difficulty: number,
  options?: MintOptions,
): Promise<string>;

/**
 * Checks a stamp (its text without a line end) for `resource`, with at least `difficulty` "0"s.
 * Resolves to the stamp's clock (Unix seconds as it was minted); apply your own freshness
 * window, or use a Verifier. Junk is refused in well under a microsecond of work; a stamp that
 * passes the cheap checks costs one derivation on Node's thread pool.
 */
export function verify(stamp: string, resource: Resource, difficulty: number): Promise<number>;

export interface MeasureRateOptions {
  /** As in MintOptions. */
  threads?: number;
  /** As in MintOptions: it runs a mint's search, from the same memory budget. */
  maxMemory?: number;
  /** Milliseconds to measure for (default 2000). */
  sample?: number;
}

/** This machine's attempts per second for a mint with these options. */
export function measureRate(options?: MeasureRateOptions): Promise<number>;

export interface VerifierOptions {
  /** The least difficulty accepted (default 2). */
  difficulty?: number;
  /** Seconds a stamp stays fresh (default 600). */
  maxAge?: number;
  /** Seconds a stamp's clock may run ahead of ours (default 60). */
  maxSkew?: number;
  /** Derivations at once, 64 MiB each (default 0: the library's choice). */
  concurrency?: number;
  /** Milliseconds a check waits for a derivation slot before it is refused as 'busy' (default
   *  1000). */
  maxWait?: number;
  /** Milliseconds a client (check's `client`) whose stamp failed its derivation is served only
   *  from spare capacity, refused 'rate_limited' while others wait; doubled for each forgery in a
   *  row, up to maxPenalty. 0 turns penalties off (default 1000). */
  penalty?: number;
  /** The longest penalty, in milliseconds (default 600000: ten minutes). */
  maxPenalty?: number;
  /** A Redis server (7.0 or later) for spent stamps shared by every Verifier using it:
   *  "redis://HOST:PORT[/DB]" or "unix:PATH". Without it, spent stamps are remembered in this
   *  process. Each store operation ends within 200 ms, or the check is refused as
   *  'store_unavailable'. Run Redis with `maxmemory-policy noeviction` (and `appendonly yes` to
   *  survive a restart): the store refuses to serve otherwise, and after a loss of data it answers
   *  'spend_unknown' for stamps that may have been spent before it. */
  redis?: string;
  /** Signed challenges (see guard.d.ts): every resource must then begin with a live one. */
  challenges?: import('./guard').Challenges;
  /** Spent stamps kept wherever you like (the Redis client you already run, a database): any
   *  object whose lookup(key) resolves to true when the key is spent, and whose spend(key,
   *  expiry) records it and resolves to false when it was spent already (keys are short ASCII
   *  strings; `expiry` is Unix seconds, when the entry may be forgotten). A store that throws,
   *  rejects, answers something else than a boolean or has not settled within 5 s makes the
   *  check 'store_unavailable'. Not together with `redis`. */
  store?: SpentStore;
}

export interface CheckOptions {
  /** Who sent the stamp (an address, an account): a client whose stamp failed its derivation is
   *  refused as 'rate_limited' for a while (doubling with each forgery in a row), without a
   *  derivation. Keep a per-client rate limit in front too: a first forgery still costs one. */
  client?: string;
}

export interface StoreStatus {
  ok: boolean;
  /** 'store_unavailable' when it does not answer. */
  code: RefusalCode | null;
  detail: string;
}

/** What VerifierOptions.store takes. */
export interface SpentStore {
  lookup(key: string): Promise<boolean>;
  spend(key: string, expiry: number): Promise<boolean>;
}

/**
 * A server's checker: freshness, difficulty, the derivation, and each stamp's work accepted
 * once (a replay is refused). At most `concurrency` derivations at once.
 */
export class Verifier {
  /** Never waits for Redis, and does not fail because it is down: checks are 'store_unavailable'
   *  until it answers, and status() says why. Throws a TypeError with code
   *  'ERR_INVALID_ARG_VALUE' for a URL of another form, an Error with code 'ENOTSUP' when built
   *  without hiredis. */
  constructor(options?: VerifierOptions);
  /** The least difficulty it accepts; with challenges, each demands its own on top (the
   *  higher of the two is required). */
  readonly difficulty: number;
  /** The Challenges it was given, if any. */
  readonly challenges: import('./guard').Challenges | undefined;
  /** Resolves to the stamp's clock, or rejects with a StampError (see RefusalCode); after
   *  close(), rejects with code 'ERR_INVALID_STATE'. Checks run on threads of their own; past
   *  1024 under way on one Verifier, a check is refused as 'busy' at once. */
  check(stamp: string, resource: Resource, options?: CheckOptions): Promise<number>;
  /** Whether the spent store answers now, and why not (the store's place, never a password, and
   *  the cause). May take up to the store's timeout. */
  status(): Promise<StoreStatus>;
  /** Refuses new checks, waits for those under way, then releases the Verifier. */
  close(): Promise<void>;
}

export * from './guard';
