'use strict';
// The browser module's files for a page without a bundler: the package's exported paths, and
// staticHandler() serving them (only them) on node:http, with a type Chromium runs and an ETag.
// A page using them in Chromium is in bundle/bundle.test.mjs.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const { after, before, describe, it } = require('node:test');
const stamp = require('stamp-pow');

// A package has them; a checkout of the repository only once packed (web/build, prepack).
const present = fs.existsSync(path.join(path.dirname(require.resolve('stamp-pow')), 'browser'));

describe('the browser files', { skip: !present && 'no browser module here (web/build)' }, () => {
  let server, base;
  before(async () => {
    const serve = stamp.staticHandler({ prefix: '/assets/stamp/' });
    server = http.createServer(async (req, res) => {
      if (!(await serve(req, res))) res.writeHead(404).end('not ours');
    });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    base = `http://127.0.0.1:${server.address().port}`;
  });
  after(() => server.close());

  it('are exported paths of the package', () => {
    for (const name of [
      'stamp-pow/widget',
      'stamp-pow/browser/stamp.js',
      'stamp-pow/browser/stamp.wasm',
    ]) {
      assert.ok(fs.existsSync(require.resolve(name)), name);
    }
  });

  it('are served by their names, with their types, and revalidated by ETag', async () => {
    for (const [name, type] of [
      ['widget.js', 'text/javascript; charset=utf-8'],
      ['stamp.js', 'text/javascript; charset=utf-8'],
      ['stamp-worker.js', 'text/javascript; charset=utf-8'],
      ['args.js', 'text/javascript; charset=utf-8'],
      ['stamp.wasm', 'application/wasm'],
    ]) {
      const response = await fetch(`${base}/assets/stamp/${name}?v=1`);
      assert.equal(response.status, 200, name);
      assert.equal(response.headers.get('content-type'), type, name);
      const body = Buffer.from(await response.arrayBuffer());
      assert.deepEqual(body, fs.readFileSync(require.resolve(`stamp-pow/browser/${name}`)), name);
      const etag = response.headers.get('etag');
      const again = await fetch(`${base}/assets/stamp/${name}`, {
        headers: { 'if-none-match': etag },
      });
      assert.equal(again.status, 304, name);
    }
    const head = await fetch(`${base}/assets/stamp/widget.js`, { method: 'HEAD' });
    assert.equal(head.status, 200);
  });

  it('leave every other request to the rest of the server', async () => {
    for (const [method, path] of [
      ['GET', '/assets/stamp/'],
      ['GET', '/assets/stamp/package.json'],
      ['GET', '/assets/stamp/stamp.d.ts'],
      ['GET', '/assets/stamp/../stamp/widget.js'],
      ['GET', '/assets/stamp/%2e%2e/package.json'],
      ['GET', '/stamp/widget.js'],
      ['POST', '/assets/stamp/widget.js'],
    ]) {
      // The path as written: fetch would resolve the dot segments first.
      const status = await new Promise((resolve, reject) => {
        const { port } = server.address();
        const req = http.request({ host: '127.0.0.1', port, path, method }, (res) => {
          res.resume();
          resolve(res.statusCode);
        });
        req.on('error', reject);
        req.end();
      });
      assert.equal(status, 404, `${method} ${path}`);
    }
    assert.throws(() => stamp.staticHandler({ prefix: 'stamp' }), {
      code: 'ERR_INVALID_ARG_VALUE',
    });
  });
});
