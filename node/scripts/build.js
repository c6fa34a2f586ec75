'use strict';
// Builds the addon, build/stamp.node, at install time: the C++ compiler ($CXX, else c++) compiles
// the library's sources and src/addon.cpp against the running Node's own headers and
// node-addon-api's, so nothing is downloaded. Node's headers are looked for in
// $STAMP_NODE_INCLUDE, then $npm_config_nodedir/include/node, then beside the node executable
// (<prefix>/bin/node -> <prefix>/include/node, where Debian's and the official builds put them).
//
// The Redis spent store is built when hiredis (Debian: libhiredis-dev) is there to link with;
// without it a Verifier given `redis` throws ENOTSUP.
//
// Environment: CXX, STAMP_JOBS (parallel compiles; default: processors, at most 8),
// STAMP_WERROR=1 (warnings are errors, as in the project's CI), STAMP_REDIS=1 (fail rather than
// build without the Redis store) or 0 (build without it).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const sources = require('./sources');

const pkg = path.resolve(__dirname, '..');
// From the packed tarball the library's sources are in native/; in the repository, one level up.
const root = fs.existsSync(path.join(pkg, 'native', 'stamp.h'))
  ? path.join(pkg, 'native')
  : path.resolve(pkg, '..');
const out = path.join(pkg, 'build');

function fail(message) {
  console.error(`stamp-pow: ${message}`);
  process.exit(1);
}

function nodeInclude() {
  const candidates = [
    process.env.STAMP_NODE_INCLUDE,
    process.env.npm_config_nodedir && path.join(process.env.npm_config_nodedir, 'include', 'node'),
    path.join(path.dirname(process.execPath), '..', 'include', 'node'),
  ].filter(Boolean);
  const found = candidates.find((dir) => fs.existsSync(path.join(dir, 'node_api.h')));
  if (!found) {
    fail(`Node's headers (node_api.h) not found in: ${candidates.join(', ')}; ` +
      'install them (Debian: they come with the nodejs package) or set STAMP_NODE_INCLUDE');
  }
  return path.resolve(found);
}

function run(argv) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'inherit', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', (err) => reject(new Error(`${argv[0]}: ${err.message}`)));
    child.on('close', (status) => {
      if (status === 0) {
        if (stderr) process.stderr.write(stderr);
        resolve();
      } else {
        reject(new Error(`${argv.join(' ')}\n${stderr}`));
      }
    });
  });
}

async function runAll(commands, jobs) {
  let next = 0;
  async function worker() {
    while (next < commands.length) await run(commands[next++]);
  }
  await Promise.all(Array.from({ length: Math.min(jobs, commands.length) }, worker));
}

// Whether a program using hiredis compiles and links here.
async function haveHiredis(cxx) {
  const probe = path.join(out, 'hiredis-probe');
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(`${probe}.cpp`, '#include <hiredis/hiredis.h>\nint main() { redisFree(nullptr); }\n');
  try {
    await run([cxx, `${probe}.cpp`, '-o', probe, '-lhiredis']);
    return true;
  } catch {
    return false;
  } finally {
    fs.rmSync(probe, { force: true });
    fs.rmSync(`${probe}.cpp`, { force: true });
  }
}

async function main() {
  const cxx = process.env.CXX || 'c++';
  const jobs = Number(process.env.STAMP_JOBS) ||
    Math.min(os.availableParallelism ? os.availableParallelism() : os.cpus().length, 8);
  const warnings = ['-Wall', '-Wextra', '-Wpedantic'];
  if (process.env.STAMP_WERROR === '1') warnings.push('-Werror');
  const common = ['-std=c++20', '-O3', '-DNDEBUG', '-fPIC', '-pthread', '-fvisibility=hidden',
    ...warnings];

  const redis = process.env.STAMP_REDIS === '0' ? false : await haveHiredis(cxx);
  if (!redis && process.env.STAMP_REDIS === '1') fail('STAMP_REDIS=1 but hiredis (libhiredis-dev) is not there');
  if (redis) common.push('-DSTAMP_HAVE_REDIS=1');

  const napiInclude = path.dirname(require.resolve('node-addon-api/napi.h'));
  const addonFlags = ['-I', root, '-isystem', nodeInclude(), '-isystem', napiInclude,
    '-DNAPI_VERSION=8', '-DNAPI_CPP_EXCEPTIONS', '-DNODE_ADDON_API_DISABLE_DEPRECATED'];

  // A kernel built for this processor is announced to the registry's source as STAMP_KERNEL_<NAME>.
  const chosen = sources.filter((s) => !s.arch || [].concat(s.arch).includes(process.arch));
  const kernels = chosen.filter((s) => s.kernel).map((s) => `-DSTAMP_KERNEL_${s.kernel.toUpperCase()}`);
  const units = chosen.map((s) => ({
    src: path.join(root, s.file),
    obj: s.file,
    flags: ['-I', root, ...(s.flags || []), ...(s.registry ? kernels : [])],
  }));
  units.push({ src: path.join(pkg, 'src', 'addon.cpp'), obj: 'addon.cpp', flags: addonFlags });
  units.push({ src: path.join(pkg, 'src', 'challenges.cpp'), obj: 'challenges.cpp', flags: addonFlags });

  const commands = units.map((u) => {
    const obj = path.join(out, 'obj', `${u.obj}.o`);
    fs.mkdirSync(path.dirname(obj), { recursive: true });
    u.objPath = obj;
    return [cxx, ...common, ...u.flags, '-c', u.src, '-o', obj];
  });
  await runAll(commands, jobs);

  // Linked under a temporary name and renamed, so a failed build never leaves a half-written
  // addon where index.js looks for it.
  const target = path.join(out, 'stamp.node');
  const partial = `${target}.partial`;
  await run([cxx, '-shared', '-pthread', '-o', partial, ...units.map((u) => u.objPath),
    ...(redis ? ['-lhiredis'] : [])]);
  // A library source missing from sources.js would only show as an undefined symbol when first
  // called: load the addon once with every symbol bound now, so the build fails instead.
  const probe = `process.dlopen({ exports: {} }, ${JSON.stringify(partial)}, require('os').constants.dlopen.RTLD_NOW)`;
  await run([process.execPath, '-e', probe]);
  fs.renameSync(partial, target);
}

main().catch((err) => fail(err.message));
