'use strict';
// The browser module's files (stamp.js, its worker, stamp.wasm, widget.js, ...) served from the
// package itself, for a page that loads <stamp-widget> without a bundler:
//   <script type="module" src="/stamp/widget.js"></script>
// Only the files the package ships there are served, by their exact names: nothing a request
// says can reach another file.
const fs = require('node:fs');
const path = require('node:path');

const pkg = path.resolve(__dirname, '..');
// The packed package's browser/, or in a checkout of the repository the folder web/build fills.
const folders = [path.join(pkg, 'browser'), path.join(pkg, '..', 'web', 'dist')];
const TYPES = { '.js': 'text/javascript; charset=utf-8', '.wasm': 'application/wasm' };

function argError(Type, code, message) {
  const err = new Type(message);
  err.code = code;
  return err;
}

// name -> { file, type, etag }, read once, when the handler is made.
function browserFiles() {
  const folder = folders.find((dir) => fs.existsSync(path.join(dir, 'widget.js')));
  if (!folder) {
    throw argError(
      Error,
      'ENOENT',
      `stamp-pow: the browser module is not here (looked in ${folders.join(', ')}; ` +
        'in a checkout of the repository, run web/build)',
    );
  }
  const files = new Map();
  for (const name of fs.readdirSync(folder)) {
    const type = TYPES[path.extname(name)];
    if (!type) continue;
    const file = path.join(folder, name);
    const { size, mtimeMs } = fs.statSync(file);
    files.set(name, {
      file,
      type,
      etag: `"${size.toString(16)}-${Math.floor(mtimeMs).toString(16)}"`,
    });
  }
  return files;
}

/**
 * A handler serving the browser module's files under `prefix` (default '/stamp/'), for Express
 * and Connect (`next` is called for any other request) or node:http (it resolves to true when it
 * answered, false when the request is not for one of its files). GET and HEAD; an ETag, so a
 * browser revalidates rather than fetching again.
 */
function staticHandler(options = {}) {
  if (options === null || typeof options !== 'object') {
    throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', 'staticHandler: options must be an object');
  }
  const { prefix = '/stamp/' } = options;
  if (typeof prefix !== 'string' || !prefix.startsWith('/') || !prefix.endsWith('/')) {
    throw argError(
      TypeError,
      'ERR_INVALID_ARG_VALUE',
      `staticHandler: options.prefix must be a path beginning and ending with "/". Received ${JSON.stringify(prefix)}`,
    );
  }
  const files = browserFiles();

  return async function stampFiles(req, res, next) {
    const url = String(req.url || '');
    const pathname = url.split('?')[0];
    const entry =
      (req.method === 'GET' || req.method === 'HEAD') &&
      pathname.startsWith(prefix) &&
      files.get(pathname.slice(prefix.length));
    if (!entry) {
      if (typeof next === 'function') next();
      return false;
    }
    const headers = {
      'content-type': entry.type,
      etag: entry.etag,
      'cache-control': 'no-cache',
      'x-content-type-options': 'nosniff',
    };
    if (req.headers['if-none-match'] === entry.etag) {
      res.writeHead(304, headers);
      res.end();
      return true;
    }
    let body;
    try {
      body = await fs.promises.readFile(entry.file);
    } catch (err) {
      if (typeof next === 'function') next(err);
      else res.writeHead(500).end();
      return true;
    }
    res.writeHead(200, { ...headers, 'content-length': body.length });
    res.end(req.method === 'HEAD' ? undefined : body);
    return true;
  };
}

module.exports = { staticHandler };
