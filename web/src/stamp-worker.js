// One searcher of stamp.js: one WebAssembly instance (one 64 MiB working array), one attempt per
// turn of the event loop, so that terminate() from the page takes effect between two attempts
// and never leaves a long call running.
'use strict';

const failures = { 1: 'ENOMEM', 2: 'ERR_OUT_OF_RANGE', 3: 'ERR_OUT_OF_RANGE', 4: 'ERR_WORKER' };
const messages = {
    1: 'could not get the 64 MiB working memory',
    2: 'invalid argument',
    3: 'resource too long',
    4: 'the search failed',
};

function fail(code) {
    self.postMessage({ type: 'error', code: failures[code] || 'ERR_WORKER',
                       message: messages[code] || 'the search failed' });
}

self.onmessage = async ({ data: { module, resource, difficulty } }) => {
    let memory = null;
    const imports = {
        env: {
            // The nonce: 16 bytes of the browser's cryptographic random source per attempt.
            random_fill: (ptr, bytes) => crypto.getRandomValues(new Uint8Array(memory.buffer, ptr, bytes)),
            emscripten_notify_memory_growth: () => {},
        },
        wasi_snapshot_preview1: {
            proc_exit: (status) => { throw new Error(`stamp.wasm exited with ${status}`); },
        },
    };
    let instance;
    try {
        instance = await WebAssembly.instantiate(module, imports);
    } catch (err) {
        // An engine that cannot make even the module's first megabyte says so here.
        self.postMessage({ type: 'error', code: err instanceof RangeError ? 'ENOMEM' : 'ERR_WORKER',
                           message: `stamp.wasm could not start: ${err.message}` });
        return;
    }
    const wasm = instance.exports;
    memory = wasm.memory;
    wasm._initialize();
    let code = wasm.stamp_open();
    if (code) return fail(code);
    const at = wasm.stamp_resource(resource.length);
    if (!at) return fail(1);
    new Uint8Array(memory.buffer, at, resource.length).set(resource);
    code = wasm.stamp_start(difficulty);
    if (code) return fail(code);

    // A message to ourselves is a task like any other: it lets the page's terminate() in between
    // attempts, and unlike a timer it is not held back by the clamping of nested timeouts.
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
        const clock = Math.floor(Date.now() / 1000);
        const n = wasm.stamp_attempts(clock, 1);
        if (n < 0) return fail(-n);
        self.postMessage({ type: 'attempts', attempts: 1 });
        if (n > 0) {
            const text = new TextDecoder().decode(new Uint8Array(memory.buffer, wasm.stamp_text(), n));
            self.postMessage({ type: 'found', stamp: text });
            return;
        }
        channel.port2.postMessage(0);
    };
    channel.port2.postMessage(0);
};
