'use strict';
// Verifier's `store` option: a user's own spent store, here one in a real redis-server reached
// through a small RESP client of the test's, shared by two Verifiers; and stores that fail.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const net = require('node:net');
const { describe, it, before, after } = require('node:test');
const stamp = require('stamp-pow');
const { startRedis } = require('./helpers');

const code = (c) => (err) => err instanceof Error && err.code === c;

// A RESP client: commands go out as arrays of bulk strings, replies come back in order.
function respClient(socket) {
  const conn = net.createConnection(socket);
  const waiting = [];
  let buffer = Buffer.alloc(0);
  // One reply from the front of `buffer`: [value, bytes used], or null when it is not all there.
  const parse = (at) => {
    const end = buffer.indexOf('\r\n', at);
    if (end < 0) return null;
    const line = buffer.toString('latin1', at + 1, end);
    const next = end + 2;
    switch (String.fromCharCode(buffer[at])) {
      case '+':
        return [line, next];
      case '-':
        return [new Error(line), next];
      case ':':
        return [Number(line), next];
      case '$': {
        const n = Number(line);
        if (n < 0) return [null, next];
        if (buffer.length < next + n + 2) return null;
        return [buffer.toString('utf8', next, next + n), next + n + 2];
      }
      default:
        throw new Error(`unexpected reply ${line}`);
    }
  };
  conn.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (let reply; waiting.length && (reply = parse(0));) {
      buffer = buffer.subarray(reply[1]);
      const { resolve, reject } = waiting.shift();
      if (reply[0] instanceof Error) reject(reply[0]);
      else resolve(reply[0]);
    }
  });
  conn.on('error', (err) => {
    for (const w of waiting.splice(0)) w.reject(err);
  });
  return {
    command(...args) {
      return new Promise((resolve, reject) => {
        waiting.push({ resolve, reject });
        conn.write(
          `*${args.length}\r\n${args.map((a) => `$${Buffer.byteLength(String(a))}\r\n${a}\r\n`).join('')}`,
        );
      });
    },
    close() {
      conn.destroy();
    },
  };
}

// The store a user would write over their own Redis client.
const redisStore = (client) => ({
  lookup: async (key) => (await client.command('EXISTS', `spent:${key}`)) === 1,
  spend: async (key, expiry) =>
    (await client.command('SET', `spent:${key}`, '1', 'NX', 'EXAT', expiry)) === 'OK',
});

describe('Verifier with a store of its own', () => {
  let redis;
  const clients = [];
  before(async () => {
    redis = await startRedis();
  });
  after(async () => {
    for (const c of clients) c.close();
    await redis?.stop();
  });

  it('refuses a replay made through a second Verifier on the same Redis', async () => {
    const connect = () => {
      const c = respClient(redis.socket);
      clients.push(c);
      return c;
    };
    const [a, b] = [connect(), connect()];
    const first = new stamp.Verifier({ difficulty: 0, store: redisStore(a) });
    const second = new stamp.Verifier({ difficulty: 0, store: redisStore(b) });
    const minted = await stamp.mint('test', 0);
    const both = await Promise.allSettled([
      first.check(minted, 'test'),
      second.check(minted, 'test'),
    ]);
    assert.deepEqual(both.map((o) => (o.status === 'fulfilled' ? 'ok' : o.reason.code)).sort(), [
      'ok',
      'replayed',
    ]);
    await assert.rejects(first.check(minted, 'test'), code('replayed'));
    // The entry expires when the stamp could no longer be fresh: clock + maxAge + maxSkew + 1.
    const ttl = await a.command('TTL', `spent:${minted.split(':').slice(1).join(':')}`);
    assert.ok(ttl > 600 && ttl <= 662, `TTL ${ttl}`);
    await Promise.all([first.close(), second.close()]);
  });

  it('refuses as store_unavailable what a store that throws, rejects or says nothing useful answers', async () => {
    const minted = await stamp.mint('test', 0);
    const stores = [
      {
        lookup() {
          throw new Error('down');
        },
        spend: async () => true,
      },
      { lookup: async () => false, spend: () => Promise.reject(new Error('down')) },
      { lookup: async () => false, spend: async () => 'OK' },
      { lookup: async () => undefined, spend: async () => true },
    ];
    for (const store of stores) {
      const verifier = new stamp.Verifier({ difficulty: 0, store });
      await assert.rejects(verifier.check(minted, 'test'), code('store_unavailable'));
      await verifier.close();
    }
  });

  it('lets a worker thread end at once while its checks wait on a store that never answers', () => {
    // In a child: were a check's thread to touch the worker's thread-safe functions after the
    // worker went, the process would crash. A store call that never settles is given up when
    // the worker goes, not after its 5 s; derivations under way are waited for.
    const script = `
      const { Worker } = require('node:worker_threads');
      const stamp = require('stamp-pow');
      (async () => {
        const minted = await stamp.mint('test', 0);
        for (const store of ['never', 'memory', 'never', 'memory']) {
          const worker = new Worker(\`
            const { parentPort, workerData } = require('node:worker_threads');
            const stamp = require('stamp-pow');
            const never = { lookup: () => new Promise(() => {}), spend: async () => true };
            const verifier = new stamp.Verifier({
              difficulty: 0, maxWait: 0, store: workerData.store === 'never' ? never : undefined });
            for (let i = 0; i < 4; ++i) verifier.check(workerData.minted, 'test').catch(() => {});
            setTimeout(() => parentPort.postMessage('checking'), 200);\`,
            { eval: true, workerData: { minted, store } });
          await new Promise((resolve) => worker.once('message', resolve));
          const started = Date.now();
          await worker.terminate();
          const took = Date.now() - started;
          if (store === 'never' && took > 4000) throw new Error('terminate took ' + took + ' ms');
        }
        await new Promise((resolve) => setTimeout(resolve, 500));
        process.stdout.write('ok');
      })();`;
    const out = execFileSync(process.execPath, ['-e', script], {
      cwd: __dirname,
      encoding: 'utf8',
    });
    assert.equal(out, 'ok');
  });

  it('takes only an object with lookup and spend, and not beside redis', () => {
    for (const store of [null, {}, { lookup() {} }, 'redis://x']) {
      assert.throws(() => new stamp.Verifier({ store }), code('ERR_INVALID_ARG_TYPE'));
    }
    assert.throws(
      () => new stamp.Verifier({ store: redisStore(null), redis: 'unix:/x' }),
      code('ERR_INVALID_ARG_VALUE'),
    );
  });
});
