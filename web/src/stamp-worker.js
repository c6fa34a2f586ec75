// One searcher of stamp.js: one WebAssembly instance (one 64 MiB working array), kept between
// searches so that the next one starts at once. One attempt per turn of the event loop, so that
// a message from the page (stop, or terminate()) takes effect between two attempts and never
// leaves a long call running.
//
//   page -> worker  { type: 'open', module }                      make the instance
//                   { type: 'search', id, resource, difficulty }  search until found or stopped
//                   { type: 'stop' }                              end the search after this attempt
//   worker -> page  { type: 'ready' }, { type: 'attempt', id }, { type: 'found', id, stamp },
//                   { type: 'error', id, code, message }
'use strict';

// The module's Failure numbers (web/src/module.cpp), by the library error each stands for, and
// the code a rejection carries for that error: the POSIX symbol, as the Node package has it. The
// Node package's tests check this table against the library's own names.
const failures = { 1: 'not_enough_memory', 2: 'invalid_argument', 3: 'value_too_large' };
const codes = {
    not_enough_memory: 'ENOMEM',
    invalid_argument: 'EINVAL',
    value_too_large: 'EOVERFLOW',
};
const messages = {
    not_enough_memory: 'could not get the 64 MiB working memory',
    invalid_argument: 'invalid argument',
    value_too_large: 'resource too long',
};

let wasm = null;
let memory = null;
let current = null; // the search under way: { id, stopped }

function fail(id, failure) {
    const name = failures[failure];
    self.postMessage({
        type: 'error',
        id,
        code: codes[name] || 'ERR_WORKER',
        message: messages[name] || 'the search failed',
    });
}

async function open(module) {
    const imports = {
        env: {
            // The nonce: 16 bytes of the browser's cryptographic random source per attempt.
            random_fill: (ptr, bytes) =>
                crypto.getRandomValues(new Uint8Array(memory.buffer, ptr, bytes)),
            emscripten_notify_memory_growth: () => {},
        },
        wasi_snapshot_preview1: {
            proc_exit: (status) => {
                throw new Error(`stamp.wasm exited with ${status}`);
            },
        },
    };
    let instance;
    try {
        instance = await WebAssembly.instantiate(module, imports);
    } catch (err) {
        // An engine that cannot make even the module's first megabyte says so here.
        self.postMessage({
            type: 'error',
            id: null,
            code: err instanceof RangeError ? 'ENOMEM' : 'ERR_WORKER',
            message: `stamp.wasm could not start: ${err.message}`,
        });
        return;
    }
    memory = instance.exports.memory;
    instance.exports._initialize();
    const code = instance.exports.stamp_open();
    if (code) return fail(null, code);
    wasm = instance.exports;
    self.postMessage({ type: 'ready' });
}

function search({ id, resource, difficulty }) {
    if (current) current.stopped = true;
    const me = { id, stopped: false };
    current = me;
    const at = wasm.stamp_resource(resource.length);
    if (!at) return fail(id, 1);
    new Uint8Array(memory.buffer, at, resource.length).set(resource);
    const code = wasm.stamp_start(difficulty);
    if (code) return fail(id, code);

    // A message to ourselves is a task like any other: it lets the page's messages in between
    // attempts, and unlike a timer it is not held back by the clamping of nested timeouts.
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
        if (me.stopped) return channel.port1.close();
        const clock = Math.floor(Date.now() / 1000);
        const n = wasm.stamp_attempts(clock, 1);
        if (n < 0) return fail(id, -n);
        self.postMessage({ type: 'attempt', id });
        if (n > 0) {
            const text = new TextDecoder().decode(
                new Uint8Array(memory.buffer, wasm.stamp_text(), n),
            );
            me.stopped = true;
            self.postMessage({ type: 'found', id, stamp: text });
            return channel.port1.close();
        }
        channel.port2.postMessage(0);
    };
    channel.port2.postMessage(0);
}

self.onmessage = ({ data }) => {
    if (data.type === 'open') open(data.module);
    else if (data.type === 'search') search(data);
    else if (data.type === 'stop' && current) current.stopped = true;
};
