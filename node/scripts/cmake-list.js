'use strict';
// The library's sources and each kernel's flags, as CMake lists them: configures the project for
// one processor (cross, with the repository's toolchain file, for another) and reads the
// stamp-sources.json it writes (cmake/sources.cmake). Used in the repository only: by the
// packing step, which ships the lists it reads, and by build.js when run from the source tree.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const repo = path.resolve(__dirname, '..', '..');

// process.arch names of the processors the package lists kernels for, and how CMake is told to
// build for each when it is not this machine's.
const processors = {
  x64: { system: /^(x86_64|AMD64|amd64)$/, toolchain: null },
  arm64: { system: /^(aarch64|arm64|ARM64)$/, toolchain: 'cmake/toolchain-aarch64.cmake' },
};

function cmakeList(arch, buildDir) {
  const dir = path.join(buildDir, `cmake-${arch}`);
  const args = [
    '-S',
    repo,
    '-B',
    dir,
    '-DSTAMP_BUILD_TESTS=OFF',
    '-DSTAMP_WITH_REDIS=OFF',
    '-DSTAMP_INSTALL=OFF',
  ];
  if (arch !== process.arch) {
    if (!processors[arch] || !processors[arch].toolchain)
      throw new Error(`no CMake toolchain for ${arch}`);
    args.push(`-DCMAKE_TOOLCHAIN_FILE=${path.join(repo, processors[arch].toolchain)}`);
  }
  try {
    execFileSync('cmake', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    throw new Error(`cmake ${args.join(' ')}: ${err.stderr || err.message}`);
  }
  const list = JSON.parse(fs.readFileSync(path.join(dir, 'stamp-sources.json'), 'utf8'));
  if (processors[arch] && !processors[arch].system.test(list.processor)) {
    throw new Error(`CMake configured for ${list.processor}, not ${arch}`);
  }
  return list;
}

module.exports = { cmakeList, processors, repo };
