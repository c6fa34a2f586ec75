#!/usr/bin/env bash
# Packs the package as `npm pack` ships it (prebuilds, browser module and sources made by its
# prepack step), installs the tarball into empty projects, and runs the tests there with
# node --test, as a user's machine would have them:
#   1. installed with --ignore-scripts by an npm whose PATH has no compiler (Express beside it,
#      for the guard under Express): the prebuild serves
#      (on linux-x64), then the same tests with the WebAssembly backend forced; the arm64
#      prebuild is loaded in Debian's arm64 node under qemu-user (scripts/arm64-node.sh);
#   2. installed with the install script compiling the addon from the tarball's sources
#      (STAMP_BUILD=always) and the prebuilds taken away: the compiled addon serves;
#   3. beside Vite (npm's vite@7) and playwright-core: a page bundled from
#      `import { mint } from 'stamp-pow'` mints in headless Chromium (Debian's, $CHROMIUM).
#   node/scripts/test-packed.sh [node --test arguments]
# Environment: STAMP_COMMAND (the built stamp command, for its stamps; default: this repository's
# build/stamp; with neither, the checks of its stamps are skipped, and it says so), CXX,
# STAMP_JOBS, STAMP_WERROR=1 (the build's warnings are errors), STAMP_REDIS=1, STAMP_PREBUILDS (see
# prepack.js), TARBALL (test this tarball rather than pack one), KEEP=1 (leave the projects).
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/stamp-pow-packed.XXXXXX)
[ "${KEEP:-}" = 1 ] || trap 'rm -rf "$work"' EXIT

start=$SECONDS
# The tests check the stamp command's stamps: the repository's build unless told another.
if [ -z "${STAMP_COMMAND:-}" ] && [ -x "$pkg/../build/stamp" ]; then
  export STAMP_COMMAND=$pkg/../build/stamp
fi
if [ -n "${STAMP_COMMAND:-}" ]; then
  echo "the stamp command: $STAMP_COMMAND"
else
  echo "no stamp command (set STAMP_COMMAND, or build build/stamp): its checks are skipped"
fi
# Packing compiles the prebuilds against node-addon-api's headers, a dependency of the package.
[ -d "$pkg/node_modules/node-addon-api" ] ||
  (cd "$pkg" && npm install --ignore-scripts --no-package-lock --no-audit --no-fund --loglevel=error)
if [ -n "${TARBALL:-}" ]; then
  tarball=$TARBALL
else
  tarball=$work/$(cd "$pkg" && npm pack --silent --pack-destination "$work" | tail -n 1)
  echo "npm pack (prepack: CMake lists, browser module, prebuilds): $((SECONDS - start)) s"
fi
echo "packed $(basename "$tarball"): $(stat -c %s "$tarball") bytes, $(tar -tzf "$tarball" | wc -l) files"

# An npm that finds node and nothing else: no compiler, no make, no python.
bare=$work/bare-bin
mkdir "$bare"
ln -s "$(command -v node)" "$bare/node"
ln -s "$(command -v npm)" "$bare/npm"

project() {  # project DIR: an empty project with the tests copied in
  mkdir -p "$1/test" && printf '{ "name": "stamp-pow-consumer", "version": "1.0.0", "private": true }\n' >"$1/package.json"
  cp "$pkg"/test/*.js "$1/test/"
}
install() {  # install DIR [npm arguments]
  local dir=$1
  shift
  (cd "$dir" && npm install --no-audit --no-fund --foreground-scripts=false "$@" "$tarball") >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
}
tests() {  # tests DIR EXPECTED_BACKEND [environment]
  local dir=$1 expect=$2 t=$SECONDS
  shift 2
  (cd "$dir" && env STAMP_EXPECT_BACKEND="$expect" STAMP_SOURCE_DIR="$pkg/.." "$@" node --test "${test_args[@]}" test/*.test.js)
  echo "node --test ($expect backend): $((SECONDS - t)) s"
}
test_args=("$@")

# Debian's arm64 node, for loading the arm64 prebuild under qemu-user.
if [ -z "${STAMP_ARM64_NODE:-}" ] && command -v qemu-aarch64 >/dev/null; then
  t=$SECONDS
  STAMP_ARM64_NODE=$("$pkg/scripts/arm64-node.sh" "$pkg/build/arm64-node") && export STAMP_ARM64_NODE &&
    echo "Debian's arm64 node unpacked: $((SECONDS - t)) s"
fi

project "$work/prebuilt"
t=$SECONDS
# Express beside it, for the guard's tests under a real Express app.
PATH=$bare install "$work/prebuilt" --ignore-scripts express@4
echo "npm install --ignore-scripts of the tarball and express, no compiler on PATH: $((SECONDS - t)) s"
expect=wasm
[ "$(uname -sm)" = "Linux x86_64" ] && expect=native
tests "$work/prebuilt" "$expect"
tests "$work/prebuilt" wasm STAMP_POW_BACKEND=wasm

project "$work/compiled"
t=$SECONDS
STAMP_BUILD=always install "$work/compiled"
echo "npm install of the tarball, compiling the addon: $((SECONDS - t)) s"
rm -rf "$work/compiled/node_modules/stamp-pow/prebuilds"
tests "$work/compiled" native

project "$work/bundled"
cp -r "$pkg/test/bundle" "$work/bundled/test/"
t=$SECONDS
install "$work/bundled" --ignore-scripts vite@7 playwright-core@1
echo "npm install of the tarball, vite and playwright-core: $((SECONDS - t)) s"
t=$SECONDS
(cd "$work/bundled" && node --test test/bundle/bundle.test.mjs)
echo "node --test (a page bundled by Vite, in Chromium): $((SECONDS - t)) s"
echo "pack, install and test: $((SECONDS - start)) s"
