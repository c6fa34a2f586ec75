// A page bundled by Vite from `import { mint } from 'stamp-pow'`, in headless Chromium: the
// bundler takes the package's browser entry (never the addon's loader), copies its worker and
// stamp.wasm as assets, and the page mints a stamp that the Node package accepts. Run from a
// project with stamp-pow, vite and playwright-core installed (node/scripts/test-packed.sh). And a
// page with no bundler at all, its files served by the package's staticHandler.
import assert from 'node:assert/strict';
import {
  cpSync,
  createReadStream,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const require = createRequire(join(process.cwd(), 'package.json'));
const { build } = await import(require.resolve('vite'));
const { chromium } = require('playwright-core');
const stamp = require('stamp-pow');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm' };

function files(dir) {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

// Serves `server` on a free port of 127.0.0.1, opens PATH there in headless Chromium and waits for
// the page's window.result: resolves to it, with the errors the page threw.
async function openPage(t, server, path) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // Chromium's sandbox cannot start as root (CI's user); anyone else keeps it.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  t.after(() => browser.close());
  const tab = await browser.newPage();
  const errors = [];
  tab.on('pageerror', (err) => errors.push(err.message));
  await tab.goto(`http://127.0.0.1:${server.address().port}${path}`);
  await tab.waitForFunction(() => window.result, null, { timeout: 60000 });
  return { result: await tab.evaluate(() => window.result), errors };
}

test('a page bundled by Vite mints a stamp in Chromium that verify accepts', async (t) => {
  const work = mkdtempSync(join(tmpdir(), 'stamp-pow-vite-'));
  t.after(() => rmSync(work, { recursive: true, force: true }));
  const page = join(process.cwd(), 'page');
  cpSync(fileURLToPath(new URL('.', import.meta.url)), page, { recursive: true });
  const out = join(work, 'dist');
  await build({ root: page, logLevel: 'warn', build: { outDir: out, emptyOutDir: true } });

  const built = files(out);
  assert.ok(
    built.some((f) => f.endsWith('.wasm')),
    `no .wasm among ${built.join(' ')}`,
  );
  for (const f of built.filter((name) => name.endsWith('.js'))) {
    const text = readFileSync(f, 'utf8');
    assert.doesNotMatch(text, /stamp\.node|worker_threads|prebuilds/, `${f} holds the Node loader`);
  }

  const server = createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname;
    const file = join(out, name === '/' ? 'index.html' : name);
    if (!built.includes(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(file)] || 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  const { result, errors } = await openPage(t, server, '/index.html');
  assert.deepEqual(errors, []);
  assert.ok(result.stamp, result.error);
  assert.equal(
    await stamp.verify(result.stamp, 'bundled by vite', 1),
    Number(result.stamp.split(':')[1]),
  );
});

test('a page without a bundler loads the module and the widget from staticHandler', async (t) => {
  const serve = stamp.staticHandler();
  const page = `<!doctype html><meta charset="utf-8"><title>no bundler</title>
<stamp-widget challenge="/none" start="submit"></stamp-widget>
<script type="module">
  import { mint } from '/stamp/stamp.js';
  import '/stamp/widget.js';
  mint('served as it is', 1).then(
    (stamp) => (window.result = { stamp, widget: Boolean(customElements.get('stamp-widget')) }),
    (err) => (window.result = { error: err.code + ': ' + err.message }),
  );
</script>`;
  const server = createServer(async (req, res) => {
    if (await serve(req, res)) return;
    if (req.url === '/') res.writeHead(200, { 'content-type': 'text/html' }).end(page);
    else res.writeHead(404).end();
  });
  const { result, errors } = await openPage(t, server, '/');
  assert.deepEqual(errors, []);
  assert.ok(result.stamp, result.error);
  assert.equal(result.widget, true);
  assert.equal(
    await stamp.verify(result.stamp, 'served as it is', 1),
    Number(result.stamp.split(':')[1]),
  );
});
