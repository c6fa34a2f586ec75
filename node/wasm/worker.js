'use strict';
// One thread of the WebAssembly backend: one instance of stamp.wasm (one 64 MiB working array,
// made on the first task and kept), running one task at a time for backend.js:
//   { op: 'mint', resource, difficulty, stop }   attempts until one meets the difficulty or the
//       shared `stop` flag is set, reporting each: { type: 'attempts', n }, then
//       { type: 'found', stamp } or { type: 'stopped' }
//   { op: 'verify', stamp, resource, difficulty }  -> { type: 'verified', result, clock }
// A failure of the module is { type: 'failed', failure } (its Failure number).
const { parentPort, workerData } = require('node:worker_threads');
const { randomFillSync } = require('node:crypto');

let memory = null;
const instance = new WebAssembly.Instance(workerData.module, {
  env: {
    // The nonce: 16 bytes of the operating system's cryptographic random source per attempt.
    random_fill: (ptr, bytes) => {
      randomFillSync(new Uint8Array(memory.buffer, ptr, bytes));
    },
    emscripten_notify_memory_growth: () => {},
  },
  wasi_snapshot_preview1: {
    proc_exit: (status) => {
      throw new Error(`stamp.wasm exited with ${status}`);
    },
  },
});
const wasm = instance.exports;
memory = wasm.memory;
wasm._initialize();

const kInvalid = 2;
const encoder = new TextEncoder();

// Makes the working array once and writes the task's resource; a Failure number, or 0.
function prepare(resource) {
  const opened = wasm.stamp_open();
  if (opened) return opened;
  const at = wasm.stamp_resource(resource.length);
  if (!at) return 1;
  new Uint8Array(memory.buffer, at, resource.length).set(resource);
  return 0;
}

function mint({ resource, difficulty, stop }) {
  const flag = new Int32Array(stop);
  let failure = prepare(resource) || wasm.stamp_start(difficulty);
  if (failure) return parentPort.postMessage({ type: 'failed', failure });
  while (Atomics.load(flag, 0) === 0) {
    const n = wasm.stamp_attempts(Math.floor(Date.now() / 1000), 1);
    if (n < 0) {
      failure = -n;
      return parentPort.postMessage({ type: 'failed', failure });
    }
    parentPort.postMessage({ type: 'attempts', n: 1 });
    if (n > 0) {
      const stamp = new TextDecoder().decode(new Uint8Array(memory.buffer, wasm.stamp_text(), n));
      return parentPort.postMessage({ type: 'found', stamp });
    }
  }
  return parentPort.postMessage({ type: 'stopped' });
}

function verify({ stamp, resource, difficulty }) {
  const failure = prepare(resource);
  if (failure) return parentPort.postMessage({ type: 'failed', failure });
  const text = encoder.encode(stamp);
  // Text longer than the room is longer than any stamp: the module refuses it by its length.
  const room = wasm.stamp_check_room();
  new Uint8Array(memory.buffer, wasm.stamp_check_text(), room).set(text.subarray(0, room));
  const result = wasm.stamp_verify(text.length, difficulty);
  return parentPort.postMessage({ type: 'verified', result, clock: wasm.stamp_clock() });
}

parentPort.on('message', (task) => {
  if (task.op === 'mint') mint(task);
  else if (task.op === 'verify') verify(task);
  else parentPort.postMessage({ type: 'failed', failure: kInvalid });
});
