'use strict';
// stamp-pow: memory-hard proof-of-work stamps for Node.js, on the stamp C++ library.
//
// Every call checks its arguments at once (TypeError / RangeError with Node's ERR_* codes,
// thrown before any work), then does its work off the event loop and returns a Promise. A
// refusal rejects with an Error whose `code` names it ('malformed', 'replayed', ...).
// The engine: the native addon (prebuilt, or compiled at install) or the WebAssembly one, each
// with the same functions (lib/backend.js).
const { native, backend } = require('./lib/backend');

const {
  MAX_DIFFICULTY,
  MAX_MILLISECONDS,
  MAX_THREADS,
  AbortError,
  checkDifficulty,
  checkInteger,
  checkMilliseconds,
  checkOptions,
  checkProgress,
  checkResource: checkResourceArgument,
  checkSignal,
  typeError,
} = require('./lib/args');

// The `code` a rejection carries for each of the library's errors, keyed by its C++ name: the
// refusals (stamp::errc) by their own names, system errors by their POSIX symbols.
const codes = Object.freeze(Object.fromEntries(native.errorNames()));
const MAX_SECONDS = 2 ** 31 - 1;
// A Verifier's derivations at once, 64 MiB each, all of them held for its life: a number past
// this is a mistake rather than a wish.
const MAX_CONCURRENCY = 4096;
// The longest stamp there is: difficulty "64", a clock of 20 characters ("-9223372036854775808"),
// the nonce, the digest and three colons. Longer text is malformed whatever it holds, so it is
// never handed to the addon: V8 would flatten a joined-up string of any length (100 MB: 100+ ms
// and its size again in memory) before the addon could read its first bytes. It gets this
// placeholder instead, which the library refuses as it would the text, at the same step. The
// length is the library's table's.
const MAX_STAMP_LENGTH = native.table().limits.maxStampBytes;
const TOO_LONG = ':'.repeat(MAX_STAMP_LENGTH + 1);

function checkResource(value) {
  const checked = checkResourceArgument(value);
  return typeof checked === 'string' ? Buffer.from(checked, 'utf8') : checked;
}

function checkStamp(value) {
  if (typeof value !== 'string') throw typeError('stamp', 'of type string', value);
  return value.length > MAX_STAMP_LENGTH ? TOO_LONG : value;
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
  const onProgress = checkProgress(o.onProgress);
  const timeout = o.timeout === undefined ? -1 : checkMilliseconds(o.timeout, 'options.timeout');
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
  const text = checkStamp(stamp);
  const bytes = checkResource(resource);
  checkDifficulty(difficulty);
  return native.verify(text, bytes, difficulty);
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
  #difficulty;
  #challenges;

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
    this.#difficulty = settings.difficulty;
    this.#challenges = o.challenges;
    if (o.challenges !== undefined) noteFloor(o.challenges, settings.difficulty);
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

  // The least difficulty it accepts; with challenges, each demands its own on top (the higher).
  get difficulty() {
    return this.#difficulty;
  }

  // The Challenges it was given, if any: what challengeHandler({ verifier }) issues from.
  get challenges() {
    return this.#challenges;
  }

  // `options.client` names who sent the stamp (an address, an account): a client whose stamp
  // failed its derivation is refused as 'rate_limited' for a while.
  check(stamp, resource, options) {
    const text = checkStamp(stamp);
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
      this.#native.check(text, bytes, client, (err, clock) => (err ? reject(err) : resolve(clock)));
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

const { Challenges, nativeChallenges, noteFloor } = require('./challenges');
const { guard, challengeHandler } = require('./guard');
const { staticHandler } = require('./lib/static');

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
  staticHandler,
};
