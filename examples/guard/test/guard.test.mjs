// The guard-only example end to end: its server and its client as child processes. The client
// gets the page; a request without a stamp, or with a spent one, is refused.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

const dir = fileURLToPath(new URL('..', import.meta.url));
let child, base;
before(async () => {
  child = spawn(process.execPath, [join(dir, 'server.mjs')], {
    env: { ...process.env, PORT: '0', DIFFICULTY: '1' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  base = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/[\d.]+:\d+\//);
      if (m) resolve(m[0]);
    });
    child.on('exit', (code) => reject(new Error(`server exited (${code}): ${out}`)));
  });
});
after(() => child.kill('SIGTERM'));

test('the client mints its way in; no stamp, or a spent one, is refused', async () => {
  const { stdout } = await promisify(execFile)(process.execPath, [join(dir, 'client.mjs'), base]);
  assert.match(stdout, /<h1>Report<\/h1>/);

  const bare = await fetch(new URL('/report', base));
  assert.equal(bare.status, 403);
  assert.deepEqual(await bare.json(), { error: 'challenge_invalid' });

  const { challenge } = await (await fetch(new URL('/challenge', base))).json();
  const { mint } = await import('stamp-pow');
  const headers = { 'x-stamp': await mint(challenge, 1), 'x-stamp-challenge': challenge };
  assert.equal((await fetch(new URL('/report', base), { headers })).status, 200);
  const again = await fetch(new URL('/report', base), { headers });
  assert.deepEqual([again.status, await again.json()], [403, { error: 'replayed' }]);
});
