// The SIMD128 routine against the portable one and RFC 9106, inside WebAssembly (under Node, whose
// engine is the browser's), from the check module `web/build test` makes.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { webcrypto } from 'node:crypto';
import test from 'node:test';

const bytes = await readFile(new URL('../../build-web/kernel_check.wasm', import.meta.url));
let memory;
const { instance } = await WebAssembly.instantiate(bytes, {
    env: {
        random_fill: (ptr, n) => webcrypto.getRandomValues(new Uint8Array(memory.buffer, ptr, n)),
        emscripten_notify_memory_growth: () => {},
    },
    wasi_snapshot_preview1: {
        proc_exit: (s) => {
            throw new Error(`exit ${s}`);
        },
    },
});
memory = instance.exports.memory;
instance.exports._initialize();

test('the registry holds SIMD128, best, then the portable routine', () => {
    assert.equal(instance.exports.check_registry(), 1);
});

test('single compressions agree with the portable routine', () => {
    assert.equal(instance.exports.check_compress(256), 0);
});

test('derivations of every shape agree with the portable routine', () => {
    assert.equal(instance.exports.check_derive(), 0);
});

test('SIMD128 derives the RFC 9106 Argon2id tag', () => {
    assert.equal(instance.exports.check_rfc_vector(), 1);
});

test('an instance of the distributed module holds one working array and little more', async () => {
    const dist = await readFile(new URL('../dist/stamp.wasm', import.meta.url));
    let mem;
    const { instance: stamp } = await WebAssembly.instantiate(dist, {
        env: {
            random_fill: (ptr, n) => webcrypto.getRandomValues(new Uint8Array(mem.buffer, ptr, n)),
            emscripten_notify_memory_growth: () => {},
        },
        wasi_snapshot_preview1: {
            proc_exit: (s) => {
                throw new Error(`exit ${s}`);
            },
        },
    });
    mem = stamp.exports.memory;
    stamp.exports._initialize();
    assert.equal(stamp.exports.stamp_open(), 0);
    const mib = mem.buffer.byteLength / 2 ** 20;
    assert.ok(mib >= 64 && mib < 70, `${mib} MiB`);
});
