'use strict';
// The WebAssembly backend: the browser's stamp.wasm, run in worker_threads, one instance (one
// 64 MiB working array) per thread, for where no native addon loads. It has the native addon's
// shape (src/addon.cpp), so index.js's checks and Promises serve both alike:
//
//   verify(stamp, resource, difficulty) -> Promise<clock>
//   mint(difficulty, resource, threads, maxMemory, timeoutMs, progress, onEvent) -> abort()
//   searches(threads, maxMemory, difficulty) -> the 64 MiB arrays a mint takes
//   measureRate(threads, maxMemory, sampleMs, onEvent) -> abort()
//   new Verifier(options); check(stamp, resource, client, onDone); status(onDone); close()
//   new Challenges(secret, ttlSeconds, previousSecret); issue(); check(challenge)
//   errorNames() -> [[library name, code], ...]; table() -> the library's codes, messages, limits
//
// Each instance runs an attempt's four lanes one after another, so a search runs one attempt per
// thread at a time. The threads stay in a pool between calls (each keeping its array warm) and
// end after a few idle seconds; an idle pool never keeps the process alive.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { randomFillSync } = require('node:crypto');
const { Worker } = require('node:worker_threads');

const pkg = path.resolve(__dirname, '..');
// In the packed tarball the browser's module is in browser/; in the repository web/build makes it.
const built = (name) =>
  [path.join(pkg, 'browser', name), path.join(pkg, '..', 'web', 'dist', name)].find((f) =>
    fs.existsSync(f),
  );
const wasmFile = built('stamp.wasm');
// The server side's module (wasm/server.cpp): the library's Challenges.
const serverFile = built('stamp-server.wasm');

const IDLE_MS = 5000;
// As Node's thread pool bounds the addon's verify calls: at most this many derivations at once.
const VERIFY_SLOTS = Math.max(1, Number(process.env.UV_THREADPOOL_SIZE) || 4);

// ---- Errors, as the addon makes them ------------------------------------------------------------

// The library's table of codes, messages and limits (core/codes.h), read from the module itself,
// so that nothing of it is restated here.
let table = null;
function library() {
  if (!table) {
    const m = checkerModule();
    const bytes = new Uint8Array(m.memory.buffer, m.stamp_table(), m.stamp_table_length());
    const parsed = JSON.parse(new TextDecoder().decode(bytes));
    table = {
      ...parsed,
      // By value, and by name for the refusals this file makes itself.
      refusals: Object.fromEntries(parsed.codes.map((c) => [c.value, [c.name, c.message]])),
      value: Object.fromEntries(parsed.codes.map((c) => [c.name, c.value])),
    };
  }
  return table;
}

function errorNames() {
  const { codes, system } = library();
  return [...codes.map((c) => [c.name, c.name]), ...system.map((c) => [c.errc, c.code])];
}

// The module's Failure numbers (web/src/module.cpp) as the system errors the addon reports.
const failures = {
  1: ['ENOMEM', 'Cannot allocate memory'],
  2: ['EINVAL', 'Invalid argument'],
  3: ['EOVERFLOW', 'Value too large for defined data type'],
  4: ['EIO', 'Input/output error'],
};

function refusal(value) {
  const [code, message] =
    library().refusals[typeof value === 'string' ? library().value[value] : value];
  const err = new Error(message);
  err.code = code;
  return err;
}

function systemError(code, message) {
  const err = new Error(message);
  err.code = code;
  if (os.constants.errno[code] !== undefined) err.errno = os.constants.errno[code];
  return err;
}

function failure(value) {
  const [code, message] = failures[value] || failures[4];
  return systemError(code, message);
}

// ---- The thread pool --------------------------------------------------------------------------

let compiled = null;
function wasmModule() {
  if (!compiled) {
    if (!wasmFile) throw systemError('ENOENT', 'stamp-pow: stamp.wasm is not in the package');
    compiled = new WebAssembly.Module(fs.readFileSync(wasmFile));
  }
  return compiled;
}

const idle = [];

class Thread {
  constructor() {
    this.worker = new Worker(path.join(__dirname, 'worker.js'), {
      workerData: { module: wasmModule() },
    });
    this.worker.unref();
    this.onMessage = null;
    this.timer = null;
    this.worker.on('message', (message) => {
      const handle = this.onMessage;
      if (handle && handle(message)) this.release();
    });
    this.worker.on('error', (err) => {
      const handle = this.onMessage;
      this.onMessage = null;
      if (handle) handle({ type: 'crashed', error: err });
    });
    this.worker.on('exit', () => {
      const at = idle.indexOf(this);
      if (at >= 0) idle.splice(at, 1);
      const handle = this.onMessage;
      this.onMessage = null;
      if (handle) handle({ type: 'crashed', error: new Error('a WebAssembly thread exited') });
    });
  }

  // Runs a task; `onMessage` returns true for the message that ends it.
  run(task, onMessage) {
    clearTimeout(this.timer);
    this.onMessage = onMessage;
    this.worker.ref(); // a task under way keeps the process alive, as the addon's threads do
    this.worker.postMessage(task);
  }

  release() {
    this.onMessage = null;
    this.worker.unref();
    idle.push(this);
    this.timer = setTimeout(() => {
      const at = idle.indexOf(this);
      if (at >= 0) idle.splice(at, 1);
      this.worker.terminate();
    }, IDLE_MS);
    this.timer.unref();
  }
}

function thread() {
  const t = idle.pop();
  if (t) return t;
  return new Thread();
}

// A counting semaphore whose waiters may give up: acquire(ms) resolves true with a slot, or false
// once `ms` (Infinity: never) went by without one.
class Slots {
  constructor(count) {
    this.free = count;
    this.waiting = [];
  }

  acquire(ms = Infinity) {
    if (this.free > 0) {
      --this.free;
      return Promise.resolve(true);
    }
    if (ms <= 0) return Promise.resolve(false);
    return new Promise((resolve) => {
      const waiter = { resolve, timer: null };
      if (ms !== Infinity) {
        waiter.timer = setTimeout(() => {
          this.waiting.splice(this.waiting.indexOf(waiter), 1);
          resolve(false);
        }, ms);
      }
      this.waiting.push(waiter);
    });
  }

  release() {
    const next = this.waiting.shift();
    if (!next) {
      ++this.free;
      return;
    }
    clearTimeout(next.timer);
    next.resolve(true);
  }
}

// One derivation on a thread of the pool: resolves to the stamp's clock or rejects with the
// refusal or failure.
function derive(stamp, resource, difficulty) {
  return new Promise((resolve, reject) => {
    thread().run({ op: 'verify', stamp, resource, difficulty }, (m) => {
      if (m.type === 'verified') {
        if (m.result === 0) resolve(m.clock);
        else reject(m.result > 0 ? refusal(m.result) : failure(-m.result));
      } else {
        reject(m.type === 'failed' ? failure(m.failure) : systemError('EIO', m.error.message));
      }
      return m.type !== 'crashed';
    });
  });
}

// ---- verify -----------------------------------------------------------------------------------

const verifySlots = new Slots(VERIFY_SLOTS);

async function verify(stamp, resource, difficulty) {
  await verifySlots.acquire();
  try {
    return await derive(stamp, resource, difficulty);
  } finally {
    verifySlots.release();
  }
}

// ---- mint and measureRate ---------------------------------------------------------------------

function processors() {
  return os.availableParallelism ? os.availableParallelism() : os.cpus().length;
}

// A search on `count` threads of the pool. `onAttempts(n)` is told of
// every finished attempt; `onEnd(err, stamp)` once, after which no thread works for it. A thread
// that cannot have its 64 MiB leaves the search to the others; when none can, it fails with ENOMEM.
function search(difficulty, resource, count, onAttempts, onEnd) {
  const stop = new Int32Array(new SharedArrayBuffer(4));
  let working = count;
  let over = false;
  const end = (err, stamp) => {
    if (over) return;
    over = true;
    Atomics.store(stop, 0, 1);
    onEnd(err, stamp);
  };
  const task = { op: 'mint', resource, difficulty, stop: stop.buffer };
  for (let i = 0; i < count; ++i) {
    let t;
    try {
      t = thread();
    } catch (err) {
      end(systemError(err.code === 'ENOENT' ? 'ENOENT' : 'EAGAIN', err.message));
      return end;
    }
    t.run(task, (m) => {
      if (m.type === 'attempts') {
        if (!over) onAttempts(m.n);
        return false;
      }
      if (m.type === 'found') end(null, m.stamp);
      else if (m.type === 'failed' && m.failure === 1 && --working > 0) {
        // A machine short of memory gives fewer instances: search with the rest.
      } else if (m.type === 'failed') end(failure(m.failure));
      else if (m.type === 'crashed') end(systemError('EIO', m.error.message));
      return m.type !== 'crashed';
    });
  }
  return end;
}

// The threads (one 64 MiB array each) a search takes for `threads` (0: one per processor) within
// `maxMemory` bytes (0: no cap of its own); `difficulty` caps it further when given.
function threadCount(threads, maxMemory, difficulty = library().limits.maxDifficulty) {
  // A thread keeps one processor busy: more than there are would only share them; and more
  // than the attempts a stamp takes on average (one at difficulty 0) would only finish
  // attempts nobody waits for.
  let count = Math.min(threads || processors(), processors(), 16 ** difficulty);
  if (maxMemory > 0)
    count = Math.min(count, Math.max(1, Math.floor(maxMemory / library().limits.workBytes)));
  return count;
}

function searches(threads, maxMemory, difficulty) {
  return threadCount(threads, maxMemory, difficulty);
}

function mint(difficulty, resource, threads, maxMemory, timeoutMs, progress, onEvent) {
  const started = process.hrtime.bigint();
  const elapsed = () => Number(process.hrtime.bigint() - started) / 1e9;
  let attempts = 0;
  let timer = null;
  let ticker = null;
  const count = threadCount(threads, maxMemory, difficulty);
  const end = search(
    difficulty,
    resource,
    count,
    (n) => {
      attempts += n;
    },
    (err, stamp) => {
      clearTimeout(timer);
      clearInterval(ticker);
      // Settled on a later turn, as the addon's outcome arrives, never inside the caller's abort().
      setImmediate(() => onEvent(1, err, stamp || ''));
    },
  );
  if (timeoutMs >= 0)
    timer = setTimeout(() => end(systemError('ETIMEDOUT', 'Connection timed out')), timeoutMs);
  if (progress) {
    // A few times a second, as Mint reports.
    ticker = setInterval(() => {
      const seconds = elapsed();
      onEvent(0, attempts, seconds, seconds > 0 ? attempts / seconds : 0, 16 ** difficulty);
    }, 250);
  }
  return () => end(systemError('ECANCELED', 'Operation canceled'));
}

function measureRate(threads, maxMemory, sampleMs, onEvent) {
  // Every attempt over the whole time, the threads' start included, and at least one attempt.
  const started = process.hrtime.bigint();
  let attempts = 0;
  let sampled = false;
  let timer = null;
  const end = search(
    library().limits.maxDifficulty,
    new Uint8Array(0),
    threadCount(threads, maxMemory),
    (n) => {
      attempts += n;
      if (sampled) end(null);
    },
    (err) => {
      clearTimeout(timer);
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      setImmediate(() => onEvent(1, err, err ? 0 : attempts / seconds));
    },
  );
  timer = setTimeout(() => {
    sampled = true;
    if (attempts > 0) end(null);
  }, sampleMs);
  return () => end(systemError('ECANCELED', 'Operation canceled'));
}

// ---- Challenges -------------------------------------------------------------------------------

// The library's stamp::Challenges, compiled into the server module, in the addon's shape
// (src/challenges.cpp): new Challenges(secret, ttlSeconds, previousSecret or undefined);
// issue() -> string; check(challenge) -> null or the refusal's name. On the JavaScript thread, as
// the addon's: a check is a BLAKE2b or two.
let server = null;
function serverModule() {
  if (!server) {
    if (!serverFile) {
      throw systemError('ENOENT', 'stamp-pow: stamp-server.wasm is not in the package');
    }
    let exports = null;
    const memory = () => exports.memory.buffer;
    exports = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(serverFile)), {
      env: {
        random_fill: (ptr, bytes) => {
          randomFillSync(new Uint8Array(memory(), ptr, bytes));
        },
        emscripten_notify_memory_growth: () => {},
      },
      wasi_snapshot_preview1: {
        // The wall clock (CLOCK_REALTIME) in nanoseconds, which the library reads in seconds.
        clock_time_get: (id, precision, out) => {
          new DataView(memory()).setBigUint64(out, BigInt(Date.now()) * 1000000n, true);
          return 0;
        },
        proc_exit: (status) => {
          throw new Error(`stamp-server.wasm exited with ${status}`);
        },
      },
    }).exports;
    exports._initialize();
    server = exports;
  }
  return server;
}

// The scratch buffer of the server module, made `bytes` long.
function scratch(bytes) {
  const m = serverModule();
  const at = m.stamp_scratch(bytes);
  if (!at && bytes) throw failure(1);
  return new Uint8Array(m.memory.buffer, at, bytes);
}

// Frees the module's object when the JavaScript one is collected.
const challengesLeft = new FinalizationRegistry((handle) => server.stamp_challenges_free(handle));

class Challenges {
  #handle;

  constructor(secret, ttl, previous) {
    const previousBytes = previous ? previous.length : 0;
    const keys = scratch(secret.length + previousBytes);
    keys.set(secret);
    if (previous) keys.set(previous, secret.length);
    const handle = serverModule().stamp_challenges_make(secret.length, previousBytes, ttl);
    keys.fill(0); // no copy of a key is left in the scratch buffer
    if (handle < 0) throw failure(-handle);
    this.#handle = handle;
    challengesLeft.register(this, handle);
  }

  issue() {
    const n = serverModule().stamp_challenges_issue(this.#handle);
    if (n < 0) throw failure(-n);
    return Buffer.from(scratch(n)).toString('latin1');
  }

  check(challenge) {
    // A challenge is ASCII of one length: any other is refused without being copied.
    const chars = library().limits.challengeChars;
    if (challenge.length !== chars) return library().refusals[library().value.challenge_invalid][0];
    const text = Buffer.from(challenge, 'utf8');
    return this.#checkBytes(text.length === chars ? text : text.subarray(0, 0));
  }

  // The challenge a resource begins with: its bytes before the first ":".
  checkResource(resource) {
    const end = resource.indexOf(0x3a);
    return this.#checkBytes(end < 0 ? resource : resource.subarray(0, end));
  }

  #checkBytes(bytes) {
    if (bytes.length !== library().limits.challengeChars) {
      return library().refusals[library().value.challenge_invalid][0];
    }
    scratch(bytes.length).set(bytes);
    const result = serverModule().stamp_challenges_check(this.#handle, bytes.length);
    if (result < 0) throw failure(-result);
    return result === 0 ? null : library().refusals[result][0];
  }
}

// ---- Verifier ---------------------------------------------------------------------------------

// The spent stamps of one process, as the library's memory store keeps them: each until its
// expiry; full (maxEntries live entries), a spend fails rather than forget one. Answers as
// index.js's call into a user's store does: done(0) not spent / recorded, 1 spent, 2 unavailable.
function memoryStore(maxEntries = 1000000) {
  const entries = new Map();
  const live = (key, now) => {
    const expiry = entries.get(key);
    if (expiry === undefined) return false;
    if (expiry > now) return true;
    entries.delete(key);
    return false;
  };
  return (op, key, expiry, done) => {
    const now = Date.now() / 1000;
    if (op === 0) return done(live(key, now) ? 1 : 0);
    if (live(key, now)) return done(1);
    if (entries.size >= maxEntries) {
      for (const [k, e] of entries) if (e <= now) entries.delete(k);
      if (entries.size >= maxEntries) return done(2);
    }
    entries.set(key, expiry);
    return done(0);
  };
}

// As the addon waits for a user's store: one that has not answered by then is unavailable.
const STORE_WAIT_MS = 5000;

// A store's answer, as a Promise of 0, 1 or 2.
function ask(store, op, key, expiry) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(2), STORE_WAIT_MS);
    const done = (answer) => {
      clearTimeout(timer);
      resolve(answer);
    };
    try {
      store(op, key, expiry, done);
    } catch {
      done(2);
    }
  });
}

// Clients whose stamps failed the derivation, as the library keeps them (server/verifier.cpp):
// refused as rate_limited until the penalty is served, the penalty doubled for each forgery in a
// row (within twice the last one after it ended) up to the maximum; at most two derivations at
// once for a client, one once it has strikes. A fixed number of entries: the least recently
// used go first.
const PENALTY_MS = 1000;
const MAX_PENALTY_MS = 10 * 60 * 1000;
const PENALTY_ENTRIES = 16384;

class PenaltyBox {
  #entries = new Map();

  #penaltyFor(strikes) {
    return Math.min(MAX_PENALTY_MS, PENALTY_MS * 2 ** Math.min(strikes - 1, 30));
  }

  #entry(client, make) {
    let e = this.#entries.get(client);
    if (e) {
      this.#entries.delete(client); // to the end: the most recently used
      this.#entries.set(client, e);
    } else if (make) {
      if (this.#entries.size >= PENALTY_ENTRIES) {
        this.#entries.delete(this.#entries.keys().next().value);
      }
      e = { until: 0, strikes: 0, inFlight: 0 };
      this.#entries.set(client, e);
    }
    return e;
  }

  waiting(client, now) {
    const e = this.#entries.get(client);
    return e !== undefined && now < e.until;
  }

  admit(client, now) {
    const e = this.#entry(client, true);
    if (now < e.until || e.inFlight >= (e.strikes ? 1 : 2)) return false;
    ++e.inFlight;
    return true;
  }

  done(client, forged, now) {
    const e = this.#entry(client, forged);
    if (!e) return;
    if (e.inFlight) --e.inFlight;
    if (!forged) return;
    if (e.strikes && now > e.until + 2 * this.#penaltyFor(e.strikes)) e.strikes = 0;
    if (e.strikes < 63) ++e.strikes;
    e.until = now + this.#penaltyFor(e.strikes);
  }
}

// The cheap refusals on an instance of this thread's own: they need no working array.
let checker = null;
function checkerModule() {
  if (!checker) {
    const exports = new WebAssembly.Instance(wasmModule(), {
      env: { random_fill: () => {}, emscripten_notify_memory_growth: () => {} },
      wasi_snapshot_preview1: { proc_exit: () => {} },
    }).exports;
    exports._initialize();
    checker = exports;
  }
  return checker;
}

function cheapRefusal(stamp, difficulty) {
  checkerModule();
  const text = Buffer.from(stamp, 'utf8');
  const room = checker.stamp_check_room();
  new Uint8Array(checker.memory.buffer, checker.stamp_check_text(), room).set(
    text.subarray(0, room),
  );
  const result = checker.stamp_refusal(text.length, difficulty);
  return { result, clock: checker.stamp_clock() };
}

class Verifier {
  #difficulty;
  #maxAge;
  #maxSkew;
  #maxWait;
  #slots;
  #store;
  #penalties = new PenaltyBox();
  #challenges;
  #inFlight = 0;

  // { difficulty, maxAge, maxSkew, concurrency, maxWait, redis, store }, checked by index.js.
  constructor(options) {
    if (options.redis !== undefined) {
      // The URL's form is an argument error on either backend, before what this one cannot do.
      if (!/^(redis:\/\/[^/]+:\d+(\/\d+)?|unix:.+)$/.test(options.redis)) {
        const invalid = new Error('not a "redis://HOST:PORT[/DB]" or "unix:PATH" URL');
        invalid.code = 'EINVAL';
        throw invalid;
      }
      const err = new Error(
        'the Redis spent store (redis) is built into the native addon only, and ' +
          'this is the WebAssembly backend; pass `store` instead, an object with lookup(key) and ' +
          'spend(key, expiry) kept on the Redis client you already run, or anywhere else',
      );
      err.code = 'ENOTSUP';
      err.errno = os.constants.errno.ENOTSUP;
      throw err;
    }
    this.#difficulty = options.difficulty;
    this.#maxAge = options.maxAge;
    this.#maxSkew = options.maxSkew;
    this.#maxWait = options.maxWait;
    // As the library's: a derivation slot for each four processors; 64 MiB a slot at most.
    this.#slots = new Slots(options.concurrency || Math.max(1, Math.floor(processors() / 4)));
    // index.js's call into the user's store, or the memory store.
    this.#store = typeof options.store === 'function' ? options.store : memoryStore();
    this.#challenges = options.challenges instanceof Challenges ? options.challenges : null;
  }

  // check(stamp, resource, client ('' for none), onDone)
  check(stamp, resource, client, onDone) {
    // The challenge first, as the library checks it: a resource that does not begin with a live
    // one is refused before the stamp is read.
    const challenge = this.#challenges ? this.#challenges.checkResource(resource) : null;
    if (challenge) {
      onDone(refusal(challenge), 0);
      return;
    }
    // Junk is refused as malformed whatever the load, never as busy.
    const { result, clock } = cheapRefusal(stamp, this.#difficulty);
    if (result) {
      onDone(result > 0 ? refusal(result) : failure(-result), 0);
      return;
    }
    if (this.#inFlight >= library().limits.maxInFlight) {
      onDone(refusal('busy'), 0);
      return;
    }
    ++this.#inFlight;
    this.#check(stamp, clock, resource, client)
      .then(
        (accepted) => onDone(null, accepted),
        (err) => onDone(err, 0),
      )
      .finally(() => {
        --this.#inFlight;
      });
  }

  // The library's order after the cheap refusals: freshness, the look-up before a derivation,
  // the spend after it.
  async #check(stamp, clock, resource, client) {
    const now = Math.floor(Date.now() / 1000);
    if (clock < now - this.#maxAge) throw refusal('stale');
    if (clock > now + this.#maxSkew) throw refusal('from_future');
    // A client serving a penalty for a forgery is refused before it costs anything more.
    if (client && this.#penalties.waiting(client, performance.now())) throw refusal('rate_limited');
    // The key is the stamp's work: its clock, nonce and digest in the stamp's own spelling
    // (the one form the parser takes), not its difficulty label.
    const key = stamp.slice(stamp.indexOf(':') + 1);
    const spent = await ask(this.#store, 0, key, 0);
    if (spent !== 0) throw refusal(spent === 1 ? 'replayed' : 'store_unavailable');

    // A client has few derivations at once: a forger's many copies in flight would all be
    // derived before the first of them earned it a penalty.
    if (client && !this.#penalties.admit(client, performance.now())) throw refusal('rate_limited');
    let forged = false;
    try {
      if (!(await this.#slots.acquire(this.#maxWait))) throw refusal('busy');
      try {
        await derive(stamp, resource, this.#difficulty);
      } catch (err) {
        forged = err.code === 'digest_mismatch';
        throw err;
      } finally {
        this.#slots.release();
      }
    } finally {
      if (client) this.#penalties.done(client, forged, performance.now());
    }

    // Remembered for as long as the stamp could be fresh here or, within maxSkew, on a server
    // whose clock runs behind ours.
    const expiry = clock + this.#maxAge + this.#maxSkew + 1;
    const recorded = await ask(this.#store, 1, key, expiry);
    if (recorded !== 0) throw refusal(recorded === 1 ? 'replayed' : 'store_unavailable');
    return clock;
  }

  // status(onDone): onDone(error or null, detail). The memory store always answers; a user's
  // store is asked nothing here, as the addon asks it nothing.
  status(onDone) {
    setImmediate(() => onDone(null, ''));
  }

  close() {}
}

function libraryTable() {
  const { codes, system, limits } = library();
  return JSON.parse(JSON.stringify({ codes, system, limits }));
}

module.exports = {
  mint,
  verify,
  searches,
  measureRate,
  Verifier,
  Challenges,
  errorNames,
  table: libraryTable,
};
