'use strict';
// The library's sources the addon is built from: the one list, read by the build and by the
// packing step (which copies these files, and every header they include, into the package).
// `arch` limits a file to processors of those kinds (process.arch names); `flags` are its own
// compiler flags (each kernel is compiled for its instruction set and chosen at run time); a
// `kernel` built is announced to the file marked `registry` as STAMP_KERNEL_<NAME>.
module.exports = [
  { file: 'stamp.cpp' },
  { file: 'core/work.cpp' },
  { file: 'mint/mint.cpp' },
  { file: 'mint/pool.cpp' },
  { file: 'server/verifier.cpp' },
  { file: 'server/memory_store.cpp' },
  { file: 'server/redis_store.cpp' },
  { file: 'server/challenges.cpp' },
  { file: 'posix/posix.cpp' },
  { file: 'posix/platform_linux.cpp' },
  { file: 'posix/platform_generic.cpp' },
  { file: 'random/random.cpp' },
  { file: 'argon2/blake2b.cpp' },
  { file: 'argon2/argon2id.cpp' },
  { file: 'argon2/workers.cpp' },
  { file: 'argon2/kernels.cpp', registry: true },
  { file: 'argon2/block_portable.cpp' },
  {
    file: 'argon2/block_avx512.cpp',
    arch: ['x64'],
    flags: ['-mavx512f', '-mavx512vl'],
    kernel: 'avx512',
  },
  { file: 'argon2/block_avx2.cpp', arch: ['x64', 'ia32'], flags: ['-mavx2'], kernel: 'avx2' },
  { file: 'argon2/block_ssse3.cpp', arch: ['x64', 'ia32'], flags: ['-mssse3'], kernel: 'ssse3' },
  { file: 'argon2/block_neon.cpp', arch: 'arm64', kernel: 'neon' },
];
