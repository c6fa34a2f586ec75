#!/usr/bin/env bash
# Packs the package as `npm pack` ships it, installs the tarball into an empty project (which
# builds the addon from the tarball's own sources), and runs the tests there with node --test.
#   node/scripts/test-packed.sh [node --test arguments]
# Environment: STAMP_COMMAND (the built stamp command, for its stamps), CXX, STAMP_JOBS,
# STAMP_WERROR=1 (the build's warnings are errors), KEEP=1 (leave the temporary project).
set -euo pipefail
pkg=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/stamp-pow-packed.XXXXXX)
[ "${KEEP:-}" = 1 ] || trap 'rm -rf "$work"' EXIT

start=$SECONDS
tarball=$(cd "$pkg" && npm pack --silent --pack-destination "$work" | tail -n 1)
echo "packed $tarball: $(stat -c %s "$work/$tarball") bytes, $(tar -tzf "$work/$tarball" | wc -l) files"

mkdir "$work/project" && cd "$work/project"
printf '{ "name": "stamp-pow-consumer", "version": "1.0.0", "private": true }\n' >package.json
install_start=$SECONDS
npm install --no-audit --no-fund --foreground-scripts=false "$work/$tarball" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
echo "npm install of the tarball (builds the addon): $((SECONDS - install_start)) s"

mkdir test && cp "$pkg"/test/*.js test/
test_start=$SECONDS
STAMP_SOURCE_DIR="$pkg/.." node --test "$@" test/*.test.js
echo "node --test: $((SECONDS - test_start)) s; pack, install and test: $((SECONDS - start)) s"
