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
// In the packed tarball the browser's module is in browser/ and the server side's beside this
// file (prepack.js); in the repository web/build makes both in web/dist.
const built = (dir, name) =>
  [path.join(dir, name), path.join(pkg, '..', 'web', 'dist', name)].find((f) => fs.existsSync(f));
const wasmFile = built(path.join(pkg, 'browser'), 'stamp.wasm');
// The server side's module (wasm/server.cpp): the library's Challenges.
const serverFile = built(__dirname, 'stamp-server.wasm');

const IDLE_MS = 5000;
// As Node's thread pool bounds the addon's verify calls: at most this many derivations at once.
const VERIFY_SLOTS = Math.max(1, Number(process.env.UV_THREADPOOL_SIZE) || 4);

// ---- Errors, as the addon makes them ------------------------------------------------------------

// The library's table of codes, messages and limits (core/codes.h), read from the module itself,
// so that nothing of it is restated here.
let table = null;
function library() {
  if (!table) {
    const m = serverModule();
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

// One derivation on a thread of the pool: resolves to the stamp's clock (and whether the thread
// had derived before) or rejects with the refusal or failure.
function derive(stamp, resource, difficulty) {
  return new Promise((resolve, reject) => {
    const t = thread();
    // A thread's first derivation also makes its working array: slower than the rest.
    const warm = t.derived === true;
    t.derived = true;
    t.run({ op: 'verify', stamp, resource, difficulty }, (m) => {
      if (m.type === 'verified') {
        if (m.result === 0) resolve({ clock: m.clock, warm });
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
    return (await derive(stamp, resource, difficulty)).clock;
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

  constructor(secret, ttl, previous, rotationWindow) {
    const previousBytes = previous ? previous.length : 0;
    const keys = scratch(secret.length + previousBytes);
    keys.set(secret);
    if (previous) keys.set(previous, secret.length);
    const handle = serverModule().stamp_challenges_make(
      secret.length,
      previousBytes,
      ttl,
      rotationWindow ?? 0,
    );
    keys.fill(0); // no copy of a key is left in the scratch buffer
    if (handle < 0) throw failure(-handle);
    this.#handle = handle;
    challengesLeft.register(this, handle);
  }

  issue(difficulty) {
    const n = serverModule().stamp_challenges_issue(this.#handle, difficulty ?? 0);
    if (n < 0) throw failure(-n);
    return Buffer.from(scratch(n)).toString('latin1');
  }

  // The difficulty the challenge demands, or the refusal's name.
  check(challenge) {
    // A challenge is ASCII of one length: any other is refused without being copied.
    const chars = library().limits.challengeChars;
    const text = challenge.length === chars ? Buffer.from(challenge, 'utf8') : null;
    if (!text || text.length !== chars) return 'challenge_invalid';
    scratch(text.length).set(text);
    const result = serverModule().stamp_challenges_check(this.#handle, text.length);
    return result >= 0 ? result : library().refusals[-result][0];
  }

  // The module's object, for a Verifier made with these.
  get handle() {
    return this.#handle;
  }
}

// ---- Verifier ---------------------------------------------------------------------------------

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

// What the server module's check calls answer below 0: minus a refusal's value, or minus
// FAILED and a Failure number.
const FAILED = 64;
function answerError(negative) {
  return -negative >= FAILED ? failure(-negative - FAILED) : refusal(-negative);
}

// The steady clock the Gate runs on, in nanoseconds.
const ticks = () => Math.round(performance.now() * 1e6);

// The library's Verifier, its decisions the server module's (wasm/server.cpp, which says in
// which order they are asked for); here only the Promises, the timers of the checks that wait
// for a slot, the calls to a user's store and the derivations on the pool's threads.
class Verifier {
  #handle;
  #store;
  #waiting = new Map(); // check id -> { resolve, reject, timer }

  // { difficulty, maxAge, maxSkew, concurrency, maxWait, penalty, maxPenalty, redis, store,
  //   challenges }, checked by index.js.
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
    // index.js's call into the user's store, or the library's memory store in the module.
    this.#store = typeof options.store === 'function' ? options.store : null;
    const challenges = options.challenges instanceof Challenges ? options.challenges : null;
    const handle = serverModule().stamp_verifier_make(
      options.difficulty,
      options.maxAge,
      options.maxSkew,
      options.concurrency || 0,
      options.maxWait,
      options.penalty ?? -1,
      options.maxPenalty ?? -1,
      challenges ? challenges.handle : 0,
      this.#store ? 0 : 1000000,
      processors(),
    );
    if (handle < 0) throw failure(-handle);
    this.#handle = handle;
  }

  // check(stamp, resource, client ('' for none), onDone)
  check(stamp, resource, client, onDone) {
    const m = serverModule();
    const { maxStampBytes, challengeChars } = library().limits;
    // Text longer than any stamp is malformed whatever follows: no more of it is copied.
    const text = Buffer.from(stamp.slice(0, maxStampBytes + 1), 'utf8');
    const head = resource.subarray(0, challengeChars + 1);
    const room = scratch(text.length + head.length);
    room.set(text);
    room.set(head, text.length);
    const id = m.stamp_check_begin(this.#handle, text.length, head.length, resource.length);
    if (id < 0) {
      onDone(answerError(id), 0);
      return;
    }
    this.#run(id, stamp, resource, client)
      .then(
        (accepted) => onDone(null, accepted),
        (err) => onDone(err, 0),
      )
      .finally(() => m.stamp_check_end(id));
  }

  async #run(id, stamp, resource, client) {
    const m = serverModule();
    const clock = m.stamp_check_clock(id);
    const required = m.stamp_check_required(id);
    const key = this.#store ? Buffer.from(scratch(m.stamp_check_key(id))).toString('latin1') : '';
    const expiry = m.stamp_check_expiry(id);
    if (this.#store) {
      const spent = await ask(this.#store, 0, key, 0);
      if (spent !== 0) throw refusal(spent === 1 ? 'replayed' : 'store_unavailable');
    } else {
      const spent = m.stamp_check_lookup(id);
      if (spent < 0) throw answerError(spent);
    }

    const who = Buffer.from(client, 'utf8');
    scratch(who.length).set(who);
    const verdict = m.stamp_check_arrive(id, who.length, ticks());
    this.#wakeShed();
    if (verdict < 0) throw answerError(verdict);
    if (verdict === 1) await this.#slot(id);

    let result;
    try {
      result = await derive(stamp, resource, required);
    } catch (err) {
      result = { err };
    }
    const forged = result.err !== undefined && result.err.code === 'digest_mismatch';
    const failed = result.err !== undefined && !forged;
    this.#wake(m.stamp_check_done(id, forged ? 1 : 0, result.warm && !failed ? 1 : 0, ticks()));
    this.#wakeShed();
    if (result.err) throw result.err;

    if (this.#store) {
      const recorded = await ask(this.#store, 1, key, expiry);
      if (recorded !== 0) throw refusal(recorded === 1 ? 'replayed' : 'store_unavailable');
    } else {
      const recorded = m.stamp_check_spend(id);
      if (recorded < 0) throw answerError(recorded);
    }
    return clock;
  }

  // Resolves once the Gate gives the check its slot; rejects when it sheds the check or its
  // deadline passes first.
  #slot(id) {
    return new Promise((resolve, reject) => {
      const waiter = { resolve, reject, timer: null };
      const deadline = serverModule().stamp_check_deadline(id);
      if (deadline !== Infinity) {
        const ms = Math.min(2 ** 31 - 1, Math.max(0, (deadline - ticks()) / 1e6));
        waiter.timer = setTimeout(() => {
          this.#waiting.delete(id);
          reject(answerError(serverModule().stamp_check_leave(id, ticks())));
        }, ms);
      }
      this.#waiting.set(id, waiter);
    });
  }

  #wake(id) {
    const waiter = this.#waiting.get(id);
    if (!waiter) return;
    this.#waiting.delete(id);
    clearTimeout(waiter.timer);
    const given = serverModule().stamp_check_slot(id);
    if (given === 1) waiter.resolve();
    else waiter.reject(answerError(given));
  }

  #wakeShed() {
    for (let id; (id = serverModule().stamp_check_shed(this.#handle));) this.#wake(id);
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
