// The declarations of both packages (web/src/stamp.d.ts, node/index.d.ts) under TypeScript's
// strict checking: uses the contract allows compile, and misuses are refused.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test from 'node:test';

import { repoDir, webDir } from './harness.mjs';

const usage = (browser, node) => `
import { mint, prepare, AbortError, MAX_DIFFICULTY, type StampError } from '${browser}';
import * as node from '${node}';

async function browserSide(signal: AbortSignal): Promise<string> {
    await prepare({ threads: 2, idleTimeout: 1000 });
    const d: 64 = MAX_DIFFICULTY;
    return mint('user@example.org', 2, {
        threads: 0, workers: undefined, maxMemory: 0, timeout: 5000, signal,
        onProgress: ({ attempts, elapsed, attemptsPerSecond, expectedAttempts }) =>
            void [attempts, elapsed, attemptsPerSecond, expectedAttempts, d],
    }).catch((err: StampError | AbortError) => {
        const code: 'ENOMEM' | 'EOVERFLOW' | 'EINVAL' | 'ETIMEDOUT' | 'ABORT_ERR' | 'ERR_WASM_LOAD' | 'ERR_WORKER' = err.code;
        return code;
    });
}

async function nodeSide(): Promise<number> {
    const previous: number = node.setMintMemory(256 * 1024 * 1024);
    const stamp = await node.mint(new Uint8Array([1]), 1, { threads: 1, maxMemory: 0, timeout: 1 });
    const store: node.SpentStore = {
        lookup: async (key: string) => key === '',
        spend: async (key: string, expiry: number) => key.length < expiry,
    };
    const verifier = new node.Verifier({ difficulty: 1, store });
    const refusal: node.RefusalCode = 'rate_limited';
    const system: node.SystemCode = node.codes.value_too_large === 'EOVERFLOW' ? 'EOVERFLOW' : 'ENOMEM';
    void [refusal, system];
    try {
        const status: node.StoreStatus = await verifier.status();
        if (!status.ok) throw new Error(status.detail);
        return await verifier.check(stamp, 'r', { client: '192.0.2.1' });
    } finally {
        await verifier.close();
        node.setMintMemory(previous);
    }
}

function guarded(req: node.GuardRequest, res: node.GuardResponse): Promise<boolean> {
    const challenges = new node.Challenges({ secret: new Uint8Array(32), ttl: 60 });
    const verifier = new node.Verifier({ difficulty: 2, challenges });
    const issue = node.challengeHandler({ challenges, difficulty: 2 });
    issue(req, res);
    challenges.check(challenges.issue());
    const protect = node.guard({
        verifier,
        field: 'stamp',
        client: (r) => r.socket?.remoteAddress ?? '',
        resource: (r, challenge) => \`\${challenge}:\${JSON.stringify([r.body.name])}\`,
    });
    return protect(req, res, () => void req.stamp?.clock);
}
// @ts-expect-error a challenge lifetime is in seconds, a number
new node.Challenges({ secret: 'x'.repeat(32), ttl: '60' });

// @ts-expect-error threads is a number
mint('r', 1, { threads: '2' });
// @ts-expect-error a resource is a string or bytes
mint(42, 1);
// @ts-expect-error no such option
mint('r', 1, { worker: 2 });
// @ts-expect-error a store's spend takes an expiry and answers a boolean
new node.Verifier({ store: { lookup: async () => true, spend: async (key: string) => key } });
// @ts-expect-error not a refusal code
const wrong: node.RefusalCode = 'forged';

export { browserSide, nodeSide, guarded, wrong };
`;

test('the declarations take the contract and refuse its misuses', () => {
    const dir = mkdtempSync(join(tmpdir(), 'stamp-types-'));
    try {
        const file = join(dir, 'usage.ts');
        writeFileSync(
            file,
            usage(join(webDir, 'src', 'stamp.js'), join(repoDir, 'node', 'index.js')),
        );
        const tsc = join(webDir, 'node_modules', 'typescript', 'bin', 'tsc');
        const run = spawnSync(
            process.execPath,
            [
                tsc,
                '--noEmit',
                '--strict',
                '--target',
                'es2022',
                '--module',
                'es2022',
                '--moduleResolution',
                'bundler',
                '--lib',
                'es2022,dom',
                file,
            ],
            { encoding: 'utf8' },
        );
        assert.equal(run.status, 0, run.stdout + run.stderr);
    } finally {
        rmSync(dir, { recursive: true, force: true });
    }
});
