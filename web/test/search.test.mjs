// The browser's search rules (web/src/search.js) against Mint's own (mint/mint.cpp), on one table
// of inputs: the C++ rule runs in a program linked with the library.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import test from 'node:test';

import { buildNative, webDir } from './harness.mjs';
import { browserMaxMemory, kArrayBytes, searchShape } from '../src/search.js';

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

test('the browser lays out a search as Mint does, for every processor count, thread count, memory cap and difficulty', () => {
    const table = [];
    for (const usable of [1, 2, 3, 4, 7, 8, 9, 15, 16, 64, 256]) {
        for (const threads of [0, 1, 2, 3, 5, 8, 12, 1e9 >>> 0]) {
            for (const maxMemory of [
                0,
                1,
                kArrayBytes - 1,
                kArrayBytes,
                3 * kArrayBytes + 5,
                512 * MiB,
                8 * GiB,
            ]) {
                for (const difficulty of [0, 1, 2, 64])
                    table.push([usable, threads, maxMemory, difficulty]);
            }
        }
    }
    const program = buildNative(join(webDir, 'test', 'shape_table.cpp'), 'shape_table');
    const run = spawnSync(program, {
        input: table.map((row) => row.join(' ')).join('\n'),
        encoding: 'utf8',
    });
    assert.equal(run.status, 0, run.stderr);
    const native = run.stdout.trim().split('\n');
    assert.equal(native.length, table.length);
    table.forEach(([usable, threads, maxMemory, difficulty], i) => {
        const { searches, workers, processors } = searchShape(
            threads,
            maxMemory,
            usable,
            difficulty,
        );
        assert.equal(
            `${searches} ${workers} ${processors}`,
            native[i],
            `usable ${usable} threads ${threads} maxMemory ${maxMemory} difficulty ${difficulty}`,
        );
    });
});

test('the device memory caps the workers at one per 512 MiB, at least one, at most eight', () => {
    const cases = [
        [undefined, 8],
        [0.25, 1],
        [0.5, 1],
        [1, 2],
        [2, 4],
        [4, 8],
        [8, 8],
        [16, 8],
    ];
    for (const [deviceMemory, want] of cases) {
        assert.equal(
            searchShape(0, browserMaxMemory(deviceMemory), 16).searches,
            want,
            `deviceMemory ${deviceMemory}`,
        );
    }
});
