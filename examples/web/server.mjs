// The demo's server: serves the sign-up page and the browser module, and accepts a sign-up only
// with a stamp minted for exactly its fields, spending each stamp once (the Node package's
// Verifier: spent stamps in memory, or in Redis when REDIS_URL is set).
//
//   PORT (default 8080; 0 picks a free one)  HOST (default 127.0.0.1)  DIFFICULTY (default 2)
//   REDIS_URL   e.g. redis://127.0.0.1:6379 or unix:///run/redis.sock, for spent stamps shared
//               by every server using it
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Verifier } from 'stamp-pow';

import { fields, signupResource } from './public/resource.js';

const here = fileURLToPath(new URL('.', import.meta.url));
const difficulty = Number(process.env.DIFFICULTY ?? 2);
const verifier = new Verifier({ difficulty, redis: process.env.REDIS_URL || undefined });

const mounts = [
    ['/stamp/', join(here, '..', '..', 'web', 'dist')],
    ['/', join(here, 'public')],
];
const types = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.wasm': 'application/wasm',
};
const maxBody = 16 * 1024;

function send(res, status, body) {
    res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(body));
}

function serveFile(req, res) {
    const path = new URL(req.url, 'http://x').pathname;
    for (const [prefix, dir] of mounts) {
        if (!path.startsWith(prefix)) continue;
        let file;
        try {
            file = normalize(
                join(dir, decodeURIComponent(path.slice(prefix.length)) || 'index.html'),
            );
        } catch {
            break; // malformed %-escape
        }
        if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) break;
        res.writeHead(200, { 'content-type': types[extname(file)] || 'application/octet-stream' });
        createReadStream(file).pipe(res);
        return;
    }
    res.writeHead(404).end('not found');
}

// Refusals the client can do something about get 4xx; a server that cannot check now, 503.
const statusOf = { busy: 503, store_unavailable: 503, replayed: 409 };

async function signup(req, res) {
    let body = '';
    for await (const chunk of req) {
        body += chunk;
        if (body.length > maxBody) return send(res, 413, { ok: false, code: 'too_large' });
    }
    let values;
    try {
        values = JSON.parse(body);
    } catch {
        return send(res, 400, { ok: false, code: 'bad_request' });
    }
    if (
        typeof values !== 'object' ||
        values === null ||
        typeof values.stamp !== 'string' ||
        !fields.every((f) => typeof values[f] === 'string')
    )
        return send(res, 400, { ok: false, code: 'bad_request' });
    try {
        await verifier.check(values.stamp, signupResource(values));
    } catch (err) {
        if (typeof err.code !== 'string') throw err;
        return send(res, statusOf[err.code] ?? 403, { ok: false, code: err.code });
    }
    // A real service would create the account here.
    send(res, 200, { ok: true, message: `welcome, ${values.name}` });
}

const server = createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/signup') {
        signup(req, res).catch(() => send(res, 500, { ok: false, code: 'internal' }));
    } else if (req.method === 'GET' && req.url === '/config') {
        send(res, 200, { difficulty });
    } else if (req.method === 'GET') {
        serveFile(req, res);
    } else {
        res.writeHead(405).end();
    }
});

server.listen(Number(process.env.PORT ?? 8080), process.env.HOST || '127.0.0.1', () => {
    const { address, port } = server.address();
    console.log(
        `stamp demo: http://${address}:${port}/ (difficulty ${difficulty}, spent stamps ` +
            `${process.env.REDIS_URL ? 'in Redis' : 'in memory'})`,
    );
});

for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
        server.close();
        verifier.close().finally(() => process.exit(0));
    });
}
