// What the browser tests and the benchmark share: a static server on 127.0.0.1, Debian's
// Chromium in headless mode driven by puppeteer-core, the processor time the browser spends,
// and the native checker that accepts or refuses stamps.
import { execFileSync, spawnSync } from 'node:child_process';
import {
    createReadStream,
    existsSync,
    mkdtempSync,
    readdirSync,
    readFileSync,
    rmSync,
    statSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { delimiter, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const webDir = fileURLToPath(new URL('..', import.meta.url));
export const repoDir = resolve(webDir, '..');

const types = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.wasm': 'application/wasm',
    '.css': 'text/css',
};

// Serves URL prefixes from folders, with plain headers only (no cross-origin isolation): the
// module must work on an ordinary page. `mounts` maps '/prefix/' to a folder.
export async function startServer(mounts) {
    const entries = Object.entries(mounts).sort((a, b) => b[0].length - a[0].length);
    const server = createServer((req, res) => {
        const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
        for (const [prefix, dir] of entries) {
            if (!path.startsWith(prefix)) continue;
            const file = normalize(join(dir, path.slice(prefix.length) || 'index.html'));
            if (!file.startsWith(normalize(dir)) || !existsSync(file) || !statSync(file).isFile())
                break;
            res.writeHead(200, {
                'content-type': types[extname(file)] || 'application/octet-stream',
                'cache-control': 'no-store',
            });
            createReadStream(file).pipe(res);
            return;
        }
        res.writeHead(404).end('not found');
    });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    const url = `http://127.0.0.1:${server.address().port}`;
    return { url, close: () => new Promise((ok) => server.close(ok)) };
}

// The system's Chromium: $CHROMIUM, or `chromium` on the PATH. No browser is ever downloaded.
export function chromiumPath() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const dir of (process.env.PATH || '').split(delimiter)) {
        for (const name of ['chromium', 'chromium-browser']) {
            const p = join(dir, name);
            if (existsSync(p)) return p;
        }
    }
    throw new Error('chromium not found on PATH (set CHROMIUM, or scripts/install-deps web)');
}

export async function launch(extraArgs = []) {
    const profile = mkdtempSync(join(tmpdir(), 'stamp-chromium-'));
    const args = [
        '--headless',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        `--user-data-dir=${profile}`,
        ...extraArgs,
    ];
    // The sandbox needs user namespaces that root (as in CI) does not get; elsewhere keep it.
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    const browser = await puppeteer.launch({
        executablePath: chromiumPath(),
        headless: false,
        args,
        pipe: true,
    });
    const close = async () => {
        await browser.close().catch(() => {});
        rmSync(profile, { recursive: true, force: true });
    };
    return { browser, close };
}

// Seconds of processor time (user + system) used so far by the browser and all its children.
export function processorSeconds(rootPid) {
    const parent = new Map();
    const ticks = new Map();
    for (const name of readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        let stat;
        try {
            stat = readFileSync(`/proc/${name}/stat`, 'utf8');
        } catch {
            continue; // gone meanwhile
        }
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        parent.set(Number(name), Number(fields[1]));
        ticks.set(Number(name), Number(fields[11]) + Number(fields[12]));
    }
    let total = 0;
    for (const [pid, t] of ticks) {
        for (let p = pid; p > 1; p = parent.get(p)) {
            if (p === rootPid) {
                total += t;
                break;
            }
        }
    }
    const hz = Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100;
    return total / hz;
}

// The native checker: examples/check_stamps.cpp against the library built from this tree,
// installed into build-web/ and linked the way pkg-config says (with whatever it depends on).
// Returns its report line for each stamp ("ok <clock>" or the refusal) and its exit status.
let checker = null;
export function nativeCheck(stamps, resource, difficulty) {
    if (!checker) checker = buildChecker();
    const run = spawnSync(checker, [resource, String(difficulty)], {
        input: stamps.map((s) => `${s}\n`).join(''),
        encoding: 'utf8',
    });
    return { lines: run.stdout.trim().split('\n'), status: run.status };
}

function buildChecker() {
    return buildNative(join(repoDir, 'examples', 'check_stamps.cpp'), 'check_stamps');
}

// A program of `source` linked with the library built from this tree (installed into
// build-web/prefix), with the tree's own headers too for the tests that reach inside it.
export function buildNative(source, name) {
    const out = join(repoDir, 'build-web', name);
    const prefix = join(repoDir, 'build-web', 'prefix');
    // Reuse a configured build tree (CI's `build`) when there is one; otherwise make our own.
    let tree = process.env.STAMP_NATIVE_BUILD || join(repoDir, 'build');
    if (!existsSync(join(tree, 'CMakeCache.txt'))) {
        tree = join(repoDir, 'build-web', 'native');
        execFileSync('cmake', ['-S', repoDir, '-B', tree, '-DSTAMP_BUILD_TESTS=OFF'], {
            stdio: 'ignore',
        });
    }
    execFileSync('cmake', ['--build', tree, '-j4'], { stdio: 'ignore' });
    execFileSync('cmake', ['--install', tree, '--prefix', prefix], { stdio: 'ignore' });
    const flags = execFileSync('pkg-config', ['--cflags', '--libs', '--static', 'stamp'], {
        env: { ...process.env, PKG_CONFIG_PATH: join(prefix, 'lib', 'pkgconfig') },
    })
        .toString()
        .trim()
        .split(/\s+/);
    execFileSync('g++', ['-std=c++20', '-O2', `-I${repoDir}`, source, ...flags, '-o', out]);
    return out;
}
