'use strict';
// The package as installed: which backend serves, the install script where nothing can be
// compiled, the prebuilds' processors, and what the WebAssembly backend says of the Redis store.
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const stamp = require('stamp-pow');
const { stampCommand, tmp } = require('./helpers');

const installed = path.dirname(require.resolve('stamp-pow/package.json'));

// What `require('stamp-pow').backend` says in a fresh process, or the first line it threw.
function backendIn(dir, env = {}) {
  const result = spawnSync(
    process.execPath,
    ['-e', 'process.stdout.write(require(process.argv[1]).backend)', dir],
    { encoding: 'utf8', env: { ...process.env, STAMP_POW_BACKEND: '', ...env } },
  );
  return result.status === 0
    ? result.stdout
    : `threw: ${result.stderr.split('\n').find((l) => /^\w*Error: /.test(l))}`;
}

// A copy of the installed package without its prebuilds or a compiled addon: a platform the
// tarball has nothing built for.
function bareCopy() {
  const dir = fs.mkdtempSync(path.join(tmp, 'bare-'));
  const copy = path.join(dir, 'stamp-pow');
  fs.cpSync(installed, copy, { recursive: true, dereference: true });
  fs.rmSync(path.join(copy, 'prebuilds'), { recursive: true, force: true });
  fs.rmSync(path.join(copy, 'build'), { recursive: true, force: true });
  return copy;
}

describe('backend', () => {
  it(
    'is the one this installation should have',
    { skip: !process.env.STAMP_EXPECT_BACKEND },
    () => {
      assert.equal(stamp.backend, process.env.STAMP_EXPECT_BACKEND);
    },
  );

  it('is chosen at load time, and STAMP_POW_BACKEND forces one or says why it cannot', () => {
    const copy = bareCopy();
    const cases = [
      [installed, { STAMP_POW_BACKEND: 'wasm' }, 'wasm'],
      [copy, {}, 'wasm'],
      [
        copy,
        { STAMP_POW_BACKEND: 'native' },
        /^threw: .*STAMP_POW_BACKEND=native.*prebuilds\/.*not there/,
      ],
      [installed, { STAMP_POW_BACKEND: 'fast' }, /^threw: .*may be 'native' or 'wasm'/],
    ];
    for (const [dir, env, want] of cases) {
      const got = backendIn(dir, env);
      if (typeof want === 'string') assert.equal(got, want, JSON.stringify(env));
      else assert.match(got, want);
    }
  });
});

describe('the two backends', () => {
  // Each backend's codes table, and the code and message of a refusal of each kind.
  const probe = `
    const stamp = require('stamp-pow');
    const nonce = 'ab'.repeat(16), zeros = '0'.repeat(64), now = Math.floor(Date.now() / 1000);
    const cases = [
      () => stamp.verify('junk', 'test', 0),
      () => stamp.verify(\`0:\${now}:\${nonce}:\${zeros}\`, 'test', 1),
      () => stamp.verify(\`1:\${now}:\${nonce}:f\${zeros.slice(1)}\`, 'test', 1),
      () => stamp.verify(\`1:\${now}:\${nonce}:\${zeros}\`, 'test', 1),
      () => new stamp.Verifier({ difficulty: 0 }).check(\`0:\${now - 3600}:\${nonce}:\${zeros}\`, 'test'),
      () => new stamp.Verifier({ difficulty: 0 }).check(\`0:\${now + 3600}:\${nonce}:\${zeros}\`, 'test'),
    ];
    (async () => {
      const refusals = [];
      for (const c of cases) await c().then(() => refusals.push('accepted'), (e) => refusals.push([e.code, e.message]));
      process.stdout.write(JSON.stringify({ backend: stamp.backend, codes: stamp.codes, refusals }));
    })();`;
  const run = (backend) =>
    JSON.parse(
      execFileSync(process.execPath, ['-e', probe], {
        cwd: __dirname,
        encoding: 'utf8',
        env: { ...process.env, STAMP_POW_BACKEND: backend },
      }),
    );

  it(
    'name and word their errors alike',
    { skip: stamp.backend !== 'native' && 'no native backend here' },
    () => {
      const native = run('native');
      const wasm = run('wasm');
      assert.equal(wasm.backend, 'wasm');
      assert.deepEqual(wasm.codes, native.codes);
      assert.deepEqual(wasm.refusals, native.refusals);
      assert.deepEqual(
        native.refusals.map((r) => r[0]),
        [
          'malformed',
          'below_required',
          'prefix_missing',
          'digest_mismatch',
          'stale',
          'from_future',
        ],
      );
    },
  );
});

describe('install script', () => {
  it('succeeds without a compiler, saying in one line that WebAssembly will serve', () => {
    const copy = bareCopy();
    const bin = fs.mkdtempSync(path.join(tmp, 'bin-'));
    fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    const result = spawnSync(path.join(bin, 'node'), ['scripts/build.js'], {
      cwd: copy,
      encoding: 'utf8',
      env: { PATH: bin },
    });
    assert.equal(result.status, 0, result.stderr);
    const lines = `${result.stdout}${result.stderr}`.split('\n').filter(Boolean);
    assert.equal(lines.length, 1, lines.join('\n'));
    assert.match(lines[0], /^stamp-pow: no native addon .*WebAssembly backend will serve$/);
    assert.equal(backendIn(copy), 'wasm');
  });

  it(
    'does nothing where the prebuild loads',
    {
      skip:
        !fs.existsSync(path.join(installed, 'prebuilds', `linux-${process.arch}`)) ||
        process.platform !== 'linux',
    },
    () => {
      const result = spawnSync(process.execPath, ['scripts/build.js'], {
        cwd: installed,
        encoding: 'utf8',
        env: { PATH: '/nonexistent' },
      });
      assert.equal(result.status, 0, result.stderr);
      assert.equal(`${result.stdout}${result.stderr}`, '');
    },
  );
});

describe('prebuilds', () => {
  // e_machine of the ELF header: what processor a shared object is for.
  const machines = { x64: 62, arm64: 183 };
  const present = fs.existsSync(path.join(installed, 'prebuilds'));

  it(
    'are ELF shared objects for their processors',
    { skip: !present && 'no prebuilds in this package' },
    () => {
      for (const [arch, machine] of Object.entries(machines)) {
        const header = fs
          .readFileSync(path.join(installed, 'prebuilds', `linux-${arch}`, 'stamp.node'))
          .subarray(0, 20);
        assert.deepEqual(
          [...header.subarray(0, 5)],
          [0x7f, 0x45, 0x4c, 0x46, 2],
          `${arch}: a 64-bit ELF file`,
        );
        assert.equal(header.readUInt16LE(16), 3, `${arch}: a shared object`);
        assert.equal(header.readUInt16LE(18), machine, `${arch}: e_machine`);
      }
    },
  );

  it(
    'need no library but the C library and libgcc_s',
    { skip: !present && 'no prebuilds in this package' },
    () => {
      for (const arch of Object.keys(machines)) {
        const file = path.join(installed, 'prebuilds', `linux-${arch}`, 'stamp.node');
        const needed = [
          ...execFileSync('readelf', ['-d', file], { encoding: 'utf8' }).matchAll(
            /\(NEEDED\).*\[(.+)\]/g,
          ),
        ]
          .map((m) => m[1])
          .sort();
        assert.deepEqual(
          needed.filter((n) => !/^(libc|libm|libgcc_s|ld-linux-[\w-]+)\.so\.\d+$/.test(n)),
          [],
          arch,
        );
        const versions = execFileSync('readelf', ['-V', '--wide', file], { encoding: 'utf8' });
        const glibc = [...versions.matchAll(/Name: GLIBC_2\.(\d+)/g)].map((m) => Number(m[1]));
        assert.ok(Math.max(...glibc) <= 34, `${arch} needs glibc 2.${Math.max(...glibc)}`);
        // Node-API's entry points are all it exports: its static libstdc++ stays its own.
        const symbols = execFileSync('readelf', ['--dyn-syms', '--wide', file], {
          encoding: 'utf8',
        });
        const exported = [
          ...symbols.matchAll(/^\s*\d+: \S+\s+\d+ \w+\s+(?:GLOBAL|WEAK)\s+DEFAULT\s+\d+ (\S+)$/gm),
        ]
          .map((m) => m[1])
          .sort();
        assert.deepEqual(
          exported,
          ['napi_register_module_v1', 'node_api_module_get_api_version_v1'],
          arch,
        );
      }
    },
  );
});

describe('the arm64 prebuild under qemu-user', () => {
  // Debian's arm64 node in a directory of its own, with Debian's arm64 C library
  // (scripts/arm64-node.sh); CI always has it.
  const node = process.env.STAMP_ARM64_NODE;
  const command = stampCommand();
  const skip = !fs.existsSync(path.join(installed, 'prebuilds', 'linux-arm64'))
    ? 'no arm64 prebuild in this package'
    : process.env.STAMP_POW_BACKEND === 'wasm'
      ? 'run with the default backend'
      : (!node || !command) &&
        process.env.CI !== 'true' &&
        'no arm64 node (STAMP_ARM64_NODE) or stamp command';

  it("loads in an arm64 node and accepts the command's stamp", { skip, timeout: 120000 }, () => {
    const root = path.resolve(node, '..', '..', '..');
    const libs = ['lib/aarch64-linux-gnu', 'usr/lib/aarch64-linux-gnu']
      .map((d) => path.join(root, d))
      .join(':');
    const made = execFileSync(command, { encoding: 'utf8' }).trim();
    const script = `const s = require(${JSON.stringify(installed)});
      s.verify(${JSON.stringify(made)}, 'test', 2).then((clock) => console.log(process.arch, s.backend, clock));`;
    const out = execFileSync(
      'qemu-aarch64',
      ['-L', root, '-E', `LD_LIBRARY_PATH=${libs}`, node, '-e', script],
      { encoding: 'utf8', env: { ...process.env, STAMP_POW_BACKEND: '' } },
    );
    assert.equal(out.trim(), `arm64 native ${made.split(':')[1]}`);
  });
});

describe(
  'WebAssembly backend',
  { skip: stamp.backend !== 'wasm' && 'the native backend serves' },
  () => {
    it('refuses the built-in Redis store, naming the store option instead', () => {
      assert.throws(
        () => new stamp.Verifier({ redis: 'unix:/nonexistent' }),
        (err) =>
          err.code === 'ENOTSUP' && /native addon/.test(err.message) && /`store`/.test(err.message),
      );
    });
  },
);
