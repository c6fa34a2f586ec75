// stamp-gate's figures, in one run against peers on this machine (wrk, Debian's nginx):
//   1. a static page behind nginx (4 workers) whose auth_request goes to the gate, with a valid
//      pass, against the same nginx whose auth_request goes to a second nginx answering 204:
//      the ceiling any auth_request service can reach. Requests/s at 64 connections, and the ratio.
//   2. the gate's own /auth at 64 connections (p50, p99) against that no-op nginx measured the
//      same way.
//   3. the gate's resident memory with 10,000 keep-alive connections open, each after a request.
//   4. in headless Chromium, from a gated page's first byte (the redirect to the challenge) to the
//      original page loaded, at difficulty 2 (ROUNDS rounds, a fresh profile each).
// Usage, after building (cmake --build build) and web/build, web/test/run (the browser module
// and puppeteer-core):  node gate/bench/run.mjs [seconds per wrk run, default 10]
// ROUNDS (default 5), CONNECTIONS (default 10000). Not part of CI.
import { execFile } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { freePort, passOf, solve, startGate, startNginx, tempDir, verify } from '../test/parts.mjs';

const seconds = Number(process.argv[2] || 10);
const rounds = Number(process.env.ROUNDS || 5);
const connections = Number(process.env.CONNECTIONS || 10000);
const run = promisify(execFile);

async function wrk(port, path, headers = {}) {
  const args = ['-t4', '-c64', `-d${seconds}s`, '--latency'];
  for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
  const { stdout } = await run('wrk', [...args, `http://127.0.0.1:${port}${path}`]);
  const rps = Number(stdout.match(/Requests\/sec:\s+([\d.]+)/)[1]);
  const ms = (p) => {
    const m = stdout.match(new RegExp(`\\s${p}%\\s+([\\d.]+)(us|ms|s)`));
    return Number(m[1]) * { us: 0.001, ms: 1, s: 1000 }[m[2]];
  };
  const non2xx = Number(stdout.match(/Non-2xx or 3xx responses: (\d+)/)?.[1] ?? 0);
  if (non2xx) throw new Error(`${path}: ${non2xx} answers were not 2xx`);
  return { rps, p50: ms(50), p99: ms(99) };
}

const rssKiB = (pid) =>
  Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);

const site = tempDir('bench-site');
writeFileSync(join(site, 'index.html'), `<!doctype html><title>page</title>${'x'.repeat(600)}\n`);
// The no-op auth upstream: a second nginx that answers 204 to everything.
const noopPort = await freePort();
const noopNginx = await startNginx({
  gatePort: 0,
  root: site,
  workers: 4,
  port: noopPort,
  confText: `server { listen 127.0.0.1:${noopPort}; location / { return 204; } }`,
});
const gate = await startGate({
  config: 'trust-proxy 127.0.0.1\ndifficulty 1\n',
  args: process.env.GATE_THREADS ? ['--threads', process.env.GATE_THREADS] : [],
});
const viaGate = await startNginx({ gatePort: gate.port, root: site, workers: 4 });
const viaNoop = await startNginx({ gatePort: noopPort, root: site, workers: 4 });

const { body } = await solve(viaGate.port, { returnTo: '/index.html' });
const cookie = passOf(await verify(viaGate.port, body));
const results = {};
try {
  // 1. Through nginx: the gate against the ceiling, alternated so that load drift hits both.
  const gated = [],
    ceiling = [];
  for (let i = 0; i < 2; i++) {
    ceiling.push(await wrk(viaNoop.port, '/index.html', { cookie }));
    gated.push(await wrk(viaGate.port, '/index.html', { cookie }));
  }
  const best = (xs) => xs.reduce((a, b) => (a.rps > b.rps ? a : b));
  results.nginxGate = best(gated);
  results.nginxNoop = best(ceiling);
  // 2. Straight to the gate's /auth and to the no-op nginx.
  const authHeaders = { Cookie: cookie, Host: '127.0.0.1', 'X-Original-URI': '/index.html' };
  results.gateAuth = await wrk(gate.port, '/auth', authHeaders);
  results.noopAuth = await wrk(noopPort, '/auth', authHeaders);

  // 3. Memory at many keep-alive connections.
  const before = rssKiB(gate.child.pid);
  const sockets = [];
  const request = `GET /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Original-URI: /index.html\r\nCookie: ${cookie}\r\n\r\n`;
  for (let i = 0; i < connections; i += 500) {
    await Promise.all(
      Array.from(
        { length: Math.min(500, connections - i) },
        () =>
          new Promise((ok, fail) => {
            const s = connect(gate.port, '127.0.0.1', () => s.write(request));
            s.once('data', (d) =>
              String(d).startsWith('HTTP/1.1 200') ? ok() : fail(new Error(String(d))),
            );
            s.on('error', fail);
            sockets.push(s);
          }),
      ),
    );
  }
  await new Promise((r) => setTimeout(r, 500));
  const after = rssKiB(gate.child.pid);
  results.memory = {
    connections,
    beforeMiB: before / 1024,
    afterMiB: after / 1024,
    perConnectionKiB: (after - before) / connections,
  };
  for (const s of sockets) s.destroy();

  // 4. Chromium at difficulty 2.
  writeFileSync(gate.configFile, 'trust-proxy 127.0.0.1\ndifficulty 2\n');
  gate.child.kill('SIGHUP');
  await new Promise((r) => setTimeout(r, 300));
  const { launch } = await import('../../web/test/harness.mjs');
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const { browser, close } = await launch();
    try {
      const page = await browser.newPage();
      let first = null;
      page.on('response', (r) => {
        if (first === null && r.url().includes('/index.html')) first = performance.now();
      });
      await page.goto(`http://127.0.0.1:${viaGate.port}/index.html?round=${i}`);
      await page.waitForFunction(() => document.title === 'page', { timeout: 300000 });
      times.push(performance.now() - first);
    } finally {
      await close();
    }
  }
  times.sort((a, b) => a - b);
  results.chromium = {
    rounds,
    medianS: times[Math.floor(times.length / 2)] / 1000,
    minS: times[0] / 1000,
    maxS: times.at(-1) / 1000,
  };
} finally {
  await viaGate.stop();
  await viaNoop.stop();
  await noopNginx.stop();
  await gate.stop();
  rmSync(site, { recursive: true, force: true });
}

const r = results;
const f = (x, d = 2) => x.toFixed(d);
console.log(
  `load average: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`,
);
console.log(`through nginx (4 workers), 64 connections, ${seconds} s:`);
console.log(
  `  auth_request to stamp-gate  ${f(r.nginxGate.rps, 0)} req/s, p99 ${f(r.nginxGate.p99)} ms`,
);
console.log(
  `  auth_request to 204 nginx   ${f(r.nginxNoop.rps, 0)} req/s, p99 ${f(r.nginxNoop.p99)} ms`,
);
console.log(`  ratio                       ${f(r.nginxGate.rps / r.nginxNoop.rps)}x the ceiling`);
console.log(`/auth itself, 64 connections:`);
console.log(
  `  stamp-gate  ${f(r.gateAuth.rps, 0)} req/s, p50 ${f(r.gateAuth.p50, 3)} ms, p99 ${f(r.gateAuth.p99, 3)} ms`,
);
console.log(
  `  204 nginx   ${f(r.noopAuth.rps, 0)} req/s, p50 ${f(r.noopAuth.p50, 3)} ms, p99 ${f(r.noopAuth.p99, 3)} ms`,
);
console.log(`  p99 ratio   ${f(r.gateAuth.p99 / r.noopAuth.p99)}x`);
console.log(
  `memory: ${f(r.memory.beforeMiB, 1)} MiB idle, ${f(r.memory.afterMiB, 1)} MiB with ` +
    `${r.memory.connections} keep-alive connections (${f(r.memory.perConnectionKiB)} KiB each)`,
);
console.log(
  `Chromium, difficulty 2, first byte to the original page: median ${f(r.chromium.medianS)} s ` +
    `(${f(r.chromium.minS)}-${f(r.chromium.maxS)} s, ${r.chromium.rounds} rounds)`,
);
