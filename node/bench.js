'use strict';
// Derivations per second of stamp-pow against the Argon2 packages Node servers already install,
// in one process, at the stamp's parameters: Argon2id v0x13, t=1, m=65536 KiB, p=4, 32-byte raw.
//
//   cd node && npm install && node bench.js [--rounds N] [--calls N] [--seconds S]
//
// verify: one call at a time, each a whole derivation (a difficulty-0 stamp checked for its
// resource), against the peers' raw hash of the same password and salt, rounds interleaved so
// that the machine's drift touches both alike; the median milliseconds per call. Verifier.check
// likewise (its derivations reuse the Verifier's working arrays), each on a stamp of its own.
// mint search: our search's attempts per second (measureRate, every processor) against the
// throughput of each peer that runs on Node's thread pool, with as many calls in flight as the
// pool has threads.
// Every peer's digest is first checked against the stamp's, so all compute the same thing.
// Peers: argon2 (required), @node-rs/argon2 and hash-wasm when installed (devDependencies).
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const stamp = require('./index.js');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const ROUNDS = option('rounds', 7);
const CALLS = option('calls', 5);
const SECONDS = option('seconds', 3);

const PARAMS = { t: 1, m: 65536, p: 4, tag: 32 };

function tryRequire(name) {
  try {
    return require(name);
  } catch {
    return null;
  }
}

// argon2's prebuilt Linux binary can crash Node 20 as it loads (a segmentation fault, which no
// try/catch survives), so it is first loaded in a child; when that fails it is rebuilt from its
// own sources against this Node's headers, as its install script would with a compiler.
function ensureLoadable(name) {
  const probe = () =>
    spawnSync(process.execPath, ['-e', `require(${JSON.stringify(name)})`], { cwd: __dirname })
      .status === 0;
  if (probe()) return;
  console.log(`${name}: its prebuilt binary does not load here; building it from source`);
  const nodedir = path.resolve(path.dirname(process.execPath), '..');
  const npm = spawnSync('npm', ['rebuild', name, '--build-from-source', `--nodedir=${nodedir}`], {
    cwd: __dirname,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  if (npm.status !== 0 || !probe()) throw new Error(`${name} could not be built`);
}

// Each peer: hash(password, salt) -> Promise<Buffer|Uint8Array> of the 32-byte tag.
function peers() {
  const list = [];
  ensureLoadable('argon2');
  const argon2 = tryRequire('argon2');
  if (!argon2) throw new Error('the peer package `argon2` is missing: run `npm install` in node/');
  list.push({
    name: 'argon2 (npm)',
    hash: (password, salt) =>
      argon2.hash(password, {
        type: argon2.argon2id,
        version: 0x13,
        raw: true,
        salt,
        timeCost: PARAMS.t,
        memoryCost: PARAMS.m,
        parallelism: PARAMS.p,
        hashLength: PARAMS.tag,
      }),
  });
  const rs = tryRequire('@node-rs/argon2');
  if (rs) {
    list.push({
      name: '@node-rs/argon2',
      hash: (password, salt) =>
        rs.hashRaw(password, {
          algorithm: 2 /* Argon2id */,
          version: 1 /* 0x13 */,
          salt,
          timeCost: PARAMS.t,
          memoryCost: PARAMS.m,
          parallelism: PARAMS.p,
          outputLen: PARAMS.tag,
        }),
    });
  }
  const wasm = tryRequire('hash-wasm');
  if (wasm) {
    list.push({
      name: 'hash-wasm (on the event loop)',
      hash: (password, salt) =>
        wasm.argon2id({
          password,
          salt,
          iterations: PARAMS.t,
          memorySize: PARAMS.m,
          parallelism: PARAMS.p,
          hashLength: PARAMS.tag,
          outputType: 'binary',
        }),
    });
  }
  return list;
}

// The password and salt of a stamp's derivation: the nonce, and the clock (8 bytes
// little-endian) followed by the resource.
function inputsOf(text, resource) {
  const [, clock, nonce, digest] = text.split(':');
  const salt = Buffer.alloc(8 + resource.length);
  salt.writeBigInt64LE(BigInt(clock));
  resource.copy(salt, 8);
  return { password: Buffer.from(nonce, 'hex'), salt, digest };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function timeCalls(call, n, into) {
  for (let i = 0; i < n; ++i) {
    const start = process.hrtime.bigint();
    await call();
    into.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
}

// Calls per second with `width` calls always in flight, for `seconds`.
async function throughput(call, width, seconds) {
  const end = performance.now() + seconds * 1000;
  let done = 0;
  const lane = async () => {
    while (performance.now() < end) {
      await call();
      ++done;
    }
  };
  const start = performance.now();
  await Promise.all(Array.from({ length: width }, lane));
  return done / ((performance.now() - start) / 1000);
}

async function main() {
  const resource = Buffer.from('bench');
  const text = await stamp.mint(resource, 0);
  const { password, salt, digest } = inputsOf(text, resource);
  const list = peers();
  for (const peer of list) {
    const tag = Buffer.from(await peer.hash(password, salt)).toString('hex');
    if (tag !== digest) throw new Error(`${peer.name} derives ${tag}, the stamp says ${digest}`);
  }

  const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  console.log(
    `Argon2id t=${PARAMS.t} m=${PARAMS.m} KiB p=${PARAMS.p} ${PARAMS.tag}-byte raw; ` +
      `node ${process.version}, ${cpus} processors, UV_THREADPOOL_SIZE=${process.env.UV_THREADPOOL_SIZE || 4}`,
  );
  console.log(`all ${list.length} peers derive the stamp's digest\n`);

  // ---- verify: one call at a time ----
  // A Verifier accepts each stamp once: it gets stamps of its own, minted beforehand.
  const verifier = new stamp.Verifier({ difficulty: 0 });
  const fresh = [];
  for (let i = 0; i < ROUNDS * CALLS + 1; ++i) fresh.push(await stamp.mint(resource, 0));
  const ours = [];
  const checks = [];
  const theirs = list.map(() => []);
  const verifyOnce = () => stamp.verify(text, resource, 0);
  const checkOnce = () => verifier.check(fresh.pop(), resource);
  await verifyOnce();
  await checkOnce();
  for (const peer of list) await peer.hash(password, salt);
  for (let r = 0; r < ROUNDS; ++r) {
    await timeCalls(verifyOnce, CALLS, ours);
    await timeCalls(checkOnce, CALLS, checks);
    for (let i = 0; i < list.length; ++i)
      await timeCalls(() => list[i].hash(password, salt), CALLS, theirs[i]);
  }
  await verifier.close();
  const ourMs = median(ours);
  const checkMs = median(checks);
  console.log(`verify, one call at a time (median of ${ROUNDS * CALLS} calls, rounds interleaved)`);
  console.log(
    `  ${'stamp-pow verify'.padEnd(32)} ${ourMs.toFixed(2).padStart(7)} ms  ${(1000 / ourMs).toFixed(1).padStart(6)} /s`,
  );
  console.log(
    `  ${'stamp-pow Verifier.check'.padEnd(32)} ${checkMs.toFixed(2).padStart(7)} ms  ${(1000 / checkMs).toFixed(1).padStart(6)} /s`,
  );
  for (let i = 0; i < list.length; ++i) {
    const ms = median(theirs[i]);
    console.log(
      `  ${list[i].name.padEnd(32)} ${ms.toFixed(2).padStart(7)} ms  ${(1000 / ms).toFixed(1).padStart(6)} /s` +
        `   verify takes ${(ourMs / ms).toFixed(2)}x its time, Verifier.check ${(checkMs / ms).toFixed(2)}x`,
    );
  }

  // ---- mint search: every processor ----
  // hash-wasm runs on the event loop, one call at a time: its rate is the one above.
  const width = Number(process.env.UV_THREADPOOL_SIZE) || 4;
  const pooled = list.filter((peer) => !peer.name.startsWith('hash-wasm'));
  const rate = await stamp.measureRate({ sample: SECONDS * 1000 });
  const peerRates = [];
  for (const peer of pooled)
    peerRates.push(await throughput(() => peer.hash(password, salt), width, SECONDS));
  const rate2 = await stamp.measureRate({ sample: SECONDS * 1000 });
  const ourRate = (rate + rate2) / 2;
  console.log(
    `\nmint search, every processor (${SECONDS} s samples; ours before and after the peers')`,
  );
  console.log(
    `  ${'stamp-pow mint (measureRate)'.padEnd(32)} ${ourRate.toFixed(1).padStart(7)} /s  (${rate.toFixed(1)}, ${rate2.toFixed(1)})`,
  );
  pooled.forEach((peer, i) => {
    console.log(
      `  ${`${peer.name}, ${width} in flight`.padEnd(32)} ${peerRates[i].toFixed(1).padStart(7)} /s` +
        `   stamp-pow: ${(ourRate / peerRates[i]).toFixed(2)}x its rate`,
    );
  });
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
