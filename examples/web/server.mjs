// The demo's server: the sign-up page, the browser module with <stamp-widget>, signed challenges
// for the page, the guard in front of the sign-up, and a thanks page it redirects to. Each stamp is accepted once (spent stamps
// in memory, or in Redis when REDIS_URL is set).
//
//   PORT (default 8080; 0 picks a free one)  HOST (default 127.0.0.1)  DIFFICULTY (default 2)
//   REDIS_URL     e.g. redis://127.0.0.1:6379 or unix:///run/redis.sock, for spent stamps shared
//                 by every server using it
//   STAMP_SECRET  the challenges' key (at least 32 bytes), the same on every server of a farm;
//                 without it, a random one of this process's own
//   CHALLENGE_TTL seconds a challenge is good for (default 300)
import { randomBytes } from 'node:crypto';
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Challenges, Verifier, challengeHandler, guard } from 'stamp-pow';

import { boundResource, fields } from './public/resource.js';

const here = fileURLToPath(new URL('.', import.meta.url));
const difficulty = Number(process.env.DIFFICULTY ?? 2);
const challenges = new Challenges({
    key: process.env.STAMP_SECRET || randomBytes(32),
    lifetime: Number(process.env.CHALLENGE_TTL ?? 300),
});
const verifier = new Verifier({
    difficulty,
    challenges,
    redis: process.env.REDIS_URL || undefined,
});

// The page's stamp pays for the challenge alone (the widget starts on first focus), or, on the
// form-bound page, for the challenge and exactly what was typed.
const routes = {
    // The difficulty is the Verifier's, signed into each challenge and told to the page.
    'GET /challenge': challengeHandler({ verifier }),
    'POST /signup': [guard({ verifier }), signup],
    'POST /signup-bound': [
        guard({ verifier, resource: (req, challenge) => boundResource(challenge, req.body) }),
        signup,
    ],
};

const mounts = [
    ['/stamp/', join(here, '..', '..', 'web', 'dist')],
    ['/', join(here, 'public')],
];
const types = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.wasm': 'application/wasm',
    '.png': 'image/png',
};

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

// Reached only with a stamp the guard accepted; the guard parsed the body into req.body. The
// answer is what it would be without the widget: a 303 to the thanks page (the widget follows
// it, as the browser would).
function signup(req, res) {
    const values = req.body;
    if (!fields.every((f) => typeof values[f] === 'string') || !values.name || !values.email)
        return send(res, 400, { error: 'bad_request' });
    // A real service would create the account here.
    res.writeHead(303, {
        location: `/thanks.html?${new URLSearchParams({ name: values.name })}`,
    }).end();
}

const server = createServer(async (req, res) => {
    const route = routes[`${req.method} ${new URL(req.url, 'http://x').pathname}`];
    try {
        if (Array.isArray(route)) {
            const [check, handler] = route;
            if (await check(req, res)) handler(req, res);
        } else if (route) {
            route(req, res);
        } else if (req.method === 'GET') {
            serveFile(req, res);
        } else {
            res.writeHead(405).end();
        }
    } catch {
        if (!res.headersSent) send(res, 500, { error: 'internal' });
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
