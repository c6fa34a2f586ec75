// A plain page protected by the guard alone: no widget, no page script. GET /report answers only
// a request carrying a stamp minted for a challenge from GET /challenge, in the X-Stamp and
// X-Stamp-Challenge headers (client.mjs shows how; any HTTP client can do it). node:http, no
// framework: the guard resolves to whether the request may go on.
//
//   PORT (default 8081; 0 picks a free one)  HOST (default 127.0.0.1)  DIFFICULTY (default 2)
//   STAMP_SECRET  the challenges' key, at least 32 bytes, the same on every server (default: a
//                 random one of this process); make one with `openssl rand -base64 32`
//
// ./start installs what it needs and runs it; then `node client.mjs` gets the page.
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { Challenges, Verifier, challengeHandler, guard } from 'stamp-pow';

const difficulty = Number(process.env.DIFFICULTY ?? 2);
const challenges = new Challenges({
  key: process.env.STAMP_SECRET || randomBytes(32),
  lifetime: 120,
});
const verifier = new Verifier({ difficulty, challenges });
// The page is told the difficulty the Verifier demands: it is set once, above.
const issue = challengeHandler({ verifier });
const protect = guard({ verifier });

const server = createServer(async (req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (req.method === 'GET' && path === '/challenge') return issue(req, res);
  if (req.method === 'GET' && path === '/report') {
    if (!(await protect(req, res))) return; // refused: the guard has answered
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    return res.end(`<!doctype html><title>Report</title><h1>Report</h1>
<p>Paid for with a stamp of ${new Date(req.stamp.clock * 1000).toISOString()}.</p>\n`);
  }
  res.writeHead(404).end();
});

server.listen(Number(process.env.PORT ?? 8081), process.env.HOST || '127.0.0.1', () => {
  const { address, port } = server.address();
  console.log(`stamp guard example: http://${address}:${port}/report (difficulty ${difficulty})`);
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    server.close();
    verifier.close().finally(() => process.exit(0));
  });
}
