'use strict';
// Builds the native addon: the library's sources (the list CMake writes, cmake/sources.cmake)
// and the addon's own (src/*.cpp), compiled against Node's own headers and node-addon-api's, so nothing is
// downloaded.
//
//   node scripts/build.js                  npm's install script: build/stamp.node for this machine
//   node scripts/build.js --prebuild ARCH  the packing step: prebuilds/linux-ARCH/stamp.node
//
// At install it never fails the install. Where the package's prebuild for this platform loads it
// does nothing; else it compiles one; where that cannot be done (no compiler, no Node headers) it
// says in one line that the WebAssembly backend will serve, and succeeds. STAMP_BUILD=always
// compiles even where a prebuild loads, and makes any failure fail the install (the project's CI
// and anyone who wants to know).
//
// A prebuild links libstdc++ and hiredis statically and hides their symbols, so it needs only the
// C library (glibc 2.34 or older: checked here) and libgcc_s; ARCH other than this machine's is
// cross-compiled (arm64 with Debian's g++-aarch64-linux-gnu and libhiredis-dev:arm64).
//
// Node's headers are looked for in $STAMP_NODE_INCLUDE, then $npm_config_nodedir/include/node,
// then beside the node executable (<prefix>/bin/node -> <prefix>/include/node).
// The compiled addon has the Redis spent store when hiredis (Debian: libhiredis-dev) links here;
// without it a Verifier given `redis` throws ENOTSUP.
//
// Environment: CXX, STAMP_JOBS (parallel compiles; default: processors, at most 8),
// STAMP_WERROR=1 (warnings are errors, as in the project's CI), STAMP_REDIS=1 (fail rather than
// build without the Redis store) or 0 (build without it), STAMP_BUILD=always.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const pkg = path.resolve(__dirname, '..');
// From the packed tarball the library's sources are in native/; in the repository, one level up.
const packed = fs.existsSync(path.join(pkg, 'native', 'sources.json'));
const root = packed ? path.join(pkg, 'native') : path.resolve(pkg, '..');
const out = path.join(pkg, 'build');

// The newest glibc a prebuild may need: Ubuntu 22.04 has 2.35, RHEL 9 2.34.
const MAX_GLIBC = [2, 34];
const crossCompilers = { arm64: 'aarch64-linux-gnu-g++' };
const triplets = { x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu' };

class BuildError extends Error {}

function nodeInclude() {
  const candidates = [
    process.env.STAMP_NODE_INCLUDE,
    process.env.npm_config_nodedir && path.join(process.env.npm_config_nodedir, 'include', 'node'),
    path.join(path.dirname(process.execPath), '..', 'include', 'node'),
  ].filter(Boolean);
  const found = candidates.find((dir) => fs.existsSync(path.join(dir, 'node_api.h')));
  if (!found) {
    throw new BuildError(
      `Node's headers (node_api.h) not found in: ${candidates.join(', ')}; ` +
        'install them (Debian: they come with the nodejs package) or set STAMP_NODE_INCLUDE',
    );
  }
  return path.resolve(found);
}

function run(argv) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'inherit', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    child.on('error', (err) => reject(new BuildError(`${argv[0]}: ${err.message}`)));
    child.on('close', (status) => {
      if (status === 0) {
        if (stderr) process.stderr.write(stderr);
        resolve();
      } else {
        reject(new BuildError(`${argv.join(' ')}\n${stderr}`));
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
  fs.writeFileSync(
    `${probe}.cpp`,
    '#include <hiredis/hiredis.h>\nint main() { redisFree(nullptr); }\n',
  );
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

// The sources for a processor (process.arch's name): the tarball's copy of CMake's lists, else
// CMake's own (in the repository). A processor with no list of its own gets the portable routine
// alone: every source but the kernels, and no kernel announced to the registry.
function sourcesFor(arch) {
  let lists;
  if (packed) {
    lists = JSON.parse(fs.readFileSync(path.join(root, 'sources.json'), 'utf8'));
  } else {
    const { cmakeList } = require('./cmake-list');
    lists = { [arch]: cmakeList(arch, out) };
  }
  if (lists[arch]) return lists[arch].sources;
  const any = Object.values(lists)[0];
  return any.sources
    .filter((s) => !s.kernel)
    .map((s) => ({
      ...s,
      definitions: s.definitions.filter((d) => !d.startsWith('STAMP_KERNEL_')),
    }));
}

// The newest GLIBC_x.y symbol version an ELF file needs, as [x, y].
function newestGlibc(file) {
  const text = execFileSync('readelf', ['-V', '--wide', file], { encoding: 'utf8' });
  let newest = [0, 0];
  for (const [, major, minor] of text.matchAll(/Name: GLIBC_(\d+)\.(\d+)/g)) {
    const v = [Number(major), Number(minor)];
    if (v[0] > newest[0] || (v[0] === newest[0] && v[1] > newest[1])) newest = v;
  }
  return newest;
}

// Loads an addon with every symbol bound now, as a check that it is whole and fits this machine.
function loads(file) {
  try {
    process.dlopen({ exports: {} }, file, os.constants.dlopen.RTLD_NOW);
    return true;
  } catch {
    return false;
  }
}

async function build({ arch, target, prebuild }) {
  const cross = arch !== process.arch;
  const cxx = cross ? crossCompilers[arch] : process.env.CXX || 'c++';
  if (!cxx) throw new BuildError(`no compiler known for ${arch}`);
  try {
    execFileSync(cxx, ['--version'], { stdio: 'ignore' });
  } catch (err) {
    throw new BuildError(
      `no C++ compiler: ${cxx}: ${err.code === 'ENOENT' ? 'not found' : err.message}`,
    );
  }
  const jobs =
    Number(process.env.STAMP_JOBS) ||
    Math.min(os.availableParallelism ? os.availableParallelism() : os.cpus().length, 8);
  const warnings = ['-Wall', '-Wextra', '-Wpedantic'];
  if (process.env.STAMP_WERROR === '1' || prebuild) warnings.push('-Werror');
  const common = [
    '-std=c++20',
    '-O3',
    '-DNDEBUG',
    '-fPIC',
    '-pthread',
    '-fvisibility=hidden',
    ...warnings,
  ];
  const objDir = path.join(out, `obj-${arch}`);
  fs.mkdirSync(objDir, { recursive: true });

  // A prebuild always has the Redis store, from the static hiredis of its processor's multiarch
  // directory; its headers are the same for every processor, so a cross build is shown them alone.
  const link = [];
  let redis;
  if (prebuild) {
    const archive = `/usr/lib/${triplets[arch]}/libhiredis.a`;
    if (!fs.existsSync(archive)) {
      throw new BuildError(`${archive} is missing (scripts/install-deps pack installs it)`);
    }
    const headers = path.join(out, 'hiredis-include');
    fs.mkdirSync(headers, { recursive: true });
    if (!fs.existsSync(path.join(headers, 'hiredis')))
      fs.symlinkSync('/usr/include/hiredis', path.join(headers, 'hiredis'));
    common.push('-isystem', headers);
    // Node finds the module by its Node-API entry points alone; everything else stays inside,
    // so that the copy of libstdc++'s templates in here never stands in for another module's.
    const exports = path.join(out, 'prebuild-exports.map');
    fs.writeFileSync(
      exports,
      '{ global: napi_register_module_v*; node_api_module_get_api_version_v*; local: *; };\n',
    );
    link.push(
      archive,
      '-static-libstdc++',
      '-Wl,--exclude-libs,ALL',
      `-Wl,--version-script=${exports}`,
      '-s',
    );
    redis = true;
  } else {
    redis = process.env.STAMP_REDIS === '0' ? false : await haveHiredis(cxx);
    if (!redis && process.env.STAMP_REDIS === '1') {
      throw new BuildError('STAMP_REDIS=1 but hiredis (libhiredis-dev) is not there');
    }
    if (redis) link.push('-lhiredis');
  }

  let napiInclude;
  try {
    napiInclude = path.dirname(require.resolve('node-addon-api/napi.h'));
  } catch {
    throw new BuildError('node-addon-api (a dependency of this package) is not installed');
  }
  const addonFlags = [
    '-I',
    root,
    '-isystem',
    nodeInclude(),
    '-isystem',
    napiInclude,
    '-DNAPI_VERSION=8',
    '-DNAPI_CPP_EXCEPTIONS',
    '-DNODE_ADDON_API_DISABLE_DEPRECATED',
  ];

  // Whether the Redis store is built is this build's to say, whatever CMake found.
  const units = sourcesFor(arch).map((s) => ({
    src: path.join(root, s.file),
    obj: s.file,
    flags: [
      '-I',
      root,
      ...s.options,
      ...s.definitions.filter((d) => !d.startsWith('STAMP_HAVE_REDIS=')).map((d) => `-D${d}`),
      ...(s.definitions.some((d) => d.startsWith('STAMP_HAVE_REDIS='))
        ? [`-DSTAMP_HAVE_REDIS=${redis ? 1 : 0}`]
        : []),
    ],
  }));
  // The addon's own sources, one concern each: every src/*.cpp but the prebuild's, below.
  for (const file of fs.readdirSync(path.join(pkg, 'src')).sort()) {
    if (file.endsWith('.cpp') && file !== 'prebuild_glibc.cpp')
      units.push({ src: path.join(pkg, 'src', file), obj: file, flags: addonFlags });
  }
  if (prebuild)
    units.push({
      src: path.join(pkg, 'src', 'prebuild_glibc.cpp'),
      obj: 'prebuild_glibc.cpp',
      flags: [],
    });

  const commands = units.map((u) => {
    u.objPath = path.join(objDir, `${u.obj}.o`);
    fs.mkdirSync(path.dirname(u.objPath), { recursive: true });
    return [cxx, ...common, ...u.flags, '-c', u.src, '-o', u.objPath];
  });
  await runAll(commands, jobs);

  // Linked under a temporary name and renamed, so a failed build never leaves a half-written
  // addon where the loader looks for one.
  fs.mkdirSync(path.dirname(target), { recursive: true });
  const partial = `${target}.partial`;
  await run([cxx, '-shared', '-pthread', '-o', partial, ...units.map((u) => u.objPath), ...link]);
  // A library source missing from the list would only show as an undefined symbol when first
  // called: load the addon once with every symbol bound now, so the build fails instead.
  if (!cross && !loads(partial)) {
    const probe = `process.dlopen({ exports: {} }, ${JSON.stringify(partial)}, require('os').constants.dlopen.RTLD_NOW)`;
    await run([process.execPath, '-e', probe]);
  }
  if (prebuild) {
    const [major, minor] = newestGlibc(partial);
    if (major > MAX_GLIBC[0] || (major === MAX_GLIBC[0] && minor > MAX_GLIBC[1])) {
      throw new BuildError(
        `${target} needs glibc ${major}.${minor}, newer than ${MAX_GLIBC.join('.')}`,
      );
    }
    console.log(
      `stamp-pow: ${path.relative(pkg, target)}: ${fs.statSync(partial).size} bytes, needs glibc ${major}.${minor}`,
    );
  }
  fs.renameSync(partial, target);
}

async function main() {
  const at = process.argv.indexOf('--prebuild');
  if (at >= 0) {
    const arch = process.argv[at + 1];
    if (!triplets[arch])
      throw new BuildError(`--prebuild ${arch}: one of ${Object.keys(triplets).join(', ')}`);
    await build({
      arch,
      target: path.join(pkg, 'prebuilds', `linux-${arch}`, 'stamp.node'),
      prebuild: true,
    });
    return;
  }
  const always = process.env.STAMP_BUILD === 'always';
  const prebuilt = path.join(pkg, 'prebuilds', `${process.platform}-${process.arch}`, 'stamp.node');
  if (!always && fs.existsSync(prebuilt) && loads(prebuilt)) return;
  try {
    await build({ arch: process.arch, target: path.join(out, 'stamp.node'), prebuild: false });
  } catch (err) {
    if (always || !(err instanceof BuildError)) throw err;
    const reason = err.message.split('\n')[0];
    console.warn(
      `stamp-pow: no native addon for ${process.platform}-${process.arch} (${reason}); ` +
        'the WebAssembly backend will serve',
    );
  }
}

main().catch((err) => {
  console.error(`stamp-pow: ${err.message}`);
  process.exit(1);
});
