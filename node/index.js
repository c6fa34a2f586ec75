'use strict';
// stamp-pow: memory-hard proof-of-work stamps for Node.js, on the stamp C++ library.
//
// Every call checks its arguments at once (TypeError / RangeError with Node's ERR_* codes,
// thrown before any work), then does its work off the event loop and returns a Promise. A
// refusal rejects with an Error whose `code` names it ('malformed', 'replayed', ...).
const { isUint8Array } = require('node:util').types;
// The engine: the native addon (prebuilt, or compiled at install) or the WebAssembly one, each
// with the same functions (lib/backend.js).
const { native, backend } = require('./lib/backend');

const MAX_DIFFICULTY = 64;

// The `code` a rejection carries for each of the library's errors, keyed by its C++ name: the
// refusals (stamp::errc) by their own names, system errors by their POSIX symbols.
const codes = Object.freeze(Object.fromEntries(native.errorNames()));
// Node's own limit for timers; a longer wait is a mistake rather than a wish.
const MAX_MILLISECONDS = 2 ** 31 - 1;
const MAX_SECONDS = 2 ** 31 - 1;
// Whatever is asked, the processors and the memory cap what runs.
const MAX_THREADS = 2 ** 32 - 1;
// A Verifier's derivations at once, 64 MiB each, all of them held for its life: a number past
// this is a mistake rather than a wish.
const MAX_CONCURRENCY = 4096;

// ---- Argument errors, in the shapes Node's own functions throw ----------------------------------

function describe(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (typeof value === 'function') return `function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    return value.constructor && value.constructor.name
      ? `an instance of ${value.constructor.name}`
      : 'an object';
  }
  let shown = String(value);
  if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
  if (typeof value === 'string') shown = `'${shown}'`;
  return `type ${typeof value} (${shown})`;
}

function typeError(name, expected, value) {
  const err = new TypeError(
    `The "${name}" argument must be ${expected}. Received ${describe(value)}`,
  );
  err.code = 'ERR_INVALID_ARG_TYPE';
  return err;
}

function rangeError(name, expected, value) {
  const err = new RangeError(
    `The value of "${name}" is out of range. It must be ${expected}. ` +
      `Received ${String(value)}`,
  );
  err.code = 'ERR_OUT_OF_RANGE';
  return err;
}

function checkInteger(value, name, min, max) {
  if (typeof value !== 'number') throw typeError(name, 'of type number', value);
  if (!Number.isInteger(value)) throw rangeError(name, 'an integer', value);
  if (value < min || value > max) throw rangeError(name, `>= ${min} && <= ${max}`, value);
  return value;
}

function checkDifficulty(value, name = 'difficulty') {
  return checkInteger(value, name, 0, MAX_DIFFICULTY);
}

// A string is its UTF-8 bytes; a Uint8Array (a Buffer is one) is taken as it is. A string that
// is not well-formed UTF-16 (a lone surrogate) is refused: its UTF-8 would have U+FFFD in its
// place, so it would mint and verify as another string does.
function checkResource(value) {
  if (typeof value === 'string') {
    const wellFormed =
      typeof value.isWellFormed === 'function'
        ? value.isWellFormed()
        : !/[\uD800-\uDFFF]/u.test(value);
    if (!wellFormed) {
      const err = new TypeError(
        "The argument 'resource' must be well-formed Unicode: it holds a lone surrogate",
      );
      err.code = 'ERR_INVALID_ARG_VALUE';
      throw err;
    }
    return Buffer.from(value, 'utf8');
  }
  if (isUint8Array(value)) return value; // from any realm
  throw typeError('resource', 'of type string or an instance of Buffer or Uint8Array', value);
}

function checkStamp(value) {
  if (typeof value !== 'string') throw typeError('stamp', 'of type string', value);
  return value;
}

function checkOptions(value, name = 'options') {
  if (value === undefined) return {};
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw typeError(name, 'of type object', value);
  }
  return value;
}

function checkSignal(value) {
  if (value === undefined) return undefined;
  if (
    value === null ||
    typeof value !== 'object' ||
    !('aborted' in value) ||
    typeof value.addEventListener !== 'function'
  ) {
    throw typeError('options.signal', 'an instance of AbortSignal', value);
  }
  return value;
}

class AbortError extends Error {
  constructor(message = 'The operation was aborted', options = undefined) {
    super(message, options);
    this.code = 'ABORT_ERR';
    this.name = 'AbortError';
  }
}

// ---- mint -------------------------------------------------------------------------------------

// The mints of this process share one memory budget: each takes its searches' 64 MiB arrays from
// it (as many as Mint's rule gives for its threads and maxMemory, capped by what the budget
// holds), and one that finds too little free waits, in call order, for earlier ones to end. So a
// burst of calls queues instead of holding a few hundred megabytes each.
const ARRAY_BYTES = 64 * 1024 * 1024;
let mintMemory = 8 * ARRAY_BYTES;
let mintMemoryFree = mintMemory;
const waitingMints = [];

function startWaitingMints() {
  while (waitingMints.length && waitingMints[0].bytes <= mintMemoryFree) {
    const next = waitingMints.shift();
    mintMemoryFree -= next.bytes;
    next.start();
  }
}

// Sets the budget (bytes, at least one 64 MiB array's worth) and returns the one it replaces;
// mints already running keep what they took.
function setMintMemory(bytes) {
  checkInteger(bytes, 'bytes', ARRAY_BYTES, Number.MAX_SAFE_INTEGER);
  const previous = mintMemory;
  mintMemoryFree += bytes - mintMemory;
  mintMemory = bytes;
  startWaitingMints();
  return previous;
}

function mint(resource, difficulty, options) {
  const bytes = checkResource(resource);
  checkDifficulty(difficulty);
  const o = checkOptions(options);
  const threads =
    o.threads === undefined ? 0 : checkInteger(o.threads, 'options.threads', 0, MAX_THREADS);
  const maxMemory =
    o.maxMemory === undefined
      ? 0
      : checkInteger(o.maxMemory, 'options.maxMemory', 0, Number.MAX_SAFE_INTEGER);
  const signal = checkSignal(o.signal);
  const onProgress = o.onProgress;
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw typeError('options.onProgress', 'of type function', onProgress);
  }
  let timeout = -1;
  if (o.timeout !== undefined) {
    if (typeof o.timeout !== 'number')
      throw typeError('options.timeout', 'of type number', o.timeout);
    if (!(o.timeout >= 0 && o.timeout <= MAX_MILLISECONDS)) {
      throw rangeError('options.timeout', `>= 0 && <= ${MAX_MILLISECONDS}`, o.timeout);
    }
    timeout = o.timeout;
  }
  if (signal && signal.aborted) {
    return Promise.reject(new AbortError(undefined, { cause: signal.reason }));
  }
  const cap = Math.min(maxMemory === 0 ? mintMemory : maxMemory, mintMemory);
  const taken = native.searches(threads, cap, difficulty) * ARRAY_BYTES;
  const called = Date.now();

  return new Promise((resolve, reject) => {
    let progressError;
    let abort = () => {};
    let timer;
    const onAbort = () => abort();
    const settle = (err, stamp) => {
      clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', onAbort);
      if (err) reject(err);
      else resolve(stamp);
    };
    const timedOut = () =>
      Object.assign(new Error(`no stamp found within the timeout (${timeout} ms)`), {
        code: 'ETIMEDOUT',
      });
    const entry = { bytes: taken, start: null };
    entry.start = () => {
      clearTimeout(timer);
      // The time spent waiting for memory counts against the timeout.
      const left = timeout < 0 ? -1 : Math.max(0, timeout - (Date.now() - called));
      abort = native.mint(
        difficulty,
        bytes,
        threads,
        cap,
        left,
        onProgress !== undefined,
        (event, a, b, c, d) => {
          if (event === 0) {
            if (progressError !== undefined) return;
            try {
              onProgress({
                attempts: a,
                elapsed: b * 1000,
                attemptsPerSecond: c,
                expectedAttempts: d,
              });
            } catch (err) {
              // A throwing progress callback ends the search; the Promise carries its error.
              progressError = err;
              abort();
            }
            return;
          }
          mintMemoryFree += taken;
          startWaitingMints();
          if (progressError !== undefined) settle(progressError);
          else if (a === null) settle(null, b);
          else if (a.code === 'ECANCELED')
            settle(new AbortError(undefined, { cause: signal && signal.reason }));
          else if (a.code === 'ETIMEDOUT')
            settle(Object.assign(a, { message: timedOut().message }));
          else settle(a);
        },
      );
    };
    // Until it starts, an abort or the timeout takes it out of the queue.
    const leaveQueue = (err) => {
      const at = waitingMints.indexOf(entry);
      if (at >= 0) waitingMints.splice(at, 1);
      settle(err);
    };
    abort = () => leaveQueue(new AbortError(undefined, { cause: signal && signal.reason }));
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    if (timeout >= 0) timer = setTimeout(() => leaveQueue(timedOut()), timeout);
    waitingMints.push(entry);
    startWaitingMints();
  });
}

// ---- verify -----------------------------------------------------------------------------------

function verify(stamp, resource, difficulty) {
  checkStamp(stamp);
  const bytes = checkResource(resource);
  checkDifficulty(difficulty);
  return native.verify(stamp, bytes, difficulty);
}

// ---- measureRate ------------------------------------------------------------------------------

function measureRate(options) {
  const o = checkOptions(options);
  const threads =
    o.threads === undefined ? 0 : checkInteger(o.threads, 'options.threads', 0, MAX_THREADS);
  const sample =
    o.sample === undefined ? 2000 : checkInteger(o.sample, 'options.sample', 1, MAX_MILLISECONDS);
  const maxMemory =
    o.maxMemory === undefined
      ? 0
      : checkInteger(o.maxMemory, 'options.maxMemory', 0, Number.MAX_SAFE_INTEGER);
  // It runs Mint's search, so it takes its arrays from the mints' budget too.
  const cap = Math.min(maxMemory === 0 ? mintMemory : maxMemory, mintMemory);
  const taken = native.searches(threads, cap, MAX_DIFFICULTY) * ARRAY_BYTES;
  return new Promise((resolve, reject) => {
    const start = () =>
      native.measureRate(threads, cap, sample, (event, err, rate) => {
        mintMemoryFree += taken;
        startWaitingMints();
        if (err) reject(err);
        else resolve(rate);
      });
    waitingMints.push({ bytes: taken, start });
    startWaitingMints();
  });
}

// ---- Verifier ---------------------------------------------------------------------------------

// The addon's call into a user's store: op 0 is lookup(key) (true: spent), 1 is spend(key,
// expiry) (false: spent already). done() gets 0 for "not spent" / "recorded", 1 for "spent", 2
// when the store threw, rejected or answered something else than a boolean: the check is then
// refused as store_unavailable, never let through unrecorded.
function storeCall(store) {
  if (
    store === null ||
    typeof store !== 'object' ||
    typeof store.lookup !== 'function' ||
    typeof store.spend !== 'function'
  ) {
    throw typeError('options.store', 'an object with lookup and spend methods', store);
  }
  return (op, key, expiry, done) => {
    let answer;
    try {
      answer = op === 0 ? store.lookup(key) : store.spend(key, expiry);
    } catch {
      done(2);
      return;
    }
    Promise.resolve(answer).then(
      (value) => {
        if (typeof value !== 'boolean') done(2);
        else done(op === 0 ? Number(value) : Number(!value));
      },
      () => done(2),
    );
  };
}

function closedError() {
  const err = new Error('the Verifier is closed');
  err.code = 'ERR_INVALID_STATE';
  return err;
}

class Verifier {
  #native;
  #pending = new Set();
  #closed;

  constructor(options) {
    const o = checkOptions(options);
    const pick = (key, fallback, min, max) =>
      o[key] === undefined ? fallback : checkInteger(o[key], `options.${key}`, min, max);
    const settings = {
      difficulty:
        o.difficulty === undefined ? 2 : checkDifficulty(o.difficulty, 'options.difficulty'),
      maxAge: pick('maxAge', 600, 0, MAX_SECONDS),
      maxSkew: pick('maxSkew', 60, 0, MAX_SECONDS),
      concurrency: pick('concurrency', 0, 0, MAX_CONCURRENCY),
      maxWait: pick('maxWait', 1000, 0, MAX_MILLISECONDS),
      // Not given: the library's (1 s, doubled for each forgery in a row up to 10 min).
      penalty: pick('penalty', undefined, 0, MAX_MILLISECONDS),
      maxPenalty: pick('maxPenalty', undefined, 0, MAX_MILLISECONDS),
      redis: undefined,
      store: undefined,
      challenges: o.challenges === undefined ? undefined : nativeChallenges(o.challenges),
    };
    if (o.store !== undefined) {
      if (o.redis !== undefined) {
        const both = new TypeError(
          "The options 'redis' and 'store' are two spent stores: give one of them",
        );
        both.code = 'ERR_INVALID_ARG_VALUE';
        throw both;
      }
      settings.store = storeCall(o.store);
    }
    if (o.redis !== undefined) {
      if (typeof o.redis !== 'string') throw typeError('options.redis', 'of type string', o.redis);
      settings.redis = o.redis;
    }
    try {
      this.#native = new native.Verifier(settings);
    } catch (err) {
      // The one argument checked only by the library: the Redis URL's form.
      if (err.code !== 'EINVAL') throw err;
      const invalid = new TypeError(
        `The property 'options.redis' is invalid: ${err.message}. ` +
          `Received '${settings.redis}'`,
      );
      invalid.code = 'ERR_INVALID_ARG_VALUE';
      throw invalid;
    }
  }

  // `options.client` names who sent the stamp (an address, an account): a client whose stamp
  // failed its derivation is refused as 'rate_limited' for a while.
  check(stamp, resource, options) {
    checkStamp(stamp);
    const bytes = checkResource(resource);
    const o = checkOptions(options);
    let client = '';
    if (o.client !== undefined) {
      if (typeof o.client !== 'string')
        throw typeError('options.client', 'of type string', o.client);
      client = o.client;
    }
    if (this.#closed) return Promise.reject(closedError());
    const check = new Promise((resolve, reject) => {
      this.#native.check(stamp, bytes, client, (err, clock) =>
        err ? reject(err) : resolve(clock),
      );
    });
    return this.#track(check);
  }

  // Whether the spent store answers now, and why not: { ok, code, detail }, `code` being
  // 'store_unavailable' (with the store's place, never its secrets, and the cause in `detail`)
  // when it does not. May take up to the store's timeout; never rejects but for a closed Verifier.
  status() {
    if (this.#closed) return Promise.reject(closedError());
    const status = new Promise((resolve) => {
      this.#native.status((err, detail) =>
        resolve(err ? { ok: false, code: err.code, detail } : { ok: true, code: null, detail }),
      );
    });
    return this.#track(status);
  }

  #track(promise) {
    this.#pending.add(promise);
    const forget = () => this.#pending.delete(promise);
    promise.then(forget, forget);
    return promise;
  }

  // Refuses new checks at once, lets those under way finish, then lets the C++ Verifier go (and
  // with it the Redis connection). Resolves once that is done; calling it again is harmless.
  close() {
    if (!this.#closed) {
      this.#closed = Promise.allSettled([...this.#pending]).then(() => {
        this.#native.close();
      });
    }
    return this.#closed;
  }
}

const { Challenges, nativeChallenges } = require('./challenges');
const { guard, challengeHandler } = require('./guard');

module.exports = {
  mint,
  verify,
  measureRate,
  Verifier,
  AbortError,
  MAX_DIFFICULTY,
  codes,
  setMintMemory,
  backend,
  Challenges,
  guard,
  challengeHandler,
};
