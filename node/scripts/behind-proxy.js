'use strict';
// Users behind one reverse proxy while one of them forges: Debian's nginx (test/helpers.js) in
// front of node:http and guard({ trustProxy: 1 }), clients bound to 127.0.0.2, 127.0.0.3, ... so
// that nginx names them. One key sends 1 forged and 8 genuine stamps a second, four others 2
// genuine a second each, for SECONDS (default 30); and the same without the forgeries, in the
// order without, with, with, without. Prints, for each run, the share of the first key's genuine
// stamps accepted, and the other keys' share and latency (p50, p99); then the other keys' p50
// with the forger against without. Needs the addon (npm install in node/) and nginx.
//   node node/scripts/behind-proxy.js [seconds]
const http = require('node:http');
const stamp = require('stamp-pow');
const { startNginx } = require('../test/helpers');

const seconds = Number(process.argv[2] || 30);
const resource = 'behind a proxy';
const forger = '127.0.0.2';
const others = ['127.0.0.3', '127.0.0.4', '127.0.0.5', '127.0.0.6'];

function send(port, from, text) {
  const start = process.hrtime.bigint();
  return new Promise((resolve) => {
    const req = http.request(
      { host: '127.0.0.1', port, path: '/', method: 'POST', localAddress: from, agent: false },
      (res) => {
        res.resume();
        res.on('end', () =>
          resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - start) / 1e6 }),
        );
      },
    );
    req.on('error', () => resolve({ status: 0, ms: 0 }));
    req.setHeader('x-stamp', text);
    req.end();
  });
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function run(port, forging) {
  // Every genuine stamp this run sends, minted before it starts.
  const count = seconds * (8 + 2 * others.length);
  const stamps = [];
  while (stamps.length < count) {
    stamps.push(...(await Promise.all(Array.from({ length: 8 }, () => stamp.mint(resource, 0)))));
  }
  const forged = () => `0:${Math.floor(Date.now() / 1000)}:${'ab'.repeat(16)}:${'e'.repeat(64)}`;
  const sent = [];
  const every = (perSecond, from, text) => {
    let n = 0;
    return new Promise((done) => {
      const timer = setInterval(() => {
        sent.push(send(port, from, text()).then((r) => ({ ...r, from, forged: text === forged })));
        if (++n >= perSecond * seconds) {
          clearInterval(timer);
          done();
        }
      }, 1000 / perSecond);
    });
  };
  const genuine = () => stamps.pop();
  await Promise.all([
    every(8, forger, genuine),
    forging ? every(1, forger, forged) : null,
    ...others.map((from) => every(2, from, genuine)),
  ]);
  const results = await Promise.all(sent);
  const mine = results.filter((r) => r.from === forger && !r.forged);
  const theirs = results.filter((r) => r.from !== forger);
  const times = theirs.map((r) => r.ms).sort((a, b) => a - b);
  const share = (list) => (100 * list.filter((r) => r.status === 200).length) / list.length;
  console.log(
    `${forging ? 'with' : 'without'} 1 forgery/s: the key's genuine stamps accepted ` +
      `${share(mine).toFixed(1)} % of ${mine.length}; the other keys' ${share(theirs).toFixed(1)} % ` +
      `of ${theirs.length}, p50 ${quantile(times, 0.5).toFixed(1)} ms, ` +
      `p99 ${quantile(times, 0.99).toFixed(1)} ms`,
  );
  return quantile(times, 0.5);
}

(async () => {
  const verifier = new stamp.Verifier({ difficulty: 0 });
  const protect = stamp.guard({ verifier, resource: () => resource, trustProxy: 1 });
  const app = http.createServer(async (req, res) => {
    if (await protect(req, res)) res.end('ok');
  });
  await new Promise((ok) => app.listen(0, '127.0.0.1', ok));
  const proxy = await startNginx(app.address().port);
  try {
    // Alternating, so that neither has the warm-up or a quieter machine to itself.
    const p50 = { true: [], false: [] };
    for (const forging of [false, true, true, false])
      p50[forging].push(await run(proxy.port, forging));
    const mean = (list) => list.reduce((a, b) => a + b, 0) / list.length;
    console.log(
      `other keys' p50 with the forger / without: ${(mean(p50.true) / mean(p50.false)).toFixed(2)}x`,
    );
  } finally {
    await proxy.stop();
    app.close();
    await verifier.close();
  }
})();
